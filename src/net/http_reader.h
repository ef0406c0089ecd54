// Reading an HTTP/1.1 response: the buffered reader with its deadline,
// cancellation and line limits, and the parsing of the head and the body
// for both kinds of caller (the API client and the streaming transfers).
//
// Pure over a byte source, so tests and the fuzzer feed it from memory and
// the client feeds it from a net_stream. Every failure is one of the fixed
// texts the callers show. One thread uses a reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "net/http.h"

namespace tolvex {

// Where a reader's bytes come from. read has the contract of stream_read.
class http_byte_source {
 public:
  virtual ~http_byte_source() = default;
  virtual Result<size_t> read(void* buf, size_t len, int64_t timeout_ms, bool* would_block) = 0;
  // After read reported the end: whether the end was a clean one (false for
  // a TLS stream that ended without close_notify).
  virtual bool end_was_clean() const { return true; }
};

// The two readers differ only in their limits and in how strictly they
// treat the status line and interim answers.
struct http_reader_limits {
  bool api = false;  // the API reader: no interim answers, a stricter status line
  size_t line_max;
  size_t header_max;
  size_t header_lines_max;
  size_t chunk_hex_max;
  size_t content_length_digits_max;
  size_t buffer_first;
};

const http_reader_limits& http_api_limits();
const http_reader_limits& http_stream_limits();

struct http_wait {
  int64_t deadline_ms = 0;      // on clock
  int64_t idle_timeout_ms = 0;  // > 0: every read that brings bytes renews the deadline
  const std::atomic<bool>* cancel_flag = nullptr;
  const http_cancel* cancel = nullptr;
  Clock* clock = nullptr;       // the system clock when null
};

class http_reader {
 public:
  http_reader(http_byte_source& source, const http_reader_limits& limits, const http_wait& wait);
  // Wipes the buffer: response bytes may carry secrets.
  ~http_reader();
  http_reader(const http_reader&) = delete;
  http_reader& operator=(const http_reader&) = delete;

  const http_reader_limits& limits() const { return limits_; }
  bool cancelled() const;

  // The next line without its LF and one CR before it. The view stays valid
  // until the next call. The line with its LF must be shorter than limit;
  // a longer one fails with too_long_text.
  Result<std::string_view> read_line(size_t limit, const char* too_long_text);

  // Hands exactly n bytes, in pieces, to consume; consume may set *stop to
  // end early without an error.
  using consumer = std::function<Status(const uint8_t* data, size_t len, bool* stop)>;
  Status read_exact(int64_t n, const consumer& consume);
  // Hands everything up to the end of the stream; an end that was not clean
  // is an incomplete answer.
  Status read_to_end(const consumer& consume);

 private:
  Status fill();
  Status make_room();

  http_byte_source& source_;
  const http_reader_limits& limits_;
  http_wait wait_;
  Clock& clock_;
  int64_t slice_ms_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t capacity_ = 0;
  bool eof_ = false;
};

// The head of a final response.
struct http_head {
  int status = 0;
  int64_t content_length = -1;
  bool chunked = false;
  std::string etag;           // cut to 255 bytes
  std::string content_range;  // cut to 127 bytes
  std::optional<std::string> location;
};

// Reads the status line and header lines. The API reader refuses interim
// answers; the streaming reader skips up to 8 (their headers included) and
// refuses 101 and a ninth.
Result<http_head> http_read_head(http_reader& reader);

// Reads the body the head announces (none for 204 and 304; chunked,
// Content-Length or up to the end of the stream) and hands it to consume.
// limit >= 0 caps a Content-Length, each chunk and the running total
// ("服务器的回答太大"); a negative limit means none.
Status http_read_body(http_reader& reader, const http_head& head, int64_t limit, const http_reader::consumer& consume);

// Shared texts (several callers and tests compare against them).
inline constexpr const char* kHttpTextCancelled = "已取消";
inline constexpr const char* kHttpTextTimeout = "等服务器回答超时";
inline constexpr const char* kHttpTextIncomplete = "服务器的回答不完整（连接提前断了）";
inline constexpr const char* kHttpTextTooLarge = "服务器的回答太大";
inline constexpr const char* kHttpTextNotHttp = "服务器的回答不是 HTTP";
inline constexpr const char* kHttpTextBadStatus = "服务器的回答格式不对（状态码）";

}  // namespace tolvex

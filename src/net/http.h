// The HTTP/1.1 client: small JSON calls to the server's API, streaming
// downloads (ranges, redirects, a sink) and streaming uploads.
//
// Every request uses a fresh connection from stream_open (TLS for https,
// the environment's proxy and NO_PROXY unchanged) and sends
// "Connection: close". Responses are read strictly: a malformed or
// oversized header or body and every ambiguity (Content-Length with
// chunked, disagreeing lengths) fails with a fixed text that the callers
// show as the reason. Those texts are the Status / Result messages below;
// their code is one of the http_error values.
//
// Threads: every call runs on the caller's thread and owns its connection;
// nothing is shared between calls. Cancellation is cooperative: another
// thread sets the cancel flag (or makes the cancel callback answer true) and
// the call notices within one read slice (200 ms) or before the next chunk.
// Callbacks (sink, source, progress, cancel) run on the calling thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"

namespace tolvex {

// The code of a failed call's Error, for callers that must tell these
// apart; the message is always the text to show.
enum http_error : int {
  kHttpErrOther = 0,
  kHttpErrCancelled = 1,    // "已取消"
  kHttpErrTimeout = 2,      // "等服务器回答超时"
  kHttpErrConnect = 3,      // "连不上服务器: %s"
  kHttpErrSend = 4,         // "发给服务器时出错: %s"
  kHttpErrTooLarge = 5,     // "服务器的回答太大"
  kHttpErrSinkRefused = 6,  // the sink answered false
};

// Limits of the API reader (http_request).
inline constexpr int64_t kHttpApiConnectTimeoutMaxMs = 15000;
inline constexpr size_t kHttpApiLineMax = 2048;      // a line must be shorter
inline constexpr size_t kHttpApiHeaderMax = 16384;   // whole header with CR LFs
inline constexpr size_t kHttpApiHeaderLinesMax = 99;
inline constexpr size_t kHttpApiChunkHexMax = 8;
inline constexpr size_t kHttpApiBufferFirst = 8192;

// Limits of the streaming reader (http_get, http_put).
inline constexpr int64_t kHttpIdleTimeoutDefaultMs = 60000;
inline constexpr int64_t kHttpStreamConnectTimeoutMaxMs = 15000;
inline constexpr size_t kHttpStreamLineMax = 8704;
inline constexpr size_t kHttpStreamHeaderMax = 32768;  // interim answers included
inline constexpr size_t kHttpStreamHeaderLinesMax = 127;
inline constexpr int kHttpInterimMax = 8;
inline constexpr size_t kHttpStreamChunkHexMax = 15;
inline constexpr size_t kHttpStreamBufferFirst = 65536;
inline constexpr int kHttpRedirectsMax = 3;
inline constexpr size_t kHttpUploadChunk = 65536;
inline constexpr int64_t kHttpEarlyAnswerWaitMs = 2000;

// Shared by both readers.
inline constexpr size_t kHttpChunkLineMax = 80;       // a size line must be shorter
inline constexpr size_t kHttpTrailerMax = 1023;       // all trailer lines, below
inline constexpr size_t kHttpTrailerLineMax = 1100;   // one trailer line must be shorter
inline constexpr int64_t kHttpReadSliceCancelMs = 200;
inline constexpr int64_t kHttpReadSliceMs = 2000;
inline constexpr size_t kHttpErrorExcerptMax = 512;
inline constexpr size_t kHttpDropBodyMax = 65535;     // reading a dropped body stops beyond this
inline constexpr size_t kHttpUrlHostMax = 255;
inline constexpr size_t kHttpUrlAuthorityMax = 272;   // the authority must be shorter
inline constexpr size_t kHttpUrlPortMax = 15;
inline constexpr size_t kHttpUrlPathMax = 8192;       // path and query must be shorter
inline constexpr size_t kHttpEtagMax = 255;
inline constexpr size_t kHttpContentRangeMax = 127;

// Receives body bytes; false stops the transfer (a write error, a limit).
using http_sink = std::function<bool(const uint8_t* data, size_t len)>;
// Fills at most `max` bytes of buf: the count, 0 at the end, negative on error.
using http_source = std::function<int64_t(uint8_t* buf, size_t max)>;
// Bytes so far and the total (a download's Content-Length or -1; an
// upload's content length).
using http_progress = std::function<void(int64_t done, int64_t total)>;
// True to cancel.
using http_cancel = std::function<bool()>;

// The server for API requests.
struct http_endpoint {
  bool tls = false;
  std::string host;         // dialled, and the TLS server name (no brackets)
  std::string host_header;  // the Host header text, e.g. "[::1]:8443"
  std::string port;         // decimal text
  const std::atomic<bool>* cancel = nullptr;  // optional; true means cancel
  Clock* clock = nullptr;   // deadlines; the system clock when null (tests pass a fake)
};

// An API response. The body may carry secrets (tokens, device secrets):
// it is wiped when the response is destroyed or overwritten, and copies
// are not allowed so that no unwiped copy is left behind by accident.
struct http_response {
  http_response() = default;
  ~http_response();
  http_response(http_response&& other) noexcept;
  http_response& operator=(http_response&& other) noexcept;
  http_response(const http_response&) = delete;
  http_response& operator=(const http_response&) = delete;

  int status = 0;
  std::string body;  // empty when the body went to the sink
};

// A parsed http:// or https:// URL.
struct http_url {
  bool https = false;
  std::string host;       // at most 255 bytes, IPv6 without brackets
  std::string authority;  // host and port as written: the Host header
  std::string port;       // decimal text, "443" / "80" by default
  std::string path;       // path and query from "/", fragment dropped
};

// What a GET or PUT saw. Filled as far as the transfer got, also when it
// fails (received tells a resumable download where it stopped).
struct transfer_result {
  int status = 0;
  int64_t content_length = -1;  // -1 when the response had none
  int64_t received = 0;         // body bytes handed to the sink so far
  std::string etag;             // at most 255 bytes
  std::string content_range;    // at most 127 bytes
  std::optional<std::string> location;
  std::string error_excerpt;    // first 512 bytes of a failure's body, NULs as spaces
};

// How a GET or PUT waits and reports.
struct http_transfer_options {
  int64_t idle_timeout_ms = 0;                     // 0 or less: 60000
  const std::atomic<bool>* cancel_flag = nullptr;  // optional
  http_cancel cancel;                              // optional
  http_progress progress;                          // optional
  Clock* clock = nullptr;                          // the system clock when null
};

// Parses an absolute http(s) URL; the failure texts are the "URL ..." ones.
Result<http_url> parse_http_url(std::string_view url);

// The URL a Location header points to from `current`: absolute, scheme
// relative ("//host/..."), absolute path, query only, or relative path.
Result<http_url> resolve_redirect(const http_url& current, std::string_view location);

// One API call over a fresh connection with a fixed deadline of timeout_ms
// from the start (the connect part at most 15000 ms of it). json_body, when
// given, is sent as application/json. A 200 body goes to `sink` when one is
// given, every other body into the response; a body above body_limit is
// "服务器的回答太大". Succeeds when a complete response was read, whatever
// its status. Interim (1xx) answers are refused; redirects are not
// followed (a 3xx is the answer). With a sink, an answer other than 200 is
// kept only as its first 512 bytes (NULs as spaces) in the body.
// The request text (which may carry secrets) is wiped after sending.
Result<http_response> http_request(const http_endpoint& endpoint, std::string_view method, std::string_view path,
                                   std::optional<std::string_view> json_body, size_t body_limit, int64_t timeout_ms,
                                   const http_sink& sink = {});

// Streams a GET of url into `sink` (for status 200 and 206 only), following
// up to 3 redirects (never from https to http). extra_headers are whole
// header lines such as "Range: bytes=100-\r\n" (a final CR LF is added when
// missing; no empty line, no control bytes but tab, and no CR or LF except
// as the CR LF ending a line). body_limit 0 means none. Succeeds when a
// final response was read, whatever its status: a status other than 200 /
// 206 leaves its first 512 body bytes in result.error_excerpt.
Status http_get(std::string_view url, std::string_view extra_headers, int64_t body_limit,
                const http_transfer_options& options, const http_sink& sink, transfer_result& result);

// Streams a PUT of content_length bytes taken from `source` in 64 KiB
// pieces. content_type is optional (empty: no Content-Type line). When the
// server answers early with status 300 or more while the body is still
// being sent, that answer is the result. Succeeds when a response was read.
Status http_put(std::string_view url, int64_t content_length, std::string_view content_type,
                const http_transfer_options& options, const http_source& source, transfer_result& result);

}  // namespace tolvex

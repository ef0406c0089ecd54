/*
 * Parses an HTTP/1.x response from an http_byte_source. http_reader keeps a growable buffer, with
 * pos_ as the read position and end_ as the fill mark, and refills it through fill() under a
 * deadline and cancellation checks. http_read_head pulls the status line and header lines through
 * read_line, skipping interim 1xx heads where the limits allow, and builds an http_head.
 * http_read_body then picks the framing: nothing for 204/304, chunked, Content-Length, or read to
 * the end. Every body byte passes through limited_consumer, so the caller's limit is checked
 * before the consumer sees the data. The head must be read before the body on the same reader,
 * because both consume from one buffer.
 */
#include "net/http_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/wipe.h"

namespace tolvex {

namespace {

// Minimum free space after end_ that make_room guarantees before each source read; below it the
// buffer is first compacted and then doubled.
constexpr size_t kFreeWanted = 4096;
constexpr const char* kTextLineTooLong = "服务器的回答格式不对（一行太长）";
constexpr const char* kTextNul = "服务器的回答格式不对（里面有 NUL）";
constexpr const char* kTextBadHeader = "服务器的回答格式不对（头）";
constexpr const char* kTextHeaderControl = "服务器的回答格式不对（头里有控制字符）";
constexpr const char* kTextHeaderTooLong = "服务器的回答格式不对（头太长）";
constexpr const char* kTextContentLength = "服务器的回答格式不对（Content-Length）";
constexpr const char* kTextTransferEncoding = "服务器的回答用了不认识的传输编码";
constexpr const char* kTextLengthAndChunked = "服务器的回答格式不对（Content-Length 和 chunked 同时出现）";
constexpr const char* kTextChunkSize = "服务器的回答格式不对（chunk 大小）";
constexpr const char* kTextChunkEnd = "服务器的回答格式不对（chunk 结尾）";
constexpr const char* kTextTrailer = "服务器的回答格式不对（trailer 太长）";

// Every failure here carries kHttpErrOther unless the caller passes a specific code, such as the
// too-large code.
Error fail(const char* text, int code = kHttpErrOther) { return Error{text, code}; }

// ASCII-only lowercasing, so header names compare the same in every locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Sizes must match first, so a name that is only a prefix of another never matches.
bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strips only spaces and tabs, the optional whitespace around a header value; read_line has
// already removed a trailing CR.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Returns -1 for any non-hex character, which read_chunk_size treats as a malformed size.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "HTTP/1.x NNN" then the end or a space. The API reader names a malformed
// code as such; the streaming reader calls every malformed line not HTTP.
Result<int> parse_status_line(std::string_view line, bool api) {
  // For example, "HTTP/1.1 200 OK" passes: the prefix, '1' at index 7, a space at 8, the digits 2,
  // 0, 0 at 9..11 and a space at 12. "HTTP/1.1 200" with nothing after also passes, while
  // "HTTP/1.1 2000" fails because index 12 is not a space.
  if (line.substr(0, 7) != "HTTP/1.") return fail(kHttpTextNotHttp);
  const bool shaped = line.size() >= 12 && (line[7] == '0' || line[7] == '1') && line[8] == ' ' &&
                      is_digit(line[9]) && is_digit(line[10]) && is_digit(line[11]) &&
                      (line.size() == 12 || line[12] == ' ');
  if (!shaped) return fail(api ? kHttpTextBadStatus : kHttpTextNotHttp);
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // Codes 000 to 099 have the right shape but are not statuses, so both readers report them as a
  // bad status.
  if (status < 100) return fail(kHttpTextBadStatus);
  return status;
}

// Only plain decimal digits are accepted, with no sign or blanks. digits_max bounds the count, so
// n cannot overflow int64: 18 digits for streaming and 10 for the API.
Result<int64_t> parse_content_length(std::string_view value, size_t digits_max) {
  if (value.empty() || value.size() > digits_max) return fail(kTextContentLength);
  int64_t n = 0;
  for (char c : value) {
    if (!is_digit(c)) return fail(kTextContentLength);
    n = n * 10 + (c - '0');
  }
  return n;
}

struct header_line {
  std::string_view name;
  std::string_view value;
};

Result<header_line> split_header_line(std::string_view line) {
  // Callers pass only non-empty lines. A line starting with a blank is the folded continuation
  // form, and it is refused instead of being joined to the previous header.
  if (is_blank(line.front())) return fail(kTextBadHeader);
  for (char c : line) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return fail(kTextHeaderControl);
  }
  const size_t colon = line.find(':');
  // A missing colon or an empty name fails. The value is everything after the first colon with
  // blanks trimmed, and it may be empty.
  if (colon == std::string_view::npos || colon == 0) return fail(kTextBadHeader);
  return header_line{line.substr(0, colon), trim(line.substr(colon + 1))};
}

// Only Content-Length and Transfer-Encoding affect framing. ETag, Content-Range and Location are
// kept only for the streaming reader, and every other header is ignored.
Status apply_header(const header_line& h, const http_reader_limits& limits, http_head& head) {
  if (equals_nocase(h.name, "content-length")) {
    auto n = parse_content_length(h.value, limits.content_length_digits_max);
    if (!n.ok()) return n.status();
    // A repeated Content-Length must repeat the same value: 10 then 10 passes, but 10 then 12
    // fails, because the body boundary would be ambiguous.
    if (head.content_length >= 0 && head.content_length != *n) return Status(fail(kTextContentLength));
    head.content_length = *n;
  } else if (equals_nocase(h.name, "transfer-encoding")) {
    // The value must be exactly "chunked", in any case; a list such as "gzip, chunked" is refused.
    if (!equals_nocase(h.value, "chunked")) return Status(fail(kTextTransferEncoding));
    head.chunked = true;
  } else if (!limits.api && equals_nocase(h.name, "etag")) {
    // ETag and Content-Range are cut to fixed maximums, while Location is kept whole.
    head.etag = std::string(h.value.substr(0, kHttpEtagMax));
  } else if (!limits.api && equals_nocase(h.name, "content-range")) {
    head.content_range = std::string(h.value.substr(0, kHttpContentRangeMax));
  } else if (!limits.api && equals_nocase(h.name, "location")) {
    head.location = std::string(h.value);
  }
  return Status::Ok();
}

// Reads header lines up to the empty line into head, counting their bytes
// (each as if it ended in CR LF) into *header_bytes.
Status read_header_lines(http_reader& reader, http_head& head, size_t* header_bytes) {
  const http_reader_limits& limits = reader.limits();
  for (size_t lines = 0;; ++lines) {
    auto line = reader.read_line(limits.line_max, kTextLineTooLong);
    if (!line.ok()) return line.status();
    *header_bytes += line->size() + 2;
    // The byte limit is checked before the empty-line test, so the terminating blank line must
    // also fit within header_max.
    if (*header_bytes > limits.header_max) return Status(fail(kTextHeaderTooLong));
    if (line->empty()) return Status::Ok();
    // lines counts the header lines already applied. With header_lines_max at 100, the 101st
    // non-empty line fails.
    if (lines + 1 > limits.header_lines_max) return Status(fail(kTextHeaderTooLong));
    auto h = split_header_line(*line);
    if (!h.ok()) return h.status();
    Status applied = apply_header(*h, limits, head);
    if (!applied.ok()) return applied;
  }
}

// Counts the body against the limit before each piece reaches consume.
class limited_consumer {
 public:
  // Holds a reference to the caller's consumer, so it must not outlive the http_read_body call
  // that creates it. A negative limit disables every check.
  limited_consumer(int64_t limit, const http_reader::consumer& consume) : limit_(limit), consume_(consume) {}
  Status operator()(const uint8_t* data, size_t len, bool* stop) {
    // total_ grows before the check, so a piece that crosses the limit fails before any of its
    // bytes reach consume. For example, with limit 100 and total 90, a 20-byte piece makes 110 and
    // fails.
    total_ += int64_t(len);
    if (limit_ >= 0 && total_ > limit_) return Status(fail(kHttpTextTooLarge, kHttpErrTooLarge));
    return consume_(data, len, stop);
  }
  bool over(int64_t announced) const { return limit_ >= 0 && announced > limit_; }
  // Written as more > limit_ - total_ rather than total_ + more > limit_, so a huge chunk size
  // cannot overflow the addition.
  bool over_with(int64_t more) const { return limit_ >= 0 && more > limit_ - total_; }

 private:
  const int64_t limit_;
  const http_reader::consumer& consume_;
  int64_t total_ = 0;
};

// Reads one chunk-size line: hex digits, optionally followed by blanks and a ';' extension that is
// ignored. chunk_hex_max caps the digit count so size stays within int64; for example, "1A;name=x"
// gives 26.
Result<int64_t> read_chunk_size(http_reader& reader) {
  auto line = reader.read_line(kHttpChunkLineMax, kTextChunkSize);
  if (!line.ok()) return line.error();
  std::string_view digits = line->substr(0, line->find(';'));
  while (!digits.empty() && is_blank(digits.back())) digits.remove_suffix(1);
  if (digits.empty() || digits.size() > reader.limits().chunk_hex_max) return fail(kTextChunkSize);
  int64_t size = 0;
  for (char c : digits) {
    const int v = hex_value(c);
    if (v < 0) return fail(kTextChunkSize);
    size = size * 16 + v;
  }
  return size;
}

// Skips trailer lines after the last chunk without parsing them, up to the empty line. Their
// total, counting CR LF per line, must stay below kHttpTrailerMax.
Status read_trailer(http_reader& reader) {
  size_t total = 0;
  for (;;) {
    auto line = reader.read_line(kHttpTrailerLineMax, kTextTrailer);
    if (!line.ok()) return line.status();
    if (line->empty()) return Status::Ok();
    total += line->size() + 2;
    if (total >= kHttpTrailerMax) return Status(fail(kTextTrailer));
  }
}

Status read_chunked(http_reader& reader, limited_consumer& consume) {
  bool stop = false;
  // Records whether consume set stop. read_exact returns only the status, and without the flag the
  // loop would go on to read the chunk's line end after the caller had stopped.
  const http_reader::consumer piece = [&](const uint8_t* data, size_t len, bool* s) {
    Status st = consume(data, len, s);
    stop = *s;
    return st;
  };
  for (;;) {
    auto size = read_chunk_size(reader);
    if (!size.ok()) return size.status();
    // A zero-size chunk ends the body, and the trailer is then read through its empty line.
    if (*size == 0) return read_trailer(reader);
    // A chunk that would take the running total past the limit fails before any of its bytes are
    // read.
    if (consume.over_with(*size)) return Status(fail(kHttpTextTooLarge, kHttpErrTooLarge));
    Status st = reader.read_exact(*size, piece);
    if (!st.ok() || stop) return st;
    auto end = reader.read_line(kHttpChunkLineMax, kTextChunkEnd);
    if (!end.ok()) return end.status();
    // Each chunk's data must be followed directly by an empty line, ended by CR LF or a bare LF.
    if (!end->empty()) return Status(fail(kTextChunkEnd));
  }
}

}  // namespace

const http_reader_limits& http_api_limits() {
  // Built once on first use. The 10 is content_length_digits_max for the API reader. Readers hold
  // references to these statics.
  static const http_reader_limits limits{true, kHttpApiLineMax, kHttpApiHeaderMax, kHttpApiHeaderLinesMax,
                                         kHttpApiChunkHexMax, 10, kHttpApiBufferFirst};
  return limits;
}

const http_reader_limits& http_stream_limits() {
  // More than 18 digits could overflow a signed 64-bit count.
  static const http_reader_limits limits{false, kHttpStreamLineMax, kHttpStreamHeaderMax,
                                         kHttpStreamHeaderLinesMax, kHttpStreamChunkHexMax, 18,
                                         kHttpStreamBufferFirst};
  return limits;
}

// The wait settings are copied because fill renews wait_.deadline_ms. When a cancel flag or a
// non-empty cancel callback is given, reads use the cancel slice length, so cancellation is
// checked between shorter waits.
http_reader::http_reader(http_byte_source& source, const http_reader_limits& limits, const http_wait& wait)
    : source_(source),
      limits_(limits),
      wait_(wait),
      clock_(wait.clock ? *wait.clock : system_clock()),
      slice_ms_(wait.cancel_flag || (wait.cancel && *wait.cancel) ? kHttpReadSliceCancelMs : kHttpReadSliceMs) {}

http_reader::~http_reader() {
  // capacity_ covers the whole allocation, so bytes left past end_ by compaction are wiped too.
  if (buf_) secure_wipe(buf_.get(), capacity_);
}

bool http_reader::cancelled() const {
  // The atomic flag is read first, with acquire ordering; the callback runs only when it is
  // present and non-empty.
  if (wait_.cancel_flag && wait_.cancel_flag->load(std::memory_order_acquire)) return true;
  return wait_.cancel && *wait_.cancel && (*wait_.cancel)();
}

// When nothing is unread, the buffer rewinds for free. Otherwise unread bytes move to the front
// only when free space is short, and if less than kFreeWanted is still free, the buffer doubles,
// starting from buffer_first. Views returned earlier by read_line stop being valid here.
Status http_reader::make_room() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (capacity_ - end_ < kFreeWanted && pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (capacity_ - end_ >= kFreeWanted) return Status::Ok();
  const size_t grown = capacity_ == 0 ? limits_.buffer_first : capacity_ * 2;
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[grown]);
  if (!bigger) return Status::Fail("内存不足");
  if (buf_) {
    // Only bytes up to end_ are copied and pos_ is kept; the old block is wiped before it is
    // freed.
    std::memcpy(bigger.get(), buf_.get(), end_);
    secure_wipe(buf_.get(), capacity_);
  }
  buf_ = std::move(bigger);
  capacity_ = grown;
  return Status::Ok();
}

Status http_reader::fill() {
  Status room = make_room();
  if (!room.ok()) return room;
  // Checked before the loop as well, so an expired deadline fails even when the source has data
  // waiting.
  if (clock_.monotonic_ms() >= wait_.deadline_ms) return Status(fail(kHttpTextTimeout, kHttpErrTimeout));
  for (;;) {
    if (cancelled()) return Status(fail(kHttpTextCancelled, kHttpErrCancelled));
    const int64_t left = wait_.deadline_ms - clock_.monotonic_ms();
    if (left <= 0) return Status(fail(kHttpTextTimeout, kHttpErrTimeout));
    bool would_block = false;
    // Each read waits at most one slice or the remaining time, whichever is shorter, so
    // cancellation and the deadline are rechecked between slices. If slice_ms_ were 200 with 50 ms
    // left, the wait would be 50 ms.
    auto n = source_.read(buf_.get() + end_, capacity_ - end_, std::min(slice_ms_, left), &would_block);
    if (!n.ok()) return Status::Fail("读服务器的回答时出错: " + n.message());
    if (*n > 0) {
      end_ += *n;
      // With an idle timeout, each read that brings bytes pushes the deadline forward, so only
      // silence uses it up.
      if (wait_.idle_timeout_ms > 0) wait_.deadline_ms = clock_.monotonic_ms() + wait_.idle_timeout_ms;
      return Status::Ok();
    }
    // Zero bytes without would_block means the source has ended. would_block alone just loops to
    // the next slice.
    if (!would_block) {
      eof_ = true;
      return Status::Ok();
    }
  }
}

// scanned survives refills, so bytes already checked are not scanned again; it is an offset from
// pos_, which stays meaningful after compaction. The window is limit-1 bytes: with limit 8,
// "123456\n" is accepted, but in "1234567\n" the LF falls outside the window and the line is too
// long.
Result<std::string_view> http_reader::read_line(size_t limit, const char* too_long_text) {
  size_t scanned = 0;
  for (;;) {
    const char* start = reinterpret_cast<const char*>(buf_.get()) + pos_;
    const size_t window = std::min(end_ - pos_, limit - 1);
    for (; scanned < window; ++scanned) {
      // A NUL before the LF fails the whole response.
      if (start[scanned] == '\0') return fail(kTextNul);
      if (start[scanned] != '\n') continue;
      std::string_view line(start, scanned);
      // Only one CR directly before the LF is dropped, and a bare LF also ends a line.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos_ += scanned + 1;
      return line;
    }
    // A full window without an LF means the line is too long. Otherwise more bytes are needed, and
    // at the end of the stream an unterminated line is an incomplete answer.
    if (window >= limit - 1) return fail(too_long_text);
    if (eof_) return fail(kHttpTextIncomplete);
    Status st = fill();
    if (!st.ok()) return st;
  }
}

// Each piece is at most what is buffered and points into the buffer, so it is valid only during
// the call. pos_ moves past a piece even when consume fails or stops. If the stream ends before n
// bytes arrive, the answer is incomplete.
Status http_reader::read_exact(int64_t n, const consumer& consume) {
  while (n > 0) {
    if (pos_ == end_) {
      if (eof_) return Status(fail(kHttpTextIncomplete));
      Status st = fill();
      if (!st.ok()) return st;
      continue;
    }
    const size_t take = size_t(std::min<int64_t>(n, int64_t(end_ - pos_)));
    bool stop = false;
    Status st = consume(buf_.get() + pos_, take, &stop);
    pos_ += take;
    n -= int64_t(take);
    if (!st.ok() || stop) return st;
  }
  return Status::Ok();
}

// Used when the head gives no length, so the body ends with the stream. An end the source does not
// call clean is the only sign of truncation, and it is reported as incomplete.
Status http_reader::read_to_end(const consumer& consume) {
  for (;;) {
    if (pos_ == end_) {
      if (eof_) return source_.end_was_clean() ? Status::Ok() : Status(fail(kHttpTextIncomplete));
      Status st = fill();
      if (!st.ok()) return st;
      continue;
    }
    bool stop = false;
    const size_t take = end_ - pos_;
    Status st = consume(buf_.get() + pos_, take, &stop);
    pos_ += take;
    if (!st.ok() || stop) return st;
  }
}

// interim counts the 1xx heads already skipped. header_bytes keeps running across them, so interim
// heads and the final head share header_max.
Result<http_head> http_read_head(http_reader& reader) {
  const http_reader_limits& limits = reader.limits();
  size_t header_bytes = 0;
  for (int interim = 0;; ++interim) {
    auto line = reader.read_line(limits.line_max, kTextLineTooLong);
    if (!line.ok()) return line.error();
    header_bytes += line->size() + 2;
    if (header_bytes > limits.header_max) return fail(kTextHeaderTooLong);
    auto status = parse_status_line(*line, limits.api);
    if (!status.ok()) return status.error();
    // A 1xx fails for the API reader, for 101, and once kHttpInterimMax heads have been skipped.
    // Otherwise its headers are read below and discarded.
    if (*status < 200 && (limits.api || *status == 101 || interim >= kHttpInterimMax)) return fail(kHttpTextBadStatus);
    http_head head;
    head.status = *status;
    Status st = read_header_lines(reader, head, &header_bytes);
    if (!st.ok()) return st;
    if (*status < 200) continue;  // an interim answer: its headers are skipped with it
    // Both framing headers together are refused instead of choosing one.
    if (head.chunked && head.content_length >= 0) return fail(kTextLengthAndChunked);
    return head;
  }
}

Status http_read_body(http_reader& reader, const http_head& head, int64_t limit, const http_reader::consumer& consume) {
  // 204 and 304 never carry a body, so nothing is read. Chunked bodies are checked per chunk and
  // per piece, and Content-Length is checked against its announced size first. Read-to-end has
  // only the running total.
  if (head.status == 204 || head.status == 304) return Status::Ok();
  limited_consumer limited(limit, consume);
  const http_reader::consumer counted = [&](const uint8_t* data, size_t len, bool* stop) {
    return limited(data, len, stop);
  };
  if (head.chunked) return read_chunked(reader, limited);
  if (head.content_length >= 0) {
    if (limited.over(head.content_length)) return Status(fail(kHttpTextTooLarge, kHttpErrTooLarge));
    return reader.read_exact(head.content_length, counted);
  }
  return reader.read_to_end(counted);
}

}  // namespace tolvex

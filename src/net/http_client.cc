// The requests themselves: building them, sending them over a fresh
// net_stream, and deciding where each response body goes.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/wipe.h"
#include "net/http.h"
#include "net/http_reader.h"
#include "net/stream.h"

namespace tolvex {

namespace {

constexpr const char* kTextSinkRefusedApi = "下载被中止（写文件出错或者超过大小限制）";
constexpr const char* kTextSinkRefusedGet = "下载被中止（写文件出错或被取消）";

Error fail(std::string text, int code = kHttpErrOther) { return Error{std::move(text), code}; }

// Adapts a net_stream to the reader's byte source, so http_reader reads through stream_read and
// asks stream_end_was_clean whether the end was clean.
class stream_source final : public http_byte_source {
 public:
  explicit stream_source(net_stream& stream) : stream_(stream) {}
  Result<size_t> read(void* buf, size_t len, int64_t timeout_ms, bool* would_block) override {
    return stream_read(stream_, buf, len, timeout_ms, would_block);
  }
  bool end_was_clean() const override { return stream_end_was_clean(stream_); }

 private:
  net_stream& stream_;
};

// The cast keeps bytes at or above 0x80 out of the control range, so UTF-8 text passes.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A space or control byte would end or split the request line, so "/a b" is refused, as is an
// empty path or one not starting with "/".
bool valid_request_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  return std::none_of(path.begin(), path.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// Whole header lines: CR and LF only as the CR LF that ends a line (a lone
// one would let a value start a header or the body of its own), no empty
// line, no other control byte but tab.
bool valid_extra_headers(std::string_view lines) {
  size_t line_start = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const char c = lines[i];
    if (c == '\r') {
      // A CR must be followed by LF and must not start a line. In "A: 1\r\n\r\n" the second CR is
      // refused because i equals line_start, and a trailing lone CR is refused because no LF
      // follows.
      if (i + 1 >= lines.size() || lines[i + 1] != '\n' || i == line_start) return false;
      // line_start moves past the LF, and ++i skips that LF so it is not taken for a lone one.
      line_start = i + 2;
      ++i;
    } else if (c == '\n' || (is_control(c) && c != '\t')) {
      return false;
    }
  }
  return true;
}

bool valid_content_type(std::string_view type) {
  // With no CR, LF or other control byte but tab, the value cannot add a header line of its own.
  return std::none_of(type.begin(), type.end(), [](char c) { return is_control(c) && c != '\t'; });
}

// An error body is kept only as its first bytes, NULs shown as spaces.
void keep_excerpt(std::string& excerpt, const uint8_t* data, size_t len) {
  // take is what still fits below 512 bytes. With 500 kept and a 100-byte chunk, only the chunk's
  // first 12 bytes are added; once 512 are kept, nothing more is.
  const size_t take = std::min(len, kHttpErrorExcerptMax - std::min(excerpt.size(), kHttpErrorExcerptMax));
  for (size_t i = 0; i < take; ++i) excerpt.push_back(data[i] == 0 ? ' ' : char(data[i]));
}

// Appends to a body that may carry secrets without leaving an unwiped copy
// in a buffer the string gave up.
void append_wiped(std::string& body, const uint8_t* data, size_t len) {
  // When spare capacity is short, a buffer of at least twice the capacity is reserved, the text
  // copied, and the old buffer wiped before it is swapped into bigger to be freed. Example:
  // capacity 8, size 8 and 20 more bytes reserves max(16, 28) = 28.
  if (body.capacity() - body.size() < len) {
    std::string bigger;
    bigger.reserve(std::max(body.capacity() * 2, body.size() + len));
    bigger.append(body);
    secure_wipe(body);
    body.swap(bigger);
  }
  body.append(reinterpret_cast<const char*>(data), len);
}

// Drops a body, keeping an excerpt when wanted; stops once more than
// 65535 bytes were seen.
http_reader::consumer dropping_consumer(std::string* excerpt) {
  // The count lives in a shared_ptr, so copies of the consumer share one total.
  auto seen = std::make_shared<size_t>(0);
  return [excerpt, seen](const uint8_t* data, size_t len, bool* stop) {
    if (excerpt) keep_excerpt(*excerpt, data, len);
    *seen += len;
    // Stopping is not an error. With chunks of 40000 and then 30000 bytes, the total of 70000
    // passes 65535, and reading ends with Ok, so a long body that is being dropped does not fail
    // the call.
    if (*seen > kHttpDropBodyMax) *stop = true;
    return Status::Ok();
  };
}

Status send_text(net_stream& stream, std::string& text) {
  Status st = stream_write(stream, text.data(), text.size());
  // Wiped whether or not the write succeeded, since the text may hold a token or a signed path.
  secure_wipe(text);
  if (!st.ok()) return Status(fail("发给服务器时出错: " + st.message(), kHttpErrSend));
  return Status::Ok();
}

Result<net_stream_ptr> connect(bool tls, const std::string& host, const std::string& port, int64_t timeout_ms) {
  auto stream = stream_open(tls, host, port, timeout_ms);
  // The stream's message follows a fixed prefix, and kHttpErrConnect lets callers tell connection
  // failures apart.
  if (!stream.ok()) return fail("连不上服务器: " + stream.message(), kHttpErrConnect);
  return stream;
}

std::string api_request_text(const http_endpoint& ep, std::string_view method, std::string_view path,
                             std::optional<std::string_view> body) {
  std::string text;
  text.reserve(256 + path.size() + (body ? body->size() : 0));
  text.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(ep.host_header);
  text.append("\r\nConnection: close\r\nAccept: application/json\r\nUser-Agent: tolvex-agent\r\n");
  // With a body, Content-Length and the blank line come before it. A POST without a body still
  // states length 0, and any other method ends the header with the blank line alone.
  if (body) {
    text.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body->size()));
    text.append("\r\n\r\n").append(*body);
  } else if (method == "POST") {
    text.append("Content-Length: 0\r\n\r\n");
  } else {
    text.append("\r\n");
  }
  return text;
}

// Reserved in one piece so that no reallocation leaves a copy of a signed
// path behind unwiped.
std::string transfer_request_text(std::string_view method, const http_url& url, size_t more) {
  std::string text;
  // The header is left open: the caller appends its own lines and the final blank line, and passes
  // their size as more.
  text.reserve(128 + url.path.size() + url.authority.size() + more);
  text.append(method).append(" ").append(url.path).append(" HTTP/1.1\r\nHost: ").append(url.authority);
  text.append("\r\nConnection: close\r\nUser-Agent: tolvex-agent\r\n");
  return text;
}

Clock& clock_or_system(Clock* clock) { return clock ? *clock : system_clock(); }

int64_t idle_of(const http_transfer_options& options) {
  return options.idle_timeout_ms > 0 ? options.idle_timeout_ms : kHttpIdleTimeoutDefaultMs;
}

http_wait transfer_wait(const http_transfer_options& options, int64_t idle_ms) {
  http_wait wait;
  wait.clock = options.clock;
  wait.idle_timeout_ms = idle_ms;
  // The first deadline is idle_ms from now. The cancel pointer points into options, so options
  // must outlive the reader; each caller here keeps both within one call.
  wait.deadline_ms = clock_or_system(options.clock).monotonic_ms() + idle_ms;
  wait.cancel_flag = options.cancel_flag;
  wait.cancel = options.cancel ? &options.cancel : nullptr;
  return wait;
}

bool transfer_cancelled(const http_transfer_options& options) {
  // The flag is checked first, with acquire ordering; the callback is called only when the flag is
  // absent or clear.
  if (options.cancel_flag && options.cancel_flag->load(std::memory_order_acquire)) return true;
  return options.cancel && options.cancel();
}

void take_head(const http_head& head, transfer_result& result) {
  // received is left alone, because it counts body bytes the caller handled, not a header value.
  result.status = head.status;
  result.content_length = head.content_length;
  result.etag = head.etag;
  result.content_range = head.content_range;
  result.location = head.location;
}

bool is_redirect(int status) {
  // 300 and 304 are not followed; http_get returns them as final answers.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET exchange over its own connection: the response's head and body
// (to the sink for 200 and 206, else dropped with an excerpt).
Status get_once(const http_url& url, std::string_view extra_headers, int64_t body_limit,
                const http_transfer_options& options, const http_sink& sink, transfer_result& result) {
  const int64_t idle = idle_of(options);
  // Connecting waits at most 15000 ms of the idle timeout: an idle timeout of 60000 gives 15000,
  // and 5000 gives 5000.
  auto stream = connect(url.https, url.host, url.port, std::min(idle, kHttpStreamConnectTimeoutMaxMs));
  if (!stream.ok()) return stream.status();
  // The extra 4 bytes cover a CR LF added to the last header line and the final blank line.
  std::string request = transfer_request_text("GET", url, extra_headers.size() + 4);
  if (!extra_headers.empty()) {
    request.append(extra_headers);
    // extra_headers is non-empty here, so size - 2 is in range; a last line without CR LF was
    // allowed by valid_extra_headers and is completed here.
    if (request.compare(request.size() - 2, 2, "\r\n") != 0) request.append("\r\n");
  }
  request.append("\r\n");
  Status sent = send_text(**stream, request);
  if (!sent.ok()) return sent;
  stream_source source(**stream);
  http_reader reader(source, http_stream_limits(), transfer_wait(options, idle));
  auto head = http_read_head(reader);
  if (!head.ok()) return head.status();
  take_head(*head, result);
  if ((head->status == 200 || head->status == 206) && sink) {
    // A body_limit of 0 becomes -1, no limit, for the reader.
    const int64_t limit = body_limit >= 1 ? body_limit : -1;
    return http_read_body(reader, *head, limit, [&](const uint8_t* data, size_t len, bool*) {
      // Cancellation is checked before each chunk reaches the sink; received and progress advance
      // only after the sink accepts the chunk.
      if (transfer_cancelled(options)) return Status(fail(kHttpTextCancelled, kHttpErrCancelled));
      if (!sink(data, len)) return Status(fail(kTextSinkRefusedGet, kHttpErrSinkRefused));
      result.received += int64_t(len);
      if (options.progress) options.progress(result.received, result.content_length);
      return Status::Ok();
    });
  }
  // Any other status, or 200 or 206 without a sink, has its body drained and dropped. Only a
  // status other than 200 or 206 keeps an excerpt.
  const bool failed = head->status != 200 && head->status != 206;
  return http_read_body(reader, *head, -1, dropping_consumer(failed ? &result.error_excerpt : nullptr));
}

// Reads the final answer of a PUT (the body dropped, an excerpt kept for a
// status outside 200 to 299).
Status read_put_answer(net_stream& stream, const http_transfer_options& options, const http_wait& wait,
                       transfer_result& result) {
  stream_source source(stream);
  http_reader reader(source, http_stream_limits(), wait);
  auto head = http_read_head(reader);
  if (!head.ok()) return head.status();
  take_head(*head, result);
  (void)options;
  // Any 2xx status counts as success for the PUT, so only other statuses keep an excerpt.
  const bool failed = head->status < 200 || head->status > 299;
  return http_read_body(reader, *head, -1, dropping_consumer(failed ? &result.error_excerpt : nullptr));
}

// After a failed send: the server may have answered already (an early 413,
// an expired signature) and closed. Such an answer explains the failure
// better than the broken pipe does.
bool early_answer(net_stream& stream, const http_transfer_options& options, transfer_result& result) {
  // Waits idle_timeout_ms when it lies between 1 and 1999 ms, and 2000 ms otherwise: 500 gives
  // 500, while 0 or 60000 give 2000.
  const int64_t wait_ms = (options.idle_timeout_ms >= 1 && options.idle_timeout_ms < kHttpEarlyAnswerWaitMs)
                              ? options.idle_timeout_ms
                              : kHttpEarlyAnswerWaitMs;
  http_wait wait = transfer_wait(options, 0);
  wait.deadline_ms = clock_or_system(options.clock).monotonic_ms() + wait_ms;
  transfer_result answer;
  stream_source source(stream);
  http_reader reader(source, http_stream_limits(), wait);
  auto head = http_read_head(reader);
  // Only a complete head with a status of 300 or more counts. No answer, or a lower status, leaves
  // the send error to be reported.
  if (!head.ok() || head->status < 300) return false;
  take_head(*head, answer);
  // The connection is likely reset under the body: what arrived is enough.
  (void)http_read_body(reader, *head, -1, dropping_consumer(&answer.error_excerpt));
  // The answer replaces result but keeps the count of body bytes already sent.
  answer.received = result.received;
  result = std::move(answer);
  return true;
}

Status put_body(net_stream& stream, int64_t content_length, const http_transfer_options& options,
                const http_source& source, transfer_result& result) {
  // The 64 KiB buffer is allocated without throwing; an allocation failure becomes an error.
  std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kHttpUploadChunk]);
  if (!chunk) return Status::Fail("内存不足");
  int64_t sent = 0;
  while (sent < content_length) {
    if (transfer_cancelled(options)) return Status(fail(kHttpTextCancelled, kHttpErrCancelled));
    // Each piece is whatever remains, up to 65536 bytes: 100000 bytes go as 65536 and then 34464.
    const size_t want = size_t(std::min<int64_t>(content_length - sent, int64_t(kHttpUploadChunk)));
    const int64_t got = source(chunk.get(), want);
    if (got < 0) return Status::Fail("读取上传数据时出错");
    // A source that returns 0 before content_length bytes would leave the request short, so the
    // upload fails.
    if (got == 0) return Status::Fail("源文件提前结束（读取字节不足）");
    if (uint64_t(got) > want) return Status::Fail("数据源返回字节数超出 Content-Length");
    // Checked again because reading from the source may have taken a while.
    if (transfer_cancelled(options)) return Status(fail(kHttpTextCancelled, kHttpErrCancelled));
    Status st = stream_write(stream, chunk.get(), size_t(got));
    if (!st.ok()) {
      // An early answer turns the send failure into Ok with result.status set, and http_put takes
      // that as the final answer.
      if (!transfer_cancelled(options) && early_answer(stream, options, result)) return Status::Ok();
      return Status(fail("发给服务器时出错: " + st.message(), kHttpErrSend));
    }
    sent += got;
    result.received = sent;
    if (options.progress) options.progress(sent, content_length);
  }
  return Status::Ok();
}

}  // namespace

// Wiping on destruction and on both moves keeps the body's bytes from outliving the response.
http_response::~http_response() { secure_wipe(body); }

http_response::http_response(http_response&& other) noexcept : status(other.status), body(std::move(other.body)) {
  secure_wipe(other.body);
}

http_response& http_response::operator=(http_response&& other) noexcept {
  // The self-move check keeps the body from wiping itself away.
  if (this != &other) {
    secure_wipe(body);
    status = other.status;
    body = std::move(other.body);
    secure_wipe(other.body);
  }
  return *this;
}

Result<http_response> http_request(const http_endpoint& endpoint, std::string_view method, std::string_view path,
                                   std::optional<std::string_view> json_body, size_t body_limit, int64_t timeout_ms,
                                   const http_sink& sink) {
  if (!valid_request_path(path)) return fail("内部错误: 请求路径不合法");
  Clock& clock = clock_or_system(endpoint.clock);
  // One deadline from the start covers connecting, sending and reading; connecting alone also
  // stops at min(timeout_ms, 15000).
  const int64_t deadline = clock.monotonic_ms() + timeout_ms;
  auto stream = connect(endpoint.tls, endpoint.host, endpoint.port, std::min(timeout_ms, kHttpApiConnectTimeoutMaxMs));
  if (!stream.ok()) return stream.error();
  std::string request = api_request_text(endpoint, method, path, json_body);
  Status sent = send_text(**stream, request);
  if (!sent.ok()) return sent;

  stream_source source(**stream);
  http_wait wait;
  wait.deadline_ms = deadline;
  wait.cancel_flag = endpoint.cancel;
  wait.clock = endpoint.clock;
  http_reader reader(source, http_api_limits(), wait);
  auto head = http_read_head(reader);
  if (!head.ok()) return head.error();
  http_response response;
  response.status = head->status;
  // body_limit is clamped, so a huge size_t such as SIZE_MAX becomes INT64_MAX rather than a
  // negative limit.
  const int64_t limit = int64_t(std::min<uint64_t>(body_limit, uint64_t(INT64_MAX)));
  Status body;
  if (sink && head->status == 200) {
    body = http_read_body(reader, *head, limit, [&](const uint8_t* data, size_t len, bool*) {
      if (!sink(data, len)) return Status(fail(kTextSinkRefusedApi, kHttpErrSinkRefused));
      return Status::Ok();
    });
  } else if (sink) {
    // A caller with a sink expects a large body: an error answer is kept
    // only as its first bytes.
    body = http_read_body(reader, *head, limit, dropping_consumer(&response.body));
  } else {
    body = http_read_body(reader, *head, limit, [&](const uint8_t* data, size_t len, bool*) {
      // Without a sink, the whole body is collected with append_wiped, so growing it leaves no
      // unwiped buffer behind.
      append_wiped(response.body, data, len);
      return Status::Ok();
    });
  }
  // On a body failure, the partial response is destroyed, which wipes its body.
  if (!body.ok()) return body;
  return response;
}

Status http_get(std::string_view url_text, std::string_view extra_headers, int64_t body_limit,
                const http_transfer_options& options, const http_sink& sink, transfer_result& result) {
  // Reset first, so nothing from an earlier call survives a failure.
  result = transfer_result{};
  if (body_limit < 0) return Status::Fail("内部错误: GET 参数不合法");
  if (!valid_extra_headers(extra_headers)) return Status::Fail("内部错误: 请求头不合法");
  auto url = parse_http_url(url_text);
  if (!url.ok()) return url.status();
  // Counts down from 3: the first request and three redirects are followed. A fourth redirect,
  // seen while redirects_left is 0, fails.
  for (int redirects_left = kHttpRedirectsMax;; --redirects_left) {
    if (transfer_cancelled(options)) return Status(fail(kHttpTextCancelled, kHttpErrCancelled));
    Status st = get_once(*url, extra_headers, body_limit, options, sink, result);
    if (!st.ok()) return st;
    // A 3xx without a usable Location is itself the final answer.
    if (!is_redirect(result.status) || !result.location || result.location->empty()) return Status::Ok();
    if (redirects_left == 0) return Status::Fail("重定向次数超过上限");
    auto next = resolve_redirect(*url, *result.location);
    if (!next.ok()) return next.status();
    if (url->https && !next->https) return Status::Fail("禁止从 https 降级重定向到 http");
    url = std::move(next);
    // Cleared so that the final result describes only the last response, not a redirect's head or
    // excerpt.
    result = transfer_result{};
  }
}

Status http_put(std::string_view url_text, int64_t content_length, std::string_view content_type,
                const http_transfer_options& options, const http_source& source, transfer_result& result) {
  result = transfer_result{};
  if (!source) return Status::Fail("内部错误: PUT 参数不合法");
  auto url = parse_http_url(url_text);
  if (!url.ok()) return url.status();
  // The authority goes into the Host line, so a CR or LF in it would break the header.
  if (content_length < 0 || !valid_content_type(content_type) || !valid_request_path(url->path) ||
      url->authority.find_first_of("\r\n") != std::string::npos) {
    return Status::Fail("内部错误: PUT 请求头不合法");
  }
  // Checked before connecting, so a cancelled upload opens no connection.
  if (transfer_cancelled(options)) return Status(fail(kHttpTextCancelled, kHttpErrCancelled));
  const int64_t idle = idle_of(options);
  auto stream = connect(url->https, url->host, url->port, std::min(idle, kHttpStreamConnectTimeoutMaxMs));
  if (!stream.ok()) return stream.status();
  // The extra 64 bytes leave room for the Content-Type and Content-Length lines.
  std::string request = transfer_request_text("PUT", *url, content_type.size() + 64);
  if (!content_type.empty()) request.append("Content-Type: ").append(content_type).append("\r\n");
  request.append("Content-Length: ").append(std::to_string(content_length)).append("\r\n\r\n");
  Status sent = send_text(**stream, request);
  if (!sent.ok()) return sent;
  if (content_length == 0) {
    // An empty upload sends no body and reports progress once, as 0 of 0.
    if (options.progress) options.progress(0, 0);
  } else {
    Status body = put_body(**stream, content_length, options, source, result);
    // Returns on a send failure, or with Ok when an early answer has already filled result.status.
    if (!body.ok() || result.status != 0) return body;
  }
  // The answer is read under a fresh idle deadline that starts once the body has been sent.
  return read_put_answer(**stream, options, transfer_wait(options, idle), result);
}

}  // namespace tolvex

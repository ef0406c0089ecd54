// Fuzzes both HTTP response readers over bytes handed out in fuzzer-chosen
// slices, and the URL parser and redirect resolver on the same input.
// Invariants: a body never passes its limit, a successful head has a final
// status, and every URL that parses has a path from "/" below the limits.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/http.h"
#include "net/http_reader.h"

using namespace tolvex;

namespace {

// Serves the response at most slice bytes per read and never blocks. Once the bytes run out, every
// read returns 0, and clean decides whether the reader sees an orderly end. It holds a reference,
// so the string must outlive it.
class SlicedSource final : public http_byte_source {
 public:
  SlicedSource(const std::string& data, size_t slice, bool clean) : data_(data), slice_(slice), clean_(clean) {}
  Result<size_t> read(void* buf, size_t len, int64_t, bool* would_block) override {
    *would_block = false;
    // With len 4096, slice 3 and 10 bytes left, n is 3. pos_ never passes size(), so the
    // subtraction cannot wrap.
    const size_t n = std::min({len, slice_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool end_was_clean() const override { return clean_; }

 private:
  const std::string& data_;
  size_t pos_ = 0;
  size_t slice_;
  bool clean_;
};

// The far deadline keeps time out of the result. A limit of -1 disables the size check. A declared
// length must match the bytes delivered unless the status is 204 or 304, which carry no body.
void read_one(const std::string& response, bool api, size_t slice, bool clean, int64_t limit) {
  SlicedSource source(response, slice, clean);
  http_wait wait;
  wait.deadline_ms = monotonic_ms() + 60000;
  http_reader reader(source, api ? http_api_limits() : http_stream_limits(), wait);
  auto head = http_read_head(reader);
  if (!head.ok()) return;
  if (head->status < 200 || head->status > 999) std::abort();
  if (head->chunked && head->content_length >= 0) std::abort();
  if (head->etag.size() > kHttpEtagMax || head->content_range.size() > kHttpContentRangeMax) std::abort();
  int64_t total = 0;
  Status st = http_read_body(reader, *head, limit, [&](const uint8_t*, size_t len, bool*) {
    total += int64_t(len);
    if (limit >= 0 && total > limit) std::abort();
    return Status::Ok();
  });
  if (st.ok() && head->content_length >= 0 && head->status != 204 && head->status != 304 &&
      total != head->content_length) {
    std::abort();
  }
}

void check_url(const Result<http_url>& url) {
  if (!url.ok()) return;
  if (url->path.empty() || url->path[0] != '/' || url->path.size() >= kHttpUrlPathMax) std::abort();
  if (url->host.empty() || url->host.size() > kHttpUrlHostMax || url->authority.size() >= kHttpUrlAuthorityMax) {
    std::abort();
  }
  if (url->path.find('#') != std::string::npos) std::abort();
}

}  // namespace

// The leading bytes pick the slice size, end cleanliness, body limit and redirect target. The rest
// is one response, fed to both limit sets and, cut to 9000 bytes, to the URL parser. When it does
// not parse, the redirect is resolved against a fixed base.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t slice = in.ConsumeIntegralInRange<size_t>(1, 70000);
  const bool clean = in.ConsumeBool();
  const int64_t limit = in.ConsumeIntegralInRange<int64_t>(-1, 100000);
  const std::string location = in.ConsumeRandomLengthString(300);
  const std::string response = in.ConsumeRemainingBytesAsString();
  read_one(response, true, slice, clean, limit);
  read_one(response, false, slice, clean, limit);
  auto base = parse_http_url(response.substr(0, 9000));
  check_url(base);
  check_url(resolve_redirect(base.ok() ? *base : *parse_http_url("https://h.test/a/b?q"), location));
  return 0;
}

// A scripted object store standing in for the HTTP client, and a request
// whose cancel state the test sets and whose notifications it records.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/http.h"
#include "ops/transfer/oss_worker.h"
#include "rpc/request.h"

namespace tolvex::testing {

// Cancel state sits in an atomic so a hook can change it while the transfer runs. Notifications
// are stored under mu_ so that sent() can copy them while more arrive. reserve_more always grants,
// and the admin checks always deny with an empty name.
class TestRequest final : public RequestContext {
 public:
  CancelState cancel_state() const override { return state_.load(); }
  bool reserve_more(size_t) override { return true; }
  bool admin_verified() const override { return false; }
  std::string admin_name() const override { return {}; }
  // Stores method and params joined by one space, e.g. "oss.progress {...}" as
  // DownloadNoticesAndTracking expects, and always returns true, so every notification counts as
  // delivered.
  bool notify(std::string_view method, std::string_view params) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::string(method) + " " + std::string(params));
    return true;
  }

  // Lets a test flip the state partway through a transfer, e.g. from a before_piece hook, or reset
  // it to kRunning between cases.
  void set(CancelState state) { state_ = state; }
  // Returns a copy taken under the lock, so the caller never reads the vector while notify appends
  // to it.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::atomic<CancelState> state_{CancelState::kRunning};
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

// One scripted answer, handed out piece by piece.
struct FakeStore {
  // Used by both get and put: get streams body only for 200 or 206; any other status turns body
  // into the error excerpt.
  int status = 200;
  std::string body;
  std::string etag;
  std::string content_range;
  // When false, get reports content_length as -1, so progress totals are unknown.
  bool announce_length = true;  // Content-Length present
  // Bytes per sink or source call: a 21-byte body in pieces of 4 goes out as 4,4,4,4,4,1.
  size_t piece = 4;
  // Before each piece of a body (index from 0): advance a clock, cancel.
  std::function<void(size_t index)> before_piece;

  // What the worker sent.
  std::vector<std::string> get_headers;
  // Accumulates across put calls, and put's loop stops once its size reaches the length, so a test
  // must clear it before a second upload or nothing more is read.
  std::string uploaded;
  int64_t put_length = -1;
  std::string put_type;

  // The returned lambdas capture this, so the store must outlive the TransferHttp. Script changes
  // made later still apply to later requests.
  TransferHttp http() {
    TransferHttp h;
    h.get = [this](std::string_view, std::string_view extra, int64_t, const http_transfer_options& options,
                   const http_sink& sink, transfer_result& result) -> Status {
      // Records the extra header text, which is empty for a plain request and holds Range/If-Range
      // for a resume; url and offset are ignored.
      get_headers.emplace_back(extra);
      result.status = status;
      result.etag = etag;
      result.content_range = content_range;
      result.content_length = announce_length ? int64_t(body.size()) : -1;
      // An error status still returns Ok with no body streamed, so the worker, not the transport,
      // must turn it into a failure.
      if (status != 200 && status != 206) {
        result.error_excerpt = body.substr(0, kHttpErrorExcerptMax);
        return Status::Ok();
      }
      for (size_t at = 0, index = 0; at < body.size(); at += piece, ++index) {
        // The hook runs before the cancel check, so a cancel at index k stops before piece k: with
        // pieces of 4, a cancel at index 2 leaves 8 bytes delivered.
        if (before_piece) before_piece(index);
        if (options.cancel && options.cancel()) return Status::Fail("已取消", kHttpErrCancelled);
        const size_t n = std::min(piece, body.size() - at);
        if (!sink(reinterpret_cast<const uint8_t*>(body.data() + at), n)) {
          return Status::Fail("下载被中止（写文件出错或被取消）", kHttpErrSinkRefused);
        }
        // received counts only bytes the sink accepted, and progress gets that running total with
        // the announced length (-1 when absent).
        result.received += int64_t(n);
        if (options.progress) options.progress(result.received, result.content_length);
      }
      return Status::Ok();
    };
    h.put = [this](std::string_view, int64_t length, std::string_view type, const http_transfer_options& options,
                   const http_source& source, transfer_result& result) -> Status {
      // put records what was asked, then pulls pieces from source until uploaded reaches length.
      put_length = length;
      put_type = std::string(type);
      std::vector<uint8_t> buf(piece);
      size_t index = 0;
      while (int64_t(uploaded.size()) < length) {
        if (before_piece) before_piece(index++);
        if (options.cancel && options.cancel()) return Status::Fail("已取消", kHttpErrCancelled);
        // Never asks past length. A negative read and a zero read (the source ending early) fail
        // with different texts.
        const int64_t got = source(buf.data(), std::min<size_t>(piece, size_t(length) - uploaded.size()));
        if (got < 0) return Status::Fail("读取上传数据时出错");
        if (got == 0) return Status::Fail("源文件提前结束（读取字节不足）");
        uploaded.append(reinterpret_cast<const char*>(buf.data()), size_t(got));
        if (options.progress) options.progress(int64_t(uploaded.size()), length);
      }
      // status and etag are set only after the whole body has gone out; a status outside 2xx gets
      // an excerpt but still returns Ok.
      result.status = status;
      result.etag = etag;
      if (status < 200 || status > 299) result.error_excerpt = body.substr(0, kHttpErrorExcerptMax);
      return Status::Ok();
    };
    return h;
  }
};

}  // namespace tolvex::testing

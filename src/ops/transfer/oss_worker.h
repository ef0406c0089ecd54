// The transfer workers behind oss.put and oss.get: one PUT of a byte range
// of a local file, and a GET into the download's part file (in one go, with
// a resume from where the part stopped, or piece by piece at given offsets)
// that takes the target's name when it is complete. Progress goes out as
// "oss.progress" notifications, the first at once and then at most one
// every 500 ms, plus a final one.
//
// A worker runs on its request's thread, registered in the transfer
// registry for its whole run; it stops at the next body or progress
// callback once its slot is canceled or aborted, or its request is. It
// always frees its slot and closes its files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "net/http.h"
#include "ops/transfer/transfer_registry.h"
#include "rpc/request.h"

namespace tolvex {

inline constexpr int64_t kProgressIntervalMs = 500;

// The HTTP calls a worker makes; the real client unless a test replaces it.
struct TransferHttp {
  std::function<Status(std::string_view url, std::string_view extra_headers, int64_t body_limit,
                       const http_transfer_options& options, const http_sink& sink, transfer_result& result)>
      get;
  std::function<Status(std::string_view url, int64_t content_length, std::string_view content_type,
                       const http_transfer_options& options, const http_source& source, transfer_result& result)>
      put;
};
TransferHttp default_transfer_http();

// Paces the progress of one transfer. send receives the params object of
// an "oss.progress" notification. Not for concurrent use.
class ProgressReporter {
 public:
  ProgressReporter(Clock& clock, std::string task_id, std::function<void(const std::string& params)> send);
  // At once the first time, then when 500 ms have passed since the last one.
  void report(int64_t transferred, int64_t total);
  // The end of a transfer: sent unless the last report carried this value.
  void final_report(int64_t transferred, int64_t total);

 private:
  void send(int64_t transferred, int64_t total);

  Clock& clock_;
  const std::string task_id_;
  const std::function<void(const std::string&)> send_;
  bool reported_ = false;
  int64_t last_ms_ = 0;
  int64_t last_transferred_ = 0;
};

// The result codes of a worker.
enum WorkerCode : int {
  kWorkerOk = 0,
  kWorkerBadRequest = 1,  // 400
  kWorkerNotFound = 2,    // 404
  kWorkerDenied = 3,      // 403
  kWorkerCanceled = 4,    // 499
  kWorkerBusy = 5,        // 500
  kWorkerFailed = 6,      // 500
};
// The reply code of a worker's failure.
int worker_reply_code(int code);

struct WorkerOutcome {
  int code = kWorkerOk;
  std::string text;      // the failure's text (cut to the transfer text size)
  int status = 0;        // the HTTP status
  std::string etag;      // oss.put
  int64_t bytes = 0;     // bytes uploaded, or the size of the finished file
  std::string excerpt;   // oss.put: the body excerpt of a status outside 2xx

  bool ok() const { return code == kWorkerOk; }
  // The reply message: the text, or "oss transfer failed" when empty.
  std::string message() const;
};

struct PutParams {
  std::string task_id;
  std::string path;  // resolved
  int64_t offset = 0;
  int64_t length = -1;  // negative: to the end of the file
  std::string url;
  std::string content_type;
  int64_t total_size = 0;
  int64_t base_offset = 0;
};

struct GetParams {
  std::string task_id;
  std::string url;
  std::string path;  // resolved target
  int64_t expected_size = 0;
  bool resume = false;
  int64_t write_offset = 0;
  bool keep_part = false;
  bool commit_part = false;
  int64_t total_size = 0;
  int64_t base_offset = 0;

  bool chunked() const { return keep_part || commit_part || write_offset != 0; }
  bool commit_only() const { return commit_part && url.empty(); }
};

// The checks oss.get makes before anything else; the failure text or none.
std::optional<std::string> get_params_problem(const GetParams& params);

struct WorkerEnv {
  TransferRegistry& registry;
  const RequestContext& request;
  ProgressReporter& progress;
  const TransferHttp& http;
  Clock* clock = nullptr;        // the HTTP client's clock; the system clock when null
  int64_t idle_timeout_ms = 0;   // 0: the client's default
};

WorkerOutcome oss_put(const WorkerEnv& env, const PutParams& params);
WorkerOutcome oss_get(const WorkerEnv& env, const GetParams& params);

// Adds without overflowing: progress sums stop at the largest value.
int64_t saturating_add(int64_t a, int64_t b);

}  // namespace tolvex

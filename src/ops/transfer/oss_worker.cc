#include "ops/transfer/oss_worker.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <utility>

#include "base/format.h"
#include "json/strbuf.h"
#include "json/json.h"
#include "ops/parts/part_names.h"
#include "ops/transfer/part_file.h"
#include "sys/errors.h"
#include "sys/fs.h"
#include "sys/paths.h"

namespace tolvex {

// --- progress --------------------------------------------------------------

ProgressReporter::ProgressReporter(Clock& clock, std::string task_id,
                                   std::function<void(const std::string& params)> send)
    : clock_(clock), task_id_(std::move(task_id)), send_(std::move(send)) {}

void ProgressReporter::report(int64_t transferred, int64_t total) {
  if (reported_ && clock_.monotonic_ms() - last_ms_ < kProgressIntervalMs) return;
  send(transferred, total);
}

void ProgressReporter::final_report(int64_t transferred, int64_t total) {
  if (reported_ && transferred == last_transferred_) return;
  send(transferred, total);
}

void ProgressReporter::send(int64_t transferred, int64_t total) {
  if (task_id_.empty()) return;
  reported_ = true;
  last_ms_ = clock_.monotonic_ms();
  last_transferred_ = transferred;
  if (!send_) return;
  strbuf out;
  out.append("{\"task_id\":");
  json_write_string(out, task_id_);
  out.appendf(",\"transferred\":%lld,\"total\":%lld}", static_cast<long long>(transferred),
              static_cast<long long>(total));
  send_(out.detach());
}

// --- shared ----------------------------------------------------------------

TransferHttp default_transfer_http() {
  TransferHttp http;
  http.get = [](std::string_view url, std::string_view extra, int64_t limit, const http_transfer_options& options,
                const http_sink& sink, transfer_result& result) {
    return http_get(url, extra, limit, options, sink, result);
  };
  http.put = [](std::string_view url, int64_t length, std::string_view type, const http_transfer_options& options,
                const http_source& source, transfer_result& result) {
    return http_put(url, length, type, options, source, result);
  };
  return http;
}

int worker_reply_code(int code) {
  switch (code) {
    case kWorkerBadRequest:
      return 400;
    case kWorkerNotFound:
      return 404;
    case kWorkerDenied:
      return 403;
    case kWorkerCanceled:
      return 499;
    default:
      return 500;
  }
}

std::string WorkerOutcome::message() const { return text.empty() ? "oss transfer failed" : text; }

int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

std::optional<std::string> get_params_problem(const GetParams& p) {
  if (p.task_id.empty()) return "task_id is required";
  if (p.task_id.size() > kTaskIdMax) return "task_id too long";
  if (p.path.empty()) return "path is required";
  if (p.expected_size < 0) return "negative expected_size";
  if (p.write_offset < 0) return "negative write_offset";
  if (p.total_size < 0) return "negative total_size";
  if (p.base_offset < 0) return "negative base_offset";
  if (p.keep_part && p.commit_part) return "keep_part and commit_part are mutually exclusive";
  if (p.url.empty() && !p.commit_part) return "url is required";
  return std::nullopt;
}

namespace {

WorkerOutcome fail(int code, std::string text) {
  WorkerOutcome out;
  out.code = code;
  out.text = fit_text(text, kTransferErrorTextSize);
  return out;
}

// A failure of the file layer: its class picks the code; the fallback is
// the text when the layer gave none.
WorkerOutcome fail_fs(const Status& status, const char* fallback) {
  int code = kWorkerFailed;
  switch (error_class(status)) {
    case kErrNotFound:
      code = kWorkerNotFound;
      break;
    case kErrPermission:
      code = kWorkerDenied;
      break;
    default:
      break;
  }
  return fail(code, status.message().empty() ? std::string(fallback) : status.message());
}

std::string mismatch_text(int64_t expected, int64_t got) {
  return string_printf("size mismatch: expected %lld, got %lld", static_cast<long long>(expected),
                       static_cast<long long>(got));
}

// The worker's view of its slot: a cancel by the server or a lost
// connection reaches it through its request as well as through the slot.
class SlotWatch {
 public:
  SlotWatch(TransferRegistry& registry, const RequestContext& request, int slot)
      : registry_(registry), request_(request), slot_(slot) {}

  SlotState check() const {
    const SlotState state = registry_.state(slot_);
    if (state != SlotState::kRunning) return state;
    switch (request_.cancel_state()) {
      case CancelState::kRunning:
        return SlotState::kRunning;
      case CancelState::kCancelledByServer:
        registry_.stop(slot_, SlotState::kCanceled);
        break;
      case CancelState::kSessionClosed:
        // The connection is gone, not the transfer: keep what arrived so
        // that the server can resume it.
        registry_.stop(slot_, SlotState::kAborted);
        break;
    }
    return registry_.state(slot_);
  }
  bool stopped() const { return check() != SlotState::kRunning; }

 private:
  TransferRegistry& registry_;
  const RequestContext& request_;
  const int slot_;
};

// Frees the slot however the worker leaves.
class SlotHold {
 public:
  SlotHold(TransferRegistry& registry, int slot) : registry_(registry), slot_(slot) {}
  ~SlotHold() { release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  // The state the transfer ended in, and the slot freed.
  SlotState release() {
    if (released_) return final_;
    final_ = registry_.state(slot_);
    registry_.release(slot_);
    released_ = true;
    return final_;
  }

 private:
  TransferRegistry& registry_;
  const int slot_;
  bool released_ = false;
  SlotState final_ = SlotState::kRunning;
};

http_transfer_options transfer_options(const WorkerEnv& env, const SlotWatch& watch) {
  http_transfer_options options;
  options.idle_timeout_ms = env.idle_timeout_ms;
  options.cancel = [&watch] { return watch.stopped(); };
  options.clock = env.clock;
  return options;
}

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

// "bytes <start>-..." with the wanted start: the only answer whose bytes
// belong at that offset of the part.
bool content_range_starts_at(std::string_view value, int64_t start) {
  constexpr std::string_view kUnit = "bytes";
  if (value.size() < kUnit.size()) return false;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kUnit[i]) return false;
  }
  size_t i = kUnit.size();
  while (i < value.size() && space_or_tab(value[i])) ++i;
  const size_t digits = i;
  int64_t number = 0;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
    const int digit = value[i] - '0';
    if (number > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
    number = number * 10 + digit;
    ++i;
  }
  if (i == digits || i >= value.size() || value[i] != '-') return false;
  return number == start;
}

// An ETag that may stand in If-Range: a strong validator.
bool strong_etag(std::string_view etag) {
  return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

}  // namespace

// --- oss.put ---------------------------------------------------------------

WorkerOutcome oss_put(const WorkerEnv& env, const PutParams& p) {
  if (p.task_id.size() > kTaskIdMax) return fail(kWorkerBadRequest, "task_id too long");
  if (p.offset < 0) return fail(kWorkerBadRequest, "negative offset");
  Result<http_url> url = parse_http_url(p.url);
  if (!url.ok()) return fail(kWorkerBadRequest, url.message());

  Result<FsFile> file = fs_open(p.path, 0);
  if (!file.ok()) return fail_fs(file.status(), "open file failed");
  Result<FileInfo> info = fs_fstat(*file);
  if (!info.ok()) return fail_fs(info.status(), "stat file failed");
  if (info->is_dir) return fail(kWorkerBadRequest, "is a directory: " + p.path);
  const int64_t size = info->size;
  const int64_t length = p.length < 0 ? size - p.offset : p.length;
  if (p.offset > size || length > size - p.offset) {
    return fail(kWorkerBadRequest,
                string_printf("offset/length out of range (offset=%lld, length=%lld, size=%lld)",
                              static_cast<long long>(p.offset), static_cast<long long>(length),
                              static_cast<long long>(size)));
  }

  const std::optional<int> slot = env.registry.register_task(p.task_id);
  if (!slot) return fail(kWorkerBusy, "too many concurrent OSS transfers");
  SlotHold hold(env.registry, *slot);
  const SlotWatch watch(env.registry, env.request, *slot);

  const int64_t base = std::max<int64_t>(p.base_offset, 0);
  const int64_t total = p.total_size > 0 ? p.total_size : length;
  int64_t position = p.offset;
  std::optional<Status> read_failure;
  const http_source source = [&](uint8_t* buf, size_t max) -> int64_t {
    if (watch.stopped()) return -1;
    size_t count = 0;
    bool eof = false;
    Status read = fs_pread_full(*file, buf, max, position, &count, &eof);
    if (!read.ok()) {
      read_failure = read;
      return -1;
    }
    position += int64_t(count);
    return int64_t(count);
  };
  http_transfer_options options = transfer_options(env, watch);
  options.progress = [&](int64_t done, int64_t) {
    if (watch.stopped()) return;
    env.progress.report(saturating_add(base, done), total);
  };
  transfer_result result;
  const Status put = env.http.put(p.url, length, p.content_type, options, source, result);
  const SlotState end = hold.release();
  Status closed = file->close();
  (void)closed;  // read-only: nothing of ours can be lost on close

  if (end != SlotState::kRunning) return fail(kWorkerCanceled, "oss.put canceled");
  if (read_failure) return fail_fs(*read_failure, "read file failed");
  if (!put.ok()) return fail(kWorkerFailed, put.message().empty() ? "http put failed" : put.message());
  const bool success = result.status >= 200 && result.status <= 299;
  if (success) env.progress.final_report(saturating_add(base, length), total);
  WorkerOutcome out;
  out.status = result.status;
  out.etag = result.etag;
  out.bytes = length;
  if (!success) out.excerpt = result.error_excerpt;
  return out;
}

// --- oss.get ---------------------------------------------------------------

namespace {

class GetRun {
 public:
  GetRun(const WorkerEnv& env, const GetParams& p, std::string part)
      : env_(env), p_(p), part_(std::move(part)), base_(std::max<int64_t>(p.base_offset, 0)) {}

  WorkerOutcome commit_only();
  WorkerOutcome download();

 private:
  WorkerOutcome canceled(SlotState why);
  bool open_for_body(int status);
  bool take(const uint8_t* data, size_t len);
  void paced_progress(int64_t content_length);
  WorkerOutcome finish_chunked(int status);
  WorkerOutcome finish_single(int status, int64_t content_length);
  WorkerOutcome rename_onto_target(int status, std::optional<int64_t> want, int64_t report_transferred_or_neg,
                                   int64_t report_total_or_zero);
  Status create_part_now(bool truncate);
  void delete_part() {
    part_remove(part_, opened_id_);
    env_.registry.remember_etag(part_, "");
  }

  const WorkerEnv& env_;
  const GetParams& p_;
  const std::string part_;
  const int64_t base_;

  const SlotWatch* watch_ = nullptr;
  int64_t start_ = 0;           // single-shot: where the part goes on
  int status_ = 0;
  bool body_opened_ = false;
  FsFile file_;
  std::optional<FileIdentity> opened_id_;
  int64_t position_ = 0;
  int64_t written_ = 0;
  std::optional<Status> write_failure_;
  std::optional<std::string> validation_failure_;
  transfer_result result_;
};

WorkerOutcome GetRun::canceled(SlotState why) {
  if (why == SlotState::kAborted) return fail(kWorkerCanceled, "oss.get aborted by disconnect");
  delete_part();
  return fail(kWorkerCanceled, "oss.get canceled");
}

Status GetRun::create_part_now(bool truncate) {
  Result<FsFile> created = part_open(part_, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0));
  if (!created.ok()) return created.status();
  opened_id_ = fs_file_identity(*created);
  return created->close();
}

WorkerOutcome GetRun::commit_only() {
  switch (env_.request.cancel_state()) {
    case CancelState::kRunning:
      break;
    case CancelState::kCancelledByServer:
      return canceled(SlotState::kCanceled);
    case CancelState::kSessionClosed:
      return canceled(SlotState::kAborted);
  }
  Result<FileInfo> info = fs_lstat(part_);
  if (!info.ok()) return fail_fs(info.status(), "stat part file failed");
  if (!info->is_regular()) return fail(kWorkerBadRequest, "invalid part file: " + part_);
  if (p_.total_size != 0 && p_.total_size != info->size) {
    return fail(kWorkerFailed, mismatch_text(p_.total_size, info->size));
  }
  Result<int64_t> renamed = part_commit(part_, p_.path);
  if (!renamed.ok()) return fail_fs(renamed.status(), "rename part file failed");
  env_.registry.remember_etag(part_, "");
  env_.progress.final_report(*renamed, p_.total_size != 0 ? p_.total_size : *renamed);
  WorkerOutcome out;
  out.status = 200;
  out.bytes = *renamed;
  return out;
}

bool GetRun::open_for_body(int status) {
  if (watch_->stopped()) return false;
  body_opened_ = true;
  Result<FsFile> opened = Error{};
  if (p_.chunked()) {
    const bool truncate = p_.write_offset == 0 && !p_.resume;
    opened = part_open(part_, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0));
    position_ = p_.write_offset;
  } else if (status == 206 && start_ > 0) {
    // Exactly the range asked for, or nothing: a multipart answer or one
    // from another offset must never be written into the part.
    if (!content_range_starts_at(result_.content_range, start_)) {
      validation_failure_ = string_printf("unexpected Content-Range %s (wanted start %lld)",
                                          result_.content_range.c_str(), static_cast<long long>(start_));
      return false;
    }
    opened = part_open(part_, O_WRONLY);
    position_ = start_;
  } else {
    opened = part_open(part_, O_WRONLY | O_CREAT | O_TRUNC);
    position_ = 0;
    // A fresh part: a later resume must ask for the rest of this object.
    env_.registry.remember_etag(part_, strong_etag(result_.etag) ? std::string_view(result_.etag) : "");
  }
  if (!opened.ok()) {
    write_failure_ = opened.status();
    return false;
  }
  file_ = std::move(*opened);
  opened_id_ = fs_file_identity(file_);
  return true;
}

bool GetRun::take(const uint8_t* data, size_t len) {
  if (!body_opened_ && !open_for_body(result_.status)) return false;
  if (!file_.is_open()) return false;
  const int64_t n = int64_t(len);
  if (p_.chunked()) {
    if (p_.expected_size > 0 && n > p_.expected_size - written_) {
      validation_failure_ = string_printf("downloaded size exceeds expected_size (%lld)",
                                          static_cast<long long>(p_.expected_size));
      return false;
    }
    if (position_ > std::numeric_limits<int64_t>::max() - n) {
      validation_failure_ = "write offset overflow";
      return false;
    }
  } else if (p_.expected_size > 0 && (position_ > std::numeric_limits<int64_t>::max() - n ||
                                      position_ + n > p_.expected_size)) {
    validation_failure_ = string_printf("downloaded size exceeds expected_size (%lld)",
                                        static_cast<long long>(p_.expected_size));
    return false;
  }
  size_t count = 0;
  Status wrote = fs_pwrite_full(file_, data, len, position_, &count);
  position_ += int64_t(count);
  written_ += int64_t(count);
  if (!wrote.ok()) {
    write_failure_ = wrote;
    return false;
  }
  return true;
}

void GetRun::paced_progress(int64_t content_length) {
  const bool known = content_length >= 0;
  int64_t transferred = 0;
  int64_t total = 0;
  if (p_.chunked()) {
    transferred = saturating_add(base_, written_);
    total = p_.total_size > 0      ? p_.total_size
            : p_.expected_size > 0 ? p_.expected_size
            : known                ? saturating_add(content_length, base_)
                                   : 0;
  } else if (p_.total_size > 0) {
    transferred = saturating_add(base_, written_);
    total = p_.total_size;
  } else if (p_.base_offset > 0) {
    transferred = saturating_add(base_, written_);
    total = p_.expected_size > 0 ? p_.expected_size : known ? saturating_add(content_length, base_) : 0;
  } else {
    transferred = position_;
    const int64_t shift = status_ == 206 ? start_ : 0;
    total = p_.expected_size > 0 ? p_.expected_size : known ? saturating_add(content_length, shift) : 0;
  }
  env_.progress.report(transferred, total);
}

WorkerOutcome GetRun::rename_onto_target(int status, std::optional<int64_t> want, int64_t transferred,
                                         int64_t total) {
  Result<FileInfo> info = fs_lstat(part_);
  if (!info.ok()) return fail_fs(info.status(), "stat part file failed");
  if (!info->is_regular()) return fail(kWorkerBadRequest, "invalid part file: " + part_);
  if (want && *want != 0 && *want != info->size) return fail(kWorkerFailed, mismatch_text(*want, info->size));
  Result<int64_t> renamed = part_commit(part_, p_.path);
  if (!renamed.ok()) return fail_fs(renamed.status(), "rename part file failed");
  env_.registry.remember_etag(part_, "");
  env_.progress.final_report(transferred < 0 ? *renamed : transferred, total > 0 ? total : *renamed);
  WorkerOutcome out;
  out.status = status;
  out.bytes = *renamed;
  return out;
}

WorkerOutcome GetRun::finish_chunked(int status) {
  if (!body_opened_) {
    const bool truncate = p_.write_offset == 0 && !p_.resume;
    Result<FsFile> created = part_open(part_, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0));
    if (!created.ok()) return fail_fs(created.status(), "create part file failed");
    Status closed = created->close();
    if (!closed.ok()) return fail_fs(closed, "close part file failed");
  }
  if (p_.expected_size > 0 && p_.expected_size != written_) {
    return fail(kWorkerFailed, mismatch_text(p_.expected_size, written_));
  }
  const int64_t transferred = saturating_add(base_, written_);
  if (p_.keep_part) {
    const int64_t length = result_.content_length;
    const int64_t total = p_.total_size > 0      ? p_.total_size
                          : p_.expected_size > 0 ? p_.expected_size
                          : length >= 0          ? saturating_add(length, base_)
                                                 : transferred;
    env_.progress.final_report(transferred, total);
    WorkerOutcome out;
    out.status = status;
    out.bytes = written_;
    return out;
  }
  const int64_t total = p_.total_size > 0 ? p_.total_size : p_.expected_size > 0 ? p_.expected_size : 0;
  return rename_onto_target(status, p_.total_size, transferred, total);
}

WorkerOutcome GetRun::finish_single(int status, int64_t content_length) {
  const bool ranged = status == 206 && start_ > 0;
  int64_t final_size = 0;
  if (body_opened_) {
    final_size = position_;
  } else if (ranged) {
    final_size = start_;
  } else {
    Result<FsFile> created = part_open(part_, O_WRONLY | O_CREAT | O_TRUNC);
    if (!created.ok()) return fail_fs(created.status(), "create empty part file failed");
    opened_id_ = fs_file_identity(*created);
    Status closed = created->close();
    if (!closed.ok()) return fail_fs(closed, "close empty part file failed");
  }
  if (p_.expected_size != 0 && p_.expected_size != final_size) {
    if (final_size > p_.expected_size) delete_part();
    return fail(kWorkerFailed, mismatch_text(p_.expected_size, final_size));
  }
  const int64_t transferred = p_.base_offset > 0 ? saturating_add(base_, written_) : final_size;
  const int64_t total = p_.total_size > 0      ? p_.total_size
                        : p_.expected_size > 0 ? p_.expected_size
                        : content_length >= 0  ? saturating_add(content_length, status == 206 ? start_ : 0)
                                               : final_size;
  return rename_onto_target(status, std::nullopt, transferred, total);
}

WorkerOutcome GetRun::download() {
  Result<FileInfo> part_info = fs_lstat(part_);
  bool part_exists = part_info.ok();
  if (!part_exists && error_class(part_info.status()) != kErrNotFound) {
    return fail_fs(part_info.status(), "stat part file failed");
  }
  if (part_exists && !part_info->is_regular()) return fail(kWorkerBadRequest, "invalid part file: " + part_);

  std::optional<std::string> if_range;
  if (!p_.chunked()) {
    if (p_.resume && part_exists && part_info->size > 0 &&
        (p_.expected_size == 0 || part_info->size < p_.expected_size)) {
      // Only the object that started the part may continue it.
      if_range = env_.registry.etag_of(part_);
      if (if_range) start_ = part_info->size;
    }
    if (!p_.resume) {
      Status created = create_part_now(true);
      if (!created.ok()) return fail_fs(created, "truncate part file failed");
    }
  } else if (p_.write_offset == 0 && !p_.resume) {
    Status created = create_part_now(true);
    if (!created.ok()) return fail_fs(created, "truncate part file failed");
  }

  const std::optional<int> slot = env_.registry.register_task(p_.task_id);
  if (!slot) return fail(kWorkerBusy, "too many concurrent OSS transfers");
  SlotHold hold(env_.registry, *slot);
  const SlotWatch watch(env_.registry, env_.request, *slot);
  watch_ = &watch;

  std::string headers;
  if (start_ > 0) {
    headers = string_printf("Range: bytes=%lld-\r\nIf-Range: %s\r\n", static_cast<long long>(start_),
                            if_range->c_str());
  }
  http_transfer_options options = transfer_options(env_, watch);
  options.progress = [this](int64_t, int64_t content_length) {
    if (watch_->stopped()) return;
    paced_progress(content_length);
  };
  const http_sink sink = [this](const uint8_t* data, size_t len) {
    status_ = result_.status;
    return take(data, len);
  };
  const Status got = env_.http.get(p_.url, headers, 0, options, sink, result_);
  Status closed = Status::Ok();
  if (file_.is_open()) closed = file_.close();
  const SlotState end = hold.release();
  watch_ = nullptr;

  if (!closed.ok()) return fail_fs(closed, "close part file failed");
  if (end != SlotState::kRunning) return canceled(end);
  if (write_failure_) return fail_fs(*write_failure_, "write part file failed");
  if (validation_failure_) {
    if (!p_.chunked()) delete_part();
    return fail(kWorkerFailed, *validation_failure_);
  }
  if (!got.ok()) return fail(kWorkerFailed, got.message().empty() ? "http get failed" : got.message());

  const int status = result_.status;
  if (status != 200 && status != 206) {
    if (!p_.chunked() && status == 416) delete_part();
    if (result_.error_excerpt.empty()) return fail(kWorkerFailed, string_printf("HTTP %d", status));
    return fail(kWorkerFailed, string_printf("HTTP %d: %s", status, result_.error_excerpt.c_str()));
  }
  return p_.chunked() ? finish_chunked(status) : finish_single(status, result_.content_length);
}

}  // namespace

WorkerOutcome oss_get(const WorkerEnv& env, const GetParams& p) {
  if (std::optional<std::string> problem = get_params_problem(p)) return fail(kWorkerBadRequest, *problem);
  if (!p.url.empty()) {
    Result<http_url> url = parse_http_url(p.url);
    if (!url.ok()) return fail(kWorkerBadRequest, url.message().empty() ? "invalid url" : url.message());
  }
  std::optional<std::string> part = download_part_name(p.path, p.task_id);
  if (!part) return fail(kWorkerBadRequest, "invalid target path");
  Result<FileInfo> target = fs_stat(p.path);
  if (target.ok() && target->is_dir) return fail(kWorkerBadRequest, "is a directory: " + p.path);
  if (!target.ok() && error_class(target.status()) != kErrNotFound) {
    return fail_fs(target.status(), "stat target failed");
  }
  GetRun run(env, p, *part);
  if (p.commit_only()) return run.commit_only();
  const std::string dir = path_dir(p.path);
  if (!dir.empty() && !fs_stat(dir).ok()) {
    Status made = fs_mkdir_all(dir, 0755);
    if (!made.ok()) return fail_fs(made, "mkdir parent failed");
  }
  return run.download();
}

}  // namespace tolvex

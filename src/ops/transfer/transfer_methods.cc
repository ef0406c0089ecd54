/*
 * Registers the oss.put, oss.get and oss.cancel handlers and a lifecycle observer, all sharing one
 * transfer registry. Each handler decodes its params, checks them, resolves the path against the
 * home directory and then hands a worker to run_worker, which builds the progress reporter and
 * worker environment on the request's thread. oss.get also follows the consent mode: in confirm
 * mode it asks the operation gate and records approvals in the registry, so later chunks of the
 * same task and path go ahead without a question. While a download's part file may exist, oss.get
 * keeps it tracked. oss.cancel stops a running task and removes its part file.
 */
#include "ops/transfer/transfer_methods.h"

#include <utility>

#include "base/format.h"
#include "diag/console.h"
#include "diag/safe_display.h"
#include "json/json.h"
#include "json/strbuf.h"
#include "ops/parts/part_names.h"
#include "ops/transfer/part_file.h"
#include "rpc/params.h"
#include "sys/errors.h"
#include "sys/fs.h"
#include "sys/paths.h"

namespace tolvex {
namespace {

// The texts of the write question; they fill GateQuestion's title, kind and summary, and the
// description gets the rendered target path appended.
constexpr char kGateTitle[] = "写入文件";
constexpr char kGateKind[] = "file write";
constexpr char kGateSummary[] = "下载并写入上面带“>|”的文件";
constexpr char kGateDescription[] = "目标路径（下面带“>|”的一行是对方给的路径，“..|”是太长折下来的续行）：\n";

// True when the named param is present and its decoded string held a NUL; put checks four fields
// by name, while get asks the decoder about the whole object.
bool had_nul(const ParamsDecoder& decoder, std::string_view name) {
  const json_value* value = json_get(decoder.object(), name);
  return value != nullptr && value->had_nul();
}

// The injected notice hook wins over the console; "%s" keeps a path containing '%' from being read
// as a format.
void give(const TransferOptions& options, const std::string& text) {
  if (options.notice) {
    options.notice(text);
  } else {
    activity_notice("%s", text.c_str());
  }
}

// The worker code picks the reply code (kWorkerCanceled gives 499, per the header table); an empty
// failure text becomes "oss transfer failed".
void reply_worker_error(Reply& reply, const WorkerOutcome& outcome) {
  reply.set_error(worker_reply_code(outcome.code), outcome.message());
}

// The injected clock, or else the system clock, paces progress, while env.clock keeps the raw
// option so that a null lets the HTTP client choose its own. The reporter and env live in this
// frame, so work must be done with them before it returns.
WorkerOutcome run_worker(const TransferOptions& options, const MethodCall& call, const std::string& task_id,
                         const std::function<WorkerOutcome(const WorkerEnv&)>& work) {
  Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  RequestContext& request = call.context;
  // Capturing request by reference is only sound because the reporter never outlives this call.
  ProgressReporter progress(clock, task_id, [&request](const std::string& params) {
    // A lost notification is only a missed progress step: the answer
    // still tells how the transfer ended.
    (void)request.notify("oss.progress", params);
  });
  const WorkerEnv env{*options.registry, request, progress, options.http, options.clock, options.idle_timeout_ms};
  return work(env);
}

// Disconnect aborts every transfer; ending remote transfers, stopping and shutting down cancel
// them; revoked grants drop every recorded approval; helping reports whether any transfer still
// runs.
class TransfersLifecycle final : public LifecycleObserver {
 public:
  explicit TransfersLifecycle(std::shared_ptr<TransferRegistry> registry) : registry_(std::move(registry)) {}

  void disconnected(std::string_view, int64_t) override { registry_->abort_all(); }
  void end_remote_work(std::string_view, unsigned what) override {
    // Only a request that includes the kRemoteTransfers bit touches transfers.
    if ((what & kRemoteTransfers) != 0) registry_->cancel_all();
  }
  void grants_revoked() override { registry_->drop_all_approvals(); }
  void stopping() override { registry_->cancel_all(); }
  void shutting_down(std::string_view) override { registry_->cancel_all(); }
  bool helping() override { return registry_->count_running() > 0; }

 private:
  const std::shared_ptr<TransferRegistry> registry_;
};

}  // namespace

// A missing registry gets a fresh one; if either HTTP callback is missing, both are replaced, so a
// half-filled test double is never mixed with the real client.
TransferMethods::TransferMethods(TransferOptions o) : options(std::move(o)) {
  if (!options.registry) options.registry = std::make_shared<TransferRegistry>();
  if (!options.http.get || !options.http.put) options.http = default_transfer_http();
}

void TransferMethods::put(const MethodCall& call, Reply& reply) const {
  ParamsDecoder decoder(call.params, call.params_type, reply);
  PutParams p;
  if (auto v = decoder.string("task_id")) p.task_id = std::string(*v);
  if (auto v = decoder.string("path")) p.path = std::string(*v);
  if (auto v = decoder.integer("offset", "int64")) p.offset = *v;
  if (auto v = decoder.integer("length", "int64")) p.length = *v;
  if (auto v = decoder.string("url")) p.url = std::string(*v);
  if (auto v = decoder.string("content_type")) p.content_type = std::string(*v);
  if (auto v = decoder.integer("total_size", "int64")) p.total_size = *v;
  if (auto v = decoder.integer("base_offset", "int64")) p.base_offset = *v;
  // The decoder has already written its error into reply.
  if (decoder.failed()) return;
  if (p.task_id.empty()) return reply.set_error(400, "task_id is required");
  if (p.path.empty()) return reply.set_error(400, "path is required");
  if (p.url.empty()) return reply.set_error(400, "url is required");
  // Resolved before the NUL check, so that error names the resolved path.
  p.path = resolve_remote_path(p.path, options.home_dir);
  if (had_nul(decoder, "task_id") || had_nul(decoder, "path") || had_nul(decoder, "url") ||
      had_nul(decoder, "content_type")) {
    const Error invalid = invalid_argument_error("open", p.path);
    return reply.set_error(invalid.code, invalid.message);
  }
  // Reading is allowed in every mode, and this only reads a file: it needs
  // no question, as fs.read does not.
  if (p.offset == 0) give(options, "[OSS上传] " + p.path);
  const WorkerOutcome out =
      run_worker(options, call, p.task_id, [&p](const WorkerEnv& env) { return oss_put(env, p); });
  if (!out.ok()) return reply_worker_error(reply, out);
  strbuf json;
  // An HTTP status outside 2xx still comes back as a result, with the body excerpt under "error";
  // only worker failures become RPC errors.
  json.appendf("{\"status\":%d,\"etag\":", out.status);
  json_write_string(json, out.etag);
  json.appendf(",\"bytes\":%lld,\"error\":", static_cast<long long>(out.bytes));
  json_write_string(json, out.excerpt);
  json.append("}");
  reply.result = json.detach();
}

void TransferMethods::get(const MethodCall& call, Reply& reply) const {
  ParamsDecoder decoder(call.params, call.params_type, reply);
  GetParams p;
  if (auto v = decoder.string("task_id")) p.task_id = std::string(*v);
  if (auto v = decoder.string("url")) p.url = std::string(*v);
  if (auto v = decoder.string("path")) p.path = std::string(*v);
  if (auto v = decoder.integer("expected_size", "int64")) p.expected_size = *v;
  if (auto v = decoder.boolean("resume")) p.resume = *v;
  if (auto v = decoder.integer("write_offset", "int64")) p.write_offset = *v;
  if (auto v = decoder.boolean("keep_part")) p.keep_part = *v;
  if (auto v = decoder.boolean("commit_part")) p.commit_part = *v;
  if (auto v = decoder.integer("total_size", "int64")) p.total_size = *v;
  if (auto v = decoder.integer("base_offset", "int64")) p.base_offset = *v;
  if (decoder.failed()) return;
  // A commit-only call carries no url, so the URL parse below is skipped for it.
  if (std::optional<std::string> problem = get_params_problem(p)) return reply.set_error(400, *problem);
  if (!p.url.empty()) {
    Result<http_url> url = parse_http_url(p.url);
    if (!url.ok()) return reply.set_error(400, url.message().empty() ? "invalid url" : url.message());
  }
  p.path = resolve_remote_path(p.path, options.home_dir);
  if (decoder.had_nul()) {
    const Error invalid = invalid_argument_error("open", p.path);
    return reply.set_error(invalid.code, invalid.message);
  }
  // The part's name comes from the target and the task id; a target that cannot have one is
  // refused.
  const std::optional<std::string> part = download_part_name(p.path, p.task_id);
  if (!part) return reply.set_error(400, "invalid target path");

  const std::string refusal = "[已拒绝] OSS下载: " + p.path;
  const PermissionMode mode = options.consent->permission_mode();
  // Readonly mode refuses before any file is touched.
  if (mode == PermissionMode::kReadonly) {
    give(options, refusal);
    return reply.set_error(403, kReadonlyRefusal);
  }
  Result<FileInfo> target = fs_stat(p.path);
  // A failed stat is fine here: it usually means the target will be a new file.
  if (target.ok() && target->is_dir) return reply.set_error(400, "is a directory: " + p.path);

  TransferRegistry& registry = *options.registry;
  // Example: a chunked download asks at write_offset 0 and records the approval; a call at
  // write_offset 1048576 only checks it, and a final commit_part call with an empty url commits
  // without asking again.
  if (mode == PermissionMode::kConfirm) {
    const bool follow_up = p.write_offset != 0 || p.commit_only();
    if (follow_up) {
      if (!registry.has_approval(p.task_id, p.path)) {
        give(options, refusal);
        return reply.set_error(403, "oss.get chunk requires prior confirmation");
      }
    } else if (!p.chunked() || !registry.has_approval(p.task_id, p.path)) {
      std::string body = kGateDescription;
      render_path_line(body, p.path);
      const GateQuestion question{kGateTitle, kGateKind, kGateSummary, body, refusal};
      if (!options.consent->operation_gate(call.context, question, reply)) return;
      // The approval is recorded only for chunked downloads and only when the request was not
      // canceled while the question was open.
      if (p.chunked() && !call.context.cancelled()) registry.record_approval(p.task_id, p.path);
    }
  }

  // Announced once, on the first piece; later chunks and the commit stay quiet.
  if (p.write_offset == 0 && !p.commit_only()) give(options, "[OSS下载] " + p.path);
  // Tracked before the worker runs, so a part left behind by a failure is still known.
  options.parts->track(*part);
  const WorkerOutcome out =
      run_worker(options, call, p.task_id, [&p](const WorkerEnv& env) { return oss_get(env, p); });
  if (!out.ok()) {
    // A canceled task loses its approval, so restarting it asks again. The part is forgotten only
    // once lstat reports it gone; any other state keeps it tracked.
    if (out.code == kWorkerCanceled) registry.drop_approvals(p.task_id, p.path);
    Result<FileInfo> left = fs_lstat(*part);
    if (!left.ok() && error_class(left.status()) == kErrNotFound) options.parts->forget(*part);
    return reply_worker_error(reply, out);
  }
  // keep_part leaves the part for the next chunk; otherwise the download is finished and its part,
  // approvals and gate are done with.
  if (p.keep_part) {
    options.parts->track(*part);
  } else {
    options.parts->forget(*part);
    registry.drop_approvals(p.task_id, p.path);
    give(options, "[OSS下载完成] " + p.path);
  }
  strbuf json;
  json.append("{\"path\":");
  json_write_string(json, p.path);
  // bytes and size both carry out.bytes, the finished file's size.
  json.appendf(",\"bytes\":%lld,\"size\":%lld,\"status\":%d,\"error\":\"\"}", static_cast<long long>(out.bytes),
               static_cast<long long>(out.bytes), out.status);
  reply.result = json.detach();
}

void TransferMethods::cancel(const MethodCall& call, Reply& reply) const {
  ParamsDecoder decoder(call.params, call.params_type, reply);
  std::string task_id;
  std::string path;
  if (auto v = decoder.string("task_id")) task_id = std::string(*v);
  if (auto v = decoder.string("path")) path = std::string(*v);
  if (decoder.failed()) return;
  if (task_id.empty()) return reply.set_error(400, "task_id is required");
  if (task_id.size() > kTaskIdMax) return reply.set_error(400, "task_id too long");
  TransferRegistry& registry = *options.registry;
  // Without a path only the running task is canceled; no file is touched.
  if (path.empty()) {
    reply.result = registry.cancel(task_id) ? "{\"canceled\":true}" : "{\"canceled\":false}";
    return;
  }
  path = resolve_remote_path(path, options.home_dir);
  if (had_nul(decoder, "path")) {
    const Error invalid = invalid_argument_error("remove", path);
    return reply.set_error(invalid.code, invalid.message);
  }
  // The approval is read before cancel runs; the reply says canceled when any of the three things
  // held.
  const bool approved = registry.has_approval(task_id, path);
  const bool running = registry.cancel(task_id);
  bool removed = false;
  // Readonly mode removes nothing. The guard on *part != path keeps the target itself from being
  // deleted, and part_remove with no identity removes only a regular file it finds without
  // following a link; the tracker forgets the part either way.
  if (options.consent->permission_mode() != PermissionMode::kReadonly) {
    if (std::optional<std::string> part = download_part_name(path, task_id)) {
      if (*part != path && part_remove(*part)) {
        removed = true;
        give(options, "[已取消] 删除分块下载临时文件 " + *part);
      }
      options.parts->forget(*part);
    }
  }
  reply.result = approved || running || removed ? "{\"canceled\":true}" : "{\"canceled\":false}";
}

std::shared_ptr<LifecycleObserver> transfer_lifecycle(std::shared_ptr<TransferRegistry> registry) {
  return std::make_shared<TransfersLifecycle>(std::move(registry));
}

Status install_transfers(Dispatcher& dispatcher, Lifecycle& lifecycle, TransferOptions options) {
  auto methods = std::make_shared<TransferMethods>(std::move(options));
  // The observer shares the registry that the methods use, so lifecycle events reach the same
  // transfers.
  lifecycle.add(transfer_lifecycle(methods->options.registry));
  const std::pair<const char*, void (TransferMethods::*)(const MethodCall&, Reply&) const> table[] = {
      {"oss.put", &TransferMethods::put},
      {"oss.get", &TransferMethods::get},
      {"oss.cancel", &TransferMethods::cancel},
  };
  for (const auto& entry : table) {
    const auto handler = entry.second;
    Status installed = dispatcher.install(
        entry.first, [methods, handler](const MethodCall& call, Reply& reply) { ((*methods).*handler)(call, reply); });
    if (!installed.ok()) return installed;
  }
  return Status::Ok();
}

// Leaves registry, clock and HTTP unset, so the constructor supplies the defaults.
Status install_transfers(Dispatcher& dispatcher, Lifecycle& lifecycle, std::shared_ptr<Consent> consent,
                         std::shared_ptr<PartTracker> parts, std::string home_dir) {
  TransferOptions options;
  options.consent = std::move(consent);
  options.parts = std::move(parts);
  options.home_dir = std::move(home_dir);
  return install_transfers(dispatcher, lifecycle, std::move(options));
}

}  // namespace tolvex

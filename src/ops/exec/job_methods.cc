#include "ops/exec/job_methods.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "diag/console.h"
#include "ops/exec/exec.h"
#include "ops/exec/exec_checks.h"
#include "rpc/params.h"
#include "sys/errors.h"
#include "sys/proc.h"
#include "sys/shell.h"

namespace tolvex {
namespace {

constexpr char kBypassTitle[] = "后台执行命令";
constexpr char kQuestionTitle[] = "执行命令";
constexpr char kKindWord[] = "command";
constexpr size_t kOutputReserveBytes = 266240;

struct StartParams {
  std::string command;
  std::string shell;
  std::string cwd;
  int64_t timeout_sec = 0;
  bool command_had_nul = false;
  bool shell_had_nul = false;
  bool cwd_had_nul = false;
};

bool member_had_nul(const ParamsDecoder& decoder, std::string_view name) {
  const json_value* value = json_get(decoder.object(), name);
  return value != nullptr && value->had_nul();
}

std::optional<StartParams> start_params(const MethodCall& call, Reply& reply) {
  ParamsDecoder decoder(call.params, call.params_type, reply);
  StartParams params;
  if (auto v = decoder.string("command")) params.command = std::string(*v);
  if (auto v = decoder.string("shell")) params.shell = std::string(*v);
  if (auto v = decoder.string("cwd")) params.cwd = std::string(*v);
  if (auto v = decoder.integer("timeout_sec")) params.timeout_sec = *v;
  if (decoder.failed()) return std::nullopt;
  params.command_had_nul = member_had_nul(decoder, "command");
  params.shell_had_nul = member_had_nul(decoder, "shell");
  params.cwd_had_nul = member_had_nul(decoder, "cwd");
  return params;
}

std::optional<std::string> job_id_param(const MethodCall& call, Reply& reply) {
  ParamsDecoder decoder(call.params, call.params_type, reply);
  std::string id;
  if (auto v = decoder.string("job_id")) id = std::string(*v);
  if (decoder.failed()) return std::nullopt;
  return id;
}

class JobsLifecycle final : public LifecycleObserver {
 public:
  JobsLifecycle(std::shared_ptr<JobManager> manager, std::function<void(const std::string&)> notice)
      : manager_(std::move(manager)), notice_(std::move(notice)) {}

  void end_remote_work(std::string_view reason, unsigned what) override {
    if ((what & kRemoteJobs) != 0) kill_all(reason);
  }
  void shutting_down(std::string_view reason) override { kill_all(reason); }
  bool wait_until_idle(int64_t timeout_ms) override { return manager_->shut_down(timeout_ms); }

 private:
  void kill_all(std::string_view reason) {
    const int asked = manager_->kill_all();
    if (asked <= 0) return;
    char text[256];
    std::snprintf(text, sizeof text, "[后台任务] %.*s，正在终止 %d 个后台任务", int(reason.size()), reason.data(),
                  asked);
    if (notice_) {
      notice_(text);
    } else {
      activity_notice("%s", text);
    }
  }

  const std::shared_ptr<JobManager> manager_;
  const std::function<void(const std::string&)> notice_;
};

}  // namespace

void JobMethods::start(const MethodCall& call, Reply& reply) const {
  std::optional<StartParams> params = start_params(call, reply);
  if (!params) return;
  auto give = [this](const std::string& text) {
    if (notice) {
      notice(text);
    } else {
      activity_notice("%s", text.c_str());
    }
  };
  if (trim_unicode_space(params->command).empty()) return reply.set_error(400, "command is empty");
  const std::string summary = exec_summary(params->command);
  const PermissionMode mode = consent->permission_mode();
  if (mode == PermissionMode::kReadonly) {
    give(string_printf("[已拒绝] 后台执行命令: %s", summary.c_str()));
    return reply.set_error(403, kReadonlyModeText);
  }
  Result<std::string> shell = shell_resolve(params->shell);
  if (!shell.ok()) return reply.set_error(400, fit_text(shell.message(), kProcessErrorTextSize));
  Result<std::string> cwd = command_working_directory(params->cwd, params->cwd_had_nul, home_dir);
  if (!cwd.ok()) return reply.set_error(cwd.code(), cwd.message());
  const bool had_nul = params->command_had_nul || params->shell_had_nul || params->cwd_had_nul;
  if (mode == PermissionMode::kConfirm && !consent->admin_bypass_check(call.context, kBypassTitle, false)) {
    if (had_nul) return reply.set_error(400, "the command contains a NUL character and cannot be shown for confirmation");
    if (params->command.size() > kConfirmMaxCommandBytes) {
      return reply.set_error(400, command_too_long_text(params->command.size()));
    }
    ExecConfirmText question = exec_confirm_text(*shell, *cwd, params->command);
    Status answer = consent->confirm_operation(call.context, kQuestionTitle, kKindWord, question.summary,
                                               question.description);
    if (!answer.ok()) {
      give(string_printf("[已拒绝] 后台执行命令: %s", summary.c_str()));
      return reply.set_error(answer.code(), answer.message());
    }
  }
  if (call.context.cancelled()) return reply.set_error(500, "failed to start command: context canceled");
  Result<std::string> started = Error{};
  if (params->command_had_nul || params->shell_had_nul) {
    // Not what the server sent: it fails as a program handed such an
    // argument would, and nothing runs.
    Error invalid = proc_start_invalid_argument(*shell);
    started = invalid.code == kProcRefused ? Error{invalid.message, 400}
                                           : Error{"failed to start command: " + invalid.message, 500};
  } else {
    JobStart request{params->shell, params->command, *cwd, summary, params->timeout_sec, {}};
    request.on_started = [&give, &summary](const std::string& id, const std::string& shell_name) {
      char text[1024];
      std::snprintf(text, sizeof text, "[后台任务] 启动 %.8s（%s）: %s", id.c_str(), shell_name.c_str(), summary.c_str());
      give(text);
    };
    started = manager->start(request);
  }
  if (!started.ok()) {
    char text[1024];
    std::snprintf(text, sizeof text, "[后台任务] 未能启动: %s（%s）", summary.c_str(), started.message().c_str());
    give(text);
    return reply.set_error(started.code(), started.message());
  }
  reply.result = std::move(started.value());
}

void JobMethods::output(const MethodCall& call, Reply& reply) const {
  ParamsDecoder decoder(call.params, call.params_type, reply);
  std::string id;
  uint64_t since = 0;
  int64_t max_bytes = 0;
  if (auto v = decoder.string("job_id")) id = std::string(*v);
  if (auto v = decoder.uint64("since")) since = *v;
  if (auto v = decoder.integer("max_bytes")) max_bytes = *v;
  if (decoder.failed()) return;
  if (!call.context.reserve_more(kOutputReserveBytes)) return reply.set_error(500, "too many concurrent requests");
  Result<JobOutput> out = manager->output(id, since, max_bytes);
  if (!out.ok()) return reply.set_error(out.code(), out.message());
  reply.result = std::move(out->result);
  reply.payload = std::move(out->bytes);
}

void JobMethods::kill(const MethodCall& call, Reply& reply) const {
  std::optional<std::string> id = job_id_param(call, reply);
  if (!id) return;
  auto give = [this](const std::string& text) {
    if (notice) {
      notice(text);
    } else {
      activity_notice("%s", text.c_str());
    }
  };
  if (consent->permission_mode() == PermissionMode::kReadonly) {
    give(string_printf("[已拒绝] 终止后台任务: %.8s", id->c_str()));
    return reply.set_error(403, kReadonlyModeText);
  }
  Result<JobKill> answer = manager->kill(*id);
  if (!answer.ok()) return reply.set_error(answer.code(), answer.message());
  if (answer->killed) give(string_printf("[后台任务] 已终止 %.8s", id->c_str()));
  reply.result = std::move(answer->result);
}

void JobMethods::list(const MethodCall& call, Reply& reply) const {
  ParamsDecoder decoder(call.params, call.params_type, reply);
  if (decoder.failed()) return;
  reply.result = manager->list();
}

Status install_jobs(Dispatcher& dispatcher, Lifecycle& lifecycle, JobMethodsOptions options) {
  auto methods = std::make_shared<JobMethods>();
  methods->manager = options.instance ? options.instance : JobManager::create(options.manager);
  methods->consent = std::move(options.consent);
  methods->home_dir = std::move(options.home_dir);
  methods->notice = options.manager.notice;
  lifecycle.add(std::make_shared<JobsLifecycle>(methods->manager, methods->notice));
  const std::pair<const char*, void (JobMethods::*)(const MethodCall&, Reply&) const> table[] = {
      {"job.start", &JobMethods::start},
      {"job.output", &JobMethods::output},
      {"job.kill", &JobMethods::kill},
      {"job.list", &JobMethods::list},
  };
  for (const auto& entry : table) {
    auto handler = entry.second;
    Status installed = dispatcher.install(
        entry.first, [methods, handler](const MethodCall& call, Reply& reply) { ((*methods).*handler)(call, reply); });
    if (!installed.ok()) return installed;
  }
  return Status::Ok();
}

}  // namespace tolvex

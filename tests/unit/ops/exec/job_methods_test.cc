// The job methods behind the real consent gate: each mode, the person's
// answer and the administrator bypass; the checks before the question; the
// read-only refusal of job.kill; the kill-all notice of the lifecycle.
#include "ops/exec/job_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consent/consent_fixture.h"
#include "support/temp_dir.h"

namespace tolvex::testing {
namespace {

class JobMethodsTest : public ConsentFixture {
 protected:
  JobMethods methods(const std::string& home) {
    JobMethods m;
    JobManager::Options options;
    options.clock = &clock_;
    options.notice = [this](const std::string& text) { notices_.add(text); };
    m.manager = JobManager::create(options);
    m.consent = consent_;
    m.home_dir = home;
    m.notice = options.notice;
    return m;
  }

  static Reply call(const JobMethods& m, void (JobMethods::*handler)(const MethodCall&, Reply&) const,
                    RequestContext& request, std::string_view params_json, std::string_view type) {
    json_document params = std::move(json_parse(params_json).value());
    Reply reply;
    MethodCall call{request, "job", &params.root(), {}, type};
    (m.*handler)(call, reply);
    return reply;
  }
};

TEST_F(JobMethodsTest, StartInEachModeAndAnswer) {
  struct Case {
    const char* name;
    PermissionMode mode;
    ConfirmAnswer answer;
    bool admin;
    std::string params;
    int code;  // 0: the job started
    std::string message;
    size_t asked;
    std::vector<std::string> notices;  // the start notice is checked by prefix
  };
  const std::string readonly =
      "this device is in read-only mode: only reading files, listing directories and screenshots are allowed";
  const Case cases[] = {
      {"full", PermissionMode::kFull, ConfirmAnswer::kDeclined, false, R"({"command":"echo hi"})", 0, "", 0,
       {"[后台任务] 启动 "}},
      {"readonly", PermissionMode::kReadonly, ConfirmAnswer::kAllowed, true, R"({"command":"echo hi"})", 403,
       readonly, 0, {"[已拒绝] 后台执行命令: echo hi"}},
      {"allowed", PermissionMode::kConfirm, ConfirmAnswer::kAllowed, false, R"({"command":"echo hi"})", 0, "", 1,
       {"[后台任务] 启动 "}},
      {"declined", PermissionMode::kConfirm, ConfirmAnswer::kDeclined, false, R"({"command":"echo hi"})", 403,
       "the person at the device declined this operation (or did not answer in time)", 1,
       {"[已拒绝] 后台执行命令: echo hi"}},
      {"bypass", PermissionMode::kConfirm, ConfirmAnswer::kDeclined, true, R"({"command":"echo hi"})", 0, "", 0,
       {"[超级管理员免确认] 已跳过本机逐条确认弹窗：后台执行命令", "[后台任务] 启动 "}},
      {"empty", PermissionMode::kFull, ConfirmAnswer::kAllowed, false, R"({"command":" \n "})", 400,
       "command is empty", 0, {}},
      {"NUL before the question", PermissionMode::kConfirm, ConfirmAnswer::kAllowed, false,
       R"({"command":"echo\u0000hi"})", 400,
       "the command contains a NUL character and cannot be shown for confirmation", 0, {}},
      {"NUL in full mode", PermissionMode::kFull, ConfirmAnswer::kAllowed, false, R"({"command":"echo\u0000hi"})",
       500, "", 0, {"[后台任务] 未能启动: echohi（failed to start command: fork/exec /"}},
      {"cwd not a directory", PermissionMode::kConfirm, ConfirmAnswer::kAllowed, false,
       R"({"command":"true","cwd":"/etc/hostname"})", 400, "cwd is not a directory: /etc/hostname", 0, {}},
      {"bad shell", PermissionMode::kFull, ConfirmAnswer::kAllowed, false, R"({"command":"true","shell":"cmd"})",
       400, "", 0, {}},
  };
  TempDir home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPresenter presenter;
    presenter.set_immediate(c.answer);
    make(c.mode, [&](ConsentOptions& options) {
      options.presenter = presenter.function();
      options.hooks.bypass_allowed = [] { return true; };
    });
    JobMethods m = methods(home.path());
    FakeRequest request;
    request.set_admin(c.admin);
    Reply reply = call(m, &JobMethods::start, request, c.params, "JobStartParams");

    EXPECT_EQ(reply.error_code, c.code);
    if (!c.message.empty() || c.code == 0) {
      EXPECT_EQ(reply.error_message, c.message);
    }
    if (c.code == 0) {
      EXPECT_EQ(reply.result.rfind("{\"job_id\":\"", 0), 0u) << reply.result;
    }
    ASSERT_EQ(presenter.shown().size(), c.asked);
    if (c.asked) {
      EXPECT_EQ(presenter.shown()[0].title, "执行命令");
      EXPECT_EQ(presenter.shown()[0].summary, "执行一条共 1 行、7 个字符的命令");
    }
    std::vector<std::string> notices = notices_.entries();
    ASSERT_GE(notices.size(), c.notices.size());
    for (size_t i = 0; i < c.notices.size(); ++i) {
      EXPECT_EQ(notices[i].rfind(c.notices[i], 0), 0u) << notices[i];
    }
    if (c.code == 0) {
      EXPECT_EQ(notices[c.notices.size() - 1], "[后台任务] 启动 " + reply.result.substr(11, 8) + "（bash）: echo hi");
    }
    EXPECT_TRUE(m.manager->shut_down(20000));
    EXPECT_TRUE(eventually([&] { return !consent_->prompt_busy(); }));
    notices_.clear();
  }
}

TEST_F(JobMethodsTest, KillIsRefusedInReadonlyModeWithoutAQuestion) {
  TempDir home;
  make(PermissionMode::kReadonly);
  JobMethods m = methods(home.path());
  FakeRequest request;
  Reply reply = call(m, &JobMethods::kill, request, R"({"job_id":"0123456789abcdef"})", "JobKillParams");
  EXPECT_EQ(reply.error_code, 403);
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[已拒绝] 终止后台任务: 01234567"});
}

TEST_F(JobMethodsTest, OutputRejectsANegativeOffset) {
  TempDir home;
  make(PermissionMode::kFull);
  JobMethods m = methods(home.path());
  FakeRequest request;
  Reply reply = call(m, &JobMethods::output, request, R"({"job_id":"0123456789abcdef","since":-1})",
                     "JobOutputParams");
  EXPECT_EQ(reply.error_code, 400);
  EXPECT_EQ(reply.error_message,
            "bad params: json: cannot unmarshal number -1 into Go struct field JobOutputParams.since of type uint64");
}

}  // namespace
}  // namespace tolvex::testing

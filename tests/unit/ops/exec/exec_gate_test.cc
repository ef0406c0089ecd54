// The exec operation behind the real consent gate: each mode, the person's
// answer and the administrator bypass, with the replies and notices they give.
#include "ops/exec/exec_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consent/consent_fixture.h"
#include "support/temp_dir.h"

namespace tolvex::testing {
namespace {

constexpr char kRan[] = "{\"exit_code\":0,\"stdout\":\"hi\\n\",\"stderr\":\"\",\"duration_ms\":";

class ExecGateTest : public ConsentFixture {};

TEST_F(ExecGateTest, ModesAnswersAndBypass) {
  struct Case {
    const char* name;
    PermissionMode mode;
    ConfirmAnswer answer;
    bool admin;
    bool no_terminal;
    int code;  // 0: the command ran
    std::string message;
    size_t asked;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"full",
       PermissionMode::kFull,
       ConfirmAnswer::kDeclined,
       false,
       false,
       0,
       "",
       0,
       {"[命令] echo hi"}},
      {"readonly",
       PermissionMode::kReadonly,
       ConfirmAnswer::kAllowed,
       true,
       false,
       403,
       "this device is in read-only mode: only reading files, listing directories and "
       "screenshots are allowed",
       0,
       {"[已拒绝] 执行命令: echo hi"}},
      {"allowed",
       PermissionMode::kConfirm,
       ConfirmAnswer::kAllowed,
       false,
       false,
       0,
       "",
       1,
       {"[命令] echo hi"}},
      {"declined",
       PermissionMode::kConfirm,
       ConfirmAnswer::kDeclined,
       false,
       false,
       403,
       "the person at the device declined this operation (or did not answer in time)",
       1,
       {"[已拒绝] 执行命令: echo hi"}},
      {"no terminal",
       PermissionMode::kConfirm,
       ConfirmAnswer::kDeclined,
       false,
       true,
       403,
       "this device asks the person at it to confirm each operation, but there is no terminal "
       "to ask in; run the agent in a terminal window, or use full or read-only mode",
       1,
       {"[已拒绝] 执行命令: echo hi"}},
      {"bypass",
       PermissionMode::kConfirm,
       ConfirmAnswer::kDeclined,
       true,
       false,
       0,
       "",
       0,
       {"[超级管理员免确认] 已跳过本机逐条确认弹窗：执行命令", "[命令] echo hi"}},
  };
  TempDir home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPresenter presenter;
    presenter.set_immediate(c.answer);
    terminal_unavailable_ = c.no_terminal;
    make(c.mode, [&](ConsentOptions& options) {
      options.presenter = presenter.function();
      options.hooks.bypass_allowed = [] { return true; };
    });
    FakeRequest request;
    request.set_admin(c.admin);
    ExecParams params;
    params.command = "echo hi";
    params.shell = "sh";
    Reply reply;
    exec_handle(*consent_, request, params, home.path(), reply,
                [this](const std::string& text) { notices_.add(text); });

    EXPECT_EQ(reply.error_code, c.code);
    EXPECT_EQ(reply.error_message, c.message);
    if (c.code == 0) {
      EXPECT_EQ(reply.result.rfind(kRan, 0), 0u) << reply.result;
    }
    ASSERT_EQ(presenter.shown().size(), c.asked);
    if (c.asked) {
      EXPECT_EQ(presenter.shown()[0].title, "执行命令");
      EXPECT_EQ(presenter.shown()[0].summary, "执行一条共 1 行、7 个字符的命令");
    }
    EXPECT_EQ(notices_.entries(), c.notices);
    EXPECT_TRUE(eventually([&] { return !consent_->prompt_busy(); }));
    notices_.clear();
  }
}

}  // namespace
}  // namespace tolvex::testing

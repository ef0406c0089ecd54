// The operation gate: the body limit, the refusal texts, the administrator
// bypass and its notices, the mouse grant and the input pause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "consent/consent.h"
#include "consent_fixture.h"

namespace tolvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kDeclined[] =
    "the person at the device declined this operation (or did not answer in time)";
constexpr char kNoTerminal[] =
    "this device asks the person at it to confirm each operation, but there is no terminal to ask "
    "in; run the agent in a terminal window, or use full or read-only mode";
constexpr char kNobodyThere[] =
    "这台电脑现在没有人能确认（无人登录、界面助手未连接、已锁屏或处于安全桌面）";

std::string chinese_chars(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += "字";
  return text;
}

class ConfirmOperationTest : public ConsentFixture {};

TEST_F(ConfirmOperationTest, BodyOfTwelveThousandCharactersIsShownOneMoreIsRefused) {
  make(PermissionMode::kConfirm);
  presenter_.set_immediate(ConfirmAnswer::kAllowed);
  FakeRequest request;
  const std::string body = chinese_chars(12'000);
  EXPECT_TRUE(consent_->confirm_operation(request, "执行命令", "command", "概要", body).ok());
  ASSERT_EQ(presenter_.shown().size(), 1u);
  EXPECT_EQ(presenter_.shown()[0].body, body);

  Reply reply;
  EXPECT_FALSE(
      consent_->confirm_operation(request, "执行命令", "command", "概要", body + "x", reply));
  EXPECT_EQ(reply.error_code, 400);
  EXPECT_EQ(reply.error_message,
            "this device asks the person at it to confirm every command, and this one is too long "
            "to be shown in full (12001 characters on screen, the limit is 12000); nothing was "
            "shown and nothing was done");
  EXPECT_EQ(presenter_.shown().size(), 1u);
}

TEST_F(ConfirmOperationTest, RefusalTexts) {
  struct Case {
    bool terminal_unavailable;
    std::string run_as;
    const char* text;
    const char* word;
  };
  const Case cases[] = {
      {false, "", kDeclined, "declined"},
      {true, "", kNoTerminal, "unavailable"},
      {true, "service", kNobodyThere, "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    terminal_unavailable_ = c.terminal_unavailable;
    make(PermissionMode::kConfirm, [&](ConsentOptions& options) { options.run_as = c.run_as; });
    presenter_.set_immediate(ConfirmAnswer::kDeclined);
    FakeRequest request;
    Reply reply;
    EXPECT_FALSE(consent_->confirm_operation(request, "写入文件", "file write", "s", "b", reply));
    EXPECT_EQ(reply.error_code, 403);
    EXPECT_EQ(reply.error_message, c.text);
    EXPECT_EQ(consent_->refusal_word(PromptStop::kNone), c.word);
  }
  EXPECT_EQ(consent_->refusal_word(PromptStop::kTimedOut), "timeout");
  EXPECT_EQ(consent_->refusal_word(PromptStop::kWithdrawn), "declined");
}

class OperationGateTest : public ConsentFixture {};

TEST_F(OperationGateTest, ByMode) {
  struct Case {
    PermissionMode mode;
    ConfirmAnswer answer;
    int code;  // 0: proceed
    size_t shown;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {PermissionMode::kFull, ConfirmAnswer::kDeclined, 0, 0, {}},
      {PermissionMode::kReadonly, ConfirmAnswer::kAllowed, 403, 0, {}},
      {PermissionMode::kConfirm, ConfirmAnswer::kAllowed, 0, 1, {}},
      {PermissionMode::kConfirm, ConfirmAnswer::kDeclined, 403, 1, {"[已拒绝] 重启计算机"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)) + " " + std::to_string(int(c.answer)));
    ScriptedPresenter presenter;
    presenter.set_immediate(c.answer);
    make(c.mode, [&](ConsentOptions& options) { options.presenter = presenter.function(); });
    notices_.clear();
    FakeRequest request;
    Reply reply;
    const bool go =
        consent_->operation_gate(request,
                                 GateQuestion{"重启计算机", "system reboot", "立即安排重启这台电脑",
                                              "操作", "[已拒绝] 重启计算机"},
                                 reply);
    EXPECT_EQ(go, c.code == 0);
    EXPECT_EQ(reply.error_code, c.code);
    if (c.mode == PermissionMode::kReadonly) {
      EXPECT_EQ(reply.error_message,
                "this device is in read-only mode: only reading files, listing directories and "
                "screenshots are allowed");
    }
    EXPECT_EQ(presenter.shown().size(), c.shown);
    EXPECT_EQ(notices_.entries(), c.notices);
    EXPECT_TRUE(eventually([&] { return !consent_->prompt_busy(); }));
  }
}

class AdminBypassTest : public ConsentFixture {
 protected:
  void make_with_bypass(bool allowed) {
    make(PermissionMode::kConfirm, [allowed](ConsentOptions& options) {
      options.hooks.bypass_allowed = [allowed] { return allowed; };
    });
  }
};

TEST_F(AdminBypassTest, NeedsAVerifiedRequestOnAConnectionThatAllowsIt) {
  FakeRequest verified, plain;
  verified.set_admin(true);
  make(PermissionMode::kConfirm);  // no bypass hook: never allowed
  EXPECT_FALSE(consent_->admin_bypass_check(verified, "执行命令", false));
  make_with_bypass(false);
  EXPECT_FALSE(consent_->admin_bypass_check(verified, "执行命令", false));
  make_with_bypass(true);
  EXPECT_FALSE(consent_->admin_bypass_check(plain, "执行命令", false));
  EXPECT_THAT(notices_.entries(), IsEmpty());
  EXPECT_TRUE(consent_->admin_bypass_check(verified, "执行命令", false));
  EXPECT_TRUE(consent_->admin_bypass_check(verified, "", false));
  EXPECT_THAT(notices_.entries(),
              ElementsAre("[超级管理员免确认] 已跳过本机逐条确认弹窗：执行命令",
                          "[超级管理员免确认] 已跳过本机逐条确认弹窗：远程操作"));
  EXPECT_TRUE(presenter_.shown().empty());
}

TEST_F(AdminBypassTest, ThrottledNoticeOncePerMinuteWindow) {
  std::vector<std::string> desktop;
  make(PermissionMode::kConfirm, [&desktop](ConsentOptions& options) {
    options.hooks.bypass_allowed = [] { return true; };
    options.hooks.desktop_notify = [&desktop](std::string_view title, std::string_view text) {
      desktop.push_back(std::string(title) + "|" + std::string(text));
    };
  });
  FakeRequest verified;
  verified.set_admin(true);
  const std::string notice = "[超级管理员免确认] 已跳过本机逐条确认弹窗：控制鼠标";
  struct Step {
    int64_t advance_ms;
    bool throttled;
    size_t notices_after;
  };
  const Step steps[] = {
      {0, true, 1},       // first bypass: a new window
      {59'999, true, 1},  // inside the window: quiet
      {0, false, 2},      // the plain form always tells
      {1, true, 3},       // 60,000 ms after the window began
  };
  for (const Step& step : steps) {
    clock_.advance(step.advance_ms);
    EXPECT_TRUE(consent_->admin_bypass_check(verified, "控制鼠标", step.throttled));
    EXPECT_EQ(notices_.entries().size(), step.notices_after);
  }
  for (const std::string& entry : notices_.entries()) EXPECT_EQ(entry, notice);
  EXPECT_THAT(desktop, ElementsAre("Tolvex 远程协助|超级管理员已免确认执行「控制鼠标」",
                                   "Tolvex 远程协助|超级管理员已免确认执行「控制鼠标」"));
}

TEST_F(AdminBypassTest, BypassInTheGateAsksNothing) {
  make_with_bypass(true);
  FakeRequest verified;
  verified.set_admin(true);
  EXPECT_TRUE(
      consent_->operation_gate(verified, GateQuestion{"执行命令", "command", "s", "b", ""}).ok());
  EXPECT_TRUE(presenter_.shown().empty());
  consent_->admin_notice("已按管理员要求保留这台电脑");
  EXPECT_EQ(notices_.entries().back(), "[超级管理员免确认] 已按管理员要求保留这台电脑");
}

class MouseGrantTest : public ConsentFixture {};

TEST_F(MouseGrantTest, LastsFiveMinutesWithinOneGeneration) {
  make(PermissionMode::kConfirm);
  struct Case {
    int64_t age_ms;
    bool valid;
  };
  for (const Case& c : {Case{0, true}, Case{299'999, true}, Case{300'000, false}}) {
    SCOPED_TRACE(c.age_ms);
    const uint64_t generation = consent_->grant_generation();
    consent_->mouse_grant_record(generation);
    clock_.advance(c.age_ms);
    EXPECT_EQ(consent_->mouse_grant_valid(generation), c.valid);
  }
}

TEST_F(MouseGrantTest, RevocationEndsItAndStaleRecordsAreIgnored) {
  make(PermissionMode::kConfirm);
  const uint64_t before = consent_->grant_generation();
  consent_->mouse_grant_record(before);
  consent_->grants_revoke();
  const uint64_t after = consent_->grant_generation();
  EXPECT_FALSE(consent_->mouse_grant_valid(before));
  EXPECT_FALSE(consent_->mouse_grant_valid(after));
  consent_->mouse_grant_record(before);  // asked before the revocation
  EXPECT_FALSE(consent_->mouse_grant_valid(after));
  consent_->mouse_grant_record(after);
  EXPECT_TRUE(consent_->mouse_grant_valid(after));
}

TEST_F(MouseGrantTest, ControlNoticeAtMostOncePerThirtySeconds) {
  make(PermissionMode::kConfirm);
  consent_->mouse_control_notice();
  clock_.advance(30'000);
  consent_->mouse_control_notice();
  clock_.advance(1);
  consent_->mouse_control_notice();
  EXPECT_THAT(notices_.entries(),
              ElementsAre("[鼠标] 远程正在控制鼠标", "[鼠标] 远程正在控制鼠标"));
}

TEST_F(MouseGrantTest, InputPausesWhileAQuestionIsOnScreenNoticingOncePerEpisode) {
  make(PermissionMode::kConfirm);
  Reply idle;
  EXPECT_FALSE(consent_->input_paused(idle));
  EXPECT_FALSE(idle.has_error);

  const std::string notice =
      "[鼠标] 这台电脑上有窗口在等你自己回答：远程的鼠标键盘先暂停，窗口关掉后恢复";
  const std::string release = "release_held_input:这台电脑上有窗口在等你自己回答";
  for (int episode = 1; episode <= 2; ++episode) {
    gauge_.begin();
    for (int call = 0; call < 3; ++call) {
      Reply reply;
      EXPECT_TRUE(consent_->input_paused(reply));
      EXPECT_EQ(reply.error_code, 423);
      EXPECT_EQ(reply.error_message,
                "input: paused while a window on this device is waiting for the person at it to "
                "answer it; remote mouse and keyboard control resumes when that window is closed");
    }
    gauge_.end();
    EXPECT_EQ(notices_.entries().size(), size_t(episode));
    EXPECT_EQ(calls_.entries().size(), size_t(episode));
  }
  EXPECT_THAT(notices_.entries(), ElementsAre(notice, notice));
  EXPECT_THAT(calls_.entries(), ElementsAre(release, release));
}

}  // namespace
}  // namespace tolvex::testing

// The pty.* methods through the dispatcher on the real consent gate: each
// mode, the person's answer and the administrator bypass for pty.open with
// the question and notices they give; the parameter texts, payloads and
// result objects of the other methods; and the terminals' part in the
// lifecycle.
#include "ops/term/term_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "consent/consent_fixture.h"
#include "diag/safe_display.h"
#include "support/temp_dir.h"

namespace tolvex::testing {
namespace {

constexpr char kReadonly[] =
    "this device is in read-only mode: only reading files, listing directories and screenshots are allowed";
constexpr char kDeclined[] = "the person at the device declined this operation (or did not answer in time)";
constexpr char kRefusedNotice[] = "[终端] 已拒绝：打开交互式终端";

class BudgetRequest final : public RequestContext {
 public:
  explicit BudgetRequest(bool grant) : grant_(grant) {}
  CancelState cancel_state() const override { return CancelState::kRunning; }
  bool reserve_more(size_t bytes) override {
    reserved_ += bytes;
    return grant_;
  }
  bool admin_verified() const override { return false; }
  std::string admin_name() const override { return {}; }
  size_t reserved() const { return reserved_; }

 private:
  const bool grant_;
  size_t reserved_ = 0;
};

class TermTest : public ConsentFixture {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    const char* home = getenv("HOME");
    saved_home_ = home != nullptr ? home : "";
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (manager_) manager_->shutdown();
    ConsentFixture::TearDown();
    setenv("HOME", saved_home_.c_str(), 1);
  }

  void install(PermissionMode mode, ScriptedPresenter* presenter = nullptr) {
    make(mode, [&](ConsentOptions& options) {
      if (presenter != nullptr) options.presenter = presenter->function();
      options.hooks.bypass_allowed = [] { return true; };
    });
    PtyManagerOptions options;
    options.notice = [this](const std::string& text) { notices_.add(text); };
    manager_ = std::make_shared<PtyManager>(std::move(options));
    dispatcher_.emplace();
    ASSERT_TRUE(install_term_methods(*dispatcher_, manager_, consent_, home_.path(),
                                     [this](const std::string& text) { notices_.add(text); })
                    .ok());
  }

  Reply call(RequestContext& request, std::string_view method, std::string_view params,
             std::string_view payload = {}) {
    Reply reply;
    json_document doc = std::move(json_parse(params).value());
    const IncomingRequest incoming{1, method, &doc.root(),
                                   {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}};
    (void)dispatcher_->handle_request(request, incoming, reply);
    return reply;
  }
  Reply call(std::string_view method, std::string_view params, std::string_view payload = {}) {
    FakeRequest request;
    return call(request, method, params, payload);
  }

  std::string opened_id(const Reply& reply) {
    std::smatch m;
    const std::regex re("^\\{\"id\":\"([0-9a-f]{16})\",\"mode\":\"pty\",\"shell\":\"(bash|sh)\",\"cols\":80,\"rows\":24\\}$");
    EXPECT_TRUE(std::regex_match(reply.result, m, re)) << reply.result << " " << reply.error_message;
    return m.size() > 1 ? std::string(m[1]) : std::string();
  }

  std::string opened_notice(const std::string& id, const std::string& shell = "bash") {
    return "[终端] 打开 " + shell + "（pty 模式），会话 " + id.substr(0, 8) + "，目录 " + home_.path();
  }

  TempDir home_;
  std::string saved_home_;
  std::shared_ptr<PtyManager> manager_;
  std::optional<Dispatcher> dispatcher_;
};

TEST_F(TermTest, OpenInEachModeWithTheAnswerAndTheBypass) {
  struct Case {
    const char* name;
    PermissionMode mode;
    ConfirmAnswer answer;
    bool admin;
    int code;  // 0: opened
    const char* message;
    size_t asked;
    std::vector<std::string> notices_before_open;
  };
  const Case cases[] = {
      {"full", PermissionMode::kFull, ConfirmAnswer::kDeclined, false, 0, "", 0, {}},
      {"readonly", PermissionMode::kReadonly, ConfirmAnswer::kAllowed, true, 403, kReadonly, 0, {kRefusedNotice}},
      {"allowed", PermissionMode::kConfirm, ConfirmAnswer::kAllowed, false, 0, "", 1, {}},
      {"declined", PermissionMode::kConfirm, ConfirmAnswer::kDeclined, false, 403, kDeclined, 1, {kRefusedNotice}},
      {"bypass",
       PermissionMode::kConfirm,
       ConfirmAnswer::kDeclined,
       true,
       0,
       "",
       0,
       {"[超级管理员免确认] 已跳过本机逐条确认弹窗：打开交互式终端"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPresenter presenter;
    presenter.set_immediate(c.answer);
    install(c.mode, &presenter);
    FakeRequest request;
    request.set_admin(c.admin);
    Reply reply = call(request, "pty.open", "{}");
    EXPECT_EQ(reply.error_code, c.code);
    EXPECT_EQ(reply.error_message, c.message);
    std::vector<std::string> notices = c.notices_before_open;
    if (c.code == 0) notices.push_back(opened_notice(opened_id(reply)));
    EXPECT_EQ(notices_.entries(), notices);
    ASSERT_EQ(presenter.shown().size(), c.asked);
    if (c.asked > 0) {
      const auto shown = presenter.shown()[0];
      EXPECT_EQ(shown.title, "打开交互式终端");
      EXPECT_EQ(shown.summary, "打开一个交互式终端（之后在里面输入的命令不再逐条询问）");
      std::string path_line;
      render_path_line(path_line, home_.path());
      EXPECT_EQ(shown.body, "运行方式：bash\n工作目录（下面带“>|”的一行）：\n" + path_line +
                                "\n终端大小：80 列 × 24 行。\n同意后，对方在这个终端里输入的命令不再逐条询问。");
    }
    EXPECT_TRUE(eventually([&] { return !consent_->prompt_busy(); }));
    manager_->shutdown();
    notices_.clear();
  }
}

TEST_F(TermTest, OpenRefusalsBeforeAnyShellStarts) {
  std::ofstream(home_.path() + "/file") << "x";
  struct Case {
    const char* name;
    PermissionMode mode;
    std::string params;
    int code;
    std::string message;
    std::vector<std::string> notices;
  };
  const std::string home = home_.path();
  const Case cases[] = {
      {"unknown shell", PermissionMode::kFull, R"({"shell":"fish"})", 400,
       "unknown shell \"fish\" (use bash, sh or zsh)", {}},
      {"missing cwd", PermissionMode::kFull, R"({"cwd":"missing"})", 404, "not found: " + home + "/missing", {}},
      {"cwd a file", PermissionMode::kFull, R"({"cwd":"~/file"})", 400, "cwd is not a directory: " + home + "/file",
       {}},
      {"NUL in cwd, full", PermissionMode::kFull, R"({"cwd":"a\u0000b"})", 500,
       "stat " + home + "/ab: invalid argument", {}},
      {"NUL in shell, full", PermissionMode::kFull, R"({"shell":"s\u0000h"})", 500,
       "failed to start terminal: fork/exec /usr/bin/sh: invalid argument",
       {"[终端] 没能打开（failed to start terminal: fork/exec /usr/bin/sh: invalid argument）"}},
      {"NUL in cwd, confirm", PermissionMode::kConfirm, R"({"cwd":"a\u0000b"})", 400,
       "the shell or directory contains a NUL character and cannot be shown for confirmation", {}},
      {"bad cols", PermissionMode::kFull, R"({"cols":"80"})", 400,
       "bad params: json: cannot unmarshal string into Go struct field PtyOpenParams.cols of type int", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPresenter presenter;
    presenter.set_immediate(ConfirmAnswer::kAllowed);
    install(c.mode, &presenter);
    mkdir((home + "/ab").c_str(), 0700);  // the directory the text names once its NUL is gone is not used
    Reply reply = call("pty.open", c.params);
    EXPECT_EQ(reply.error_code, c.code);
    EXPECT_EQ(reply.error_message, c.message);
    EXPECT_EQ(notices_.entries(), c.notices);
    EXPECT_TRUE(presenter.shown().empty());
    EXPECT_EQ(manager_->live_count(), 0u);
    notices_.clear();
  }
}

TEST_F(TermTest, AFailedOpenGivesItsNotice) {
  install(PermissionMode::kFull);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(call("pty.open", R"({"shell":"sh"})").has_error);
  notices_.clear();
  Reply fifth = call("pty.open", R"({"shell":"sh"})");
  EXPECT_EQ(fifth.error_code, 400);
  EXPECT_EQ(fifth.error_message, "pty: too many sessions (max 4)");
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[终端] 没能打开（pty: too many sessions (max 4)）"});
}

TEST_F(TermTest, MethodsCarryBytesAndAnswerWithTheirObjects) {
  install(PermissionMode::kFull);
  Reply opened = call("pty.open", R"({"shell":"sh","cols":1,"rows":-3})");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(opened.result, m, std::regex("\"id\":\"([0-9a-f]{16})\"")));
  const std::string id = m[1];
  EXPECT_NE(opened.result.find(",\"cols\":2,\"rows\":24}"), std::string::npos) << opened.result;
  const std::string target = "{\"id\":\"" + id + "\"";

  EXPECT_EQ(call("pty.write", target + "}", "echo he''llo\n").result, "{\"written\":13}");
  std::string seen;
  uint64_t next = 0;
  ASSERT_TRUE(eventually([&] {
    Reply read = call("pty.read", target + ",\"offset\":" + std::to_string(next) + ",\"wait_ms\":100}");
    EXPECT_FALSE(read.has_error) << read.error_message;
    seen.append(read.payload.begin(), read.payload.end());
    std::smatch n;
    if (std::regex_search(read.result, n, std::regex("\"next\":([0-9]+)"))) next = std::stoull(n[1]);
    return seen.find("hello\r\n") != std::string::npos;
  })) << seen;
  EXPECT_EQ(call("pty.read", target + ",\"offset\":" + std::to_string(next) + "}").result,
            "{\"offset\":" + std::to_string(next) + ",\"next\":" + std::to_string(next) +
                ",\"exited\":false,\"exit_code\":-1}");

  EXPECT_EQ(call("pty.resize", target + ",\"cols\":900,\"rows\":0}").result, "{\"cols\":500,\"rows\":24}");
  EXPECT_EQ(call("pty.signal", target + ",\"sig\":\"break\"}").result, "{\"ok\":true}");
  Reply bad_signal = call("pty.signal", target + ",\"sig\":\"term\"}");
  EXPECT_EQ(bad_signal.error_message, "pty: bad signal (use int or break)");

  Reply negative = call("pty.read", target + ",\"offset\":-1}");
  EXPECT_EQ(negative.error_code, 400);
  EXPECT_EQ(negative.error_message,
            "bad params: json: cannot unmarshal number -1 into Go struct field PtyReadParams.offset of type uint64");

  BudgetRequest refused(false);
  Reply busy = call(refused, "pty.read", target + "}");
  EXPECT_EQ(busy.error_code, 500);
  EXPECT_EQ(busy.error_message, "too many concurrent requests");
  EXPECT_EQ(refused.reserved(), 266240u);

  EXPECT_EQ(call("pty.close", target + "}").result, "{\"closed\":true}");
  EXPECT_EQ(call("pty.close", target + "}").result, "{\"closed\":false}");
  Reply gone = call("pty.write", target + "}", "x");
  EXPECT_EQ(gone.error_code, 404);
  EXPECT_EQ(gone.error_message, "pty: no such session");
}

TEST_F(TermTest, EndingRemoteWorkEndsTerminalsWithOneNotice) {
  install(PermissionMode::kFull);
  PtyManagerOptions options;
  auto lifecycle = term_lifecycle(manager_, [this](const std::string& text) { notices_.add(text); });

  lifecycle->end_remote_work("权限模式变了", kRemoteTerminals);
  EXPECT_TRUE(notices_.entries().empty());  // none to end: no notice

  for (int i = 0; i < 2; ++i) ASSERT_FALSE(call("pty.open", R"({"shell":"sh"})").has_error);
  notices_.clear();
  lifecycle->end_remote_work("密钥被服务器拒绝", kRemoteJobs | kRemoteTransfers);
  EXPECT_EQ(manager_->live_count(), 2u);
  lifecycle->end_remote_work("权限模式变了", kRemoteTerminals | kRemoteJobs);
  EXPECT_EQ(manager_->live_count(), 0u);
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[终端] 权限模式变了，已经结束了 2 个终端会话"});

  ASSERT_FALSE(call("pty.open", R"({"shell":"sh"})").has_error);
  notices_.clear();
  lifecycle->shutting_down("被控端退出");
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[终端] 被控端退出，已经结束了 1 个终端会话"});
}

}  // namespace
}  // namespace tolvex::testing

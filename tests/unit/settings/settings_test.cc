// settings.set, session.keep, session.kept and the verdict, with the real
// consent queue (a scripted presenter stands in for the person) and a fake
// agent behind SettingsHost.
#include <gtest/gtest.h>

#include <future>

#include "consent/consent_fixture.h"
#include "json/json.h"
#include "rpc/request.h"
#include "settings/settings.h"

namespace tolvex::testing {
namespace {

// Agent state kept in public fields that the tests set and read directly. Most methods take mu,
// but official_origin and state_path read their fields without it.
class FakeHost final : public SettingsHost {
 public:
  SettingsSnapshot snapshot() override {
    std::lock_guard lock(mu);
    SettingsSnapshot s;
    s.local_web_on = local_web_on;
    // A long-term flag with no stored mode is not reported as long-term with mode; apply_long_term
    // sets and clears the two together.
    s.long_term_with_mode = long_term_flag && !stored_mode.empty();
    s.server_address = "http://127.0.0.1";
    s.official = official;
    return s;
  }
  Status set_local_web(bool on) override {
    std::lock_guard lock(mu);
    // On a failing result nothing changes and the failure is returned, which is why LocalWebPage
    // sees local_web_on stay true.
    if (!local_web_result.ok()) return local_web_result;
    local_web_on = on;
    return Status::Ok();
  }
  bool official_origin() override { return official; }
  bool long_term() override {
    std::lock_guard lock(mu);
    return long_term_flag;
  }
  std::string state_path() override { return path; }
  std::optional<Status> apply_long_term(bool on, std::string_view mode) override {
    std::lock_guard lock(mu);
    // Every verdict is recorded, even one that changes nothing, so KeptAppliesTheVerdict sees
    // three.
    verdicts.push_back(on);
    // nullopt means nothing was written: either the stored key is not the one in use, or the flag
    // already matches. Otherwise the flag flips, the mode is stored (or cleared when off), and
    // write_result is returned, which may be a failure.
    if (!stored_key_in_use || long_term_flag == on) return std::nullopt;
    long_term_flag = on;
    stored_mode = on ? std::string(mode) : std::string();
    return write_result;
  }

  std::mutex mu;
  bool local_web_on = true;
  Status local_web_result;
  bool official = false;
  bool long_term_flag = false;
  // When false, verdicts are recorded but nothing changes.
  bool stored_key_in_use = true;
  std::string stored_mode;
  // Shown to the person in the keep question and in the state-file warning notice.
  std::string path = "/home/u/.config/tolvex/agent.json";
  Status write_result;
  std::vector<bool> verdicts;
};

class SettingsTest : public ConsentFixture {
 protected:
  // make(mode) sets up the consent fixture in that mode. A fresh Settings is then built over the
  // same host_, so host fields set earlier in a test carry over.
  void start(PermissionMode mode) {
    make(mode);
    SettingsOptions options;
    options.consent = consent_;
    options.host = host_;
    // Report requests are only counted, and reports_ is not reset by start.
    options.request_report = [this] { ++reports_; };
    options.notice = [this](const std::string& text) { notices_.add(text); };
    settings_ = std::make_unique<Settings>(std::move(options));
  }
  // Runs on the test thread with the shared request_, so use it only for calls that do not wait
  // for an answer.
  Reply set(const std::string& key, const std::string& value, const std::string& by = "李工") {
    Reply reply;
    settings_->set(request_, key, value, by, reply);
    return reply;
  }
  // Runs set on another thread so the test can answer the question. request is captured by
  // reference and must outlive the future.
  std::future<Reply> set_async(const std::string& key, const std::string& value, FakeRequest& request) {
    return std::async(std::launch::async, [this, key, value, &request] {
      Reply reply;
      settings_->set(request, key, value, "李工", reply);
      return reply;
    });
  }
  // Uses the shared request_, so an earlier set_admin on it also applies here.
  std::future<Reply> keep_async(const std::string& by, const std::string& owner) {
    return std::async(std::launch::async, [this, by, owner] {
      Reply reply;
      settings_->keep(request_, by, owner, reply);
      return reply;
    });
  }
  // The result's members; fails the test when it is not one JSON object.
  struct Outcome {
    std::string status;
    bool confirmed = false;
    bool bypassed = false;
    std::string message;
    std::string settings;
  };
  // settings holds the raw text of that member cut from reply.result, so substring checks see its
  // exact bytes.
  Outcome outcome(const Reply& reply) {
    EXPECT_FALSE(reply.has_error) << reply.error_message;
    Result<json_document> doc = json_parse(reply.result);
    EXPECT_TRUE(doc.ok()) << reply.result;
    Outcome o;
    if (!doc.ok()) return o;
    const json_value& root = doc->root();
    o.status = std::string(json_get_string(&root, "status"));
    o.confirmed = json_get_bool(root, "confirmed", false);
    o.bypassed = json_get_bool(root, "bypassed", false);
    o.message = std::string(json_get_string(&root, "message"));
    if (const json_value* s = json_get(root, "settings")) {
      o.settings = std::string(*json_source_text(*s, reply.result));
    }
    return o;
  }
  // A notice counts only on an exact match; partial text is not enough.
  bool noticed(const std::string& text) {
    for (const std::string& n : notices_.entries()) {
      if (n == text) return true;
    }
    return false;
  }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::unique_ptr<Settings> settings_;
  FakeRequest request_;
  std::atomic<int> reports_{0};
};

TEST_F(SettingsTest, TighteningAppliesAtOnceAndRevokesGrants) {
  start(PermissionMode::kFull);
  // Taken before the change, to show that tightening invalidates grants made under the old mode.
  const uint64_t generation = consent_->grant_generation();
  // Full to confirm is a tightening: applied without a question, with confirmed false.
  const Outcome o = outcome(set("mode", "confirm"));
  EXPECT_EQ(o.status, "applied");
  EXPECT_FALSE(o.confirmed);
  EXPECT_TRUE(presenter_.shown().empty());
  EXPECT_EQ(consent_->permission_mode(), PermissionMode::kConfirm);
  EXPECT_GT(consent_->grant_generation(), generation) << "a grant of the old mode would come back";
  EXPECT_GE(reports_.load(), 1);
  EXPECT_TRUE(noticed("[设置] 技术员 李工 把「权限」从「允许对方直接操作，不再询问」改成「操作前询问」：已生效（收紧，直接生效）"));
  EXPECT_NE(o.settings.find(R"({"key":"mode","value":"confirm","editable":true})"), std::string::npos);
}

TEST_F(SettingsTest, LooseningAsksThePerson) {
  enum How { kYes, kNo, kTimeOut, kNoTerminal };
  struct Case {
    const char* what;
    How how;
    std::string status;
    bool confirmed;
    PermissionMode after;
    std::string notice_tail;
  };
  // One row for each way the question can end: status, confirmed flag, resulting mode and the end
  // of the notice. Only yes leaves full in place.
  const Case cases[] = {
      {"yes", kYes, "applied", true, PermissionMode::kFull, "已生效（客户在本机点了同意）"},
      {"no", kNo, "declined", false, PermissionMode::kConfirm, "客户拒绝了，没有改"},
      {"time-out", kTimeOut, "timeout", false, PermissionMode::kConfirm, "没有人回答，按拒绝处理，没有改"},
      {"no terminal", kNoTerminal, "unavailable", false, PermissionMode::kConfirm,
       "本机没法询问，按拒绝处理，没有改"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset on every pass so the no-terminal case cannot carry into a later pass.
    terminal_unavailable_ = false;
    start(PermissionMode::kConfirm);
    notices_.clear();
    FakeRequest request;
    // Counting what has been shown so far lets the wait for one more question work across passes.
    const size_t shown = presenter_.shown().size();
    std::future<Reply> reply = set_async("mode", "full", request);
    ASSERT_TRUE(presenter_.wait_shown(shown + 1));
    const auto question = presenter_.shown().back();
    EXPECT_EQ(question.title, "修改这台电脑的设置");
    EXPECT_EQ(question.summary, "把这台电脑的「权限」改成「允许对方直接操作，不再询问」");
    EXPECT_EQ(question.body,
              "发起修改的技术员（下面带“>|”的一行）：\n    >| 李工\n要改的设置：权限\n现在：操作前询问\n"
              "改成：允许对方直接操作，不再询问\n改了之后：对方可以直接执行命令、修改文件，不会再询问你。只给你信任的人。\n"
              "如果不认识这位技术员，或者不是你找来的人，请拒绝。");
    // The settings question does not offer allow-all.
    EXPECT_FALSE(question.allow_all_offered);
    switch (c.how) {
      case kYes: presenter_.answer(ConfirmAnswer::kAllowed); break;
      case kNo: presenter_.answer(ConfirmAnswer::kDeclined); break;
      // Moving the fake clock past the consent deadline ends the wait as a timeout.
      case kTimeOut: clock_.advance(kConsentDeadlineMs + 1); break;
      case kNoTerminal:
        // Set before answering, so this answer comes back as unavailable rather than declined.
        terminal_unavailable_ = true;
        presenter_.answer(ConfirmAnswer::kDeclined);
        break;
    }
    const Outcome o = outcome(reply.get());
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.confirmed, c.confirmed);
    EXPECT_EQ(consent_->permission_mode(), c.after);
    EXPECT_TRUE(noticed("[设置] 技术员 李工 把「权限」从「操作前询问」改成「允许对方直接操作，不再询问」：" + c.notice_tail));
    // Waits until the consent queue is free, so the next pass starts with no question open.
    ASSERT_TRUE(eventually([&] { return !consent_->prompt_busy(); }));
  }
}

TEST_F(SettingsTest, RefusedRequests) {
  start(PermissionMode::kConfirm);
  // tray is a known item but cannot be edited remotely: 403 plus a notice naming it.
  Reply tray = set("tray", "hidden");
  EXPECT_EQ(std::make_pair(tray.error_code, tray.error_message),
            std::make_pair(403, std::string("this setting cannot be changed remotely")));
  EXPECT_TRUE(noticed("[设置] 技术员 李工 要改「托盘图标」：这一项不能远程修改，已拒绝"));
  // An unknown key is refused the same way; a name containing a newline is shown as （未知） and the
  // key as （不认识的项）.
  Reply unknown = set("colour", "red", "bad\nname");
  EXPECT_EQ(unknown.error_code, 403);
  EXPECT_TRUE(noticed("[设置] 技术员 （未知） 要改「（不认识的项）」：这一项不能远程修改，已拒绝"));
  // Values are case-sensitive, so Full is rejected with 400.
  Reply capital = set("mode", "Full");
  EXPECT_EQ(std::make_pair(capital.error_code, capital.error_message),
            std::make_pair(400, std::string("bad value for setting mode")));
  // tray with an invalid value gives 400, not 403, so the value is checked before editability.
  // None of these requests reaches a question.
  EXPECT_EQ(set("tray", "sideways").error_code, 400);
  EXPECT_TRUE(presenter_.shown().empty());
}

TEST_F(SettingsTest, LocalWebPage) {
  start(PermissionMode::kConfirm);
  // Asking for the current value answers unchanged, with its own notice and no question.
  Outcome same = outcome(set("local_web", "on"));
  EXPECT_EQ(same.status, "unchanged");
  EXPECT_FALSE(same.confirmed);
  EXPECT_TRUE(noticed("[设置] 技术员 李工 把「本地网页」从「开启」改成「开启」：本来就是这样，没有变化"));
  // A host failure gives status failed with the host's text, two notices, and local_web_on left
  // true.
  host_->local_web_result = Status::Fail("open /x/agent.json: permission denied");
  Outcome failed = outcome(set("local_web", "off"));
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.message, "open /x/agent.json: permission denied");
  EXPECT_TRUE(noticed("[设置] 技术员 李工 把「本地网页」从「开启」改成「关闭」：没有改成"));
  EXPECT_TRUE(noticed("[设置] 原因: open /x/agent.json: permission denied"));
  EXPECT_TRUE(host_->local_web_on);
  host_->local_web_result = Status::Ok();
  // Once the failure clears, turning it off is applied without a question.
  Outcome off = outcome(set("local_web", "off"));
  EXPECT_EQ(off.status, "applied");
  EXPECT_NE(off.settings.find(R"({"key":"local_web","value":"off","editable":true})"), std::string::npos);
}

// The question is skipped only with both the official origin and a request marked admin.
TEST_F(SettingsTest, VerifiedAdministratorOnTheOfficialOriginSkipsTheQuestion) {
  host_->official = true;
  start(PermissionMode::kConfirm);
  request_.set_admin(true);
  // The administrator name comes from the by argument: bypassed is true, confirmed false, and no
  // question is shown.
  const Outcome o = outcome(set("mode", "full", "ops"));
  EXPECT_EQ(o.status, "applied");
  EXPECT_TRUE(o.bypassed);
  EXPECT_FALSE(o.confirmed);
  EXPECT_TRUE(presenter_.shown().empty());
  EXPECT_TRUE(noticed("[超级管理员免确认] 超级管理员 ops 已将设备权限调整为 允许对方直接操作，不再询问"));
  EXPECT_TRUE(noticed("[设置] 技术员 ops 把「权限」从「操作前询问」改成「允许对方直接操作，不再询问」：已生效（超级管理员免确认，已通知本机）"));
  // Turning local_web off applies directly; turning it back on is where the admin skip shows, with
  // bypassed set.
  EXPECT_EQ(outcome(set("local_web", "off")).status, "applied");
  const Outcome web = outcome(set("local_web", "on", "ops"));
  EXPECT_TRUE(web.bypassed);
  EXPECT_TRUE(noticed("[超级管理员免确认] 超级管理员 ops 已将设备本地网页调整为 开启"));
}

TEST_F(SettingsTest, NoBypassOutOfReadonlyNorOffTheOfficialOrigin) {
  // The official origin starting from readonly, and another origin starting from confirm; the
  // admin is asked in both.
  for (bool official : {true, false}) {
    SCOPED_TRACE(official);
    host_->official = official;
    const PermissionMode from = official ? PermissionMode::kReadonly : PermissionMode::kConfirm;
    start(from);
    FakeRequest request;
    request.set_admin(true);
    const size_t shown = presenter_.shown().size();
    // Even on the official origin, readonly to confirm brings the question, as the test name says.
    std::future<Reply> reply = set_async("mode", official ? "confirm" : "full", request);
    ASSERT_TRUE(presenter_.wait_shown(shown + 1)) << "the administrator was not asked about";
    presenter_.answer(ConfirmAnswer::kDeclined);
    const Outcome o = outcome(reply.get());
    EXPECT_EQ(o.status, "declined");
    EXPECT_FALSE(o.bypassed);
    // Declining leaves the mode where it began.
    EXPECT_EQ(consent_->permission_mode(), from);
    ASSERT_TRUE(eventually([&] { return !consent_->prompt_busy(); }));
  }
}

TEST_F(SettingsTest, SecondChangeWhileOneWaitsIsRefused) {
  start(PermissionMode::kConfirm);
  FakeRequest request;
  std::future<Reply> first = set_async("mode", "full", request);
  ASSERT_TRUE(presenter_.wait_shown(1));
  // While one change waits, any other change is refused with 409, even for a different key.
  Reply second = set("local_web", "off");
  EXPECT_EQ(std::make_pair(second.error_code, second.error_message),
            std::make_pair(409, std::string("another settings change on this device is still waiting for an answer")));
  presenter_.answer(ConfirmAnswer::kDeclined);
  EXPECT_EQ(outcome(first.get()).status, "declined");
  EXPECT_EQ(outcome(set("local_web", "off")).status, "applied") << "the mark is cleared at the end";
}

// The self-update asks this before it swaps the program: a change or a keep
// request is under way from its start until its answer, whatever the answer.
TEST_F(SettingsTest, ChangeUnderWayWhileAChangeOrAKeepRequestWaits) {
  struct Case {
    const char* what;
    bool keep;
    ConfirmAnswer answer;
  };
  const Case cases[] = {
      {"settings change allowed", false, ConfirmAnswer::kAllowed},
      {"settings change declined", false, ConfirmAnswer::kDeclined},
      {"keep request allowed", true, ConfirmAnswer::kAllowed},
      {"keep request declined", true, ConfirmAnswer::kDeclined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(PermissionMode::kConfirm);
    // Nothing is under way before a request starts.
    EXPECT_FALSE(settings_->change_under_way());
    FakeRequest request;
    const size_t shown = presenter_.shown().size();
    std::future<Reply> reply = c.keep ? keep_async("李工", "") : set_async("mode", "full", request);
    ASSERT_TRUE(presenter_.wait_shown(shown + 1));
    // Under way from the moment the question is shown, for a keep request as well as a settings
    // change.
    EXPECT_TRUE(settings_->change_under_way());
    presenter_.answer(c.answer);
    // get() waits for the handler to return, so the mark must be clear by then, whichever answer
    // was given.
    EXPECT_FALSE(reply.get().has_error);
    EXPECT_FALSE(settings_->change_under_way());
    ASSERT_TRUE(eventually([&] { return !consent_->prompt_busy(); }));
  }
}

TEST_F(SettingsTest, AskingForTheEscalatedModeIsMeasuredAgainstTheRestoredOne) {
  start(PermissionMode::kConfirm);
  // Asking for full while temporarily escalated to full still brings a question, measured from the
  // mode that would be restored.
  escalate();
  const size_t shown = presenter_.shown().size();
  FakeRequest request;
  std::future<Reply> reply = set_async("mode", "full", request);
  ASSERT_TRUE(presenter_.wait_shown(shown + 1));
  presenter_.answer(ConfirmAnswer::kAllowed);
  EXPECT_EQ(outcome(reply.get()).status, "applied");
  // Allowing ends the temporary escalation and makes full the lasting mode.
  EXPECT_FALSE(consent_->escalation_active());
  EXPECT_EQ(consent_->permission_mode(), PermissionMode::kFull);
}

TEST_F(SettingsTest, KeepOutcomes) {
  start(PermissionMode::kConfirm);
  // The owner argument is named at the end of the question body as the account that can connect
  // later.
  std::future<Reply> asked = keep_async("李工", "王总");
  ASSERT_TRUE(presenter_.wait_shown(1));
  const auto question = presenter_.shown().back();
  EXPECT_EQ(question.title, "保留这台电脑（转成长期设备）");
  EXPECT_EQ(question.summary, "让这位技术员以后不用协助码就能随时连接这台电脑");
  EXPECT_EQ(question.body,
            "发起的技术员（下面带“>|”的一行）：\n    >| 李工\n同意以后，对方以后不用你再给协助码，就能随时连这台电脑，"
            "直到你断开：退出 Tolvex，再删掉下面这个文件里保存的密钥：\n    >| /home/u/.config/tolvex/agent.json\n"
            "现在只是一次临时协助，断开一段时间后会自动结束；保留以后不会自动结束。权限照旧是「操作前询问」，并且记在这台电脑上，"
            "重启后也一样。以后能随时连接的账号：王总。\n如果不认识这位技术员，或者不是你找来的人，请拒绝。");
  presenter_.answer(ConfirmAnswer::kAllowed);
  // Agreeing only reports agreed; nothing becomes long-term until kept brings a verdict.
  EXPECT_EQ(asked.get().result, R"({"status":"agreed","confirmed":true})");
  EXPECT_TRUE(noticed("[保留] 技术员 李工 想保留这台电脑（转成长期设备），在本机询问"));
  EXPECT_TRUE(noticed("[保留] 技术员 李工 想保留这台电脑：客户在本机点了同意（等服务器转成长期设备）"));
  EXPECT_TRUE(host_->verdicts.empty()) << "agreeing alone makes nothing long-term";

  // Admin plus official origin skips the question: still only one question shown in total.
  request_.set_admin(true);
  host_->official = true;
  Reply admin;
  settings_->keep(request_, "ops", "", admin);
  EXPECT_EQ(admin.result, R"({"status":"agreed","confirmed":false,"bypassed":true})");
  EXPECT_TRUE(noticed("[超级管理员免确认] 超级管理员 ops 已将此设备设为长期设备"));
  EXPECT_EQ(presenter_.shown().size(), 1u);

  // A device that is already long-term is answered already without asking.
  host_->long_term_flag = true;
  Reply already;
  settings_->keep(request_, "李工", "", already);
  EXPECT_EQ(already.result, R"({"status":"already","confirmed":false})");
  EXPECT_TRUE(noticed("[保留] 技术员 李工 想保留这台电脑：这台电脑已经是长期设备，没有再问"));
}

TEST_F(SettingsTest, KeptAppliesTheVerdict) {
  start(PermissionMode::kConfirm);
  Reply reply;
  // kept passes a true verdict with the current mode, confirm, and the host stores it.
  settings_->kept(reply);
  EXPECT_EQ(reply.result, "{}");
  EXPECT_TRUE(host_->long_term_flag);
  EXPECT_EQ(host_->stored_mode, "confirm");
  EXPECT_TRUE(noticed("[保留] 这台电脑现在是长期设备（技术员保留了这台电脑）：以后不用协助码也能连接；权限「操作前询问」记在这台电脑上，重启后照旧"));
  // One report for the one real change.
  EXPECT_EQ(reports_.load(), 1);

  notices_.clear();
  // The same verdict again makes the host return nullopt, so there is no notice and no further
  // report.
  settings_->apply_verdict(true, "连接时服务器说的");
  EXPECT_TRUE(notices_.entries().empty()) << "nothing changed";
  EXPECT_EQ(reports_.load(), 1);

  // The failing write still flips the flag; one notice reports the change, another the failure
  // with the state path.
  host_->write_result = Status::Fail("no space left on device");
  settings_->apply_verdict(false, "连接时服务器说的");
  EXPECT_TRUE(noticed("[保留] 服务器说这台电脑还是临时协助（连接时服务器说的）：权限不再记在这台电脑上"));
  EXPECT_TRUE(noticed("[保留] 注意：没能写进状态文件 /home/u/.config/tolvex/agent.json: no space left on device"));
  // The three verdicts: from kept, the repeated true, and false.
  EXPECT_EQ(host_->verdicts, (std::vector<bool>{true, true, false}));
}

TEST_F(SettingsTest, KeptWithAnotherKeyOnlyRecordsTheVerdict) {
  // The stored key is not the one in use, so the host records the verdict and changes nothing.
  host_->stored_key_in_use = false;
  start(PermissionMode::kConfirm);
  Reply reply;
  settings_->kept(reply);
  // kept still answers {}; the flag stays off and no notice is raised.
  EXPECT_EQ(reply.result, "{}");
  EXPECT_FALSE(host_->long_term_flag);
  EXPECT_EQ(host_->verdicts, std::vector<bool>{true});
  EXPECT_TRUE(notices_.entries().empty());
}

}  // namespace
}  // namespace tolvex::testing

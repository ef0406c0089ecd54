/*
 * Checks PairSession: its run loop on a separate thread asks the server for an offer, shows this
 * computer's code, polls the offer by its token, accepts codes typed at the console, claims them
 * and asks the person for consent. The session is built only in start(), so any change a test
 * makes to options before then takes effect. A fake clock drives the back-offs while eventually
 * waits in real time for the session's threads. The fake server's before_answer hook injects input
 * or blocks at chosen moments. The later tests cover the administrator bypass through the
 * OfferAdmin hooks and the cases where the person is asked all the same.
 */
#include "pairing/pair_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "pairing/fake_pairing.h"
#include "support/fake_clock.h"

namespace tolvex {
namespace {

using testing::FakeClock;
using testing::FakePairConsole;
using testing::FakePairServer;

const std::string kKeyBody = R"({"secret":"abcdefghijklmnopqrst","username":"Tech"})";
const std::string kTokenA = "tokenAAAAAAAAAAAAAAA";
const std::string kTokenB = "tokenBBBBBBBBBBBBBBB";

// For example, offer("1", "t", 90) gives {"code":"1","token":"t","expires_in":90}.
std::string offer(std::string code, std::string token, int expires = 600) {
  return R"({"code":")" + code + R"(","token":")" + token + R"(","expires_in":)" +
         std::to_string(expires) + "}";
}

// Waits in real time (bounded) for something the session's threads do.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class PairSessionTest : public ::testing::Test {
 protected:
  PairSessionTest() {
    options.server_text = "srv";
    options.device_id = "987654321";
    options.device_name = "pc";
    options.user_name = "ann";
    options.os = "linux";
    options.arch = "amd64";
    options.version = "0.2.118";
    options.default_mode = "confirm";
    options.console_interactive = true;
    options.consent_required = true;
  }
  ~PairSessionTest() override {
    // session is null when a test never called start.
    if (session) session->request_stop();
    if (runner.joinable()) runner.join();
  }
  void start() {
    session = std::make_unique<PairSession>(options, server.transport(), clock, console);
    // finished is set after result, so a test that sees finished can read result.
    runner = std::thread([this] { result = session->run(outcome, carried); finished = true; });
  }
  bool out_has(std::string_view text) {
    return eventually([&] { return console.out().find(text) != std::string::npos; });
  }
  void advance(int64_t ms) { clock.advance(ms); }
  // Types a line once every prompt and question printed so far is
  // completely shown: what was typed before one would not count.
  void type_when_shown(std::string line) {
    ASSERT_TRUE(eventually([&] {
      const std::string out = console.out();
      int printed = 0;
      // Every occurrence of either mark in the output counts as one printed prompt or question.
      // Typing waits until console.shown() has caught up with that count.
      for (std::string_view mark : {"或者在这里输入", "请求协助这台电脑"}) {
        for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++printed;
      }
      return console.shown() >= printed;
    }));
    console.type(std::move(line));
  }
  // Lets the fake clock tick until text is shown: the offer thread's
  // back-off may begin only after the test has seen the answer it follows.
  bool shown_while_ticking(std::string_view text) {
    return eventually([&] {
      // Each poll moves the fake clock on 500 ms, so a back-off that is already waiting ends and
      // the next poll is made.
      advance(500);
      return console.out().find(text) != std::string::npos;
    });
  }

  FakeClock clock;
  FakePairServer server;
  FakePairConsole console;
  PairSessionOptions options;
  std::unique_ptr<PairSession> session;
  SessionOutcome outcome;
  std::string carried;
  std::atomic<int> result{-1};
  std::atomic<bool> finished{false};
  std::thread runner;
};

TEST_F(PairSessionTest, OwnCodeAcceptedByTheTechnicianAndApproved) {
  // expires_in 300 is shown as a 5-minute lifetime. The offer body carries the device and host
  // fields from options.
  server.answer("POST", "/api/pair/offers", 201, offer("123456789", kTokenA, 300));
  start();
  ASSERT_TRUE(out_has("\n  这台电脑的协助码:  123 456 789   （5 分钟内有效，把它告诉帮你的技术人员）\n"
                      "  或者在这里输入技术人员给你的协助码，按回车:\n"));
  EXPECT_EQ(server.seen()[0].body,
            R"({"device_id":"987654321","name":"pc","os":"linux","arch":"amd64","version":"0.2.118","user":"ann"})");
  // The first poll found nothing (599): the next one, after the back-off, is accepted.
  ASSERT_TRUE(eventually([&] { return server.count("GET") == 1; }));
  // Queued only after the first GET was seen, so this answer goes to the second poll.
  server.answer("GET", "/api/pair/offers/" + kTokenA, 200,
                R"({"status":"accepted","secret":"abcdefghijklmnopqrst","username":"Tech","mode":"readonly"})");
  ASSERT_TRUE(shown_while_ticking("\n技术员 Tech 请求协助这台电脑，是否同意？（输入 y 同意，直接回车拒绝）\n"));
  type_when_shown("y");
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(outcome.result.key.str(), "abcdefghijklmnopqrst");
  EXPECT_EQ(outcome.result.user_name, "Tech");
  EXPECT_EQ(outcome.result.mode, "readonly");
  EXPECT_FALSE(outcome.admin_bypass);
  // After the person approves, the session reports state 2.
  EXPECT_EQ(session->state(), 2);
}

// Saying no cancels offer A with a DELETE and makes offer B, whose code is shown. The run goes on
// in state 0 instead of finishing.
TEST_F(PairSessionTest, RefusalCancelsTheAcceptedOfferAndShowsANewCode) {
  server.answer("POST", "/api/pair/offers", 200, offer("111111111", kTokenA));
  server.answer("GET", "/api/pair/offers/" + kTokenA, 200,
                R"({"status":"accepted","secret":"abcdefghijklmnopqrst","username":"Tech"})");
  server.answer("POST", "/api/pair/offers", 200, offer("222222222", kTokenB));
  start();
  ASSERT_TRUE(out_has("请求协助这台电脑"));
  type_when_shown("n");
  ASSERT_TRUE(out_has("已拒绝。需要的话可以重新开始。\n"));
  ASSERT_TRUE(out_has("222 222 222"));
  ASSERT_TRUE(eventually([&] { return server.count("DELETE", "/api/pair/offers/" + kTokenA) == 1; }));
  EXPECT_EQ(session->state(), 0);
  EXPECT_FALSE(finished.load());
}

TEST_F(PairSessionTest, ExpiredCodeIsCreatedAgainAndShownWithItsLifetime) {
  server.answer("POST", "/api/pair/offers", 200, offer("111111111", kTokenA, 600));
  start();
  ASSERT_TRUE(out_has("111 111 111   （10 分钟内有效"));
  ASSERT_TRUE(eventually([&] { return server.count("GET") == 1; }));
  server.answer("GET", "/api/pair/offers/" + kTokenA, 200, R"({"status":"expired"})");
  server.answer("POST", "/api/pair/offers", 200, offer("333333333", kTokenB, 90));
  // 90 s is shown as 2 minutes, so a part-minute rounds up.
  ASSERT_TRUE(shown_while_ticking("\n  这台电脑的协助码:  333 333 333   （2 分钟内有效，把它告诉帮你的技术人员）\n"));
  // The prompt for a typed code is shown once only.
  const std::string out = console.out();
  EXPECT_EQ(out.find("或者在这里输入"), out.rfind("或者在这里输入"));
}

TEST_F(PairSessionTest, TypedCodeIsClaimedAndAnEarlyYesIsNotTaken) {
  server.answer("POST", "/api/pair/offers", 200, offer("111111111", kTokenA));
  server.answer("POST", "/api/pair/claim", 200, kKeyBody);
  // A "y" typed while the code is still being checked.
  server.before_answer = [this](const ApiRequest& r) {
    if (r.path == "/api/pair/claim") console.type("y");
  };
  start();
  ASSERT_TRUE(out_has("或者在这里输入"));
  type_when_shown("123-456 789");
  ASSERT_TRUE(out_has("正在验证协助码……\n"));
  ASSERT_TRUE(out_has("\n技术员 Tech 请求协助这台电脑"));
  // The early "y" was dropped when the question appeared.
  EXPECT_TRUE(eventually([&] { return session->snapshot().decision_pending; }));
  EXPECT_FALSE(finished.load());
  // An upper-case Y is accepted.
  type_when_shown("Y");
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(outcome.result.key.str(), "abcdefghijklmnopqrst");
  // The own offer is withdrawn once a typed code matched.
  EXPECT_TRUE(eventually([&] { return server.count("DELETE", "/api/pair/offers/" + kTokenA) == 1; }));
}

TEST_F(PairSessionTest, TypedCodesThatCannotBeUsed) {
  server.answer("POST", "/api/pair/offers", 200, offer("111111111", kTokenA));
  server.answer("POST", "/api/pair/claim", 404, "");
  start();
  ASSERT_TRUE(out_has("或者在这里输入"));
  // Eight digits are rejected locally. The 404 on a well-formed code produces a different message,
  // and the session stays in state 0.
  type_when_shown("12345678");
  ASSERT_TRUE(out_has("协助码是 9 位数字，请检查有没有输错。\n"));
  type_when_shown("123456789");
  ASSERT_TRUE(out_has("协助码不对，或者已经过期、已经用过。请和技术人员核对后再输一次。\n"));
  EXPECT_EQ(session->state(), 0);
}

TEST_F(PairSessionTest, CodeTypedWhileAClaimRunsIsRefused) {
  server.answer("POST", "/api/pair/offers", 200, offer("111111111", kTokenA));
  std::atomic<bool> release{false};
  // Holds the claim in flight until release is set; eventually gives up after 10 s even if it
  // never is.
  server.before_answer = [&](const ApiRequest& r) {
    if (r.path == "/api/pair/claim") eventually([&] { return release.load(); });
  };
  start();
  ASSERT_TRUE(out_has("或者在这里输入"));
  ASSERT_EQ(session->submit_code("123456789", false, false, false), 0);
  // A second submission while the first claim runs returns 1 and leaves a message in the snapshot.
  EXPECT_EQ(session->submit_code("123456789", false, false, false), 1);
  EXPECT_EQ(session->snapshot().message, "现在不能输入协助码，请稍等一下再试。");
  release = true;
  // The claim thread reads release: it must end before release goes away.
  EXPECT_TRUE(session->stop());
}

TEST_F(PairSessionTest, WithoutConsentRequiredATypedCodePairsAtOnce) {
  options.consent_required = false;
  server.answer("POST", "/api/pair/offers", 200, offer("111111111", kTokenA));
  server.answer("POST", "/api/pair/claim", 200, kKeyBody);
  start();
  ASSERT_TRUE(out_has("或者在这里输入"));
  type_when_shown("123456789");
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(console.out().find("请求协助这台电脑"), std::string::npos);
}

// A code carried in from outside is always put to the person. With nobody to ask it is refused,
// and the run goes on showing its own code.
TEST_F(PairSessionTest, CarriedCodeIsAlwaysAskedAndRefusedWhenNobodyCanBeAsked) {
  options.consent_required = false;  // as under auto consent
  options.console_interactive = false;
  carried = "123456789";
  server.answer("POST", "/api/pair/offers", 200, offer("111111111", kTokenA));
  server.answer("POST", "/api/pair/claim", 200, kKeyBody);
  start();
  ASSERT_TRUE(out_has("正在用文件名里的协助码向服务器换取密钥……\n"));
  ASSERT_TRUE(out_has("已拒绝。需要的话可以重新开始。\n"));
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(session->state(), 0);
}

TEST_F(PairSessionTest, StopEndsTheRunAndCancelsTheOpenOffer) {
  server.answer("POST", "/api/pair/offers", 200, offer("111111111", kTokenA));
  start();
  ASSERT_TRUE(out_has("111 111 111"));
  session->request_stop();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  // A stopped run returns 1, and the open offer is deleted exactly once.
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(session->stop());
  EXPECT_EQ(server.count("DELETE", "/api/pair/offers/" + kTokenA), 1u);
}

// The agent's console read waits in the terminal reader, not on the
// session: every change, the stop included, must wake it.
TEST_F(PairSessionTest, ConsoleReadIsWokenByChangesAndByTheStop) {
  server.answer("POST", "/api/pair/offers", 200, offer("111111111", kTokenA));
  start();
  ASSERT_TRUE(out_has("111 111 111"));
  // Showing the new code must already have woken the console read at least once.
  EXPECT_GT(console.wakes(), 0) << "the new code";
  const int before = console.wakes();
  session->request_stop();
  EXPECT_GT(console.wakes(), before);
}

TEST_F(PairSessionTest, OfferFailuresAreToldOnTheFirstAndEveryTenth) {
  // The sticky 503 fails every offer attempt. Ticking 1 s at a time lets the back-offs pass until
  // ten attempts are made, and exactly two notices are expected: the first failure and the tenth.
  server.answer("POST", "/api/pair/offers", 503, "", /*sticky=*/true);
  start();
  // The clock ticks on until the tenth attempt has been made.
  ASSERT_TRUE(eventually([&] {
    advance(1000);
    return server.count("POST") >= 10;
  }));
  ASSERT_TRUE(eventually([&] { return console.notices().size() == 2; }));
  const auto notices = console.notices();
  EXPECT_EQ(notices[0],
            "申请协助码没成功: 连不上服务器，正在重试（服务器暂时出了问题（HTTP 503），稍后会自动重试）");
}

TEST_F(PairSessionTest, ResetAfterARejectedKeyPairsAgain) {
  options.consent_required = false;
  server.answer("POST", "/api/pair/offers", 200, offer("111111111", kTokenA));
  server.answer("GET", "/api/pair/offers/" + kTokenA, 200,
                R"({"status":"accepted","secret":"abcdefghijklmnopqrst","username":"Tech"})");
  server.answer("POST", "/api/pair/offers", 200, offer("444444444", kTokenB));
  start();
  // With no consent needed, the accepted offer ends the first run by itself.
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  runner.join();
  session->enter_running("Tech");
  // set_device between passes changes the id and name the next offer is made with.
  session->set_device("111222333", "pc2");
  session->reset("上一次协助已经结束。");
  finished = false;
  // This run gets no carried code, so only the new offer and typed codes take part.
  runner = std::thread([this] { result = session->run(outcome); finished = true; });
  ASSERT_TRUE(out_has("上一次协助已经结束。\n"));
  ASSERT_TRUE(out_has("444 444 444"));
  // The new offer is made for the device as it is now.
  const auto seen = server.seen();
  const auto offers = std::count_if(seen.begin(), seen.end(), [](const testing::SeenRequest& r) {
    return r.path == "/api/pair/offers" &&
           r.body.find(R"({"device_id":"111222333","name":"pc2")") == 0;
  });
  // Exactly one offer was made with the new device id and name at the start of its body.
  EXPECT_EQ(offers, 1);
  type_when_shown("123456789");
  ASSERT_TRUE(out_has("正在验证协助码……\n"));
}

// Stands in for the agent's administrator verifier: exchange n carries the
// nonce "nN"; verify records what it was asked and answers `verdict`.
class FakeOfferAdmin {
 public:
  struct Asked {
    std::string nonce, device, purpose, statement, actor, mac;
    // The authorisation's sequence number as verify received it.
    uint64_t seq = 0;
  };
  OfferAdmin hooks() {
    OfferAdmin h;
    // Each exchange gets the next nonce, n1, n2 and so on, and its kex JSON embeds that nonce,
    // which lets a test see which offer a verification belongs to.
    h.exchange = [this](std::string_view device_id) {
      std::lock_guard<std::mutex> lock(mu_);
      AdminOfferExchange x;
      x.secret.nonce_hex = "n" + std::to_string(++exchanges_);
      x.secret.device_id = std::string(device_id);
      x.kex = R"({"v":1,"nonce":")" + x.secret.nonce_hex + R"("})";
      return std::optional<AdminOfferExchange>(std::move(x));
    };
    // Called from the session's threads, hence the mutex. It records every argument and answers
    // with the current verdict.
    h.verify = [this](const AdminOfferSecret& secret, std::string_view purpose, std::string_view statement,
                      const AdminOfferAuth& auth) {
      std::lock_guard<std::mutex> lock(mu_);
      asked_.push_back({secret.nonce_hex, secret.device_id, std::string(purpose), std::string(statement),
                        std::string(auth.actor), std::string(auth.mac_hex), auth.seq});
      return verdict_;
    };
    return h;
  }
  void set_verdict(bool v) {
    std::lock_guard<std::mutex> lock(mu_);
    verdict_ = v;
  }
  std::vector<Asked> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  int exchanges_ = 0;
  bool verdict_ = true;
  std::vector<Asked> asked_;
};

const std::string kMac(64, 'a');
// Authorisation members with version 1, sequence 7, actor "ops" and a 64-character MAC.
const std::string kAdminAuth = R"("admin_auth":{"v":1,"seq":7,"actor":"ops","mac":")" + kMac + R"("})";

// admin_members must start with a member and must not end in a comma. For example, kWithAuth gives
// ..."mode":"full","admin_bypass":true,"admin_auth":{...}}.
std::string accepted_by_admin(std::string_view mode, std::string_view admin_members) {
  return R"({"status":"accepted","secret":"abcdefghijklmnopqrst","username":"Ops","mode":")" + std::string(mode) +
         R"(",)" + std::string(admin_members) + "}";
}

// A verified bypass pairs without asking and ends in state 3. The mode comes from the acceptance.
// verify receives purpose "pair.accept" and a statement built from the code, device, key, mode and
// bypass flag.
TEST_F(PairSessionTest, VerifiedAdministratorAcceptancePairsWithoutAQuestion) {
  FakeOfferAdmin admin;
  options.admin = admin.hooks();
  server.answer("POST", "/api/pair/offers", 201, offer("123456789", kTokenA));
  server.answer("GET", "/api/pair/offers/" + kTokenA, 200,
                accepted_by_admin("full", R"("admin_bypass":true,)" + kAdminAuth));
  start();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(outcome.admin_bypass);
  EXPECT_EQ(outcome.mode, "full");
  EXPECT_EQ(outcome.result.key.str(), "abcdefghijklmnopqrst");
  EXPECT_EQ(outcome.result.user_name, "Ops");
  EXPECT_EQ(session->state(), 3);
  EXPECT_EQ(console.out().find("请求协助这台电脑"), std::string::npos);
  // The exchange rides on the offer as ready-made JSON.
  EXPECT_EQ(server.seen()[0].body,
            R"({"device_id":"987654321","name":"pc","os":"linux","arch":"amd64","version":"0.2.118","user":"ann",)"
            R"("admin_kex":{"v":1,"nonce":"n1"}})");
  const auto asked = admin.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].nonce, "n1");
  EXPECT_EQ(asked[0].device, "987654321");
  EXPECT_EQ(asked[0].purpose, "pair.accept");
  EXPECT_EQ(asked[0].statement,
            R"({"code":"123456789","device_id":"987654321","key":"abcdefghijklmnopqrst","mode":"full",)"
            R"("admin_bypass":true})");
  EXPECT_EQ(asked[0].seq, 7u);
  EXPECT_EQ(asked[0].actor, "ops");
  EXPECT_EQ(asked[0].mac, kMac);
}

TEST_F(PairSessionTest, AdministratorAcceptanceKeepsALockedMode) {
  FakeOfferAdmin admin;
  options.admin = admin.hooks();
  // With the mode locked, the acceptance's "readonly" is not taken up, so the outcome's mode stays
  // empty while the bypass still holds.
  options.mode_locked = true;
  server.answer("POST", "/api/pair/offers", 201, offer("123456789", kTokenA));
  server.answer("GET", "/api/pair/offers/" + kTokenA, 200,
                accepted_by_admin("readonly", R"("admin_bypass":true,)" + kAdminAuth));
  start();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(outcome.admin_bypass);
  EXPECT_EQ(outcome.mode, "");
}

// The first offer carries nonce n1 and expires. The second offer's acceptance must be verified
// with that offer's own secret, n2, and only once.
TEST_F(PairSessionTest, EachOfferIsVerifiedWithItsOwnExchange) {
  FakeOfferAdmin admin;
  options.admin = admin.hooks();
  server.answer("POST", "/api/pair/offers", 201, offer("111111111", kTokenA));
  start();
  ASSERT_TRUE(out_has("111 111 111"));
  ASSERT_TRUE(eventually([&] { return server.count("GET") == 1; }));
  server.answer("GET", "/api/pair/offers/" + kTokenA, 200, R"({"status":"expired"})");
  server.answer("POST", "/api/pair/offers", 201, offer("222222222", kTokenB));
  server.answer("GET", "/api/pair/offers/" + kTokenB, 200,
                accepted_by_admin("confirm", R"("admin_bypass":true,)" + kAdminAuth));
  ASSERT_TRUE(eventually([&] {
    advance(500);
    return finished.load();
  }));
  EXPECT_TRUE(outcome.admin_bypass);
  EXPECT_EQ(outcome.mode, "confirm");
  EXPECT_NE(server.seen()[0].body.find(R"("nonce":"n1")"), std::string::npos);
  const auto asked = admin.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].nonce, "n2") << "the expired offer's secret went with it";
  EXPECT_NE(asked[0].statement.find(R"("code":"222222222")"), std::string::npos);
}

// Acceptances that carry an administrator's mark but are asked about all
// the same.
struct AskedAnywayCase {
  const char* name;
  bool hooks;
  bool verdict;
  const char* admin_members;
  // How many verify calls are expected before the question appears.
  size_t verifications;
};

class PairSessionAdminAskedTest : public PairSessionTest,
                                  public ::testing::WithParamInterface<AskedAnywayCase> {};

// Each case still reaches the question and the person's "y". The outcome must not be marked as an
// administrator bypass. admin_kex appears in the offer only when hooks are set.
TEST_P(PairSessionAdminAskedTest, PersonIsAskedAndDecides) {
  const AskedAnywayCase& c = GetParam();
  FakeOfferAdmin admin;
  admin.set_verdict(c.verdict);
  if (c.hooks) options.admin = admin.hooks();
  server.answer("POST", "/api/pair/offers", 201, offer("123456789", kTokenA));
  server.answer("GET", "/api/pair/offers/" + kTokenA, 200, accepted_by_admin("full", c.admin_members));
  start();
  ASSERT_TRUE(out_has("\n技术员 Ops 请求协助这台电脑，是否同意？"));
  EXPECT_EQ(session->state(), 2);
  EXPECT_EQ(admin.asked().size(), c.verifications);
  EXPECT_EQ(server.seen()[0].body.find("admin_kex") != std::string::npos, c.hooks);
  type_when_shown("y");
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(outcome.admin_bypass);
  EXPECT_EQ(session->state(), 2);
}

const std::string kBypassTrue = R"("admin_bypass":true,)";
const std::string kWithAuth = kBypassTrue + kAdminAuth;
const std::string kBypassFalse = R"("admin_bypass":false,)" + kAdminAuth;
// The flag is the string "true", not the JSON literal.
const std::string kBypassText = R"("admin_bypass":"true",)" + kAdminAuth;
// Besides the extra member, this authorisation also lacks the actor.
const std::string kExtraMember =
    kBypassTrue + R"("admin_auth":{"v":1,"seq":7,"mac":")" + kMac + R"(","extra":1})";
const std::string kNoSeq = kBypassTrue + R"("admin_auth":{"v":1,"mac":")" + kMac + R"("})";

// Only SignatureFails reaches verify. Every other case is expected to be turned down before any
// verification, as the 0 in its last field shows. Test names come from each case's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairSessionAdminAskedTest,
    ::testing::Values(AskedAnywayCase{"SignatureFails", true, false, kWithAuth.c_str(), 1},
                      AskedAnywayCase{"BypassFlagFalse", true, true, kBypassFalse.c_str(), 0},
                      AskedAnywayCase{"BypassFlagNotALiteral", true, true, kBypassText.c_str(), 0},
                      AskedAnywayCase{"AuthorisationWithAnExtraMember", true, true, kExtraMember.c_str(), 0},
                      AskedAnywayCase{"AuthorisationWithoutSeq", true, true, kNoSeq.c_str(), 0},
                      AskedAnywayCase{"OfferMadeWithoutAnExchange", false, true, kWithAuth.c_str(), 0}),
    [](const ::testing::TestParamInfo<AskedAnywayCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tolvex

/*
 * Tests the pairing client against a scripted FakePairServer and a FakeClock. It covers the JSON
 * bodies built for claim, offer, bind and accept statements, the mapping of HTTP statuses to
 * outcomes and user messages, the checks on key, offer and poll answers, and the client's
 * timeouts, cancellation and retry backoff. Each PairClientTest owns a fresh server, whose
 * scripted answers are consumed by method and path prefix, and an atomic cancel flag the client
 * watches. The server's before_answer hook lets a test flip that flag in the middle of a request.
 * Every request passes through the server's transport, so seen() records exactly what the client
 * sent.
 */
#include "pairing/pair_client.h"

#include <gtest/gtest.h>

#include "pairing/fake_pairing.h"
#include "pairing/pair_ids.h"
#include "support/fake_clock.h"

namespace tolvex {
namespace {

using testing::FakeClock;
using testing::FakePairServer;

// Serves as the well-formed key throughout. The rows below show that 15 characters or a '+' are
// refused while this mix of letters, digits and - _ . ~ passes.
const std::string kKey = "abcdefghij-KLMNOP_qr.st~";  // 24 valid characters
// A token that passes is_offer_token_format. poll_offer and cancel_offer place it in the request
// path.
const std::string kToken = "tok_ABCDEFGHIJKLMNOP";

std::string key_body(std::string_view secret, std::string_view user) {
  return "{\"secret\":\"" + std::string(secret) + "\",\"username\":\"" + std::string(user) + "\"}";
}

TEST(PairBodies, MembersInTheirFixedOrder) {
  EXPECT_EQ(claim_body("123456789", "987654321", "PC \"1\""),
            R"({"code":"123456789","device_id":"987654321","name":"PC \"1\""})");
  OfferDetails d;
  d.device_id = "987654321";
  EXPECT_EQ(offer_body(d), R"({"device_id":"987654321","name":""})");
  d.name = "pc";
  d.os = "linux";
  d.arch = "amd64";
  d.version = "0.2.118";
  d.user = "ann<b>";
  d.admin_kex = R"({"k":1})";
  EXPECT_EQ(offer_body(d),
            R"({"device_id":"987654321","name":"pc","os":"linux","arch":"amd64","version":"0.2.118","user":"ann\u003cb\u003e","admin_kex":{"k":1}})");
  d.arch.clear();
  d.user.clear();
  d.admin_kex.clear();
  EXPECT_EQ(offer_body(d), R"({"device_id":"987654321","name":"pc","os":"linux","version":"0.2.118"})");
  // bind_body sends the bind id exactly as given and writes unattended as a JSON boolean;
  // normalising the id happens in PairClient::bind.
  EXPECT_EQ(bind_body("K7QF-2M9X-HT4C", "1", "s", "n", true),
            R"({"bind_id":"K7QF-2M9X-HT4C","device_id":"1","device_secret":"s","name":"n","unattended":true})");
  EXPECT_EQ(bind_body("b", "1", "s", "n", false),
            R"({"bind_id":"b","device_id":"1","device_secret":"s","name":"n","unattended":false})");
  // The statement carries admin_bypass set to true, although none of the arguments supplies it.
  EXPECT_EQ(accept_statement("123456789", "1", kKey, "full"),
            R"({"code":"123456789","device_id":"1","key":")" + kKey +
                R"(","mode":"full","admin_bypass":true})");
}

// The outcome depends on the operation as well as the status: 404 and 429 read differently for
// claim, offer and bind, and 409 and the special 403 text apply only to bind. Redirects are
// refusals with a hint about https. 408 and 5xx, including the fake server's 599, are temporary.
// An unlisted 2xx such as 201 on claim is kUnexpected.
TEST(PairStatus, EveryRowOfTheMapping) {
  struct Row {
    PairOperation op;
    int status;
    PairOutcome outcome;
    std::string message;
  };
  const Row rows[] = {
      {PairOperation::kClaim, 404, PairOutcome::kNotFound, "协助码不对，或者已经过期、已经用过"},
      {PairOperation::kClaim, 429, PairOutcome::kThrottled, "输错或者请求得太频繁了，请过几分钟再试"},
      {PairOperation::kClaim, 408, PairOutcome::kTemporary, "服务器暂时出了问题（HTTP 408），稍后会自动重试"},
      {PairOperation::kClaim, 500, PairOutcome::kTemporary, "服务器暂时出了问题（HTTP 500），稍后会自动重试"},
      {PairOperation::kClaim, 599, PairOutcome::kTemporary, "服务器暂时出了问题（HTTP 599），稍后会自动重试"},
      {PairOperation::kClaim, 301, PairOutcome::kRefused,
       "服务器把请求转去了别处（HTTP 301）。请检查服务器地址是不是少写了 https"},
      {PairOperation::kBind, 302, PairOutcome::kRefused,
       "服务器把请求转去了别处（HTTP 302）。请检查服务器地址是不是少写了 https"},
      {PairOperation::kClaim, 201, PairOutcome::kUnexpected, "服务器拒绝了这次请求（HTTP 201）"},
      {PairOperation::kClaim, 400, PairOutcome::kRefused, "服务器拒绝了这次请求（HTTP 400）"},
      {PairOperation::kClaim, 403, PairOutcome::kRefused, "服务器拒绝了这次请求（HTTP 403）"},
      {PairOperation::kCreateOffer, 404, PairOutcome::kNotFound,
       "这个服务器不支持协助码配对（HTTP 404），请检查服务器地址和版本"},
      {PairOperation::kCreateOffer, 429, PairOutcome::kThrottled, "输错或者请求得太频繁了，请过几分钟再试"},
      {PairOperation::kBind, 404, PairOutcome::kNotFound,
       "绑定 ID 不对，或者已经被重置（或者这个服务器太旧，还不支持绑定 ID）。请在控制台的「设备与密钥」里复制最新的安装命令"},
      {PairOperation::kBind, 429, PairOutcome::kThrottled, "绑定 ID 错的次数太多了，请过 5 分钟再试"},
      {PairOperation::kBind, 409, PairOutcome::kRefused,
       "这台电脑已经是另一个账号的设备，或者它在这个账号下的设备密钥被停用了。请先在控制台里删除或启用它，再重新安装"},
      {PairOperation::kBind, 403, PairOutcome::kRefused,
       "这台电脑的设备号已经被另一台电脑登记过了，服务器拒绝了绑定。请联系管理员"},
      {PairOperation::kBind, 503, PairOutcome::kTemporary, "服务器暂时出了问题（HTTP 503），稍后会自动重试"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    PairAnswer a = status_answer(row.op, row.status);
    EXPECT_EQ(a.outcome, row.outcome);
    EXPECT_EQ(a.message, row.message);
  }
}

// Rows hit each stage of the check in turn: size (empty, or 16385 bytes), JSON syntax, top-level
// object, presence and string type, key format, then user name. An embedded NUL counts as a
// missing member. Other control characters, DEL, U+FFFD, a lone surrogate, an empty name and a
// 129-byte name are reported as a badly formed user name, while 128 bytes passes.
TEST(PairChecks, KeyAndUserName) {
  struct Row {
    std::string body;
    PairOutcome outcome;
    std::string message;
  };
  const std::string bad_name = "服务器给的用户名格式不对";
  const Row rows[] = {
      {key_body(kKey, "Ann"), PairOutcome::kOk, ""},
      {"", PairOutcome::kUnexpected, "服务器的回答是空的或者太大"},
      {std::string(16385, ' '), PairOutcome::kUnexpected, "服务器的回答是空的或者太大"},
      {"{nope", PairOutcome::kUnexpected, "服务器的回答不是有效的 JSON"},
      {"[1]", PairOutcome::kUnexpected, "服务器的回答结构不对"},
      {R"({"secret":")" + kKey + R"("})", PairOutcome::kUnexpected, "服务器的回答缺少密钥或用户名"},
      {R"({"secret":1,"username":"a"})", PairOutcome::kUnexpected, "服务器的回答缺少密钥或用户名"},
      {key_body(kKey + "\\u0000", "a"), PairOutcome::kUnexpected, "服务器的回答缺少密钥或用户名"},
      {key_body("abcdefghijklmno", "x"), PairOutcome::kUnexpected, "服务器给的密钥格式不对"},
      {key_body(std::string(201, 'a'), "x"), PairOutcome::kUnexpected, "服务器给的密钥格式不对"},
      {key_body("abcdefghijklmno+", "x"), PairOutcome::kUnexpected, "服务器给的密钥格式不对"},
      {key_body(kKey, "a\\u0000b"), PairOutcome::kUnexpected, "服务器的回答缺少密钥或用户名"},
      {key_body(kKey, "a\\u0007b"), PairOutcome::kUnexpected, bad_name},
      {key_body(kKey, "a\\u007fb"), PairOutcome::kUnexpected, bad_name},
      {key_body(kKey, "a\\ufffdb"), PairOutcome::kUnexpected, bad_name},
      {key_body(kKey, "a\\ud800b"), PairOutcome::kUnexpected, bad_name},
      {key_body(kKey, ""), PairOutcome::kUnexpected, bad_name},
      {key_body(kKey, std::string(129, 'a')), PairOutcome::kUnexpected, bad_name},
      {key_body(kKey, std::string(128, 'a')), PairOutcome::kOk, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 80));
    PairResult result;
    PairAnswer a = check_key_answer(row.body, result);
    EXPECT_EQ(a.outcome, row.outcome);
    EXPECT_EQ(a.message, row.message);
    // A failed check leaves no part of a key behind.
    if (!a.ok()) {
      // A check that fails must not leave a partial key behind in result.
      EXPECT_TRUE(result.key.empty());
    }
  }
}

// The stored user name is not the raw text: the zero-width space does not survive as is, the
// visible letters remain, and a 【 mark appears in the display form. The key itself is kept
// unchanged.
TEST(PairChecks, UserNameIsKeptInItsDisplayForm) {
  PairResult result;
  ASSERT_TRUE(check_key_answer(key_body(kKey, "Ann\\u200bBob"), result).ok());
  EXPECT_EQ(result.key.str(), kKey);
  EXPECT_NE(result.user_name, "Ann\u200bBob");
  EXPECT_NE(result.user_name.find("Ann"), std::string::npos);
  EXPECT_NE(result.user_name.find("【"), std::string::npos);
}

// expires_in becomes lifetime_s only as an integer from 1 to 86400. Zero, 86401, 1.5 or no member
// at all fall back to 600. The code must be exactly nine digits without spaces, and a token that
// is too short, ends in '.', or is 129 long is refused.
TEST(PairChecks, OfferAnswer) {
  struct Row {
    std::string body;
    PairOutcome outcome;
    std::string message;
    int64_t lifetime;
  };
  auto offer = [](std::string code, std::string token, std::string extra) {
    return R"({"code":")" + code + R"(","token":")" + token + "\"" + extra + "}";
  };
  const Row rows[] = {
      {offer("123456789", kToken, ""), PairOutcome::kOk, "", 600},
      {offer("123456789", kToken, R"(,"expires_in":0)"), PairOutcome::kOk, "", 600},
      {offer("123456789", kToken, R"(,"expires_in":86401)"), PairOutcome::kOk, "", 600},
      {offer("123456789", kToken, R"(,"expires_in":1.5)"), PairOutcome::kOk, "", 600},
      {offer("123456789", kToken, R"(,"expires_in":86400)"), PairOutcome::kOk, "", 86400},
      {offer("123456789", kToken, R"(,"expires_in":1)"), PairOutcome::kOk, "", 1},
      {R"({"code":"123456789"})", PairOutcome::kUnexpected, "服务器的回答缺少协助码或令牌", 0},
      {offer("123456789\\u0000", kToken, ""), PairOutcome::kUnexpected, "服务器的回答缺少协助码或令牌", 0},
      {offer("123 456 789", kToken, ""), PairOutcome::kUnexpected, "服务器给的协助码格式不对", 0},
      {offer("12345678", kToken, ""), PairOutcome::kUnexpected, "服务器给的协助码格式不对", 0},
      {offer("12345678a", kToken, ""), PairOutcome::kUnexpected, "服务器给的协助码格式不对", 0},
      {offer("123456789", "short", ""), PairOutcome::kUnexpected, "服务器给的令牌格式不对", 0},
      {offer("123456789", kToken + ".", ""), PairOutcome::kUnexpected, "服务器给的令牌格式不对", 0},
      {offer("123456789", std::string(129, 'a'), ""), PairOutcome::kUnexpected, "服务器给的令牌格式不对", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    PairOffer o;
    PairAnswer a = check_offer_answer(row.body, o);
    EXPECT_EQ(a.outcome, row.outcome);
    EXPECT_EQ(a.message, row.message);
    if (a.ok()) {
      EXPECT_EQ(o.code.str(), "123456789");
      EXPECT_EQ(o.token.str(), kToken);
      EXPECT_EQ(o.lifetime_s, row.lifetime);
    }
  }
}

// The status member decides what else is required: waiting and expired need nothing more, while
// accepted needs a valid key answer. "readonly" is kept as the mode but "FULL" is dropped, and
// admin_bypass counts only as JSON true. admin_auth is valid with v 1, a single seq of 5 (not 0 or
// -0), a 64-character mac and no unknown member; actor is optional but invalid at 129 characters.
// An invalid admin_auth never fails the answer itself.
TEST(PairChecks, PollAnswer) {
  const std::string mac(64, 'f');
  const std::string accepted = R"({"status":"accepted","secret":")" + kKey + R"(","username":"t")";
  struct Row {
    std::string body;
    PairOutcome outcome;
    std::string message;
    OfferStatus status;
    std::string mode;
    bool bypass;
    bool auth_valid;
  };
  auto auth = [&](std::string members) { return accepted + R"(,"admin_auth":{)" + members + "}}"; };
  const Row rows[] = {
      {R"({"status":"waiting"})", PairOutcome::kOk, "", OfferStatus::kWaiting, "", false, false},
      {R"({"status":"expired"})", PairOutcome::kOk, "", OfferStatus::kExpired, "", false, false},
      {R"({"status":1})", PairOutcome::kUnexpected, "服务器的回答缺少状态", OfferStatus::kWaiting, "", false, false},
      {R"({})", PairOutcome::kUnexpected, "服务器的回答缺少状态", OfferStatus::kWaiting, "", false, false},
      {R"({"status":"done"})", PairOutcome::kUnexpected, "服务器的回答里状态不认识", OfferStatus::kWaiting, "", false, false},
      {R"({"status":"accepted"})", PairOutcome::kUnexpected, "服务器的回答缺少密钥或用户名", OfferStatus::kWaiting, "", false, false},
      {accepted + "}", PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, false},
      {accepted + R"(,"mode":"readonly"})", PairOutcome::kOk, "", OfferStatus::kAccepted, "readonly", false, false},
      {accepted + R"(,"mode":"FULL"})", PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, false},
      {accepted + R"(,"admin_bypass":true})", PairOutcome::kOk, "", OfferStatus::kAccepted, "", true, false},
      {accepted + R"(,"admin_bypass":1})", PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, false},
      {auth(R"("v":1,"seq":5,"mac":")" + mac + "\""), PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, true},
      {auth(R"("v":1,"seq":5,"actor":"ops","mac":")" + mac + "\""), PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, true},
      {auth(R"("v":1,"seq":5,"mac":")" + mac + R"(","extra":1)"), PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, false},
      {auth(R"("v":1,"seq":5,"seq":6,"mac":")" + mac + "\""), PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, false},
      {auth(R"("v":2,"seq":5,"mac":")" + mac + "\""), PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, false},
      {auth(R"("v":1,"seq":0,"mac":")" + mac + "\""), PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, false},
      {auth(R"("v":1,"seq":-0,"mac":")" + mac + "\""), PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, false},
      {auth(R"("v":1,"seq":5,"mac":")" + mac + "a\""), PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, false},
      {auth(R"("v":1,"mac":")" + mac + "\""), PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, false},
      {auth(R"("v":1,"seq":5,"actor":")" + std::string(129, 'a') + R"(","mac":")" + mac + "\""), PairOutcome::kOk, "", OfferStatus::kAccepted, "", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // Every error row expects kWaiting, so starting from kWaiting shows that a failed check leaves
    // status as it was.
    OfferStatus status = OfferStatus::kWaiting;
    PairResult result;
    PairAnswer a = check_poll_answer(row.body, status, result);
    EXPECT_EQ(a.outcome, row.outcome);
    EXPECT_EQ(a.message, row.message);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(result.mode, row.mode);
    EXPECT_EQ(result.admin_bypass, row.bypass);
    EXPECT_EQ(result.admin_auth.valid, row.auth_valid);
  }
}

class PairClientTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakePairServer server;
  std::atomic<bool> cancel{false};
  // Members are constructed in declaration order, so server, clock and the cancel flag already
  // exist when the client takes the transport, the clock and the flag's address.
  PairClient client{server.transport(), clock, &cancel};
};

TEST_F(PairClientTest, ClaimSendsItsRequestAndTakesTheKey) {
  server.answer("POST", "/api/pair/claim", 200, key_body(kKey, "Tech"));
  PairResult result;
  PairAnswer a = client.claim("123456789", "987654321", "pc", result);
  ASSERT_TRUE(a.ok()) << a.message;
  EXPECT_EQ(a.message, "");
  EXPECT_EQ(result.key.str(), kKey);
  EXPECT_EQ(result.user_name, "Tech");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"code":"123456789","device_id":"987654321","name":"pc"})");
  // Claims go out with a 15 s timeout and carry the cancel flag.
  EXPECT_EQ(seen[0].timeout_ms, 15000);
  EXPECT_TRUE(seen[0].cancellable);
}

// A transport error is temporary and its message is passed through unchanged. The too-large code
// instead becomes kUnexpected with the generic empty-or-too-large message.
TEST_F(PairClientTest, TransportFailuresAreTemporaryExceptAnOversizedAnswer) {
  PairResult result;
  server.fail("POST", "/api/pair/claim", "连不上服务器: refused");
  PairAnswer a = client.claim("123456789", "1", "pc", result);
  EXPECT_EQ(a.outcome, PairOutcome::kTemporary);
  EXPECT_EQ(a.message, "连不上服务器: refused");
  // Retrying an answer that is always too large would never end.
  server.fail("POST", "/api/pair/claim", "服务器的回答太大", kApiAnswerTooLarge);
  a = client.claim("123456789", "1", "pc", result);
  EXPECT_EQ(a.outcome, PairOutcome::kUnexpected);
  EXPECT_EQ(a.message, "服务器的回答是空的或者太大");
}

TEST_F(PairClientTest, ClaimAnswerThatFailsItsCheckLeavesNoKey) {
  server.answer("POST", "/api/pair/claim", 200, key_body("abcdefghijklmno", "x"));
  PairResult result;
  // Seeds an old key so the test proves that a failed check clears a key that was already there,
  // not just one it started to fill in.
  result.key.assign("old-key-old-key-old");
  PairAnswer a = client.claim("123456789", "1", "pc", result);
  EXPECT_EQ(a.outcome, PairOutcome::kUnexpected);
  EXPECT_EQ(a.message, "服务器给的密钥格式不对");
  EXPECT_TRUE(result.key.empty());
}

// Both 200 and 201 count as success for creating an offer, while 202 becomes a refusal that names
// its status. By contrast, 201 on claim is kUnexpected.
TEST_F(PairClientTest, CreateOfferTakesTwoHundredAndTwoHundredOne) {
  for (int status : {200, 201}) {
    server.answer("POST", "/api/pair/offers", status,
                  R"({"code":"123456789","token":")" + kToken + R"(","expires_in":300})");
    PairOffer offer;
    PairAnswer a = client.create_offer(OfferDetails{}, offer);
    ASSERT_TRUE(a.ok()) << a.message;
    EXPECT_EQ(offer.lifetime_s, 300);
  }
  server.answer("POST", "/api/pair/offers", 202, "{}");
  PairOffer offer;
  EXPECT_EQ(client.create_offer(OfferDetails{}, offer).message, "服务器拒绝了这次请求（HTTP 202）");
}

// A 404 on a poll is not an error; it means the offer expired. The requested wait is clamped to
// between 0 and 25 s, so 60 sends wait=25 and -3 sends wait=0. The timeout is the wait plus 12 s.
TEST_F(PairClientTest, PollClampsItsWaitAndReads404AsExpired) {
  server.answer("GET", "/api/pair/offers/", 404, "");
  OfferStatus status = OfferStatus::kWaiting;
  PairResult result;
  PairAnswer a = client.poll_offer(kToken, 60, status, result);
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(status, OfferStatus::kExpired);
  server.answer("GET", "/api/pair/offers/", 200, R"({"status":"waiting"})");
  EXPECT_TRUE(client.poll_offer(kToken, -3, status, result).ok());
  EXPECT_EQ(status, OfferStatus::kWaiting);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/pair/offers/" + kToken + "?wait=25");
  EXPECT_EQ(seen[0].timeout_ms, 25 * 1000 + 12000);
  EXPECT_EQ(seen[1].path, "/api/pair/offers/" + kToken + "?wait=0");
  EXPECT_EQ(seen[1].timeout_ms, 12000);
}

// A token that fails the format check is refused before any request is made, so a value with
// slashes never reaches a path. cancel_offer drops such a token without sending anything.
TEST_F(PairClientTest, BadTokensAreNeverSent) {
  OfferStatus status = OfferStatus::kWaiting;
  PairResult result;
  PairAnswer a = client.poll_offer("bad/token/here/x", 10, status, result);
  EXPECT_EQ(a.outcome, PairOutcome::kRefused);
  EXPECT_EQ(a.message, "内部错误: 令牌不合格");
  client.cancel_offer("short");
  EXPECT_TRUE(server.seen().empty());
}

// Cancelling an offer ignores the stop flag. It is sent with a 5 s timeout and without the cancel
// pointer, so even a stopping caller still tells the server to drop the offer.
TEST_F(PairClientTest, CancelGoesOutEvenWhenTheCallerIsStopping) {
  cancel.store(true);
  client.cancel_offer(kToken);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].path, "/api/pair/offers/" + kToken);
  EXPECT_EQ(seen[0].timeout_ms, 5000);
  EXPECT_FALSE(seen[0].cancellable);
}

TEST_F(PairClientTest, BindNormalisesTheIdAndRefusesABadOne) {
  server.answer("POST", "/api/agent/bind", 200, key_body(kKey, "acct"));
  PairResult result;
  // Surrounding spaces go, letters are uppercased, and the inner spaces become dashes between
  // groups of four.
  ASSERT_TRUE(client.bind(" k7qf 2m9x ht4c ", "1", "sec", "pc", true, result).ok());
  EXPECT_EQ(server.seen()[0].body,
            R"({"bind_id":"K7QF-2M9X-HT4C","device_id":"1","device_secret":"sec","name":"pc","unattended":true})");
  // HT4U in place of HT4C is refused locally with the format message, and the count of one shows
  // nothing further was sent.
  PairAnswer a = client.bind("K7QF-2M9X-HT4U", "1", "sec", "pc", false, result);
  EXPECT_EQ(a.outcome, PairOutcome::kRefused);
  EXPECT_EQ(a.message,
            "绑定 ID 格式不对：应该是 12 个字母或数字，像 K7QF-2M9X-HT4C（以前 tvb_ "
            "开头的也认）。请从控制台的「设备与密钥」里复制");
  EXPECT_EQ(server.seen().size(), 1u);
}

// Ten 503 answers are queued, more than the loop can use. The FakeClock advances through each
// wait, so requests go out at 0, 1, 3, 7 and 15 s. The loop then returns the last temporary
// answer, with 15000 ms elapsed.
TEST_F(PairClientTest, ClaimRetryingBacksOffWithinItsWindow) {
  for (int i = 0; i < 10; ++i) server.answer("POST", "/api/pair/claim", 503, "");
  const int64_t start = clock.monotonic_ms();
  PairResult result;
  PairAnswer a = client.claim_retrying("123456789", "1", "pc", 20, result);
  EXPECT_EQ(a.outcome, PairOutcome::kTemporary);
  // Waits of 1, 2, 4, 8 s fit in 20 s; the next 8 s would end at 23 s.
  EXPECT_EQ(server.count("POST"), 5u);
  EXPECT_EQ(clock.monotonic_ms() - start, 15000);
}

// Retrying stops at the first success. When cancel is set while a request is in flight, no further
// attempt follows, which leaves the total at 3 POSTs.
TEST_F(PairClientTest, ClaimRetryingStopsAtSuccessAndAtCancel) {
  server.answer("POST", "/api/pair/claim", 500, "");
  server.answer("POST", "/api/pair/claim", 200, key_body(kKey, "t"));
  PairResult result;
  EXPECT_TRUE(client.claim_retrying("123456789", "1", "pc", 60, result).ok());
  EXPECT_EQ(server.count("POST"), 2u);

  server.answer("POST", "/api/pair/claim", 500, "");
  // The hook runs before the answer, so the flag is already set when the client receives the 500.
  server.before_answer = [this](const ApiRequest&) { cancel.store(true); };
  PairAnswer a = client.claim_retrying("123456789", "1", "pc", 60, result);
  EXPECT_EQ(a.outcome, PairOutcome::kTemporary);
  EXPECT_EQ(server.count("POST"), 3u);
}

// A key may be 16 to 200 characters long. A token may not be all dots, but 128 underscores pass.
// Assist codes are nine digits, with - and space separators removed. A tvb_ id with 31 characters
// after the prefix is refused, and a bind id is grouped as XXXX-XXXX-XXXX.
TEST(PairIds, FormsOfKeysTokensAndCodes) {
  EXPECT_TRUE(is_device_key_format(std::string(16, 'a')));
  EXPECT_FALSE(is_device_key_format(std::string(15, 'a')));
  EXPECT_TRUE(is_device_key_format(std::string(200, '~')));
  EXPECT_FALSE(is_offer_token_format(std::string(16, '.')));
  EXPECT_TRUE(is_offer_token_format(std::string(128, '_')));
  EXPECT_EQ(assist_code_groups("123456789"), "123 456 789");
  EXPECT_EQ(normalize_assist_code("123-456 789")->str(), "123456789");
  EXPECT_FALSE(normalize_assist_code("12345678"));
  EXPECT_FALSE(normalize_binding_id("tvb_" + std::string(31, 'a')));
  EXPECT_EQ(normalize_binding_id("k7qf 2m9x ht4c")->str(), "K7QF-2M9X-HT4C");
}

}  // namespace
}  // namespace tolvex

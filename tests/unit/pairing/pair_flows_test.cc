/*
 * Checks the two one-shot pairing flows, bind_flow and code_flow, against a scripted fake server,
 * a fake console and a fake clock. The clock's monotonic time moves only when a flow waits, so
 * elapsed time shows the exact back-off schedule. Each answer the server gives is queued per
 * method and path and used in order, unless it is marked sticky. The bind flow hands the key it
 * gets to the request's store callback. The code flow fills a PairResult and may first ask the
 * person at the console for consent.
 */
#include "pairing/pair_flows.h"

#include <gtest/gtest.h>

#include "pairing/fake_pairing.h"
#include "support/fake_clock.h"

namespace tolvex {
namespace {

using testing::FakeClock;
using testing::FakePairConsole;
using testing::FakePairServer;

// Both flows are expected to return the "secret" member as the key and to print the "username"
// member in their messages.
const std::string kKeyBody = R"({"secret":"abcdefghijklmnopqrst","username":"Acct"})";

class BindFlowTest : public ::testing::Test {
 protected:
  BindFlowTest() {
    request.server_text = "https://srv.example";
    request.bind_id.assign("K7QF-2M9X-HT4C");
    request.device_id = "123456789";
    request.device_secret.assign("s3cret");
    request.name = "pc";
    // Records the key the flow hands over and answers with store_status, which stays
    // default-constructed unless a test sets a failure.
    request.store = [this](const PairResult& r) {
      stored_key = r.key.str();
      return store_status;
    };
  }
  FakeClock clock;
  FakePairServer server;
  FakePairConsole console;
  std::atomic<bool> cancel{false};
  // Members are initialised in declaration order, so clock, server and cancel already exist when
  // the client is built from them.
  PairClient client{server.transport(), clock, &cancel};
  BindRequest request;
  std::string stored_key;
  Status store_status;
};

// Each 429 costs a 60 s wait, so two throttles before the 200 add up to 120000 ms. The first
// failure is reported and the second is not.
TEST_F(BindFlowTest, ThrottledTwiceWaitsAMinuteEachTime) {
  server.answer("POST", "/api/agent/bind", 429, "");
  server.answer("POST", "/api/agent/bind", 429, "");
  server.answer("POST", "/api/agent/bind", 200, kKeyBody);
  const int64_t start = clock.monotonic_ms();
  EXPECT_EQ(bind_flow(client, console, request), kFlowDone);
  EXPECT_EQ(clock.monotonic_ms() - start, 120000);
  EXPECT_EQ(stored_key, "abcdefghijklmnopqrst");
  EXPECT_EQ(console.out(),
            "正在用绑定 ID 向 https://srv.example 注册这台电脑……\n"
            "绑定成功：这台电脑现在是账号「Acct」的长期设备，以后启动不用再带 -bind。\n");
  // Told once, on the first failure.
  EXPECT_EQ(console.err(), "绑定暂时没有成功（绑定 ID 错的次数太多了，请过 5 分钟再试），稍后自动重试\n");
}

// Twenty-one 502s mean twenty-one waits. The waits double from 2 s and stop growing at 30 s:
// 2+4+8+16 = 30 s, plus 17 × 30 = 510 s, for 540000 ms in all. Failures 1 and 21 are reported,
// which is why the line appears twice.
TEST_F(BindFlowTest, TemporaryFailuresBackOffToThirtySecondsAndAreToldEveryTwentieth) {
  for (int i = 0; i < 21; ++i) server.answer("POST", "/api/agent/bind", 502, "");
  server.answer("POST", "/api/agent/bind", 200, kKeyBody);
  const int64_t start = clock.monotonic_ms();
  EXPECT_EQ(bind_flow(client, console, request), kFlowDone);
  // 2 + 4 + 8 + 16 s, then 30 s for the other 17 waits.
  EXPECT_EQ(clock.monotonic_ms() - start, (2 + 4 + 8 + 16 + 17 * 30) * 1000);
  const std::string line = "绑定暂时没有成功（服务器暂时出了问题（HTTP 502），稍后会自动重试），稍后自动重试\n";
  EXPECT_EQ(console.err(), line + line);
}

// A 404 ends the flow at once, without a wait and without calling store. A 201 also counts as a
// refusal, so only 200 binds.
TEST_F(BindFlowTest, FinalRefusalsEndTheProgram) {
  server.answer("POST", "/api/agent/bind", 404, "");
  EXPECT_EQ(bind_flow(client, console, request), kFlowFailed);
  EXPECT_EQ(console.err(),
            "绑定没有成功：绑定 ID 不对，或者已经被重置（或者这个服务器太旧，还不支持绑定 "
            "ID）。请在控制台的「设备与密钥」里复制最新的安装命令\n");
  EXPECT_TRUE(stored_key.empty());
  for (int status : {409, 403, 201}) {
    server.answer("POST", "/api/agent/bind", status, "");
    EXPECT_EQ(bind_flow(client, console, request), kFlowFailed) << status;
  }
}

// The flag is raised from inside the server's answer path, which puts it at a fixed point in the
// sticky 429 sequence. Three POSTs is the count that point is expected to give before the flow
// reports cancellation.
TEST_F(BindFlowTest, CancelDuringTheWaitEndsWithOne) {
  server.answer("POST", "/api/agent/bind", 429, "", /*sticky=*/true);
  server.before_answer = [this](const ApiRequest&) {
    if (server.seen().size() == 2) cancel.store(true);
  };
  EXPECT_EQ(bind_flow(client, console, request), kFlowCancelled);
  EXPECT_EQ(server.count("POST"), 3u);
}

// The server has already bound the device, so a store failure still returns kFlowDone. The store's
// reason is appended to the warning.
TEST_F(BindFlowTest, AKeyThatCannotBeStoredStillBinds) {
  server.answer("POST", "/api/agent/bind", 200, kKeyBody);
  store_status = Status::Fail("disk full");
  EXPECT_EQ(bind_flow(client, console, request), kFlowDone);
  EXPECT_EQ(console.err(),
            "绑定成功了，但没能把设备密钥存起来（下次启动会再绑定一次，不会多出设备）: disk full\n");
}

class CodeFlowTest : public ::testing::Test {
 protected:
  CodeFlowTest() {
    request.server_text = "https://srv.example";
    // The separators are stripped before submission: the claim body carries "123456789".
    request.code.assign("123-456 789");
    request.device_id = "987654321";
    request.name = "pc";
    request.consent_needed = true;
    request.console_interactive = true;
  }
  // Answers the question as soon as it is on screen; a "y" typed while the
  // code is still being checked must not count.
  void answer_when_asked(std::string line) {
    // The hook types "y" while the claim is in flight. The flow must ignore that input and wait
    // for the answer given after the question.
    server.before_answer = [this](const ApiRequest&) { console.type("y"); };
    pending_answer = std::move(line);
  }
  // The typist thread spins until console.shown() moves past its starting value, then types the
  // pending answer, or closes input if none is set. run therefore suits only flows that show a
  // question, because otherwise the join never returns.
  int run(PairResult& result) {
    const int before = console.shown();
    std::thread typist([this, before] {
      while (console.shown() == before) std::this_thread::yield();
      if (!pending_answer.empty()) console.type(pending_answer);
      else console.close_input();
    });
    const int r = code_flow(client, console, request, result);
    typist.join();
    return r;
  }
  FakeClock clock;
  FakePairServer server;
  FakePairConsole console;
  std::atomic<bool> cancel{false};
  PairClient client{server.transport(), clock, &cancel};
  CodeRequest request;
  std::string pending_answer;
};

TEST_F(CodeFlowTest, YesAfterTheQuestionPairs) {
  server.answer("POST", "/api/pair/claim", 200, kKeyBody);
  // Leading spaces and mixed case are accepted as yes.
  answer_when_asked("  yEs");
  PairResult result;
  EXPECT_EQ(run(result), kFlowDone);
  EXPECT_EQ(result.key.str(), "abcdefghijklmnopqrst");
  EXPECT_EQ(server.seen()[0].body, R"({"code":"123456789","device_id":"987654321","name":"pc"})");
  EXPECT_EQ(console.out(),
            "正在向 https://srv.example 提交协助码……\n"
            "\n技术员 Acct 请求协助这台电脑，是否同意？（输入 y 同意，直接回车拒绝）\n");
}

TEST_F(CodeFlowTest, AnythingButYesRefuses) {
  // A trailing space, "n", a doubled "yy" and a yes in another language are each expected to
  // refuse and to leave the key empty.
  for (const char* answer : {"yes ", "n", "yy", "ja"}) {
    server.answer("POST", "/api/pair/claim", 200, kKeyBody);
    answer_when_asked(answer);
    PairResult result;
    EXPECT_EQ(run(result), kFlowFailed) << answer;
    EXPECT_TRUE(result.key.empty());
  }
  size_t refusals = 0;
  // Counts every refusal line across the four runs; each run must add exactly one.
  for (size_t at = 0; (at = console.out().find("已拒绝。\n", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 4u);
}

TEST_F(CodeFlowTest, ClosedInputRefuses) {
  server.answer("POST", "/api/pair/claim", 200, kKeyBody);
  PairResult result;
  EXPECT_EQ(run(result), kFlowFailed);
  EXPECT_NE(console.out().find("已拒绝。\n"), std::string::npos);
}

// With no interactive console the flow neither shows nor reads anything and prints the refusal
// straight after the submission line.
TEST_F(CodeFlowTest, NobodyToAskRefusesWithoutReading) {
  server.answer("POST", "/api/pair/claim", 200, kKeyBody);
  request.console_interactive = false;
  PairResult result;
  EXPECT_EQ(code_flow(client, console, request, result), kFlowFailed);
  EXPECT_EQ(console.shown(), 0);
  EXPECT_TRUE(result.key.empty());
  EXPECT_EQ(console.out(), "正在向 https://srv.example 提交协助码……\n已拒绝。\n");
}

TEST_F(CodeFlowTest, NoConsentNeededPairsAtOnce) {
  server.answer("POST", "/api/pair/claim", 200, kKeyBody);
  request.consent_needed = false;
  PairResult result;
  EXPECT_EQ(code_flow(client, console, request, result), kFlowDone);
  EXPECT_EQ(console.shown(), 0);
}

TEST_F(CodeFlowTest, BadCodesAndFailedClaims) {
  // Eight digits fail the local check, so no request reaches the server.
  request.code.assign("12345678");
  PairResult result;
  EXPECT_EQ(code_flow(client, console, request, result), kFlowFailed);
  EXPECT_EQ(console.err(), "协助码应该是 9 位数字（空格和短横线可以有）\n");
  EXPECT_TRUE(server.seen().empty());

  request.code.assign("123456789");
  server.answer("POST", "/api/pair/claim", 404, "");
  EXPECT_EQ(code_flow(client, console, request, result), kFlowFailed);
  EXPECT_NE(console.err().find("配对没有成功: 协助码不对，或者已经过期、已经用过\n"), std::string::npos);
}

// The sticky 503 makes every claim fail. The waits run 1+2+4+8 = 15 s, then 8 s five times = 40 s,
// for 55 s over nine waits and ten POSTs. A tenth wait would reach 63 s, past the one-minute
// limit.
TEST_F(CodeFlowTest, ClaimKeepsRetryingForAMinute) {
  server.answer("POST", "/api/pair/claim", 503, "", /*sticky=*/true);
  const int64_t start = clock.monotonic_ms();
  PairResult result;
  EXPECT_EQ(code_flow(client, console, request, result), kFlowFailed);
  // 1 + 2 + 4 + 8 s, then 8 s five times: 55 s; one more would pass 60 s.
  EXPECT_EQ(clock.monotonic_ms() - start, 55000);
  EXPECT_EQ(server.count("POST"), 10u);
}

}  // namespace
}  // namespace tolvex

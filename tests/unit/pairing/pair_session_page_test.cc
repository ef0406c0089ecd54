// The pairing session with a local page: where the person answers, what is
// printed, and when the page may end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pairing/fake_pairing.h"
#include "pairing/pair_session.h"
#include "support/fake_clock.h"

namespace tolvex {
namespace {

using testing::FakeClock;
using testing::FakePairConsole;
using testing::FakePairServer;

// Polls in real time every 2 ms for up to 10 s and checks the predicate once more after the
// deadline, because the session works on its own threads.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Shared between the test and FakePage. The page itself is moved into the session, so the test
// watches and steers it through this record, using atomics because the session's threads read and
// write it.
struct PageRecord {
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> running{false};
  std::atomic<bool> browser_fails{false};
  std::atomic<bool> start_fails{false};
};

class FakePage final : public PairPage {
 public:
  explicit FakePage(PageRecord& r) : r_(r) {}
  // Counts every start attempt. When start_fails is set it returns an error whose text the session
  // is expected to quote, and otherwise it marks the page running and returns a fixed URL.
  Result<std::string> start() override {
    ++r_.starts;
    if (r_.start_fails) return Error{"listen 127.6.6.6: address not available"};
    r_.running = true;
    return std::string("http://127.6.6.6:5/tok/");
  }
  bool running() override { return r_.running; }
  bool open_browser() override { return !r_.browser_fails; }
  // Counts each stop and clears running, which lets tests check both that the page was stopped and
  // that it no longer serves.
  bool stop() override {
    ++r_.stops;
    r_.running = false;
    return true;
  }

 private:
  PageRecord& r_;
};

class PairSessionPageTest : public ::testing::Test {
 protected:
  PairSessionPageTest() {
    options.server_text = "srv";
    options.device_id = "987654321";
    options.default_mode = "confirm";
    options.console_interactive = true;
    options.consent_required = true;
    // Queues one offer and one claim answer before the session exists, so the first pass can both
    // show a code and accept one typed code.
    server.answer("POST", "/api/pair/offers", 201,
                  R"({"code":"123456789","token":"tokenAAAAAAAAAAAAAAA","expires_in":600})");
    server.answer("POST", "/api/pair/claim", 200, R"({"secret":"abcdefghijklmnopqrst","username":"Tech"})");
    session = std::make_unique<PairSession>(options, server.transport(), clock, console);
    session->set_page(std::make_unique<FakePage>(page), true);
  }
  ~PairSessionPageTest() override {
    // request_stop comes before the join so that a run still waiting for input returns and the
    // join can finish.
    session->request_stop();
    if (runner.joinable()) runner.join();
  }
  void start() {
    runner = std::thread([this] { result = session->run(outcome); });
  }
  bool out_has(std::string_view text) {
    return eventually([&] { return console.out().find(text) != std::string::npos; });
  }

  FakeClock clock;
  FakePairServer server;
  FakePairConsole console;
  PairSessionOptions options;
  PageRecord page;
  std::unique_ptr<PairSession> session;
  SessionOutcome outcome;
  // -1 marks a run that has not returned yet; tests wait for 0.
  std::atomic<int> result{-1};
  std::thread runner;
};

// While the page serves, the console prints only the URL: neither the code nor the consent
// question appears there. The answer comes through decide_consent, and the mode given there
// becomes the outcome's mode.
TEST_F(PairSessionPageTest, PageAnswersAndTheConsoleOnlyWaits) {
  start();
  ASSERT_TRUE(out_has("\n请在浏览器里打开下面的地址，按页面上的提示操作（只有这台电脑能访问）:\n  "
                      "http://127.6.6.6:5/tok/\n"));
  ASSERT_TRUE(eventually([&] { return !session->snapshot().code.empty(); }));
  EXPECT_EQ(console.out().find("这台电脑的协助码"), std::string::npos) << "the console does not pair";
  EXPECT_EQ(session->submit_code("111-222-333", false, false, false), 0);
  // Waits for the state the session reports once the claim has been answered and a decision is
  // due.
  ASSERT_TRUE(eventually([&] { return session->snapshot().state == 2; }));
  EXPECT_EQ(console.out().find("是否同意"), std::string::npos) << "the page asks, not the console";
  session->decide_consent(true, "readonly", {});
  ASSERT_TRUE(eventually([&] { return result.load() == 0; }));
  EXPECT_EQ(outcome.mode, "readonly");
  EXPECT_TRUE(session->snapshot().decided);
}

TEST_F(PairSessionPageTest, BrowserThatDoesNotOpenLeavesTheConsoleToo) {
  // A failed browser launch keeps the page running but also puts the code on the console, so both
  // places can be used.
  page.browser_fails = true;
  start();
  ASSERT_TRUE(out_has("没能自动打开浏览器。可以把上面的地址复制到浏览器里，也可以直接在这个窗口里操作。\n"));
  ASSERT_TRUE(out_has("这台电脑的协助码:  123 456 789"));
}

// A page still serving from the last pass (the assistance was short) keeps
// the console as the place to answer when the browser did not open.
TEST_F(PairSessionPageTest, NextPassKeepsTheConsoleWhileTheOldPageServes) {
  page.browser_fails = true;
  // A second claim answer is queued for a claim in the second pass.
  server.answer("POST", "/api/pair/claim", 200, R"({"secret":"abcdefghijklmnopqrst","username":"Tech"})");
  start();
  ASSERT_TRUE(out_has("这台电脑的协助码:  123 456 789"));
  EXPECT_EQ(session->submit_code("111222333", false, false, false), 0);
  ASSERT_TRUE(out_has("是否同意"));
  console.type("y");
  ASSERT_TRUE(eventually([&] { return result.load() == 0; }));
  // The first run must have returned before enter_running and reset are called and a new run
  // thread is started.
  runner.join();
  session->enter_running("Tech");
  session->reset("上一次协助已经结束。");
  result = -1;
  start();
  ASSERT_TRUE(out_has("上一次协助已经结束。\n"));
  // The second pass must reuse the page that is still serving rather than start it again.
  EXPECT_EQ(page.starts.load(), 1) << "the page still served";
}

TEST_F(PairSessionPageTest, PageThatCannotStartIsSaidAndTheConsoleServes) {
  // When the page cannot start, its error text goes into the message and the console takes over
  // the code.
  page.start_fails = true;
  start();
  ASSERT_TRUE(out_has("本地页面起不来（listen 127.6.6.6: address not available），改在这个窗口里操作。\n"));
  ASSERT_TRUE(out_has("这台电脑的协助码:  123 456 789"));
}

TEST_F(PairSessionPageTest, SwitchedOffPageStopsAndTheConsoleTakesOver) {
  start();
  ASSERT_TRUE(out_has("http://127.6.6.6:5/tok/"));
  // Turning the page off stops it at once, which makes page_may_close true, and the code moves to
  // the console.
  session->set_page_closed(true);
  EXPECT_TRUE(session->page_may_close());
  ASSERT_TRUE(out_has("这台电脑的协助码:  123 456 789"));
  EXPECT_GE(page.stops.load(), 1);
}

// page_may_close flips at exactly 8000 ms after enter_running: 7999 ms is still false, and one
// more millisecond makes it true. reset turns it false again.
TEST_F(PairSessionPageTest, PageMayCloseEightSecondsIntoTheAssistance) {
  EXPECT_FALSE(session->page_may_close());
  session->enter_running("Tech");
  clock.advance(7999);
  EXPECT_FALSE(session->page_may_close());
  clock.advance(1);
  EXPECT_TRUE(session->page_may_close());
  session->reset("上一次协助已经结束。");
  EXPECT_FALSE(session->page_may_close());
  // The page shows the message once.
  EXPECT_EQ(session->snapshot(true).message, "上一次协助已经结束。");
  EXPECT_EQ(session->snapshot(true).message, "");
}

TEST_F(PairSessionPageTest, StopStopsThePage) {
  start();
  ASSERT_TRUE(out_has("http://127.6.6.6:5/tok/"));
  // stop is expected to report success, to stop the page and to allow the page to close.
  EXPECT_TRUE(session->stop());
  EXPECT_GE(page.stops.load(), 1);
  EXPECT_FALSE(page.running.load());
  EXPECT_TRUE(session->page_may_close());
}

}  // namespace
}  // namespace tolvex

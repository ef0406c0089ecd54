// The session-events thread: queued events go first, oldest first, then one
// settings report; a report asked for while one is being built is not lost.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "settings/session_events.h"

namespace tolvex {
namespace {

// Records each call the events thread makes as method, a space, then params. The test thread
// blocks on it rather than sleeping.
class Calls {
 public:
  void add(std::string_view method, const std::string& params) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(method) + " " + params);
    changed_.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 5 s and returns false, so a thread that never calls fails the test instead of
    // hanging it.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

TEST(SessionEvents, QueuedEventsThenOneReport) {
  std::vector<SessionEvent> queued = {{"mode_escalated_by_user", "confirm", "full"},
                                      {"mode_restricted_by_user", "full", "readonly"}};
  Calls calls;
  SessionEvents events;
  SessionEventsSource source;
  // std::exchange hands over the two events once and leaves the queue empty, so later takes return
  // nothing.
  source.take_events = [&] { return std::exchange(queued, {}); };
  source.settings_list = [] { return std::string(R"({"v":1,"items":[]})"); };
  source.call = [&](std::string_view method, const std::string& params) { calls.add(method, params); };
  events.start(source);
  // Exact equality after stop also shows that no event was repeated and no second report was sent.
  ASSERT_TRUE(calls.wait_for(3));
  events.stop();
  EXPECT_EQ(calls.get(), (std::vector<std::string>{
                             R"(session.event {"type":"mode_escalated_by_user","from":"confirm","to":"full"})",
                             R"(session.event {"type":"mode_restricted_by_user","from":"full","to":"readonly"})",
                             R"(settings.report {"v":1,"items":[]})"}));
}

TEST(SessionEvents, ReportAskedForWhileOneIsBuiltIsSentToo) {
  Calls calls;
  SessionEvents events;
  int built = 0;
  SessionEventsSource source;
  source.take_events = [] { return std::vector<SessionEvent>{}; };
  source.settings_list = [&] {
    // A change lands while the first list is being built.
    if (++built == 1) events.request_report();
    return "{\"n\":" + std::to_string(built) + "}";
  };
  source.call = [&](std::string_view method, const std::string& params) { calls.add(method, params); };
  events.start(source);
  ASSERT_TRUE(calls.wait_for(2));
  events.stop();
  // Exactly two: the request raised during the first build leads to one more build, neither lost
  // nor repeated.
  EXPECT_EQ(calls.get(), (std::vector<std::string>{R"(settings.report {"n":1})", R"(settings.report {"n":2})"}));
}

TEST(SessionEvents, IdleWakeUpsRunTheIdleWorkAndStopEnds) {
  Calls calls;
  // A 5 ms slice lets the idle hook run several times within the test; idle_due_in_ms is left
  // unset here, unlike the next test.
  SessionEvents events(/*slice_ms=*/5);
  std::atomic<int> idle{0};
  SessionEventsSource source;
  source.take_events = [] { return std::vector<SessionEvent>{}; };
  source.settings_list = [] { return std::string("{}"); };
  source.call = [&](std::string_view method, const std::string& params) { calls.add(method, params); };
  source.idle = [&] { ++idle; };
  events.start(source);
  ASSERT_TRUE(calls.wait_for(1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (idle.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  events.stop();
  EXPECT_GE(idle.load(), 2);
  // Idle wake-ups send nothing; only the first report was called.
  EXPECT_EQ(calls.get().size(), 1u);
  events.request_report();  // no thread: only remembered
  // A second stop with no thread running must simply return.
  events.stop();
}

// An idle connection costs no wake-ups: the thread sleeps until its idle
// work is due, yet a report asked for meanwhile goes at once.
TEST(SessionEvents, SleepsUntilTheIdleWorkIsDueButReportsAtOnce) {
  Calls calls;
  SessionEvents events(/*slice_ms=*/5);
  std::atomic<int> idle{0};
  SessionEventsSource source;
  source.take_events = [] { return std::vector<SessionEvent>{}; };
  source.settings_list = [] { return std::string("{}"); };
  source.call = [&](std::string_view method, const std::string& params) { calls.add(method, params); };
  source.idle = [&] { ++idle; };
  // The idle work is due in 60 s, so during the 300 ms wait the hook must not run, even with a 5
  // ms slice.
  source.idle_due_in_ms = [] { return int64_t(60000); };
  events.start(source);
  ASSERT_TRUE(calls.wait_for(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(idle.load(), 0) << "woke before the idle work was due";
  // This request must wake the sleeping thread long before the idle deadline.
  events.request_report();
  EXPECT_TRUE(calls.wait_for(2));
  events.stop();
}

}  // namespace
}  // namespace tolvex

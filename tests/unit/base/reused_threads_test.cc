#include "base/reused_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;

// Waits until pred() holds, up to 10 s or the given bound.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 10s) {
  for (auto waited = 0ms; waited < bound; waited += 10ms) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A gate the tasks block on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;

  void arrive_and_wait() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A pool on a clock of its own. Its threads are detached, so the pool and
// the clock live for the rest of the process; moving the clock past the
// park time at the end lets the parked threads end.
struct TestPool {
  struct Kept {
    testing::FakeClock clock;
    ReusedThreads pool{clock};
  };
  // Reachable for good (not a leak): never destroyed.
  static Kept& keep() {
    static auto* all = new std::vector<std::unique_ptr<Kept>>;
    return *all->emplace_back(std::make_unique<Kept>());
  }
  Kept& kept = keep();
  testing::FakeClock& clock = kept.clock;
  ReusedThreads& pool = kept.pool;
  ~TestPool() { clock.advance(kParkMs); }
};

// More tasks than may park: every one still gets a thread at once, none
// waits behind another.
TEST(ReusedThreads, EveryTaskRunsAtOnceEvenWhenAllThreadsAreBusy) {
  TestPool t;
  constexpr int kTasks = kMaxParkedThreads + 8;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(t.pool.run([gate, &finished] {
      gate->arrive_and_wait();
      ++finished;
    }));
  }
  EXPECT_TRUE(gate->wait_arrived(kTasks));
  gate->release();
  EXPECT_TRUE(eventually([&] { return finished.load() == kTasks; }));
  // The surplus threads end instead of parking.
  EXPECT_TRUE(eventually([&] { return t.pool.parked_count() == kMaxParkedThreads; }));
}

TEST(ReusedThreads, AFinishedThreadTakesTheNextTask) {
  TestPool t;
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(t.pool.run([&] {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
      done = true;
    }));
    ASSERT_TRUE(eventually([&] { return done.load() && t.pool.parked_count() > 0; }));
  }
  // One task at a time: one thread serves them all.
  EXPECT_EQ(ids.size(), 1u);
}

// A request task holds its session; the reference must go when the task
// returns, not when the parked thread happens to get another task or ends.
// The pool's time stands still, so its thread stays parked throughout.
TEST(ReusedThreads, CapturesAreReleasedWhenTheTaskReturns) {
  TestPool t;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(t.pool.run([held] { EXPECT_EQ(*held, 7); }));
  held.reset();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_EQ(t.pool.parked_count(), 1);
}

TEST(ReusedThreads, ParkedThreadsEndWhenNoTaskComesWithinTheParkTime) {
  TestPool t;
  ASSERT_TRUE(t.pool.run([] {}));
  ASSERT_TRUE(eventually([&] { return t.pool.parked_count() == 1; }));
  t.clock.advance(kParkMs - 1);
  // Still parked: it takes the next task.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(t.pool.run([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load() && t.pool.parked_count() == 1; }));
  // The park time starts again with each task.
  t.clock.advance(kParkMs - 1);
  EXPECT_EQ(t.pool.parked_count(), 1);
  t.clock.advance(1);
  EXPECT_TRUE(eventually([&] { return t.pool.parked_count() == 0; }));
}

// The process-wide pool is one of these on the system clock.
TEST(ReusedThreads, TheProcessPoolRunsTasks) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(run_on_own_thread([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load() && parked_thread_count() > 0; }));
}

}  // namespace
}  // namespace tolvex

#include "base/reused_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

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

// More tasks than may park: every one still gets a thread at once, none
// waits behind another.
TEST(ReusedThreads, EveryTaskRunsAtOnceEvenWhenAllThreadsAreBusy) {
  constexpr int kTasks = kMaxParkedThreads + 8;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(run_on_own_thread([gate, &finished] {
      gate->arrive_and_wait();
      ++finished;
    }));
  }
  EXPECT_TRUE(gate->wait_arrived(kTasks));
  gate->release();
  EXPECT_TRUE(eventually([&] { return finished.load() == kTasks; }));
  // The surplus threads end instead of parking.
  EXPECT_TRUE(eventually([] { return parked_thread_count() == kMaxParkedThreads; }));
}

TEST(ReusedThreads, AFinishedThreadTakesTheNextTask) {
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(run_on_own_thread([&] {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
      done = true;
    }));
    ASSERT_TRUE(eventually([&] { return done.load() && parked_thread_count() > 0; }));
  }
  // One task at a time: the threads parked by the test above plus at most
  // one started here serve them all.
  EXPECT_LE(ids.size(), size_t(kMaxParkedThreads) + 1);
}

// A request task holds its session; the reference must go when the task
// returns, not when the parked thread happens to get another task.
TEST(ReusedThreads, CapturesAreReleasedWhenTheTaskReturns) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(run_on_own_thread([held] { EXPECT_EQ(*held, 7); }));
  held.reset();
  // Well before a parked thread would end on its own.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }, std::chrono::milliseconds(kParkMs / 2)));
}

TEST(ReusedThreads, ParkedThreadsEndWhenNoTaskComes) {
  ASSERT_TRUE(run_on_own_thread([] {}));
  EXPECT_TRUE(eventually([] { return parked_thread_count() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(kParkMs));
  EXPECT_TRUE(eventually([] { return parked_thread_count() == 0; }));
}

}  // namespace
}  // namespace tolvex

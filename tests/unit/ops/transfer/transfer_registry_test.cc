// The registry's slots and approvals, and the pacing of progress reports.
#include "ops/transfer/transfer_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/transfer/oss_worker.h"
#include "support/fake_clock.h"

namespace tolvex::testing {
namespace {

// Fills every slot, then expects the next registration to be refused. After slot 7 is freed, the
// next registration must get index 7 back, so a freed slot is handed out again.
TEST(TransferRegistry, ThirtyTwoSlotsThenNoneUntilOneIsFreed) {
  TransferRegistry registry;
  std::vector<int> slots;
  for (int i = 0; i < kTransferSlots; ++i) {
    std::optional<int> slot = registry.register_task("t" + std::to_string(i));
    ASSERT_TRUE(slot);
    slots.push_back(*slot);
  }
  EXPECT_FALSE(registry.register_task("one too many"));
  EXPECT_EQ(registry.count_running(), kTransferSlots);
  registry.release(slots[7]);
  EXPECT_EQ(registry.register_task("again"), 7);
}

// Two registrations under the same id "a" get separate slots. cancel("a") must mark both of them,
// and it reports false for an id that holds no slot.
TEST(TransferRegistry, CancelReachesEverySlotOfTheIdAndAbortNeverUndoesACancel) {
  TransferRegistry registry;
  const int a1 = *registry.register_task("a");
  const int a2 = *registry.register_task("a");
  const int b = *registry.register_task("b");
  const int c = *registry.register_task("c");
  EXPECT_TRUE(registry.cancel("a"));
  EXPECT_FALSE(registry.cancel("unknown"));
  EXPECT_EQ(registry.state(a1), SlotState::kCanceled);
  EXPECT_EQ(registry.state(a2), SlotState::kCanceled);
  EXPECT_EQ(registry.state(b), SlotState::kRunning);
  // abort_all changes only slots that are still running: the already canceled a1 keeps kCanceled,
  // while b becomes kAborted.
  registry.abort_all();
  EXPECT_EQ(registry.state(a1), SlotState::kCanceled);
  EXPECT_EQ(registry.state(b), SlotState::kAborted);
  // The first reason a worker was stopped for stays.
  registry.stop(b, SlotState::kCanceled);
  EXPECT_EQ(registry.state(b), SlotState::kAborted);
  // Unlike stop on b above, cancel_all does override an earlier abort: b goes from kAborted to
  // kCanceled, and the still running c is canceled as well.
  registry.cancel_all();
  EXPECT_EQ(registry.state(c), SlotState::kCanceled);
  EXPECT_EQ(registry.state(b), SlotState::kCanceled);
}

// kDownloadApprovals entries fill the table exactly, so one more record evicts the least recently
// recorded pair. An approval is keyed by task id and path together.
TEST(TransferRegistry, ApprovalsKeepTheSixteenMostRecentlyUsed) {
  TransferRegistry registry;
  for (int i = 0; i < kDownloadApprovals; ++i) registry.record_approval("t" + std::to_string(i), "/p");
  // Refreshing t0 makes t1 the oldest.
  registry.record_approval("t0", "/p");
  registry.record_approval("new", "/p");
  EXPECT_TRUE(registry.has_approval("t0", "/p"));
  EXPECT_FALSE(registry.has_approval("t1", "/p"));
  EXPECT_TRUE(registry.has_approval("new", "/p"));
  EXPECT_FALSE(registry.has_approval("new", "/other"));

  // Besides the explicit drops, cancel of a task id clears that task's approvals, and abort_all
  // clears every approval.
  registry.drop_approvals("t0", "/p");
  EXPECT_FALSE(registry.has_approval("t0", "/p"));
  EXPECT_TRUE(registry.has_approval("t2", "/p"));
  registry.cancel("t2");
  EXPECT_FALSE(registry.has_approval("t2", "/p"));
  registry.abort_all();
  EXPECT_FALSE(registry.has_approval("new", "/p"));
  registry.record_approval("x", "/p");
  registry.drop_all_approvals();
  EXPECT_FALSE(registry.has_approval("x", "/p"));
}

TEST(TransferRegistry, RemembersTheEtagThatStartedAPart) {
  TransferRegistry registry;
  // remember_etag overwrites the etag stored for a part path. An empty etag erases the entry, so
  // etag_of then returns nothing.
  registry.remember_etag("/d/.f.t.tolvex-part", "\"v1\"");
  EXPECT_EQ(registry.etag_of("/d/.f.t.tolvex-part"), "\"v1\"");
  registry.remember_etag("/d/.f.t.tolvex-part", "\"v2\"");
  EXPECT_EQ(registry.etag_of("/d/.f.t.tolvex-part"), "\"v2\"");
  registry.remember_etag("/d/.f.t.tolvex-part", "");
  EXPECT_FALSE(registry.etag_of("/d/.f.t.tolvex-part"));
}

// On the FakeClock the first report goes out at once. The report of 20 at the same instant is held
// back, 30 at 499 ms is still too soon, and 40 at exactly 500 ms is sent. final_report skips a
// value equal to the last one sent and is otherwise sent regardless of pacing.
TEST(ProgressReporter, FirstAtOnceThenAtMostEveryHalfSecondAndFinalOnlyWhenNew) {
  FakeClock clock;
  std::vector<std::string> sent;
  ProgressReporter progress(clock, "task-1", [&](const std::string& params) { sent.push_back(params); });
  progress.report(10, 100);
  progress.report(20, 100);
  clock.advance(499);
  progress.report(30, 100);
  clock.advance(1);
  progress.report(40, 100);
  progress.final_report(40, 100);  // already carried
  progress.final_report(100, 100);  // not paced
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"task_id":"task-1","transferred":10,"total":100})",
                      R"({"task_id":"task-1","transferred":40,"total":100})",
                      R"({"task_id":"task-1","transferred":100,"total":100})",
                  }));

  std::vector<std::string> none;
  // An empty task id silences the reporter completely, for both paced and final reports.
  ProgressReporter nameless(clock, "", [&](const std::string& params) { none.push_back(params); });
  nameless.report(1, 2);
  nameless.final_report(2, 2);
  EXPECT_TRUE(none.empty());
}

// saturating_add clamps at the int64 maximum instead of overflowing: max - 1 plus 5 gives max,
// while small sums stay exact.
TEST(ProgressReporter, SumsSaturate) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(saturating_add(max - 1, 5), max);
  EXPECT_EQ(saturating_add(3, 4), 7);
}

}  // namespace
}  // namespace tolvex::testing

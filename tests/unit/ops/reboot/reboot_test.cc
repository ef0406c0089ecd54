// sys.reboot without ever rebooting: the worker runs on the test's thread,
// sleeps on a fake clock and records instead of forking.
#include "ops/reboot/reboot.h"

#include <gtest/gtest.h>

#include "consent/consent_fixture.h"
#include "diag/safe_display.h"

namespace tolvex {
namespace {

using testing::ConsentFixture;
using testing::FakeRequest;

class RebootTest : public ConsentFixture {
 protected:
  RebootOptions options() {
    RebootOptions o;
    o.clock = &clock_;
    // The worker runs inline, so the fake-clock sleep and the reboot finish before reboot_handle
    // returns. Returning false stands for a thread that could not start.
    o.start_thread = [this](std::function<void()> worker) {
      if (!threads_work_) return false;
      worker();
      return true;
    };
    // This records the ms slept since started_ms_, the delay actually used.
    o.reboot_now = [this] { reboots_.push_back(clock_.monotonic_ms() - started_ms_); };
    o.notice = [this](const std::string& text) { notices_.add(text); };
    return o;
  }
  std::string handle(int64_t delay_sec, std::string_view reason = "") {
    FakeRequest request;
    Reply reply;
    started_ms_ = clock_.monotonic_ms();
    reboot_handle(*consent_, request, delay_sec, reason, options(), reply);
    // Errors are flattened to "code message", and successes to the result JSON.
    return reply.has_error ? std::to_string(reply.error_code) + " " + reply.error_message : reply.result;
  }

  bool threads_work_ = true;
  int64_t started_ms_ = 0;
  std::vector<int64_t> reboots_;  // ms slept before each reboot
};

TEST_F(RebootTest, DelayRule) {
  make(PermissionMode::kFull);
  struct Row {
    int64_t asked;
    std::string reply;
    int64_t slept_ms;
  } rows[] = {
      {0, R"({"scheduled":true,"delay_sec":3,"method":"native"})", 3000},
      {1, R"({"scheduled":true,"delay_sec":1,"method":"native"})", 1000},
      {300, R"({"scheduled":true,"delay_sec":300,"method":"native"})", 300'000},
      {1000, R"({"scheduled":true,"delay_sec":300,"method":"native"})", 300'000},
      {INT64_MAX, R"({"scheduled":true,"delay_sec":300,"method":"native"})", 300'000},
  };
  for (const Row& r : rows) {
    reboots_.clear();
    EXPECT_EQ(handle(r.asked), r.reply) << r.asked;
    EXPECT_EQ(reboots_, std::vector<int64_t>{r.slept_ms}) << r.asked;
  }
  // Negative delays are refused with 400 before anything is scheduled.
  EXPECT_EQ(handle(-1), "400 delay_sec must not be negative");
  EXPECT_EQ(handle(INT64_MIN), "400 delay_sec must not be negative");
  EXPECT_EQ(notices_.entries().back(), "[重启] 已安排在 300 秒后重启");
}

TEST_F(RebootTest, ScheduleClampsAndSleepsHalfASecondForZero) {
  make(PermissionMode::kFull);
  // started_ms_ is set once, so the second entry is cumulative: 1000 - 500 means -5 also slept 500
  // ms.
  started_ms_ = clock_.monotonic_ms();
  ASSERT_TRUE(reboot_schedule(0, options()).ok());
  ASSERT_TRUE(reboot_schedule(-5, options()).ok());
  EXPECT_EQ(reboots_, (std::vector<int64_t>{500, 1000}));
}

TEST_F(RebootTest, AWorkerThatCannotStartIsReported) {
  make(PermissionMode::kFull);
  threads_work_ = false;
  // The thread failure is wrapped inside the scheduling error and returned as 500.
  EXPECT_EQ(handle(5), "500 failed to schedule reboot: failed to start reboot worker thread");
  EXPECT_TRUE(reboots_.empty());
}

TEST_F(RebootTest, ReadonlyRefusesWithTheNotice) {
  make(PermissionMode::kReadonly);
  // Read-only mode refuses without a prompt, logs the refusal and never schedules.
  EXPECT_EQ(handle(0),
            "403 this device is in read-only mode: only reading files, listing directories and "
            "screenshots are allowed");
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[已拒绝] 重启计算机"});
  EXPECT_TRUE(reboots_.empty());
}

TEST_F(RebootTest, ConfirmShowsTheReasonAsAStrictPathLine) {
  make(PermissionMode::kConfirm);
  presenter_.set_immediate(ConfirmAnswer::kDeclined);
  // The delay of 1000 is clamped to 300 before the question is shown. The reason is rendered with
  // render_path_line, so its line feed and invisible character are not shown raw.
  EXPECT_EQ(handle(1000, "update\nrm -rf /\u200b"),
            "403 the person at the device declined this operation (or did not answer in time)");
  ASSERT_EQ(presenter_.shown().size(), 1u);
  const auto shown = presenter_.shown()[0];
  EXPECT_EQ(shown.title, "重启计算机");
  EXPECT_EQ(shown.summary, "立即安排重启这台电脑");
  std::string expected_body = "操作：在 300 秒后重启这台电脑。\n对方给出的原因：\n";
  render_path_line(expected_body, "update\nrm -rf /\u200b");
  EXPECT_EQ(shown.body, expected_body);
  EXPECT_EQ(shown.body.find("\nrm -rf"), std::string::npos);  // the line feed is not shown raw
  EXPECT_EQ(notices_.entries().back(), "[已拒绝] 重启计算机");
  EXPECT_TRUE(reboots_.empty());

  presenter_.set_immediate(ConfirmAnswer::kAllowed);
  EXPECT_EQ(handle(2), R"({"scheduled":true,"delay_sec":2,"method":"native"})");
  // With an empty reason, the body is only the operation line.
  EXPECT_EQ(presenter_.shown()[1].body, "操作：在 2 秒后重启这台电脑。\n");
  EXPECT_EQ(reboots_, std::vector<int64_t>{2000});
}

}  // namespace
}  // namespace tolvex

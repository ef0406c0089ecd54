// The consent queue: one question on screen at a time, the 60-second
// deadline, withdrawal with its grace, and the escalation an "a" starts.
#include "consent/consent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "consent_fixture.h"

namespace tolvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kEscalationNotice[] =
    "客户在本机点了「本次协助都允许」：这次协助剩下的操作不再逐条询问（权限临时是「直接操作」，"
    "这次协助结束或 30 分钟没有远程操作后恢复为「操作前询问」）";

class ConsentAskTest : public ConsentFixture {};

TEST_F(ConsentAskTest, SecondWaitsAndAllowAllLetsItThroughWithoutAPrompt) {
  make(PermissionMode::kConfirm);
  FakeRequest first, second;
  auto first_asked = ask_async(first);
  ASSERT_TRUE(presenter_.wait_shown(1));
  auto second_asked = ask_async(second);
  ASSERT_TRUE(eventually([&] { return second.checks() > 0; }));
  EXPECT_TRUE(still_pending(second_asked));

  presenter_.answer(ConfirmAnswer::kAllowedForAssistance);
  EXPECT_TRUE(first_asked.get());
  ASSERT_TRUE(finished(second_asked)) << "the queued request was asked again";
  EXPECT_TRUE(second_asked.get());

  ASSERT_EQ(presenter_.shown().size(), 1u);
  EXPECT_TRUE(presenter_.shown()[0].allow_all_offered);
  EXPECT_EQ(presenter_.shown()[0].time_limit_ms, kConsentDeadlineMs);
  EXPECT_EQ(consent_->permission_mode(), PermissionMode::kFull);
  EXPECT_EQ(consent_->base_mode(), PermissionMode::kConfirm);
  EXPECT_THAT(notices_.entries(), ElementsAre(kEscalationNotice));
  const std::vector<SessionEvent> events = consent_->take_session_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "mode_escalated_by_user");
  EXPECT_EQ(events[0].from, "confirm");
  EXPECT_EQ(events[0].to, "full");
  EXPECT_THAT(calls_.entries(), ElementsAre("wake"));
}

TEST_F(ConsentAskTest, PlainYesAllowsOneOperationOnly) {
  make(PermissionMode::kConfirm);
  FakeRequest first, second;
  auto first_asked = ask_async(first);
  ASSERT_TRUE(presenter_.wait_shown(1));
  auto second_asked = ask_async(second);
  presenter_.answer(ConfirmAnswer::kAllowed);
  EXPECT_TRUE(first_asked.get());
  ASSERT_TRUE(presenter_.wait_shown(2));
  presenter_.answer(ConfirmAnswer::kDeclined);
  EXPECT_FALSE(second_asked.get());
  EXPECT_FALSE(consent_->escalation_active());
  EXPECT_THAT(notices_.entries(), IsEmpty());
}

TEST_F(ConsentAskTest, QueuedForSixtySecondsTimesOutWithoutBeingShown) {
  make(PermissionMode::kConfirm);
  // The first question stays on screen (its presenter never polls), like a
  // withdrawn question waiting for the person's acknowledgement.
  presenter_.set_polls(false);
  FakeRequest first, second;
  PromptStop first_stop = PromptStop::kNone, second_stop = PromptStop::kNone;
  auto first_asked = ask_async(first, &first_stop);
  ASSERT_TRUE(presenter_.wait_shown(1));
  clock_.advance(10'000);
  auto second_asked = ask_async(second, &second_stop);
  ASSERT_TRUE(eventually([&] { return second.checks() > 0; }));

  clock_.advance(kConsentDeadlineMs - 1);
  EXPECT_TRUE(still_pending(second_asked));
  clock_.advance(1);
  EXPECT_FALSE(second_asked.get());
  EXPECT_EQ(second_stop, PromptStop::kTimedOut);
  EXPECT_EQ(presenter_.shown().size(), 1u);

  clock_.advance(kConsentStopGraceMs);
  EXPECT_FALSE(first_asked.get());
  EXPECT_EQ(first_stop, PromptStop::kTimedOut);
}

TEST_F(ConsentAskTest, DetailNeverOffersAllowAll) {
  make(PermissionMode::kConfirm);
  FakeRequest request;
  const ConsentDetail detail{"张三", "权限模式", "操作前询问", "允许对方直接操作，不再询问", "", 0};
  auto asked = ask_async(request, nullptr, &detail);
  ASSERT_TRUE(presenter_.wait_shown(1));
  EXPECT_FALSE(presenter_.shown()[0].allow_all_offered);
  // Even an "a" that slipped through allows only this question.
  presenter_.answer(ConfirmAnswer::kAllowedForAssistance);
  EXPECT_TRUE(asked.get());
  EXPECT_FALSE(consent_->escalation_active());
  EXPECT_EQ(consent_->permission_mode(), PermissionMode::kConfirm);
}

TEST_F(ConsentAskTest, DetailIsAskedEvenWhileEscalated) {
  make(PermissionMode::kConfirm);
  escalate();
  FakeRequest request;
  const ConsentDetail detail{"张三", "", "", "", "保留这台电脑", 1};
  auto asked = ask_async(request, nullptr, &detail);
  ASSERT_TRUE(presenter_.wait_shown(2));
  presenter_.answer(ConfirmAnswer::kDeclined);
  EXPECT_FALSE(asked.get());
}

TEST_F(ConsentAskTest, AllowAllOutsideConfirmModeChangesNothing) {
  for (PermissionMode mode : {PermissionMode::kFull, PermissionMode::kReadonly}) {
    SCOPED_TRACE(std::string(mode_name(mode)));
    make(mode);
    FakeRequest request;
    const size_t shown_before = presenter_.shown().size();
    auto asked = ask_async(request);
    ASSERT_TRUE(presenter_.wait_shown(shown_before + 1));
    presenter_.answer(ConfirmAnswer::kAllowedForAssistance);
    EXPECT_TRUE(asked.get());
    EXPECT_FALSE(consent_->escalation_active());
    EXPECT_EQ(consent_->permission_mode(), mode);
    EXPECT_THAT(notices_.entries(), IsEmpty());
  }
}

TEST_F(ConsentAskTest, WithdrawalTellsThePresenterToStopWithinTheGrace) {
  make(PermissionMode::kConfirm);
  presenter_.set_hold_after_stop(true);
  FakeRequest request;
  PromptStop stop = PromptStop::kNone;
  auto asked = ask_async(request, &stop);
  ASSERT_TRUE(presenter_.wait_shown(1));
  request.cancel();
  // No time passes on the clock: the presenter's acknowledgement ends the wait.
  EXPECT_FALSE(asked.get());
  EXPECT_EQ(stop, PromptStop::kWithdrawn);
  ASSERT_TRUE(eventually([&] { return !presenter_.stops().empty(); }));
  EXPECT_THAT(presenter_.stops(), ElementsAre(PromptStop::kWithdrawn));

  // The slot stays busy while the person acknowledges; a later question waits.
  EXPECT_TRUE(consent_->prompt_busy());
  FakeRequest later;
  auto later_asked = ask_async(later);
  EXPECT_TRUE(still_pending(later_asked));
  EXPECT_EQ(presenter_.shown().size(), 1u);
  presenter_.answer(ConfirmAnswer::kAllowed);  // the acknowledgement; does not allow
  ASSERT_TRUE(presenter_.wait_shown(2));
  presenter_.answer(ConfirmAnswer::kAllowed);
  EXPECT_TRUE(later_asked.get());
}

TEST_F(ConsentAskTest, PresenterThatNeverPollsIsAbandonedAfterTheGrace) {
  make(PermissionMode::kConfirm);
  presenter_.set_polls(false);
  FakeRequest request;
  PromptStop stop = PromptStop::kNone;
  auto asked = ask_async(request, &stop);
  ASSERT_TRUE(presenter_.wait_shown(1));
  request.cancel();
  ASSERT_TRUE(eventually([&] { return request.cancel_seen(); }));

  clock_.advance(kConsentStopGraceMs - 1);
  EXPECT_TRUE(still_pending(asked));
  clock_.advance(1);
  EXPECT_FALSE(asked.get());
  EXPECT_EQ(stop, PromptStop::kWithdrawn);

  // The abandoned question is left to its thread; its late "yes" allows nothing.
  EXPECT_TRUE(consent_->prompt_busy());
  presenter_.answer(ConfirmAnswer::kAllowedForAssistance);
  EXPECT_TRUE(eventually([&] { return !consent_->prompt_busy(); }));
  EXPECT_FALSE(consent_->escalation_active());
}

TEST_F(ConsentAskTest, CancelledWhileQueuedReturnsWithdrawnUnshown) {
  make(PermissionMode::kConfirm);
  FakeRequest first, second;
  auto first_asked = ask_async(first);
  ASSERT_TRUE(presenter_.wait_shown(1));
  PromptStop stop = PromptStop::kNone;
  auto second_asked = ask_async(second, &stop);
  ASSERT_TRUE(eventually([&] { return second.checks() > 0; }));
  second.cancel();
  EXPECT_FALSE(second_asked.get());
  EXPECT_EQ(stop, PromptStop::kWithdrawn);
  presenter_.answer(ConfirmAnswer::kAllowed);
  EXPECT_TRUE(first_asked.get());
  EXPECT_EQ(presenter_.shown().size(), 1u);
}

TEST_F(ConsentAskTest, NoPromptThreadMeansNotAllowedAndTheSlotStaysFree) {
  bool fail_start = true;
  make(PermissionMode::kConfirm, [&](ConsentOptions& options) {
    options.start_thread = [&fail_start](std::function<void()> fn) {
      if (fail_start) return false;
      std::thread(std::move(fn)).detach();
      return true;
    };
  });
  FakeRequest request;
  EXPECT_FALSE(consent_->consent_ask(request, ConsentQuestion{"t", "s", "b", nullptr}));
  EXPECT_FALSE(consent_->prompt_busy());
  fail_start = false;
  presenter_.set_immediate(ConfirmAnswer::kAllowed);
  EXPECT_TRUE(consent_->consent_ask(request, ConsentQuestion{"t", "s", "b", nullptr}));
}

// The person's "a" has been read, and before the asking request acts on it
// the connection ends (the prompt thread was still flushing the console) or
// the request is withdrawn: the escalation must not begin, or it would
// outlive the disconnect that was meant to end it. The presenter is the seam
// that puts the disconnect exactly there.
class AllowAllRaceTest : public ConsentAskTest {
 protected:
  void allow_all_read_then(const std::function<void(FakeRequest&)>& between) {
    FakeRequest first;
    std::atomic<bool> seam_used{false};
    make(PermissionMode::kConfirm, [&](ConsentOptions& options) {
      const ConsentPresenter scripted = presenter_.function();
      options.presenter = [&, scripted](const ConfirmQuestion& q, const PromptPoll& poll) {
        if (seam_used.exchange(true)) return scripted(q, poll);
        between(first);
        return ConfirmAnswer::kAllowedForAssistance;
      };
    });
    auto first_asked = ask_async(first);
    ASSERT_TRUE(finished(first_asked));
    first_asked.get();
    EXPECT_FALSE(consent_->escalation_active());
    EXPECT_EQ(consent_->permission_mode(), PermissionMode::kConfirm);
    EXPECT_THAT(notices_.entries(), IsEmpty());
    EXPECT_THAT(consent_->take_session_events(), IsEmpty());

    // The next connection's request is asked.
    FakeRequest next;
    auto next_asked = ask_async(next);
    ASSERT_TRUE(presenter_.wait_shown(1)) << "the next request was not asked";
    presenter_.answer(ConfirmAnswer::kDeclined);
    EXPECT_FALSE(next_asked.get());
  }
};

TEST_F(AllowAllRaceTest, ConnectionEndedBeforeTheEscalationBegins) {
  allow_all_read_then([this](FakeRequest&) { consent_->connection_ended(); });
}

TEST_F(AllowAllRaceTest, RequestWithdrawnBeforeTheEscalationBegins) {
  allow_all_read_then([](FakeRequest& request) { request.cancel(); });
}

// "a" lets queued and newly arriving requests through, but only after the
// person has been told so: the escalation notice comes before anything it
// lets through.
TEST_F(ConsentAskTest, AllowAllIsAnnouncedBeforeTheRequestsItLetsThrough) {
  Recorder order;
  FakeRequest first, second, arriving;
  std::future<bool> arriving_asked;
  make(PermissionMode::kConfirm, [&](ConsentOptions& options) {
    options.notice = [&, this](const std::string& text) {
      if (text != kEscalationNotice) return;
      // A request that arrives while the notice is being written.
      arriving_asked = std::async(std::launch::async, [&, this] {
        const bool passed =
            consent_
                ->operation_gate(arriving, GateQuestion{"执行命令", "command", "概要", "正文", ""})
                .ok();
        order.add("arriving passed");
        return passed;
      });
      // Give both requests the chance to get ahead of the notice.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (order.entries().size() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      order.add("announced");
    };
  });
  auto first_asked = ask_async(first);
  ASSERT_TRUE(presenter_.wait_shown(1));
  auto second_asked = std::async(std::launch::async, [&, this] {
    const bool passed = consent_->consent_ask(second, ConsentQuestion{"执行命令", "概要", "正文"});
    order.add("queued passed");
    return passed;
  });
  ASSERT_TRUE(eventually([&] { return second.checks() > 0; }));

  presenter_.answer(ConfirmAnswer::kAllowedForAssistance);
  EXPECT_TRUE(first_asked.get());
  ASSERT_TRUE(finished(second_asked));
  EXPECT_TRUE(second_asked.get());
  ASSERT_TRUE(arriving_asked.valid());
  ASSERT_EQ(arriving_asked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(arriving_asked.get());
  const std::vector<std::string> seen = order.entries();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "announced");
  EXPECT_EQ(presenter_.shown().size(), 1u);
  EXPECT_EQ(consent_->permission_mode(), PermissionMode::kFull);
}

TEST(PromptGaugeTest, EpisodesAndCounts) {
  PromptGauge gauge;
  EXPECT_EQ(gauge.episode(), 0);
  gauge.begin();
  EXPECT_EQ(gauge.episode(), 1);
  gauge.begin();
  gauge.end();
  EXPECT_EQ(gauge.episode(), 1);  // still one on screen: same episode
  gauge.end();
  EXPECT_EQ(gauge.episode(), 0);
  gauge.end();  // at 0 it stays 0
  gauge.begin();
  EXPECT_EQ(gauge.episode(), 2);
}

TEST(PromptGaugeTest, EpisodeWrapsToOneAndCountSaturates) {
  struct Case {
    uint32_t word;
    uint16_t episode_after_begin;
    uint16_t episode_after_end;
  };
  const Case cases[] = {
      {0xFFFF0000u, 1, 0},       // episode 65535 ended: the next one is 1, not 0
      {0xFFFE0000u, 0xFFFF, 0},  // the last episode before the wrap
      {0x0007FFFFu, 7, 7},       // count at 65535 stays there, so one end leaves it on screen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    PromptGauge gauge(c.word);
    gauge.begin();
    EXPECT_EQ(gauge.episode(), c.episode_after_begin);
    gauge.end();
    EXPECT_EQ(gauge.episode(), c.episode_after_end);
  }
}

TEST_F(ConsentAskTest, ConsolePresenterCountsAsAnEpisodeWhileShown) {
  make(PermissionMode::kConfirm);
  FakeRequest request;
  auto asked = ask_async(request);
  ASSERT_TRUE(presenter_.wait_shown(1));
  EXPECT_EQ(gauge_.episode(), 1);
  presenter_.answer(ConfirmAnswer::kDeclined);
  EXPECT_FALSE(asked.get());
  EXPECT_TRUE(eventually([&] { return gauge_.episode() == 0; }));
}

}  // namespace
}  // namespace tolvex::testing

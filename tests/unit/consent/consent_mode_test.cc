// Modes, the 30-minute escalation rule, the end of an escalation, mode
// changes and what they stop and store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "consent/consent.h"
#include "consent/modes.h"
#include "consent_fixture.h"

namespace tolvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// kPermissionModes must list full, confirm and readonly in exactly that order. find_mode has to
// turn every mode_name back into its own mode. It matches names exactly, so wrong case, another
// spelling, a trailing space or an extra letter all give std::nullopt, as does the empty string.
TEST(ModesTest, NamesLabelsAndLookupOrder) {
  EXPECT_THAT(kPermissionModes, ElementsAre(PermissionMode::kFull, PermissionMode::kConfirm,
                                            PermissionMode::kReadonly));
  EXPECT_EQ(mode_label(PermissionMode::kReadonly), "只让对方看，不能改");
  EXPECT_EQ(mode_label(PermissionMode::kConfirm), "操作前询问");
  EXPECT_EQ(mode_label(PermissionMode::kFull), "允许对方直接操作，不再询问");
  EXPECT_EQ(mode_description(PermissionMode::kReadonly),
            "对方只能看屏幕和文件，不能执行命令，也不能改动任何东西。");
  EXPECT_EQ(mode_description(PermissionMode::kConfirm),
            "对方要执行命令、写文件，都会先在这台电脑上问你，你同意了才做。");
  EXPECT_EQ(mode_description(PermissionMode::kFull),
            "对方可以直接执行命令、修改文件，不会再询问你。只给你信任的人。");
  for (PermissionMode mode : kPermissionModes) EXPECT_EQ(find_mode(mode_name(mode)), mode);
  for (const char* bad : {"", "Full", "read-only", "full ", "confirmx"}) {
    EXPECT_EQ(find_mode(bad), std::nullopt) << bad;
  }
}

// The ConsentFixture base supplies make, escalate, the fake clock_ and the notices_ and calls_
// recorders used by every test below.
class EscalationTest : public ConsentFixture {};

TEST_F(EscalationTest, EndsAfterExactlyThirtyIdleMinutes) {
  struct Case {
    int64_t idle_ms;
    bool ends;
  };
  // The two cases sit on either side of 30 × 60 × 1000 = 1'800'000 ms. At 1'799'999 the escalation
  // survives and at 1'800'000 it ends, so reaching the limit exactly is enough to end it.
  for (const Case& c : {Case{1'799'999, false}, Case{1'800'000, true}}) {
    SCOPED_TRACE(c.idle_ms);
    // Each case rebuilds the consent object in confirm mode and escalates again, so the two cases
    // share no state.
    make(PermissionMode::kConfirm);
    escalate();
    // The generation is read after escalate, so the expectation below counts only the bump caused
    // by the escalation ending.
    const uint64_t generation = consent_->grant_generation();
    clock_.advance(c.idle_ms);
    // The idle check is observed only after a remote touch following the clock advance.
    consent_->escalation_touch();
    EXPECT_EQ(consent_->escalation_active(), !c.ends);
    if (!c.ends) {
      EXPECT_EQ(consent_->permission_mode(), PermissionMode::kFull);
      EXPECT_THAT(notices_.entries(), IsEmpty());
      continue;
    }
    // On timeout the effective mode falls back to the confirm base and grants are revoked once
    // (generation + 1). One notice gives the idle reason, and the calls run in order: end
    // terminals, revoke grants, wake the notifier.
    EXPECT_EQ(consent_->permission_mode(), PermissionMode::kConfirm);
    EXPECT_EQ(consent_->grant_generation(), generation + 1);
    EXPECT_THAT(
        notices_.entries(),
        ElementsAre("「本次协助都允许」结束（30 分钟没有远程操作）：权限恢复为「操作前询问」，"
                    "之后的操作照旧先问"));
    EXPECT_THAT(calls_.entries(), ElementsAre("end_terminals:「本次协助都允许」结束，权限恢复",
                                              "grants_revoked", "wake"));
  }
}

// The two gaps add up to 3'400'000 ms, well past 30 minutes. Each one alone is under 1'800'000, so
// the escalation stays only because every touch restarts the idle time.
TEST_F(EscalationTest, EachRemoteCallRestartsTheIdleTime) {
  make(PermissionMode::kConfirm);
  escalate();
  clock_.advance(1'700'000);
  consent_->escalation_touch();
  clock_.advance(1'700'000);
  consent_->escalation_touch();
  EXPECT_TRUE(consent_->escalation_active());
}

TEST_F(EscalationTest, DisconnectEndsItAndRevokesGrants) {
  make(PermissionMode::kConfirm);
  escalate();
  const uint64_t generation = consent_->grant_generation();
  consent_->connection_ended();
  EXPECT_FALSE(consent_->escalation_active());
  EXPECT_EQ(consent_->permission_mode(), PermissionMode::kConfirm);
  // The generation rises by two: one revoke for ending the escalation and one that
  // connection_ended does anyway, as the next test shows with a single bump.
  EXPECT_EQ(consent_->grant_generation(), generation + 2);
  EXPECT_THAT(notices_.entries(),
              ElementsAre("「本次协助都允许」结束（这次连接结束了）：权限恢复为「操作前询问」，"
                          "之后的操作照旧先问"));
}

// Without an escalation, a disconnect takes the generation from 0 to 1 and records only
// grants_revoked, with no notice and no wake.
TEST_F(EscalationTest, DisconnectWithoutEscalationOnlyRevokesGrants) {
  make(PermissionMode::kConfirm);
  consent_->connection_ended();
  EXPECT_EQ(consent_->grant_generation(), 1u);
  EXPECT_THAT(notices_.entries(), IsEmpty());
  EXPECT_THAT(calls_.entries(), ElementsAre("grants_revoked"));
}

TEST_F(EscalationTest, ReadonlyFromTheLocalPageEndsItSilently) {
  make(PermissionMode::kConfirm);
  escalate();
  // This drains the escalation's own session event, so the later take sees only the restriction's
  // event.
  consent_->take_session_events();
  const uint64_t generation = consent_->grant_generation();
  // Restricting by the user moves both the effective and the base mode to readonly. The event's
  // from is "full" because the escalated mode was in effect at that moment.
  EXPECT_TRUE(consent_->mode_restrict_by_user());
  EXPECT_FALSE(consent_->escalation_active());
  EXPECT_EQ(consent_->permission_mode(), PermissionMode::kReadonly);
  EXPECT_EQ(consent_->base_mode(), PermissionMode::kReadonly);
  EXPECT_EQ(consent_->grant_generation(), generation + 1);
  EXPECT_THAT(notices_.entries(),
              ElementsAre("客户在本机点了「改成只看」：对方现在只能看屏幕和文件，不能执行命令、"
                          "改动任何东西"));
  const std::vector<SessionEvent> events = consent_->take_session_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "mode_restricted_by_user");
  EXPECT_EQ(events[0].from, "full");
  EXPECT_EQ(events[0].to, "readonly");
  // Order matters here: terminals and jobs are stopped and transfers cancelled before readonly is
  // persisted, and grants are revoked and the notifier woken last.
  EXPECT_THAT(calls_.entries(), ElementsAre("end_terminals:权限模式变了", "kill_jobs:权限模式变了",
                                            "cancel_transfers", "persist:readonly",
                                            "grants_revoked", "wake"));
}

class ModeSetTest : public ConsentFixture {};

// Choosing the mode already in effect still returns true. It stops nothing, stores nothing, posts
// nothing and leaves the generation at 0; restricting while already readonly also records no
// session event.
TEST_F(ModeSetTest, SameModeChangesNothing) {
  make(PermissionMode::kConfirm);
  EXPECT_TRUE(consent_->mode_set("confirm"));
  EXPECT_THAT(calls_.entries(), IsEmpty());
  EXPECT_THAT(notices_.entries(), IsEmpty());
  EXPECT_EQ(consent_->grant_generation(), 0u);

  make(PermissionMode::kReadonly);
  EXPECT_TRUE(consent_->mode_restrict_by_user());
  EXPECT_THAT(calls_.entries(), IsEmpty());
  EXPECT_THAT(notices_.entries(), IsEmpty());
  EXPECT_THAT(consent_->take_session_events(), IsEmpty());
}

// Moving from full to confirm stops the remote work and stores the new mode, but mode_set itself
// neither revokes grants nor posts a notice.
TEST_F(ModeSetTest, ChangeStopsRemoteWorkAndStoresTheMode) {
  make(PermissionMode::kFull);
  EXPECT_TRUE(consent_->mode_set("confirm"));
  EXPECT_EQ(consent_->permission_mode(), PermissionMode::kConfirm);
  EXPECT_THAT(calls_.entries(), ElementsAre("end_terminals:权限模式变了", "kill_jobs:权限模式变了",
                                            "cancel_transfers", "persist:confirm"));
  EXPECT_EQ(consent_->grant_generation(), 0u);  // the caller revokes when it wants to
  EXPECT_THAT(notices_.entries(), IsEmpty());
}

// An unknown name returns false, leaves the mode as it was and triggers no stopping or storing.
TEST_F(ModeSetTest, UnknownNameIsRefused) {
  make(PermissionMode::kConfirm);
  EXPECT_FALSE(consent_->mode_set("admin"));
  EXPECT_EQ(consent_->permission_mode(), PermissionMode::kConfirm);
  EXPECT_THAT(calls_.entries(), IsEmpty());
}

TEST_F(ModeSetTest, StoreFailureIsNoticedAndTheChangeStays) {
  // This is set before make so that the fixture's persist hook fails. mode_set still returns true
  // and the new mode stays in effect; the failure only appears as a notice naming the state file
  // and the error text.
  persist_result_ = Status::Fail("no space left on device");
  make(PermissionMode::kFull);
  EXPECT_TRUE(consent_->mode_set("readonly"));
  EXPECT_EQ(consent_->permission_mode(), PermissionMode::kReadonly);
  EXPECT_THAT(notices_.entries(),
              ElementsAre("注意：没能把权限存进状态文件 /state/agent.json（重启后会按上次存的来）: "
                          "no space left on device"));
}

// Setting the base mode while escalated is not a no-op, because the effective mode is full. The
// escalation ends without its own end notice.
TEST_F(ModeSetTest, ExplicitChangeEndsAnEscalationWithoutANotice) {
  make(PermissionMode::kConfirm);
  escalate();
  EXPECT_TRUE(consent_->mode_set("confirm"));
  EXPECT_FALSE(consent_->escalation_active());
  EXPECT_EQ(consent_->permission_mode(), PermissionMode::kConfirm);
  EXPECT_THAT(notices_.entries(), IsEmpty());
  // Leaving the escalated "full" is a change: remote work stops.
  EXPECT_THAT(calls_.entries(), ElementsAre("end_terminals:权限模式变了", "kill_jobs:权限模式变了",
                                            "cancel_transfers", "persist:confirm"));
}

TEST_F(ModeSetTest, SessionEventRingKeepsTheLastFour) {
  make(PermissionMode::kConfirm);
  // Six events go into a ring that holds four, so e1 and e2, the oldest, are dropped.
  for (int i = 1; i <= 6; ++i) consent_->add_session_event("e" + std::to_string(i), "a", "b");
  std::vector<std::string> types;
  for (const SessionEvent& event : consent_->take_session_events()) types.push_back(event.type);
  EXPECT_THAT(types, ElementsAre("e3", "e4", "e5", "e6"));
  // take_session_events empties the ring, so a second take returns nothing.
  EXPECT_THAT(consent_->take_session_events(), IsEmpty());
  EXPECT_EQ(calls_.entries().size(), 6u);  // every event wakes the notifier
}

}  // namespace
}  // namespace tolvex::testing

/*
 * Tests the decision functions that map a finished connection pass to the next step.
 * decide_after_pass chooses between ending, waiting for a hand-over, reconnecting now or later,
 * and giving up. decide_give_up then chooses how to give up. Both read a PassFlags triple, the
 * failure reason and agent state bits, and each case sets only the inputs it is about.
 */
#include "app/connection_decision.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

// Named PassFlags triples, so each case reads by situation instead of by raw booleans.
constexpr PassFlags kDialFailed{true, false, false};
constexpr PassFlags kKeyRefused{true, true, false};
constexpr PassFlags kKeyRefusedDeleted{true, true, true};
constexpr PassFlags kClosed4010{false, true, true};
constexpr PassFlags kClosed{false, false, false};

TEST(ConnectionDecisionTest, AfterPass) {
  struct Case {
    const char* name;
    DecisionInputs in;
    Decision expected;
  };
  // Every case starts from the key-refusal reason, and a lambda then flips the flags under test.
  auto with = [](PassFlags pass, auto change) {
    DecisionInputs in;
    in.pass = pass;
    in.reason = kKeyRefusedReason;
    change(in);
    return in;
  };
  // The cases trace a priority. A stop request beats even a reconnect request, and uninstalling
  // ends a plain close. moved ends while a hand-over alone waits. A self-update hand-over or a
  // reconnect request reconnects at once even after a refused key. Without any of these, a failed
  // dial or a close retries later, while a refused key or kClosed4010 gives up.
  const Case cases[] = {
      {"stop wins over everything",
       with(kKeyRefused, [](auto& in) { in.stop_requested = in.reconnect_requested = true; }),
       Decision::kEnd},
      {"uninstalling", with(kClosed, [](auto& in) { in.uninstalling = true; }), Decision::kEnd},
      {"moved", with(kKeyRefused, [](auto& in) { in.moved = in.handover_in_progress = true; }),
       Decision::kEnd},
      {"hand-over in progress", with(kKeyRefused, [](auto& in) { in.handover_in_progress = true; }),
       Decision::kHandoverWait},
      {"self-update handed over", with(kKeyRefused, [](auto& in) { in.update_handed_over = true; }),
       Decision::kReconnectNow},
      {"reconnect requested", with(kKeyRefused, [](auto& in) { in.reconnect_requested = true; }),
       Decision::kReconnectNow},
      {"dial failure", with(kDialFailed, [](auto&) {}), Decision::kReconnectLater},
      {"closed", with(kClosed, [](auto&) {}), Decision::kReconnectLater},
      {"key refused", with(kKeyRefused, [](auto&) {}), Decision::kGiveUp},
      {"4010", with(kClosed4010, [](auto&) {}), Decision::kGiveUp},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_after_pass(c.in), c.expected) << c.name;
}

// A self-update child refused with "服务器拒绝了这台设备：..." keeps trying
// only in its first 30 s and before any hello succeeded.
TEST(ConnectionDecisionTest, SelfUpdateChildRefusedEarly) {
  // The exception needs all four conditions: a self-update child, before its deadline, with no
  // hello yet, and a reason other than the key-refused one. Each variant below flips a single one
  // and gives up.
  DecisionInputs in;
  in.pass = {true, true, false};
  in.reason = "服务器拒绝了这台设备：version too new";
  in.self_update_child = true;
  in.before_child_deadline = true;
  EXPECT_EQ(decide_after_pass(in), Decision::kReconnectLater);

  DecisionInputs late = in;
  late.before_child_deadline = false;
  EXPECT_EQ(decide_after_pass(late), Decision::kGiveUp);
  DecisionInputs had_hello = in;
  had_hello.hello_succeeded_once = true;
  EXPECT_EQ(decide_after_pass(had_hello), Decision::kGiveUp);
  DecisionInputs not_child = in;
  not_child.self_update_child = false;
  EXPECT_EQ(decide_after_pass(not_child), Decision::kGiveUp);
  DecisionInputs key_refused = in;
  key_refused.reason = kKeyRefusedReason;
  EXPECT_EQ(decide_after_pass(key_refused), Decision::kGiveUp);
}

TEST(ConnectionDecisionTest, GiveUp) {
  struct Case {
    const char* name;
    PassFlags pass;
    bool key_from_state;
    const char* reason;
    bool other_key;
    GiveUp expected;
  };
  // A refused -key fails plainly, while a refused stored key gets its own outcome. A deleted
  // device reached with -key keeps the state file when it holds another key, and otherwise only
  // resets. A deleted or 4010-closed stored key is handled as a deleted stored key whatever the
  // file holds. A stored key refused with the device reason, not the key text, fails plainly.
  const Case cases[] = {
      {"-key refused at the dial", kKeyRefused, false, "服务器拒绝了连接：接入密钥不正确", false,
       GiveUp::kFail},
      {"stored key refused at the dial", kKeyRefused, true, "服务器拒绝了连接：接入密钥不正确",
       false, GiveUp::kStoredKeyRefused},
      {"stored key, hello refused with 403",
       {true, true, false},
       true,
       "服务器拒绝了这台设备：no",
       false,
       GiveUp::kFail},
      {"-key device deleted at the dial, file holds another key", kKeyRefusedDeleted, false,
       "服务器拒绝了连接：接入密钥不正确", true, GiveUp::kDeletedKeepState},
      {"-key device deleted at the dial", kKeyRefusedDeleted, false,
       "服务器拒绝了连接：接入密钥不正确", false, GiveUp::kDeletedResetOnly},
      {"-key closed with 4010", kClosed4010, false, "websocket: close 4010", false,
       GiveUp::kDeletedResetOnly},
      {"stored key closed with 4010", kClosed4010, true, "websocket: close 4010", true,
       GiveUp::kDeletedStoredKey},
      {"stored key deleted at the dial", kKeyRefusedDeleted, true,
       "服务器拒绝了连接：接入密钥不正确", false, GiveUp::kDeletedStoredKey},
  };
  for (const Case& c : cases) {
    GiveUpInputs in;
    in.pass = c.pass;
    in.key_from_state = c.key_from_state;
    in.reason = c.reason;
    in.file_holds_other_key = c.other_key;
    EXPECT_EQ(decide_give_up(in), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tolvex

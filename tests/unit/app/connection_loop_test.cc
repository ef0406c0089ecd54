// The connection loop with a scripted dial and a fake clock: waits between
// attempts, key refusals, deleted devices, stop and reconnect requests and
// the self-update hang protection. Connected passes run against the dev
// server in tests/e2e/test_connection.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/oom.h"
#include "app/connection.h"
#include "state/state_file.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using testing::FakeClock;
using testing::TempDir;

// One recorded dial: the fake-clock time, the key as passed (after any cut) and the host dialed.
struct DialCall {
  int64_t at_ms;
  std::string key;
  std::string host;
};

// Runs a step of the test while the loop waits to reconnect.
class BetweenConnections final : public LifecycleObserver {
 public:
  explicit BetweenConnections(std::function<void()> step) : step_(std::move(step)) {}
  // The reconnect test shows this runs repeatedly within one wait, since it checks how far the
  // clock has moved into it.
  void between_connections() override { step_(); }

 private:
  const std::function<void()> step_;
};

class ConnectionLoopTest : public ::testing::Test {
 protected:
  // Wires the loop to the fake clock, a fixed random value, a fresh memory budget, the state file
  // in the temp dir and a scripted dial.
  void SetUp() override {
    agent_ = std::make_shared<Agent>();
    agent_->server = parse_server_url("ws://127.0.0.1:9/ws/agent").value();
    agent_->state_path = dir_.file("agent.json");
    state_ = std::make_unique<StateFile>(agent_->state_path, state_hooks());
    env_.clock = &clock_;
    env_.random32 = [this] { return random_; };
    env_.budget = std::make_shared<MemoryBudget>();
    env_.state = state_.get();
    // The scripted dial records the call, reports outcome_, raises stop once stop_after_ calls are
    // reached and runs on_dial_. It always fails with dial_error_, so no pass here ever connects.
    env_.dial = [this](const WsDialTarget& target, std::string_view key, WsDialOutcome* outcome) {
      calls_.push_back({clock_.monotonic_ms(), std::string(key), target.connect_host});
      *outcome = outcome_;
      // Because stop is raised inside the dial, exactly stop_after_ dials happen: 8 calls give 7
      // gaps.
      if (calls_.size() >= stop_after_) agent_->stop_requested.store(true);
      if (on_dial_) on_dial_();
      return Result<WebSocketPtr>(Error{dial_error_});
    };
  }

  // The loop installs an out-of-memory hook, as the last test shows; clearing it keeps the hook
  // from outliving this fixture's budget.
  void TearDown() override { set_out_of_memory_hook(nullptr); }

  // The agent's copies follow the file, as start-up arranges it.
  StateHooks state_hooks() {
    StateHooks hooks;
    // The state-file lock must already be held. The agent lock is taken inside it, the same order
    // make_state uses. Every key is dropped, and the device id is copied from the reset record.
    hooks.reset_agent_values = [this] {
      state_->lock().assert_held();
      MutexLock lock(agent_->agent_lock);
      agent_->key.clear();
      agent_->key_from_state = false;
      agent_->stored_key.clear();
      agent_->device_id = state_->record().id;
      return std::function<void()>();
    };
    hooks.key_cleared = [this] {
      MutexLock lock(agent_->agent_lock);
      agent_->stored_key.clear();
    };
    hooks.register_secret = [](std::string_view) {};
    return hooks;
  }

  // A state file with an identity, and a key stored in it when given.
  void make_state(const std::string& stored_key) {
    // load must succeed first so the record has an id. The key is then saved to the file and
    // mirrored in stored_key.
    ASSERT_TRUE(state_->load().ok());
    MutexLock file_lock(state_->lock());
    MutexLock lock(agent_->agent_lock);
    state_->record().key.assign(stored_key);
    ASSERT_TRUE(state_->save().ok());
    agent_->device_id = state_->record().id;
    agent_->stored_key.assign(stored_key);
  }

  void use_key(const std::string& key, bool from_state) {
    MutexLock lock(agent_->agent_lock);
    agent_->key.assign(key);
    agent_->key_from_state = from_state;
  }

  std::string device_id() {
    MutexLock lock(agent_->agent_lock);
    return agent_->device_id;
  }
  std::string key_in_use() {
    MutexLock lock(agent_->agent_lock);
    return agent_->key.str();
  }
  StateRecord file_record() {
    // Reads the file from disk so tests see what was saved, not the in-memory record. A parse
    // failure fails the test and yields an empty record.
    std::optional<StateRecord> r = parse_state(testing::read_file(agent_->state_path));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : StateRecord();
  }

  int run() {
    ::testing::internal::CaptureStderr();
    const int result = run_connection(*agent_, &exit_message_, env_);
    stderr_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  // The time between consecutive dials, one fewer than the number of calls; tests read the waits
  // this way.
  std::vector<int64_t> gaps() const {
    std::vector<int64_t> out;
    for (size_t i = 1; i < calls_.size(); ++i) out.push_back(calls_[i].at_ms - calls_[i - 1].at_ms);
    return out;
  }

  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<Agent> agent_;
  std::unique_ptr<StateFile> state_;
  ConnectionEnv env_;
  // The loop's random source; 0 means no spread.
  uint32_t random_ = 0;
  // A plain failure, which makes the loop retry later.
  WsDialOutcome outcome_ = WsDialOutcome::kOtherFailure;
  std::string dial_error_ = "dial tcp 127.0.0.1:9: connection refused";
  // High enough that tests ending by other means are not cut short.
  size_t stop_after_ = 1000;
  std::function<void()> on_dial_;
  std::vector<DialCall> calls_;
  std::optional<std::string> exit_message_;
  std::string stderr_;
};

TEST_F(ConnectionLoopTest, FailedDialsBackOffDoublingUpTo30s) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  stop_after_ = 8;
  EXPECT_EQ(run(), kConnectionEnded);
  // random_ is 0, so these are the bare bases: doubling from 1000 up to the 30000 ceiling.
  EXPECT_EQ(gaps(), (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_FALSE(exit_message_.has_value());
  EXPECT_NE(stderr_.find("连接已断开: dial tcp 127.0.0.1:9: connection refused；1s 后重连\n"),
            std::string::npos);
  EXPECT_NE(stderr_.find("；30s 后重连\n"), std::string::npos);
  EXPECT_EQ(calls_[0].key, "k-0123456789abcdef");
  EXPECT_EQ(calls_[0].host, "127.0.0.1");
}

TEST_F(ConnectionLoopTest, RandomSpreadIsAtMostAQuarter) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  // With all bits set, each wait adds 0xFFFFFFFF modulo a quarter plus one of its base.
  random_ = 0xFFFFFFFF;
  stop_after_ = 7;
  EXPECT_EQ(run(), kConnectionEnded);
  const std::vector<int64_t> bases = {1000, 2000, 4000, 8000, 16000, 30000};
  ASSERT_EQ(gaps().size(), bases.size());
  for (size_t i = 0; i < bases.size(); ++i) {
    EXPECT_EQ(gaps()[i], bases[i] + int64_t(0xFFFFFFFFu % uint32_t(bases[i] / 4 + 1))) << i;
  }
  // 1000 + 4294967295 % 251 = 1000 + 60: "1.1s".
  EXPECT_NE(stderr_.find("；1.1s 后重连\n"), std::string::npos);
}

TEST_F(ConnectionLoopTest, EmptyDialErrorReadsConnectionFailed) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  // An empty dial error is logged as connection failed.
  dial_error_.clear();
  stop_after_ = 2;
  EXPECT_EQ(run(), kConnectionEnded);
  EXPECT_NE(stderr_.find("连接已断开: connection failed；1s 后重连\n"), std::string::npos);
}

TEST_F(ConnectionLoopTest, KeyLongerThan200IsCutForTheDial) {
  make_state("");
  use_key(std::string(250, 'k'), false);
  stop_after_ = 1;
  EXPECT_EQ(run(), kConnectionEnded);
  ASSERT_EQ(calls_.size(), 1u);
  // Only the first 200 characters of the 250-character key reach the dial.
  EXPECT_EQ(calls_[0].key, std::string(200, 'k'));
}

TEST_F(ConnectionLoopTest, StopAlreadyRequestedNeverDials) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  agent_->stop_requested.store(true);
  EXPECT_EQ(run(), kConnectionEnded);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ConnectionLoopTest, ReconnectRequestCutsTheWaitShort) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  stop_after_ = 4;
  // 500 ms into the second wait (2000 ms) a reconnect is requested.
  agent_->lifecycle->add(std::make_shared<BetweenConnections>([this] {
    // Fires once the second dial is at least 500 ms old, partway through the 2000 ms wait.
    if (calls_.size() == 2 && clock_.monotonic_ms() - calls_[1].at_ms >= 500) {
      agent_->reconnect_requested.store(true);
    }
  }));
  EXPECT_EQ(run(), kConnectionEnded);
  // The wait ends at once; the request still stands when that attempt
  // fails, so the next one follows without a wait and clears it.
  EXPECT_EQ(gaps(), (std::vector<int64_t>{1000, 500, 0}));
  EXPECT_FALSE(agent_->reconnect_requested.load());
}

TEST_F(ConnectionLoopTest, ReconnectRequestResetsTheDelay) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  stop_after_ = 5;
  on_dial_ = [this] {
    if (calls_.size() == 3) agent_->reconnect_requested.store(true);
  };
  EXPECT_EQ(run(), kConnectionEnded);
  // The request raised in the third dial makes the fourth follow at once, and the delay then
  // restarts at 1000 instead of 4000.
  EXPECT_EQ(gaps(), (std::vector<int64_t>{1000, 2000, 0, 1000}));
}

TEST_F(ConnectionLoopTest, CommandLineKeyRefusedEndsWithResult1) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  outcome_ = WsDialOutcome::kKeyRejected;
  const std::string before = testing::read_file(agent_->state_path);
  // A refused command-line key gives up after one dial and leaves the state file and the deleted
  // flag untouched.
  EXPECT_EQ(run(), kConnectionGaveUp);
  EXPECT_EQ(exit_message_, std::optional<std::string>("服务器拒绝了连接：接入密钥不正确"));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(testing::read_file(agent_->state_path), before);
  EXPECT_FALSE(agent_->deleted.load());
}

TEST_F(ConnectionLoopTest, StoredKeyRefusedResetsIdentityAndDropsTheKey) {
  make_state("stored-key-0123456789");
  use_key("stored-key-0123456789", true);
  const std::string old_id = device_id();
  outcome_ = WsDialOutcome::kKeyRejected;
  // A refused stored key gives a new device id in both the file and the agent, empties the stored
  // key and the key in use, and logs the old id.
  EXPECT_EQ(run(), kConnectionKeyDropped);
  const StateRecord file = file_record();
  EXPECT_NE(file.id, old_id);
  EXPECT_EQ(file.id, device_id());
  EXPECT_TRUE(file.key.empty());
  EXPECT_EQ(key_in_use(), "");
  EXPECT_FALSE(agent_->deleted.load());
  EXPECT_NE(stderr_.find("[身份重置] 设备已被移除，已回收旧设备号 " + old_id), std::string::npos);
}

// With a binding ID the identity stays; only the refused key goes.
TEST_F(ConnectionLoopTest, StoredKeyRefusedWithoutIdentityResetClearsTheKey) {
  make_state("stored-key-0123456789");
  use_key("stored-key-0123456789", true);
  {
    MutexLock lock(agent_->agent_lock);
    agent_->identity_reset_allowed = false;
  }
  const std::string old_id = device_id();
  outcome_ = WsDialOutcome::kKeyRejected;
  EXPECT_EQ(run(), kConnectionKeyDropped);
  const StateRecord file = file_record();
  EXPECT_EQ(file.id, old_id);
  EXPECT_TRUE(file.key.empty());
  EXPECT_EQ(key_in_use(), "");
  MutexLock lock(agent_->agent_lock);
  EXPECT_FALSE(agent_->key_from_state);
}

TEST_F(ConnectionLoopTest, DeletedCommandLineKeyLeavesAnotherDevicesStateAlone) {
  make_state("another-devices-key-0123");
  use_key("k-0123456789abcdef", false);
  const std::string before = testing::read_file(agent_->state_path);
  outcome_ = WsDialOutcome::kDeviceDeleted;
  EXPECT_EQ(run(), kConnectionGaveUp);
  // The file holds a different key, so it stays byte for byte the same, though deleted is still
  // set.
  EXPECT_EQ(testing::read_file(agent_->state_path), before);
  EXPECT_TRUE(agent_->deleted.load());
  EXPECT_NE(
      stderr_.find("[身份重置] 显式 -key "
                   "密钥已被删除，本地状态文件存有无关设备密钥，跳过覆写以保护本地凭据与自启"),
      std::string::npos);
  EXPECT_EQ(exit_message_, std::optional<std::string>("服务器拒绝了连接：接入密钥不正确"));
}

TEST_F(ConnectionLoopTest, DeletedCommandLineKeyResetsAnEmptyState) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  const std::string old_id = device_id();
  outcome_ = WsDialOutcome::kDeviceDeleted;
  EXPECT_EQ(run(), kConnectionGaveUp);
  // With no stored key, the deleted device's identity is reset to a new id.
  EXPECT_NE(file_record().id, old_id);
  EXPECT_TRUE(agent_->deleted.load());
}

TEST_F(ConnectionLoopTest, DeletedStoredKeyResetsIdentity) {
  make_state("stored-key-0123456789");
  use_key("stored-key-0123456789", true);
  {
    MutexLock lock(agent_->agent_lock);
    agent_->identity_reset_allowed = false;  // a deleted device is reset all the same
  }
  const std::string old_id = device_id();
  outcome_ = WsDialOutcome::kDeviceDeleted;
  // Ends like a refused stored key, but also sets deleted and empties the key in the file.
  EXPECT_EQ(run(), kConnectionKeyDropped);
  EXPECT_NE(file_record().id, old_id);
  EXPECT_TRUE(file_record().key.empty());
  EXPECT_TRUE(agent_->deleted.load());
}

TEST_F(ConnectionLoopTest, SystemServiceHandoverEndsTheLoop) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  {
    MutexLock lock(state_->lock());
    // A moved_to_service mark ends the loop before any dial.
    state_->record().moved_to_service = "tolvex-agent";
  }
  EXPECT_EQ(run(), kConnectionEnded);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ConnectionLoopTest, HungSelfUpdateHandoverIsForgottenAfter65s) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  const int64_t start = clock_.monotonic_ms();
  // The hand-over mark is at start and an update is in progress. The loop waits 65 s from the
  // mark, then clears both flags and dials.
  agent_->handed_over.store(true);
  agent_->update_in_progress.store(true);
  agent_->update_handover_ms.store(start);
  stop_after_ = 1;
  EXPECT_EQ(run(), kConnectionEnded);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_GE(calls_[0].at_ms, start + 65000);
  // The loop advances in steps of kConnectionStepMs, so the dial lands within one step after the
  // deadline.
  EXPECT_LT(calls_[0].at_ms, start + 65000 + kConnectionStepMs);
  EXPECT_FALSE(agent_->handed_over.load());
  EXPECT_FALSE(agent_->update_in_progress.load());
}

TEST_F(ConnectionLoopTest, HungHandoverWithLaterMarkWaits60sFromIt) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  const int64_t start = clock_.monotonic_ms();
  agent_->handed_over.store(true);
  // The hand-over mark is old, but the later mark 1 s ahead moves the deadline to 60 s past it,
  // which is 61 s from start.
  agent_->update_handover_ms.store(start - 100000);
  agent_->update_later_ms.store(start + 1000);
  stop_after_ = 1;
  EXPECT_EQ(run(), kConnectionEnded);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_GE(calls_[0].at_ms, start + 61000);
  EXPECT_LT(calls_[0].at_ms, start + 61000 + kConnectionStepMs);
}

TEST_F(ConnectionLoopTest, OutOfMemoryHookRaisesTheBudgetFlag) {
  make_state("");
  use_key("k-0123456789abcdef", false);
  agent_->stop_requested.store(true);
  EXPECT_EQ(run(), kConnectionEnded);
  // The run itself raises no flag; handle_out_of_memory then reaches this budget through the hook
  // the loop installed.
  EXPECT_FALSE(env_.budget->take_out_of_memory());
  handle_out_of_memory();  // returns: the hook is installed
  EXPECT_TRUE(env_.budget->take_out_of_memory());
}

}  // namespace
}  // namespace tolvex

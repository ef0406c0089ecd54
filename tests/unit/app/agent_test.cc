/*
 * Tests agent_create, agent_stop and agent_destroy with a scripted setup that logs its locate,
 * load and clean calls instead of touching disk. Creation checks the options before any setup
 * call, then locates, loads and cleans, stopping at the first failure. Stop sets the flag, tells
 * every feature and closes the session, and does all of it again on a second call. Destroy first
 * tells each feature to shut down, then gives them one shared second to become idle, and frees the
 * record only if all of them do.
 */
#include "app/agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "support/fake_clock.h"

namespace tolvex {
namespace {

struct FakeState {
  std::vector<std::string> calls;
  std::string stored_name;
  std::optional<std::string> identity_error;

  AgentSetup setup() {
    AgentSetup s;
    s.locate_state = [this](std::string_view option) -> Result<std::string> {
      calls.push_back("locate");
      // An empty option gives a fixed default path; any other option is used as the path.
      return option.empty() ? std::string("/cfg/tolvex/agent.json") : std::string(option);
    };
    s.load_identity = [this](Agent& agent) {
      calls.push_back("load");
      // A scripted failure returns before any field of the agent is set.
      if (identity_error) return Status::Fail(*identity_error);
      MutexLock lock(agent.agent_lock);
      agent.device_id = "123456789";
      agent.stored_name = stored_name;
      return Status::Ok();
    };
    s.clean_part_files = [this](Agent& agent) { calls.push_back("clean " + agent.state_path); };
    return s;
  }
};

AgentOptions options(std::string key = "key-1", std::string mode = "") {
  AgentOptions o;
  o.server = "wss://127.0.0.1:9";
  o.key.assign(std::move(key));
  o.mode = std::move(mode);
  return o;
}

// Reads initial_mode without taking agent_lock.
std::string mode_of(Agent& agent) { return agent.initial_mode; }

TEST(AgentCreateTest, FailuresInTheirOrder) {
  struct Case {
    AgentOptions opts;
    std::string error;
    std::vector<std::string> calls;
  };
  // Each failing case also has the faults checked after its own: bad_mode has no server and no
  // key, and missing_key has no server. So mode is checked first, then key, then server, all
  // before the setup is called.
  AgentOptions bad_server = options();
  bad_server.server = "";
  AgentOptions missing_key = options("  \t");
  missing_key.server = "";
  AgentOptions bad_mode = options("", "Full");
  bad_mode.server = "";
  Case cases[] = {
      {bad_mode, "未知的权限模式 \"Full\"（可选 full / confirm / readonly）", {}},
      {missing_key, "缺少接入密钥（-key）", {}},
      {bad_server, "缺少服务器地址（-server）", {}},
  };
  for (auto& c : cases) {
    FakeState state;
    auto agent = agent_create(c.opts, state.setup());
    ASSERT_FALSE(agent.ok());
    EXPECT_EQ(agent.message(), c.error);
    EXPECT_EQ(state.calls, c.calls);
  }
  // An identity failure stops after locate and load, so clean is never called.
  FakeState failing;
  failing.identity_error = "读取设备身份失败: disk on fire";
  auto agent = agent_create(options(), failing.setup());
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.message(), "读取设备身份失败: disk on fire");
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"locate", "load"}));
}

TEST(AgentCreateTest, ModeAndKey) {
  struct Case {
    std::string mode, key, expected_mode, expected_key;
    bool allow_missing;
  };
  // An empty mode becomes full, the key is trimmed of spaces, tabs, CR and LF, and an empty key is
  // accepted only when allow_missing_key is set.
  const Case cases[] = {
      {"", "k", "full", "k", false},
      {"confirm", " k \r\n", "confirm", "k", false},
      {"readonly", "", "readonly", "", true},
  };
  for (const auto& c : cases) {
    FakeState state;
    AgentOptions o = options(c.key, c.mode);
    o.allow_missing_key = c.allow_missing;
    auto agent = agent_create(o, state.setup());
    ASSERT_TRUE(agent.ok()) << agent.message();
    EXPECT_EQ(mode_of(**agent), c.expected_mode);
    MutexLock lock((*agent)->agent_lock);
    EXPECT_EQ((*agent)->key.str(), c.expected_key);
  }
}

TEST(AgentCreateTest, NamesAndPaths) {
  FakeState state;
  state.stored_name = "  stored name ";
  AgentOptions o = options();
  // A blank name option falls through to the stored name, which is trimmed.
  o.name = "   ";
  o.state_option = "/data/s/agent.json";
  auto created = agent_create(o, state.setup());
  ASSERT_TRUE(created.ok()) << created.message();
  Agent& agent = **created;
  EXPECT_EQ(agent.state_path, "/data/s/agent.json");
  EXPECT_FALSE(agent.home_dir.empty());
  EXPECT_EQ(agent.server.host, "127.0.0.1");
  EXPECT_EQ(state.calls, (std::vector<std::string>{"locate", "load", "clean /data/s/agent.json"}));
  MutexLock lock(agent.agent_lock);
  EXPECT_EQ(agent.display_name, "stored name");
  EXPECT_TRUE(agent.identity_reset_allowed);
}

class RecordingSession : public AgentSession {
 public:
  void close_and_shutdown(std::string_view reason) override { reasons.emplace_back(reason); }
  std::vector<std::string> reasons;
};

// Static because the setup's lambdas capture this FakeState, which must outlive every agent; all
// agents made here share its log.
std::shared_ptr<Agent> made_agent() {
  static FakeState state;
  auto agent = agent_create(options(), state.setup());
  EXPECT_TRUE(agent.ok());
  return agent.ok() ? *agent : nullptr;
}

// A feature that writes the events it is told into a shared log, and is
// busy for as long as the test says.
class RecordingFeature final : public LifecycleObserver {
 public:
  RecordingFeature(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void stopping() override { log_.push_back(name_ + " stopping"); }
  void shutting_down(std::string_view reason) override {
    log_.push_back(name_ + " shutting down: " + std::string(reason));
  }
  // Busy until busy_until_ms on the test's clock; a wait moves that clock
  // as far as it may, as a real wait would take that long.
  bool wait_until_idle(int64_t timeout_ms) override {
    log_.push_back(name_ + " idle within " + std::to_string(timeout_ms) + " ms?");
    const int64_t now = clock_->monotonic_ms();
    if (busy_until_ms_ <= now) return true;
    // Example: at 0 ms, busy until 999, with a 1000 ms timeout: the clock moves 999 ms and the
    // answer is idle. Busy until 1001: the clock moves the full 1000 ms and the answer is busy.
    if (busy_until_ms_ - now <= timeout_ms) {
      clock_->advance(busy_until_ms_ - now);
      return true;
    }
    clock_->advance(timeout_ms);
    return false;
  }
  // Points the feature at the test's clock; otherwise it uses its own clock at 0 and is idle at
  // once.
  void busy_until(testing::FakeClock& clock, int64_t ms) {
    clock_ = &clock;
    busy_until_ms_ = ms;
  }

 private:
  const std::string name_;
  std::vector<std::string>& log_;
  testing::FakeClock own_clock_;
  testing::FakeClock* clock_ = &own_clock_;
  int64_t busy_until_ms_ = 0;
};

TEST(AgentStopTest, SetsTheFlagTellsTheFeaturesAndClosesTheSession) {
  auto agent = made_agent();
  std::vector<std::string> log;
  agent->lifecycle->add(std::make_shared<RecordingFeature>("transfers", log));
  auto session = std::make_shared<RecordingSession>();
  {
    MutexLock lock(agent->session_lock);
    agent->session = session;
  }
  agent_stop(*agent);
  // A second call is not ignored: the features and the session are told again.
  agent_stop(*agent);
  EXPECT_TRUE(agent->stop_requested.load());
  EXPECT_EQ(log, (std::vector<std::string>{"transfers stopping", "transfers stopping"}));
  EXPECT_EQ(session->reasons, (std::vector<std::string>{"connection closed", "connection closed"}));
}

TEST(AgentDestroyTest, NoAgent) {
  // With no agent there is nothing to wait for, so this counts as freed.
  std::shared_ptr<Agent> none;
  EXPECT_TRUE(agent_destroy(none));
}

TEST(AgentDestroyTest, ShutsTheFeaturesDownInOrderThenFreesTheRecord) {
  auto agent = made_agent();
  std::vector<std::string> log;
  agent->lifecycle->add(std::make_shared<RecordingFeature>("updater", log));
  agent->lifecycle->add(std::make_shared<RecordingFeature>("terminals", log));
  std::weak_ptr<Agent> watch = agent;
  testing::FakeClock clock;  // the second is shared: on a real clock the second feature may get 999 ms
  EXPECT_TRUE(agent_destroy(agent, clock));
  EXPECT_EQ(agent, nullptr);
  EXPECT_TRUE(watch.expired());
  // Every shutdown notice goes out, in the order the features were added, before any feature is
  // asked about being idle.
  EXPECT_EQ(log, (std::vector<std::string>{"updater shutting down: 被控端退出", "terminals shutting down: 被控端退出",
                                           "updater idle within 1000 ms?", "terminals idle within 1000 ms?"}));
}

// A feature still busy after 1000 ms (a question on screen, reserved
// request memory) keeps the record: the caller ends the process instead.
// The features share the second: a later one gets what is left of it.
TEST(AgentDestroyTest, WaitsUpToOneSecondForBusyFeatures) {
  struct Case {
    int64_t busy_for_ms;
    bool freed;
  };
  // At 999 ms the prompt is idle with 1 ms left; at 1000 ms none is left, but the memory feature
  // is already idle. At 1001 ms the prompt uses the whole second, so the record is kept.
  for (const Case c : {Case{999, true}, Case{1000, true}, Case{1001, false}, Case{60000, false}}) {
    testing::FakeClock clock;
    auto agent = made_agent();
    std::vector<std::string> log;
    auto prompt = std::make_shared<RecordingFeature>("prompt", log);
    prompt->busy_until(clock, clock.monotonic_ms() + c.busy_for_ms);
    agent->lifecycle->add(prompt);
    auto memory = std::make_shared<RecordingFeature>("memory", log);
    memory->busy_until(clock, 0);
    agent->lifecycle->add(memory);
    const int64_t start = clock.monotonic_ms();
    EXPECT_EQ(agent_destroy(agent, clock), c.freed) << c.busy_for_ms;
    // The caller's handle is cleared only when the record is freed.
    EXPECT_EQ(agent == nullptr, c.freed);
    EXPECT_LE(clock.monotonic_ms() - start, 1000) << "never waits longer than a second";
    if (c.freed) {
      // The memory feature gets what the prompt left: at 999 ms, 1 ms.
      EXPECT_EQ(log.back(), "memory idle within " + std::to_string(1000 - c.busy_for_ms) + " ms?");
    }
  }
}

}  // namespace
}  // namespace tolvex

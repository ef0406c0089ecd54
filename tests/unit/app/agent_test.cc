#include "app/agent.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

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
      return option.empty() ? std::string("/cfg/tolvex/agent.json") : std::string(option);
    };
    s.load_identity = [this](Agent& agent) {
      calls.push_back("load");
      if (identity_error) return Status::Fail(*identity_error);
      MutexLock lock(agent.agent_lock);
      agent.device_id = "123456789";
      agent.stored_name = stored_name;
      return Status::Ok();
    };
    s.clean_part_files = [this](Agent& agent) { calls.push_back("clean " + agent.parts_list_path); };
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

std::string mode_of(Agent& agent) {
  MutexLock lock(agent.escalation_lock);
  return agent.permission_mode;
}

TEST(AgentCreateTest, FailuresInTheirOrder) {
  struct Case {
    AgentOptions opts;
    std::string error;
    std::vector<std::string> calls;
  };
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
  o.name = "   ";
  o.state_option = "/data/s/agent.json";
  auto created = agent_create(o, state.setup());
  ASSERT_TRUE(created.ok()) << created.message();
  Agent& agent = **created;
  EXPECT_EQ(agent.state_path, "/data/s/agent.json");
  EXPECT_EQ(agent.parts_list_path, "/data/s/tolvex-parts.list");
  EXPECT_FALSE(agent.home_dir.empty());
  EXPECT_EQ(agent.server.host, "127.0.0.1");
  EXPECT_EQ(state.calls, (std::vector<std::string>{"locate", "load", "clean /data/s/tolvex-parts.list"}));
  MutexLock lock(agent.agent_lock);
  EXPECT_EQ(agent.display_name, "stored name");
  EXPECT_TRUE(agent.identity_reset_allowed);
}

class RecordingSession : public AgentSession {
 public:
  void close_and_shutdown(std::string_view reason) override { reasons.emplace_back(reason); }
  std::vector<std::string> reasons;
};

std::shared_ptr<Agent> made_agent() {
  static FakeState state;
  auto agent = agent_create(options(), state.setup());
  EXPECT_TRUE(agent.ok());
  return agent.ok() ? *agent : nullptr;
}

TEST(AgentStopTest, SetsTheFlagCancelsTransfersAndClosesTheSession) {
  auto agent = made_agent();
  int cancels = 0;
  agent->hooks.cancel_transfers = [&] { ++cancels; };
  auto session = std::make_shared<RecordingSession>();
  {
    MutexLock lock(agent->session_lock);
    agent->session = session;
  }
  agent_stop(*agent);
  agent_stop(*agent);
  EXPECT_TRUE(agent->stop_requested.load());
  EXPECT_EQ(cancels, 2);
  EXPECT_EQ(session->reasons, (std::vector<std::string>{"connection closed", "connection closed"}));
}

TEST(AgentDestroyTest, NoAgent) {
  std::shared_ptr<Agent> none;
  EXPECT_TRUE(agent_destroy(none));
}

TEST(AgentDestroyTest, EndsActivityInOrderWithNotices) {
  struct Case {
    int terminals, jobs;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {2, 1, {"[终端] 被控端退出，已经结束了 2 个终端会话\n", "[后台任务] 被控端退出，正在终止 1 个后台任务\n"}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    auto agent = made_agent();
    std::vector<std::string> calls;
    AgentHooks& h = agent->hooks;
    h.close_updater = [&] { calls.push_back("updater"); };
    h.release_held_input = [&](std::string_view r) { calls.push_back("input " + std::string(r)); };
    h.end_terminals = [&](std::string_view) { calls.push_back("terminals"); return c.terminals; };
    h.kill_jobs = [&](std::string_view) { calls.push_back("jobs"); return c.jobs; };
    h.cancel_transfers = [&] { calls.push_back("transfers"); };
    h.prompt_busy = [&] { calls.push_back("prompt?"); return false; };
    h.requests_hold_memory = [&] { calls.push_back("memory?"); return false; };
    h.shutdown_managers = [&] { calls.push_back("shutdown"); };
    std::weak_ptr<Agent> watch = agent;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(agent_destroy(agent));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(agent, nullptr);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(calls, (std::vector<std::string>{"updater", "input 被控端退出", "terminals", "jobs", "transfers",
                                               "prompt?", "memory?", "shutdown"}));
    size_t at = 0;
    for (const auto& notice : c.notices) {
      at = err.find(notice, at);
      ASSERT_NE(at, std::string::npos) << err;
    }
    if (c.notices.empty()) {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(AgentDestroyTest, StopsEarlyWhileAnotherThreadMayUseTheRecord) {
  {
    auto agent = made_agent();
    agent->hooks.prompt_busy = [] { return true; };
    bool shut = false;
    agent->hooks.shutdown_managers = [&] { shut = true; };
    const int64_t start = monotonic_ms();
    EXPECT_FALSE(agent_destroy(agent));
    const int64_t waited = monotonic_ms() - start;
    EXPECT_GE(waited, 1000);
    EXPECT_LT(waited, 3000);
    EXPECT_NE(agent, nullptr);
    EXPECT_FALSE(shut);
  }
  {
    auto agent = made_agent();
    agent->hooks.requests_hold_memory = [] { return true; };
    EXPECT_FALSE(agent_destroy(agent));
    EXPECT_NE(agent, nullptr);
  }
}

TEST(AgentDestroyTest, WaitsForAPromptThatEndsInTime) {
  auto agent = made_agent();
  bool busy = true;  // guarded by the consent lock
  agent->hooks.prompt_busy = [&] { return busy; };
  // The prompt thread holds its own reference, as every thread using the record does.
  std::thread prompt([held = agent, &busy] {
    system_clock().sleep_ms(200);
    MutexLock lock(held->consent_lock);
    busy = false;
    held->consent_changed.notify_all();
  });
  EXPECT_TRUE(agent_destroy(agent));
  prompt.join();
}

}  // namespace
}  // namespace tolvex

#include "app/agent.h"

#include <chrono>

#include "app/agent_names.h"
#include "app/cmdline.h"
#include "app/oom.h"
#include "base/clock.h"
#include "diag/console.h"
#include "ops/identity.h"

namespace tolvex {

namespace {

constexpr std::string_view kExitReason = "被控端退出";
constexpr int64_t kPromptWaitMs = 1000;
constexpr int64_t kPromptWaitStepMs = 100;

bool known_mode(std::string_view mode) { return mode == "full" || mode == "confirm" || mode == "readonly"; }

SecretString trimmed_key(const SecretString& key) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::string& text = key.str();
  const size_t first = text.find_first_not_of(kSpace);
  SecretString out;
  if (first == std::string::npos) return out;
  out.assign(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
  return out;
}

void register_secrets(Agent& agent) {
  MutexLock lock(agent.agent_lock);
  if (!agent.secret.empty()) log_register_secret(agent.secret.str());
  if (!agent.key.empty()) log_register_secret(agent.key.str());
}

void settle_names(Agent& agent) {
  agent.host_name = host_name();
  agent.user_name = short_user_name(user_name());
  agent.parts_list_path = parts_list_path_for(agent.state_path);
}

// Waits up to 1000 ms for the consent prompt slot to be free; false when a
// prompt still holds it.
bool wait_for_prompt_slot(Agent& agent) {
  if (!agent.hooks.prompt_busy) return true;
  MutexLock lock(agent.consent_lock);
  const int64_t start = monotonic_ms();
  while (agent.hooks.prompt_busy()) {
    const int64_t left = kPromptWaitMs - (monotonic_ms() - start);
    if (left <= 0) return false;
    agent.consent_changed.wait_for(lock.native(), std::chrono::milliseconds(std::min(left, kPromptWaitStepMs)));
  }
  return true;
}

// Terminals, jobs, held input, transfers and the updater: everything that
// runs on its own threads is told to end before anything is freed.
void end_activity(Agent& agent) {
  const AgentHooks& hooks = agent.hooks;
  if (hooks.close_updater) hooks.close_updater();
  if (hooks.release_held_input) hooks.release_held_input(kExitReason);
  if (hooks.end_terminals) {
    if (const int ended = hooks.end_terminals(kExitReason); ended > 0) {
      activity_notice("[终端] %s，已经结束了 %d 个终端会话", kExitReason.data(), ended);
    }
  }
  if (hooks.kill_jobs) {
    if (const int killed = hooks.kill_jobs(kExitReason); killed > 0) {
      activity_notice("[后台任务] %s，正在终止 %d 个后台任务", kExitReason.data(), killed);
    }
  }
  if (hooks.cancel_transfers) hooks.cancel_transfers();
}

}  // namespace

Result<std::shared_ptr<Agent>> agent_create(const AgentOptions& options, const AgentSetup& setup) {
  const std::string mode = options.mode.empty() ? std::string(kDefaultMode) : options.mode;
  if (!known_mode(mode)) return Error{unknown_mode_text(options.mode)};
  auto agent = std::make_shared<Agent>();
  {
    MutexLock lock(agent->escalation_lock);
    agent->permission_mode = mode;
  }
  SecretString key = trimmed_key(options.key);
  if (key.empty() && !options.allow_missing_key) return Error{"缺少接入密钥（-key）"};
  {
    MutexLock lock(agent->agent_lock);
    agent->key = std::move(key);
  }
  Result<ServerUrl> server = parse_server_url(options.server);
  if (!server.ok()) return server.error();
  agent->server = std::move(server.value());
  Result<std::string> state_path = setup.locate_state(options.state_option);
  if (!state_path.ok()) return state_path.error();
  agent->state_path = std::move(state_path.value());
  if (Status loaded = setup.load_identity(*agent); !loaded.ok()) return loaded.error();
  register_secrets(*agent);
  std::optional<std::string> home = find_home_dir();
  if (!home) return Error{"取不到用户主目录，也取不到当前目录"};
  agent->home_dir = std::move(*home);
  settle_names(*agent);
  {
    MutexLock lock(agent->agent_lock);
    agent->display_name = agent_display_name(options.name, agent->stored_name, agent->host_name);
  }
  if (setup.clean_part_files) setup.clean_part_files(*agent);
  return agent;
}

void agent_stop(Agent& agent) {
  agent.stop_requested.store(true);
  if (agent.hooks.cancel_transfers) agent.hooks.cancel_transfers();
  MutexLock lock(agent.session_lock);
  if (agent.session) agent.session->close_and_shutdown("connection closed");
}

bool agent_destroy(std::shared_ptr<Agent>& agent) {
  if (!agent) return true;
  end_activity(*agent);
  if (!wait_for_prompt_slot(*agent)) return false;
  if (agent->hooks.requests_hold_memory && agent->hooks.requests_hold_memory()) return false;
  set_out_of_memory_hook(nullptr);
  if (agent->hooks.shutdown_managers) agent->hooks.shutdown_managers();
  agent.reset();
  return true;
}

AgentSetup default_agent_setup() {
  AgentSetup setup;
  // Temporary stub: the state file is not built yet. Until it is, creation
  // stops here with this text instead of loading or creating an identity.
  setup.locate_state = [](std::string_view) -> Result<std::string> {
    return Error{"读取设备身份失败: Temporary stub: the state file is not built yet"};
  };
  setup.load_identity = [](Agent&) {
    return Status::Fail("读取设备身份失败: Temporary stub: the state file is not built yet");
  };
  // Hook for the start-up clean-up of stale part files; set once uploads exist.
  setup.clean_part_files = nullptr;
  return setup;
}

}  // namespace tolvex

#include "app/agent.h"

#include <chrono>
#include <utility>

#include "app/agent_names.h"
#include "app/cmdline.h"
#include "app/oom.h"
#include "base/clock.h"
#include "diag/console.h"
#include "sys/identity.h"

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

// The terminal and job managers only count; whoever ends them says why.
void end_terminals_and_jobs(Agent& agent, std::string_view reason) {
  const AgentHooks& hooks = agent.hooks;
  const int why_len = int(reason.size());
  if (hooks.end_terminals) {
    if (const int ended = hooks.end_terminals(reason); ended > 0) {
      activity_notice("[终端] %.*s，已经结束了 %d 个终端会话", why_len, reason.data(), ended);
    }
  }
  if (hooks.kill_jobs) {
    if (const int killed = hooks.kill_jobs(reason); killed > 0) {
      activity_notice("[后台任务] %.*s，正在终止 %d 个后台任务", why_len, reason.data(), killed);
    }
  }
}

// Terminals, jobs, held input, transfers and the updater: everything that
// runs on its own threads is told to end before anything is freed.
void end_activity(Agent& agent) {
  const AgentHooks& hooks = agent.hooks;
  if (hooks.close_updater) hooks.close_updater();
  if (hooks.release_held_input) hooks.release_held_input(kExitReason);
  end_terminals_and_jobs(agent, kExitReason);
  if (hooks.cancel_transfers) hooks.cancel_transfers();
}

// The state file calls the hooks below with agent.agent_lock held under its
// own name (state_file->agent_lock()), which the analysis cannot equate.
void copy_stored_values(Agent& agent) TVX_NO_THREAD_SAFETY_ANALYSIS {
  if (!agent.state_file) return;
  const StateRecord& r = agent.state_file->record();
  agent.device_id = r.id;
  agent.secret = r.secret;
  agent.stored_key = r.key;
  agent.technician = r.key_user;
  agent.stored_name = r.name;
  agent.long_term = r.kept;
  agent.stored_mode = r.mode;
  agent.stored_temp_mode = r.temp_mode;
}

void set_verdict(Agent& agent, LongTermVerdict verdict) {
  MutexLock lock(agent.runtime_lock);
  agent.long_term_verdict = verdict;
}

// What an identity reset takes from the record besides the stored values,
// kept to put back when the new identity cannot be written.
struct ValuesBeforeReset {
  SecretString key;
  bool key_from_state = false;
  std::string owner_name;
  LongTermVerdict verdict = LongTermVerdict::kUnknown;
};

std::function<void()> reset_agent_values(Agent& agent) TVX_NO_THREAD_SAFETY_ANALYSIS {
  auto saved = std::make_shared<ValuesBeforeReset>();
  saved->key = std::move(agent.key);
  saved->key_from_state = std::exchange(agent.key_from_state, false);
  saved->owner_name = std::move(agent.owner_name);
  agent.key.clear();
  agent.owner_name.clear();
  {
    MutexLock lock(agent.runtime_lock);
    saved->verdict = std::exchange(agent.long_term_verdict, LongTermVerdict::kUnknown);
  }
  copy_stored_values(agent);
  // Runs after the state file has put its old record back.
  return [&agent, saved]() TVX_NO_THREAD_SAFETY_ANALYSIS {
    copy_stored_values(agent);
    agent.key = std::move(saved->key);
    agent.key_from_state = saved->key_from_state;
    agent.owner_name = std::move(saved->owner_name);
    set_verdict(agent, saved->verdict);
  };
}

// The state file lives inside the record, so the hooks may hold a plain
// reference to it.
StateHooks agent_state_hooks(Agent& agent) {
  StateHooks hooks;
  hooks.stop_remote_work = [&agent](const char* reason) {
    end_terminals_and_jobs(agent, reason);
    if (agent.hooks.cancel_transfers) agent.hooks.cancel_transfers();
    if (agent.hooks.clean_temp_files) agent.hooks.clean_temp_files();
  };
  hooks.reset_agent_values = [&agent] { return reset_agent_values(agent); };
  hooks.key_cleared = [&agent] {
    copy_stored_values(agent);
    set_verdict(agent, LongTermVerdict::kUnknown);
  };
  hooks.long_term_ended = [&agent] {
    if (agent.hooks.long_term_ended) agent.hooks.long_term_ended();
  };
  return hooks;
}

Status load_state_file(Agent& agent) {
  agent.state_file = std::make_unique<StateFile>(agent.state_path, agent.agent_lock, agent_state_hooks(agent));
  if (Result<bool> loaded = agent.state_file->load(); !loaded.ok()) return loaded.status();
  MutexLock lock(agent.agent_lock);
  agent_take_stored_values(agent);
  return Status::Ok();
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
  setup.locate_state = [](std::string_view option) { return state_file_location(option); };
  setup.load_identity = load_state_file;
  // The start-up clean-up of stale part files plugs in here once uploads exist.
  setup.clean_part_files = nullptr;
  return setup;
}

void agent_take_stored_values(Agent& agent) { copy_stored_values(agent); }

std::shared_ptr<StateFile> agent_state_file(const std::shared_ptr<Agent>& agent) {
  if (!agent || !agent->state_file) return nullptr;
  return std::shared_ptr<StateFile>(agent, agent->state_file.get());
}

}  // namespace tolvex

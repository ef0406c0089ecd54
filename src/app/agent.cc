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
constexpr int64_t kBusyWaitMs = 1000;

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
}

// The state file's hooks run with its lock held; the record's copies are
// taken under the agent lock, which comes after it.
void copy_stored_values(Agent& agent, const StateFile& file) TVX_REQUIRES(agent.agent_lock)
    TVX_REQUIRES(file.lock()) {
  const StateRecord& r = file.record();
  agent.device_id = r.id;
  agent.secret = r.secret;
  agent.stored_key = r.key;
  agent.technician = r.key_user;
  agent.stored_name = r.name;
  agent.long_term = r.kept;
  agent.stored_mode = r.mode;
  agent.stored_temp_mode = r.temp_mode;
}

// What an identity reset takes from the record besides the stored values,
// kept to put back when the new identity cannot be written.
struct ValuesBeforeReset {
  SecretString key;
  bool key_from_state = false;
  std::string owner_name;
  LongTermVerdict verdict = LongTermVerdict::kUnknown;
};

// Called by the state file with its lock held (StateHooks' contract).
std::function<void()> reset_agent_values(Agent& agent, const StateFile& file) {
  file.lock().assert_held();
  auto saved = std::make_shared<ValuesBeforeReset>();
  {
    MutexLock lock(agent.agent_lock);
    saved->key = std::move(agent.key);
    saved->key_from_state = std::exchange(agent.key_from_state, false);
    saved->owner_name = std::move(agent.owner_name);
    agent.key.clear();
    agent.owner_name.clear();
    copy_stored_values(agent, file);
  }
  saved->verdict = agent.long_term_verdict.exchange(LongTermVerdict::kUnknown);
  // Runs after the state file has put its old record back, its lock still held.
  return [&agent, &file, saved] {
    file.lock().assert_held();
    {
      MutexLock lock(agent.agent_lock);
      copy_stored_values(agent, file);
      agent.key = std::move(saved->key);
      agent.key_from_state = saved->key_from_state;
      agent.owner_name = std::move(saved->owner_name);
    }
    agent.long_term_verdict.store(saved->verdict);
  };
}

// The state file lives inside the record, which outlives it, so the hooks
// may hold a plain reference to the record; the file exists whenever it
// calls them.
StateHooks agent_state_hooks(Agent& agent) {
  StateHooks hooks;
  hooks.stop_remote_work = [&agent](const char* reason) { agent.lifecycle->end_remote_work(reason); };
  hooks.reset_agent_values = [&agent] { return reset_agent_values(agent, *agent.state_file); };
  hooks.key_cleared = [&agent] {
    const StateFile& file = *agent.state_file;
    file.lock().assert_held();
    {
      MutexLock lock(agent.agent_lock);
      copy_stored_values(agent, file);
    }
    agent.long_term_verdict.store(LongTermVerdict::kUnknown);
  };
  return hooks;
}

Status load_state_file(Agent& agent) {
  agent.state_file = std::make_unique<StateFile>(agent.state_path, agent_state_hooks(agent));
  if (Result<bool> loaded = agent.state_file->load(); !loaded.ok()) return loaded.status();
  MutexLock file_lock(agent.state_file->lock());
  MutexLock lock(agent.agent_lock);
  agent_take_stored_values(agent);
  return Status::Ok();
}

}  // namespace

Result<std::shared_ptr<Agent>> agent_create(const AgentOptions& options, const AgentSetup& setup) {
  const std::string mode = options.mode.empty() ? std::string(kDefaultMode) : options.mode;
  if (!known_mode(mode)) return Error{unknown_mode_text(options.mode)};
  auto agent = std::make_shared<Agent>();
  agent->initial_mode = mode;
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
  PartTracker::Options parts;
  if (!agent->state_path.empty()) parts.list_path = parts_list_path_for(agent->state_path);
  parts.home_dir = agent->home_dir;
  agent->parts = std::make_shared<PartTracker>(std::move(parts));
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
  agent.lifecycle->stopping();
  MutexLock lock(agent.session_lock);
  if (agent.session) agent.session->close_and_shutdown("connection closed");
}

bool agent_destroy(std::shared_ptr<Agent>& agent, Clock& clock) {
  if (!agent) return true;
  agent->lifecycle->shutting_down(kExitReason);
  // The features were told to end, so this only waits for threads already
  // on their way out (a question leaving the screen, a request finishing).
  if (!agent->lifecycle->wait_until_idle(clock, kBusyWaitMs)) return false;
  set_out_of_memory_hook(nullptr);
  agent.reset();
  return true;
}

AgentSetup default_agent_setup() {
  AgentSetup setup;
  setup.locate_state = [](std::string_view option) { return state_file_location(option); };
  setup.load_identity = load_state_file;
  setup.clean_part_files = [](Agent& agent) { agent.parts->startup_cleanup(); };
  return setup;
}

void agent_take_stored_values(Agent& agent) {
  if (agent.state_file) copy_stored_values(agent, *agent.state_file);
}

std::shared_ptr<StateFile> agent_state_file(const std::shared_ptr<Agent>& agent) {
  if (!agent || !agent->state_file) return nullptr;
  return std::shared_ptr<StateFile>(agent, agent->state_file.get());
}

}  // namespace tolvex

// The agent record: one per process. It holds the device identity, the
// connection state and the lifecycle through which the features take part
// in connecting, stopping and tearing down; each feature keeps its own state.
//
// Created once by the start-up sequence (agent_create) before the run loop;
// destroyed only by the exit sequence (agent_destroy), or by agent_create
// itself when creation fails. Threads that use the record hold a
// std::shared_ptr to it.
//
// Members are grouped by what guards them: "constant after creation" members
// are written only by agent_create and read from any thread; the others name
// their lock. Lock order: the state file's lock, then the agent lock, then
// the session lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/wipe.h"
#include "ops/parts/part_tracker.h"
#include "state/origin.h"
#include "rpc/lifecycle.h"
#include "state/state_file.h"

namespace tolvex {

// The server's answer on whether this device is a long-term device.
enum class LongTermVerdict { kUnknown, kLongTerm, kTemporary };

// The current JSON-RPC session as the stop path sees it.
class AgentSession {
 public:
  virtual ~AgentSession() = default;
  // Closes the session with reason as the error of every pending call and
  // shuts its WebSocket down. Any thread.
  virtual void close_and_shutdown(std::string_view reason) = 0;
};

struct Agent {
  // Constant after creation.
  ServerUrl server;
  std::string state_path;
  std::string home_dir;
  std::string host_name;
  std::string user_name;
  std::string initial_mode;  // the permission mode the agent started in
  // The stored values and the file that keeps them (null only with a test
  // set-up), guarded by the file's own lock. The stored-value fields below
  // are copies of its record: the state file's own changes (identity
  // reset, a refused key cleared) update them through its hooks; code that
  // changes the record itself calls agent_take_stored_values before it
  // releases the file's lock. Lock order: the file's lock, then agent_lock.
  std::unique_ptr<StateFile> state_file;
  // The features' part in connecting, stopping and shutting down; filled
  // by the wiring before other threads use the record. Shared so that a
  // feature that may outlive the record (a question's thread) can hold it
  // weakly.
  const std::shared_ptr<Lifecycle> lifecycle = std::make_shared<Lifecycle>();
  // The part files of uploads and downloads, with their own lock.
  std::shared_ptr<PartTracker> parts;

  // The agent lock: the identity and key in use.
  Mutex agent_lock;
  std::string device_id TVX_GUARDED_BY(agent_lock);  // 9 digits
  SecretString secret TVX_GUARDED_BY(agent_lock);
  SecretString key TVX_GUARDED_BY(agent_lock);       // the key in use
  bool key_from_state TVX_GUARDED_BY(agent_lock) = false;
  SecretString stored_key TVX_GUARDED_BY(agent_lock);
  std::string technician TVX_GUARDED_BY(agent_lock);
  std::string stored_name TVX_GUARDED_BY(agent_lock);
  bool long_term TVX_GUARDED_BY(agent_lock) = false;
  std::string stored_mode TVX_GUARDED_BY(agent_lock);
  std::string stored_temp_mode TVX_GUARDED_BY(agent_lock);
  std::string display_name TVX_GUARDED_BY(agent_lock);
  bool identity_reset_allowed TVX_GUARDED_BY(agent_lock) = true;
  std::string owner_name TVX_GUARDED_BY(agent_lock);  // from the hello answer, at most 512 bytes

  // The session lock: the current JSON-RPC session.
  Mutex session_lock;
  std::shared_ptr<AgentSession> session TVX_GUARDED_BY(session_lock);

  // Flags set by other threads and read as plain flags by the loops.
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> reconnect_requested{false};
  std::atomic<bool> handed_over{false};           // the self-update handed over
  std::atomic<bool> uninstall_requested{false};   // the server asked for removal

  // The connection loop's values; other threads read them as plain flags.
  std::atomic<bool> deleted{false};               // the server deleted this device
  std::atomic<bool> connected{false};             // between a good hello and the end of that connection
  std::atomic<bool> hello_succeeded_once{false};
  std::atomic<uint64_t> session_count{0};         // sessions that ended
  std::atomic<LongTermVerdict> long_term_verdict{LongTermVerdict::kUnknown};

  // Self-update values the connection loop reads (set by the self-update).
  std::atomic<int64_t> update_handover_ms{0};     // monotonic time of the hand-over
  std::atomic<int64_t> update_later_ms{0};        // a later mark of the hand-over; 0: none
  std::atomic<bool> update_in_progress{false};
  std::atomic<bool> self_update_child{false};     // started by a self-update
  std::atomic<int64_t> child_deadline_ms{0};      // monotonic; 30000 ms after start-up
  std::atomic<bool> update_acknowledged{false};
};

struct AgentOptions {
  std::string server;
  SecretString key;
  std::string name;
  std::string mode;        // "" means "full"
  std::string state_option;  // -state; "" for the default location
  bool allow_missing_key = false;
};

// What creation needs from the state file and the part-file clean-up. Each
// error text is the creation failure text.
struct AgentSetup {
  std::function<Result<std::string>(std::string_view state_option)> locate_state;
  // Loads the identity and stored values into the record (under the agent
  // lock), or creates and writes a new identity.
  std::function<Status(Agent& agent)> load_identity;
  std::function<void(Agent& agent)> clean_part_files;
};

// The production set-up: the -state value or the default location; the
// state file loaded (or a new identity written) into agent.state_file, with
// its hooks tied to the record; the start-up clean-up of part files.
AgentSetup default_agent_setup();

// Copies the state file's record into the record's stored-value fields
// (device number, secret, stored key, technician, stored name, long-term
// flag and both modes). Does nothing without a state file.
void agent_take_stored_values(Agent& agent) TVX_REQUIRES(agent.agent_lock)
    TVX_REQUIRES(agent.state_file->lock());

// The agent's state file, sharing ownership with the agent (the file's lock
// lives in the record); null when there is none. Any thread.
std::shared_ptr<StateFile> agent_state_file(const std::shared_ptr<Agent>& agent);

// Creates the agent. Failure texts: the unknown-mode text, "缺少接入密钥（-key）",
// the server-address error, the state-file errors, "取不到用户主目录，也取不到当前目录".
Result<std::shared_ptr<Agent>> agent_create(const AgentOptions& options, const AgentSetup& setup);

// Requests the agent to stop: stop flag, the features told, the current
// session closed with "connection closed". Any thread, any number of times.
void agent_stop(Agent& agent);

// Tears the agent down in an order that never frees what another thread may
// still use: the features shut down, then up to 1000 ms for none of them to
// be busy. true: released (also for no agent; agent is reset). false: a
// consent prompt or a request still uses the record; it is left as it is and
// the caller must end the process. Main thread, from the exit sequence.
bool agent_destroy(std::shared_ptr<Agent>& agent, Clock& clock = system_clock());

}  // namespace tolvex

// The agent record: one per process. It holds the device identity, the
// connection state and the hooks through which the operation subsystems take
// part in stopping and tearing down.
//
// Created once by the start-up sequence (agent_create) before the run loop;
// destroyed only by the exit sequence (agent_destroy), or by agent_create
// itself when creation fails. Threads that use the record hold a
// std::shared_ptr to it.
//
// Members are grouped by what guards them: "constant after creation" members
// are written only by agent_create and read from any thread; the others name
// their lock. Lock order: consent lock, then escalation lock; the grant lock
// and the agent lock are never held together with the consent lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "base/wipe.h"
#include "state/origin.h"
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

// Installed by start-up as each subsystem is set up, before other threads
// use the record; a missing hook means there is nothing of that kind.
struct AgentHooks {
  std::function<void()> cancel_transfers;                      // object-storage transfers
  std::function<void()> close_updater;                         // wakes and joins its worker
  std::function<void(std::string_view reason)> release_held_input;
  std::function<int(std::string_view reason)> end_terminals;   // number ended
  std::function<int(std::string_view reason)> kill_jobs;       // number asked to end
  std::function<bool()> prompt_busy;                           // called under the consent lock
  std::function<bool()> requests_hold_memory;                  // memory budget reservations
  std::function<void()> shutdown_managers;                     // memory budget, terminals, jobs
  std::function<void()> clean_temp_files;                      // stale upload part files
  std::function<void()> long_term_ended;                       // the device is no longer long-term
};

// Ages after which part files count as stale.
struct PartCleanupAges {
  int64_t at_start_s = 1800;
  int64_t after_disconnect_ms = 600000;
  int64_t since_activity_ms = 1800000;
};

struct Agent {
  // Constant after creation.
  ServerUrl server;
  std::string state_path;
  std::string parts_list_path;
  std::string home_dir;
  std::string host_name;
  std::string user_name;
  PartCleanupAges part_ages;
  AgentHooks hooks;
  // The stored values and the file that keeps them (null only with a test
  // set-up). Its record() is guarded by agent_lock (state_file->agent_lock()
  // is agent_lock). The stored-value fields below are copies of that record:
  // the state file's own changes (identity reset, a refused key cleared)
  // update them through its hooks; code that changes record() itself calls
  // agent_take_stored_values before releasing the lock. Others share the
  // file through agent_state_file(), which keeps the record alive with it.
  std::unique_ptr<StateFile> state_file;

  // The agent lock: identity, keys, stored values and every state-file write.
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

  // The session lock: the current JSON-RPC session.
  Mutex session_lock;
  std::shared_ptr<AgentSession> session TVX_GUARDED_BY(session_lock);

  // The runtime lock: update, recording and consent options.
  Mutex runtime_lock;
  LongTermVerdict long_term_verdict TVX_GUARDED_BY(runtime_lock) = LongTermVerdict::kUnknown;

  // The escalation lock also guards the writes of the permission mode.
  Mutex escalation_lock;
  std::string permission_mode TVX_GUARDED_BY(escalation_lock);

  // The consent lock and its condition: the prompt slot of the consent queue.
  Mutex consent_lock;
  std::condition_variable consent_changed;

  // The grant lock: grant generation, mouse and write grants, upload parts.
  Mutex grant_lock;
  uint64_t grant_generation TVX_GUARDED_BY(grant_lock) = 0;

  Mutex screen_lock;
  Mutex input_lock;
  Mutex parts_list_lock;

  // Flags set by other threads and read as plain flags by the loops.
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> reconnect_requested{false};
  std::atomic<bool> handed_over{false};           // the self-update handed over
  std::atomic<bool> uninstall_requested{false};   // the server asked for removal

  // The connection loop's values (rpc/connection.h); other threads read
  // them as plain flags.
  std::atomic<bool> deleted{false};               // the server deleted this device
  std::atomic<bool> connected{false};             // between a good hello and the end of that connection
  std::atomic<bool> hello_succeeded_once{false};
  std::atomic<uint64_t> session_count{0};         // sessions that ended
  std::string owner_name TVX_GUARDED_BY(agent_lock);  // from the hello answer, at most 512 bytes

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
// its hooks tied to the record; no part-file clean-up until uploads exist.
AgentSetup default_agent_setup();

// Copies the state file's record into the record's stored-value fields
// (device number, secret, stored key, technician, stored name, long-term
// flag and both modes). Does nothing without a state file.
void agent_take_stored_values(Agent& agent) TVX_REQUIRES(agent.agent_lock);

// The agent's state file, sharing ownership with the agent (the file's lock
// lives in the record); null when there is none. Any thread.
std::shared_ptr<StateFile> agent_state_file(const std::shared_ptr<Agent>& agent);

// Creates the agent. Failure texts: the unknown-mode text, "缺少接入密钥（-key）",
// the server-address error, the state-file errors, "取不到用户主目录，也取不到当前目录".
Result<std::shared_ptr<Agent>> agent_create(const AgentOptions& options, const AgentSetup& setup);

// Requests the agent to stop: stop flag, transfers cancelled, the current
// session closed with "connection closed". Any thread, any number of times.
void agent_stop(Agent& agent);

// Tears the agent down in an order that never frees what another thread may
// still use. true: released (also for no agent; agent is reset). false: a
// consent prompt or a request still uses the record; it is left as it is and
// the caller must end the process. Main thread, from the exit sequence.
bool agent_destroy(std::shared_ptr<Agent>& agent);

}  // namespace tolvex

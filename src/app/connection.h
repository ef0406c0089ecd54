// The connection loop: with a device key in hand, the agent stays connected
// to the server for as long as the process runs. Each pass dials the
// WebSocket with the key, runs the JSON-RPC session, introduces the device
// with hello, serves requests until the connection ends and cleans up what
// the connection left behind; then the loop reconnects after a randomised,
// doubling delay, gives the key up, resets the identity of a deleted
// device, or ends.
//
// run_connection runs on the thread that calls it (the main thread) and
// returns only for the reasons listed below. Other threads take part only
// through the agent record: they set the stop and reconnect flags (read as
// plain flags at fixed points) and close the current session, which the
// loop publishes and clears under the session lock.
//
// The features that the end of a connection must reach (transfers, screen
// and input, kept terminals and jobs, the consent state, the console title,
// the session-events thread ...) plug in through ConnectionHooks; a hook
// left empty means that feature does not exist in this build.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent.h"
#include "base/clock.h"
#include "json/json.h"
#include "net/websocket.h"
#include "rpc/budget.h"
#include "rpc/session.h"

namespace tolvex {

class StateFile;

inline constexpr int64_t kConnectionStepMs = 50;
inline constexpr int64_t kRequestsDrainMs = 4000;
inline constexpr int64_t kUpdateHangAfterLaterMs = 60000;
inline constexpr int64_t kUpdateHangAfterHandoverMs = 65000;
inline constexpr size_t kDialKeyMax = 200;
inline constexpr int kCloseDeviceDeleted = 4010;

inline constexpr int kConnectionEnded = 0;       // stop, moved, uninstall, self-update took over
inline constexpr int kConnectionGaveUp = 1;      // the exit message says why
inline constexpr int kConnectionKeyDropped = 2;  // the caller pairs again

// Where the state of a system-service hand-over stands.
struct HandoverState {
  bool in_progress = false;
  bool moved = false;
};

struct ConnectionHooks {
  // --- around each connection
  std::function<void()> connected;     // after a successful hello
  std::function<void()> disconnected;  // after each connected pass
  // The console title: connected with the technician's name, or not.
  std::function<void(bool connected, std::string_view technician)> title_connection;
  // The recording indicator (name empty when off); connection_lost when the
  // connection's end turns it off.
  std::function<void(bool recording, std::string_view by, bool connection_lost)> set_recording;
  // The session-events thread of this connection; returns what stops and
  // joins it. Empty: the thread does not exist.
  std::function<std::function<void()>(const std::shared_ptr<Session>& session)>
      start_session_events;

  // --- hello
  std::function<std::string()> permission_mode;  // the mode in force
  // The raw JSON value of "admin_kex" when the administrator bypass applies.
  std::function<std::optional<std::string>()> admin_kex;
  // The server's long-term verdict from the hello answer.
  std::function<void(bool long_term, std::string_view reason)> apply_verdict;

  // --- self-update (set up only when these exist)
  std::function<std::string()> program_sha256;  // empty text: not known
  // Reads the offer from the hello result; an error text when malformed.
  std::function<std::optional<std::string>(const json_value& result)> read_update_offer;
  std::function<void()> acknowledge_update;  // a self-update child's first hello

  // --- the end of a connection, in this order (with the agent's own
  // cancel_transfers, clean_temp_files and release_held_input hooks between)
  std::function<void()> reset_screen_input;
  std::function<void(int64_t now_ms)> mark_kept_disconnected;  // terminals and jobs
  std::function<void()> connection_ended;                      // consent: grants and escalation
  std::function<void()> clear_frame_slots;
  std::function<void()> reset_admin_kex;

  // --- the state file beyond what StateFile offers
  std::function<HandoverState()> handover;  // empty: none on this platform
};

using DialFunction = std::function<Result<WebSocketPtr>(
    const WsDialTarget& target, std::string_view key, WsDialOutcome* outcome)>;

// What the loop needs besides the agent record; set up once by start-up.
struct ConnectionEnv {
  Clock* clock = nullptr;              // system_clock() when null
  std::function<uint32_t()> random32;  // 4 random bytes, big-endian; random_bytes when empty
  DialFunction dial;                   // ws_dial when empty
  SessionHandlers handlers;            // the dispatcher
  SessionTiming timing;
  std::shared_ptr<MemoryBudget> budget;  // required; shared by every session of the agent
  StateFile* state = nullptr;            // the agent's state file; null: none
  ConnectionHooks hooks;
};

// Runs the loop. Returns kConnectionEnded, kConnectionGaveUp with
// *exit_message set, or kConnectionKeyDropped. Main thread.
int run_connection(Agent& agent, std::optional<std::string>* exit_message,
                   const ConnectionEnv& env);

}  // namespace tolvex

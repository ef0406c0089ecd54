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
// The features that a connection's start and end must reach (transfers,
// screen and input, kept terminals and jobs, the consent state ...) take
// part through the agent's lifecycle, in the order they were registered.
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

class RecordingState;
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
  // The permission mode in force, announced in hello; the agent's initial
  // mode when empty.
  std::function<std::string()> mode_in_force;
  // The recording indicator the server reports in hello; none when null.
  std::shared_ptr<RecordingState> recording;
  // The administrator key exchange: the session is wiped when a connection
  // attempt begins and after it ends; admin_kex derives the hello's
  // "admin_kex" value for a device (nullopt: none). Empty: no exchange.
  std::function<void()> admin_reset;
  std::function<std::optional<std::string>(std::string_view device_id)> admin_kex;
  // The server's long-term verdict from a hello answer that carries one;
  // empty: the verdict is only recorded.
  std::function<void(bool long_term, std::string_view reason)> apply_verdict;
  // The session-events thread of a connection whose hello answer asks for
  // settings: started after the hello, stopped once the session closed.
  std::function<void(const std::shared_ptr<Session>& session)> session_events_start;
  std::function<void()> session_events_stop;
  // The self-update: announced in hello ("asset", "sha256" when known), the
  // new process's acknowledgement after its first hello (false: it could
  // not be written), and the offer read from every hello answer.
  bool self_update = false;
  std::string program_sha256;
  std::function<bool()> acknowledge_update;
  std::function<void(const json_value* result)> update_offer;
};

// Runs the loop. Returns kConnectionEnded, kConnectionGaveUp with
// *exit_message set, or kConnectionKeyDropped. Main thread.
int run_connection(Agent& agent, std::optional<std::string>* exit_message,
                   const ConnectionEnv& env);

}  // namespace tolvex

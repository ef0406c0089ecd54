// The JSON-RPC session on one open WebSocket, in both directions: requests
// from the server run on threads of their own (at most 16 at once, within
// the agent's memory budget) and are answered; the agent's own calls wait
// for their answers with a deadline; either side sends notifications.
//
// Ownership: rpc_open returns a SessionOwner, the connection loop's handle.
// The Session itself is shared (std::shared_ptr): one reference is the
// owner's, one more is held by each running request, and other threads that
// call or notify (screen frames, transfer progress, the stop path) may hold
// more. The reader and keep-alive threads belong to the owner, which joins
// them in rpc_destroy; request threads are detached and end on their own
// after the close (their cancel state becomes 2), the last reference freeing
// the session and its WebSocket.
//
// Closing is final: the first reason wins, every waiting call returns, the
// WebSocket is shut down so that the reader ends. Frames are written whole
// by ws_send under the stream's write lock; the session's state lock guards
// the ids, the pending calls, the running requests and the closed state; the
// two are never held together. The budget's lock is taken inside the state
// lock when a request is accepted; a request gives its slot and reservation
// back before its answer is sent.
//
// Out of memory: the reader is the thread that drops the connection to free
// what the requests hold, so its own allocations fail instead of waiting
// (base/alloc_failure.h); such a failure also drops the connection.
//
// Threads: every rpc_* function on a Session, any thread. rpc_destroy: the
// owner's thread, never a request thread of the same session.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "json/json.h"
#include "net/websocket.h"
#include "rpc/budget.h"
#include "rpc/message.h"
#include "rpc/request.h"

namespace tolvex {

inline constexpr int64_t kRpcDefaultCallTimeoutMs = 15000;
inline constexpr size_t kRpcMaxRunningRequests = 16;
inline constexpr size_t kRpcRequestOverhead = 240;

// The session's time rules, measured on the clock given to rpc_open. The
// defaults are the protocol's.
struct SessionTiming {
  // The longest single ws_read wait; 0: until the silence limit would be
  // reached. The reader waits for the socket in real time, so a clock that
  // tests move by hand needs a cap for the silence rule to be seen.
  int64_t read_poll_ms = 0;
  int64_t silence_limit_ms = 40001;   // no frame at all for this long ends the session
  int64_t ping_interval_ms = 10000;
};

// A request or an untaken notification as the handler sees it. Views are
// valid while the handler runs.
struct IncomingRequest {
  uint64_t id = 0;                    // 0: no answer is sent
  std::string_view method;
  const json_value* params = nullptr; // nullptr when absent
  std::span<const uint8_t> payload;
};

struct SessionHandlers {
  // Runs on the request's own thread. A failed status without an error in
  // the reply is answered 500 "internal error".
  std::function<Status(RequestContext& context, const IncomingRequest& request, Reply& reply)> request;
  // Offered each notification without a payload first (reader thread);
  // true when it took it. May be empty.
  std::function<bool(std::string_view method, const json_value* params)> notification;
  // Verifies an "admin_auth" member (reader thread); fills the
  // administrator's name (cut to 128 bytes). May be empty.
  std::function<bool(const AdminCheckInput& input, std::string* admin_name)> admin_check;
};

class Session;

// The owner's handle: destroying it is rpc_destroy. Move-only.
class SessionOwner {
 public:
  SessionOwner() = default;
  SessionOwner(SessionOwner&&) noexcept = default;
  SessionOwner& operator=(SessionOwner&& other) noexcept;
  SessionOwner(const SessionOwner&) = delete;
  SessionOwner& operator=(const SessionOwner&) = delete;
  ~SessionOwner();

  // Empty after rpc_destroy.
  const std::shared_ptr<Session>& session() const { return session_; }
  Session& operator*() const { return *session_; }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  friend SessionOwner rpc_open(WebSocketPtr, SessionHandlers, std::shared_ptr<MemoryBudget>,
                               SessionTiming, Clock&);
  friend void rpc_destroy(SessionOwner&);

  std::shared_ptr<Session> session_;
  std::thread reader_;
  std::thread keepalive_;
};

// Starts the reader and keep-alive threads. When the reader cannot be
// started the session is closed with "connection closed" at once. Every time
// rule of the session (silence, keep-alive, call deadlines, the close
// recheck) runs on `clock`, which must outlive the session; the WebSocket
// times its received bytes on it from now on.
SessionOwner rpc_open(WebSocketPtr ws, SessionHandlers handlers,
                      std::shared_ptr<MemoryBudget> budget, SessionTiming timing = {},
                      Clock& clock = system_clock());

// Sends a call and waits for its answer: the whole parsed answer message
// (the caller reads "result" or "error"). Errors: the close reason (or
// "connection closed") when the session is or becomes closed, "context
// deadline exceeded" after timeout_ms (below 1 means 15000). A payload makes
// it a binary frame.
Result<json_document> rpc_call(Session& session, std::string_view method, std::optional<std::string_view> params,
                               std::span<const uint8_t> payload, int64_t timeout_ms);
inline Result<json_document> rpc_call(Session& session, std::string_view method,
                                      std::optional<std::string_view> params, int64_t timeout_ms) {
  return rpc_call(session, method, params, {}, timeout_ms);
}

// Sends a notification; fails when the session is closed or the send fails.
Status rpc_notify(Session& session, std::string_view method, std::optional<std::string_view> params,
                  std::span<const uint8_t> payload = {});

// Marks the session closed (first reason wins), gives running requests
// cancel state 2, wakes every waiter and shuts the WebSocket down.
void rpc_close(Session& session, std::string_view reason);

// Blocks until the session is closed.
void rpc_wait_closed(Session& session);

bool rpc_closed(Session& session);
std::string rpc_close_reason(Session& session);
// The close code the server sent; 0 when none.
int rpc_close_code(Session& session);

// Closes with "connection closed", joins the reader and keep-alive threads
// and drops the owner's reference. Idempotent.
void rpc_destroy(SessionOwner& owner);

// --- the session record (internal to src/rpc) ---

class Session {
 public:
  Session(WebSocketPtr ws, SessionHandlers handlers, std::shared_ptr<MemoryBudget> budget,
          SessionTiming timing, Clock& clock);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

 private:
  struct PendingCall;
  class RunningRequest;
  struct Accepted;

  friend SessionOwner rpc_open(WebSocketPtr, SessionHandlers, std::shared_ptr<MemoryBudget>,
                               SessionTiming, Clock&);
  friend Result<json_document> rpc_call(Session&, std::string_view, std::optional<std::string_view>,
                                        std::span<const uint8_t>, int64_t);
  friend Status rpc_notify(Session&, std::string_view, std::optional<std::string_view>, std::span<const uint8_t>);
  friend void rpc_close(Session&, std::string_view);
  friend void rpc_wait_closed(Session&);
  friend bool rpc_closed(Session&);
  friend std::string rpc_close_reason(Session&);
  friend int rpc_close_code(Session&);

  // Sending (any thread). A send failure closes with "connection closed".
  // The payload is masked in place (the caller's own bytes).
  Status send(std::string json, std::span<uint8_t> payload);
  void answer(uint64_t id, Reply& reply);

  // Reader thread (session_reader.cc).
  void read_loop(const std::shared_ptr<Session>& self);
  std::string read_until_stop(const std::shared_ptr<Session>& self);
  std::optional<std::string> take_message(const std::shared_ptr<Session>& self, bool binary,
                                          std::span<const uint8_t> message);
  void take_request(const std::shared_ptr<Session>& self, json_document message, const RpcFrame& frame);
  void take_answer(json_document message);
  void cancel_request(uint64_t id);
  void refuse(uint64_t id, const char* message);
  bool accept(Accepted& accepted);
  void end_reader(std::string_view reason);

  // Request threads (session_request.cc).
  static void run_request(std::shared_ptr<Session> self, std::unique_ptr<Accepted> accepted);
  void finish_request(RunningRequest& request);

  // Keep-alive thread.
  void keepalive_loop(int64_t opened);

  bool closed_locked() const TVX_REQUIRES(state_lock_) { return closed_; }
  void close_locked(std::string_view reason) TVX_REQUIRES(state_lock_);

  // Constant after construction.
  const WebSocketPtr ws_;
  const SessionHandlers handlers_;
  const std::shared_ptr<MemoryBudget> budget_;
  const SessionTiming timing_;
  Clock& clock_;

  Mutex state_lock_;
  std::condition_variable changed_;  // a call answered, the session closed
  uint64_t call_counter_ TVX_GUARDED_BY(state_lock_) = 0;
  std::list<PendingCall*> pending_ TVX_GUARDED_BY(state_lock_);
  std::list<RunningRequest*> running_ TVX_GUARDED_BY(state_lock_);
  size_t active_ TVX_GUARDED_BY(state_lock_) = 0;
  bool closed_ TVX_GUARDED_BY(state_lock_) = false;
  int close_code_ TVX_GUARDED_BY(state_lock_) = 0;
  std::string close_reason_ TVX_GUARDED_BY(state_lock_);
};

}  // namespace tolvex

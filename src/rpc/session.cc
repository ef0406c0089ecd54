// Opening, closing, calls, notifications, sending and the keep-alive thread.
#include "rpc/session.h"

#include <algorithm>
#include <system_error>

#include "base/clock.h"
#include "rpc/session_internal.h"

namespace tolvex {

namespace {

constexpr const char* kConnectionClosed = "connection closed";
constexpr const char* kDeadlineExceeded = "context deadline exceeded";
// Capacity reserved for close_reason_ in the constructor, so a reason up to this length can be
// stored without growing the string.
constexpr size_t kCloseReasonRoom = 256;

std::span<uint8_t> bytes_of(std::string& text) {
  return std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size());
}

}  // namespace

Session::Session(WebSocketPtr ws, SessionHandlers handlers, std::shared_ptr<MemoryBudget> budget,
                 SessionTiming timing, Clock& clock)
    : ws_(std::move(ws)),
      handlers_(std::move(handlers)),
      budget_(std::move(budget)),
      timing_(timing),
      clock_(clock) {
  // Room for any close reason the reader sets, so that a reader out of
  // memory can still say why it stopped.
  MutexLock lock(state_lock_);
  // The lock is taken only because close_reason_ is guarded by it; no other thread can see the
  // session yet.
  close_reason_.reserve(kCloseReasonRoom);
}

Session::~Session() = default;

// --- closing ---

// The reason is taken before the session counts as closed: when storing it
// fails for want of memory the session stays open for a shorter reason.
void Session::close_locked(std::string_view reason) {
  if (closed_) return;
  close_reason_.assign(reason);
  closed_ = true;
  // Each running handler now sees cancelled() as true. Waiting calls are woken by rpc_close after
  // the lock is released.
  for (RunningRequest* request : running_) request->set_cancel_if_running(CancelState::kSessionClosed);
}

void rpc_close(Session& session, std::string_view reason) {
  {
    MutexLock lock(session.state_lock_);
    session.close_locked(reason);
  }
  // Notified outside the lock. This wakes rpc_call, rpc_wait_closed and the keep-alive wait, and
  // each of them rechecks closed_.
  session.changed_.notify_all();
  ws_shutdown(*session.ws_);
}

void rpc_wait_closed(Session& session) {
  // Every close notifies changed_; the deadline only keeps the wait finite.
  constexpr int64_t kLongWaitMs = 3600 * 1000;
  MutexLock lock(session.state_lock_);
  while (!session.closed_) {
    session.clock_.wait_until(session.changed_, lock.native(), session.clock_.monotonic_ms() + kLongWaitMs);
  }
}

bool rpc_closed(Session& session) {
  MutexLock lock(session.state_lock_);
  return session.closed_;
}

std::string rpc_close_reason(Session& session) {
  MutexLock lock(session.state_lock_);
  return session.close_reason_;
}

int rpc_close_code(Session& session) {
  MutexLock lock(session.state_lock_);
  return session.close_code_;
}

// --- sending ---

// The payload is masked in place, so callers hand over bytes they own.
Status Session::send(std::string json, std::span<uint8_t> payload) {
  Status sent;
  if (payload.empty()) {
    sent = ws_send(*ws_, kWsText, bytes_of(json));
  } else {
    // Both limits are checked before anything is written, so an oversized frame returns a failure
    // without closing the session.
    if (json.size() > kRpcMaxOutgoingJson || json.size() + payload.size() > kRpcMaxOutgoingBinary) {
      return Status::Fail("binary frame too large");
    }
    // The first four bytes give the JSON length, most significant first: 300 bytes of JSON give 00
    // 00 01 2C, followed by the JSON and then the payload.
    const uint32_t length = uint32_t(json.size());
    uint8_t header[kRpcBinaryHeader] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                                        uint8_t(length)};
    const std::span<uint8_t> spans[] = {std::span<uint8_t>(header), bytes_of(json), payload};
    sent = ws_send(*ws_, kWsBinary, std::span<const std::span<uint8_t>>(spans));
  }
  if (!sent.ok()) rpc_close(*this, kConnectionClosed);
  return sent;
}

void Session::answer(uint64_t id, Reply& reply) {
  if (reply.has_error) {
    (void)send(rpc_error_text(id, reply.error_code, reply.error_message), {});
    return;
  }
  (void)send(rpc_result_text(id, reply.result), reply.payload);
}

Status rpc_notify(Session& session, std::string_view method, std::optional<std::string_view> params,
                  std::span<const uint8_t> payload) {
  if (rpc_closed(session)) return Status::Fail(kConnectionClosed);
  // The payload is copied because send masks it in place and the caller's span is read-only.
  std::vector<uint8_t> copy(payload.begin(), payload.end());
  return session.send(rpc_notification_text(method, params), copy);
}

// --- calls ---

Result<json_document> rpc_call(Session& session, std::string_view method, std::optional<std::string_view> params,
                               std::span<const uint8_t> payload, int64_t timeout_ms) {
  // A zero or negative timeout means the default: rpc_call(..., 0) waits up to 15000 ms.
  if (timeout_ms < 1) timeout_ms = kRpcDefaultCallTimeoutMs;
  auto reason_locked = [&session]() TVX_REQUIRES(session.state_lock_) {
    return Error{session.close_reason_.empty() ? std::string(kConnectionClosed) : session.close_reason_};
  };
  Session::PendingCall call;
  {
    MutexLock lock(session.state_lock_);
    if (session.closed_) return reason_locked();
    // Ids start at 1. The call is listed in pending_ before its frame is sent, so it is already
    // registered when its id reaches the server.
    call.id = ++session.call_counter_;
    session.pending_.push_back(&call);
  }
  std::vector<uint8_t> copy(payload.begin(), payload.end());
  Status sent = session.send(rpc_call_text(call.id, method, params), copy);
  // The deadline starts after the send, so time spent writing the frame does not count against
  // timeout_ms.
  const int64_t deadline = session.clock_.monotonic_ms() + timeout_ms;
  MutexLock lock(session.state_lock_);
  if (sent.ok()) {
    // A failed send skips the wait. The loop rechecks after every wake, because changed_ also
    // fires for other calls' answers.
    while (!call.answered && !session.closed_ && session.clock_.monotonic_ms() < deadline) {
      session.clock_.wait_until(session.changed_, lock.native(), deadline);
    }
  }
  // call lives on this stack frame, so it leaves pending_ before any return.
  session.pending_.remove(&call);
  // Results are chosen in this order: an answer first, even if a close followed it, then the close
  // reason, the send error, and finally the deadline.
  if (call.answered) return std::move(*call.answer);
  if (session.closed_) return reason_locked();
  if (!sent.ok()) return sent.error();
  return Error{kDeadlineExceeded};
}

// --- keep-alive ---

// Counts from `opened`, the time the session was opened, not the time this
// thread got to run.
void Session::keepalive_loop(int64_t opened) {
  // With opened at 1000 ms and the default 10000 ms interval, the first ping is due at 11000 ms.
  int64_t last_ping = opened;
  for (;;) {
    {
      MutexLock lock(state_lock_);
      for (;;) {
        if (closed_) return;
        const int64_t now = clock_.monotonic_ms();
        const int64_t due = last_ping + timing_.ping_interval_ms;
        if (due <= now) break;
        clock_.wait_until(changed_, lock.native(), due);  // a close notifies changed_
      }
    }
    // Recorded before the ping, so the next ping is due one interval after this send started,
    // however long ws_ping takes.
    last_ping = clock_.monotonic_ms();
    if (!ws_ping(*ws_).ok()) {
      rpc_close(*this, kConnectionClosed);
      return;
    }
  }
}

// --- the owner ---

SessionOwner rpc_open(WebSocketPtr ws, SessionHandlers handlers,
                      std::shared_ptr<MemoryBudget> budget, SessionTiming timing, Clock& clock) {
  SessionOwner owner;
  if (ws) ws_use_clock(*ws, clock);
  owner.session_ = std::make_shared<Session>(std::move(ws), std::move(handlers), std::move(budget),
                                             timing, clock);
  const std::shared_ptr<Session>& session = owner.session_;
  try {
    // The reader holds its own reference to the session. The keep-alive thread gets a raw pointer,
    // which stays valid because rpc_destroy joins that thread before the owner's reference is
    // dropped.
    owner.reader_ = std::thread([self = session] { self->read_loop(self); });
    owner.keepalive_ = std::thread(
        [raw = session.get(), opened = clock.monotonic_ms()] { raw->keepalive_loop(opened); });
  } catch (const std::system_error&) {
    // Closing shuts the socket down, so a reader that already started can end. rpc_destroy joins
    // only the threads that are joinable.
    rpc_close(*session, kConnectionClosed);
  }
  return owner;
}

void rpc_destroy(SessionOwner& owner) {
  if (!owner.session_) return;
  // Closing first lets both loops observe the close, so the joins below can finish.
  rpc_close(*owner.session_, kConnectionClosed);
  if (owner.reader_.joinable()) owner.reader_.join();
  if (owner.keepalive_.joinable()) owner.keepalive_.join();
  owner.session_.reset();
}

SessionOwner& SessionOwner::operator=(SessionOwner&& other) noexcept {
  if (this != &other) {
    // The current session is closed and its threads joined before the other handle's session and
    // threads are taken over.
    rpc_destroy(*this);
    session_ = std::move(other.session_);
    reader_ = std::move(other.reader_);
    keepalive_ = std::move(other.keepalive_);
  }
  return *this;
}

SessionOwner::~SessionOwner() { rpc_destroy(*this); }

}  // namespace tolvex

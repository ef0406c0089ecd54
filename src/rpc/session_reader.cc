// The reader thread: one per session. It reads frames, refuses malformed
// ones by ending the connection, hands answers to waiting calls, and accepts
// or refuses requests.
#include <algorithm>
#include <new>

#include "base/alloc_failure.h"
#include "base/clock.h"
#include "base/reused_threads.h"
#include "rpc/session.h"
#include "rpc/session_internal.h"

namespace tolvex {

namespace {

constexpr const char* kOutOfMemoryDrop = "out of memory: dropping the connection to release what its requests hold";
constexpr const char* kSilence = "read tcp: i/o timeout";
constexpr const char* kTooMany = "too many concurrent requests";
constexpr const char* kNoThread = "failed to start request thread";
constexpr const char* kOutOfMemory = "out of memory";
constexpr const char* kConnectionClosed = "connection closed";

}  // namespace

void Session::read_loop(const std::shared_ptr<Session>& self) {
  // This thread is the one that drops the connection when memory runs out;
  // waiting for memory here would wait for itself. Its allocations fail
  // instead, and the failure drops the connection.
  AllocationsFailHere no_waiting;
  budget_->set_out_of_memory_waker([](void* ws) { ws_interrupt_read(*static_cast<WebSocket*>(ws)); }, ws_.get());
  std::string reason;
  try {
    reason = read_until_stop(self);
  } catch (const std::bad_alloc&) {
    end_reader(kOutOfMemoryDrop);
    return;
  }
  end_reader(reason);
}

std::string Session::read_until_stop(const std::shared_ptr<Session>& self) {
  for (;;) {
    if (rpc_closed(*this)) return {};
    if (budget_->take_out_of_memory()) return kOutOfMemoryDrop;
    // One wait until the silence limit: frames, a close and the
    // out-of-memory flag all end it earlier.
    int64_t wait = timing_.silence_limit_ms - (clock_.monotonic_ms() - ws_last_received(ws_.get()));
    if (timing_.read_poll_ms > 0) wait = std::min(wait, timing_.read_poll_ms);
    Result<std::optional<WsMessage>> got = ws_read(*ws_, std::max<int64_t>(wait, 1));
    if (!got.ok()) return got.message();
    if (!got->has_value()) {
      if (clock_.monotonic_ms() - ws_last_received(ws_.get()) >= timing_.silence_limit_ms)
        return kSilence;
      continue;
    }
    const WsMessage& message = **got;
    if (std::optional<std::string> stop = take_message(self, message.opcode == kWsBinary, message.payload)) {
      return std::move(*stop);
    }
  }
}

// Allocates nothing for reasons that fit the reserved room, so that it also
// works for a reader that ran out of memory.
void Session::end_reader(std::string_view reason) {
  budget_->clear_out_of_memory_waker(ws_.get());
  // The buffers may be what filled memory; they go first.
  ws_release_buffers(*ws_);
  const int code = ws_close_code(ws_.get());
  {
    MutexLock lock(state_lock_);
    if (code != 0 && close_code_ == 0) close_code_ = code;
    const std::string_view text = reason.empty() ? std::string_view(kConnectionClosed) : reason;
    try {
      close_locked(text);
    } catch (const std::bad_alloc&) {
      close_locked(kOutOfMemoryDrop);  // fits the reserved room
    }
  }
  changed_.notify_all();
  ws_shutdown(*ws_);
}

// A stop reason, or nothing when the message was taken.
std::optional<std::string> Session::take_message(const std::shared_ptr<Session>& self, bool binary,
                                                 std::span<const uint8_t> message) {
  Result<RpcFrame> frame = rpc_split_frame(binary, message);
  if (!frame.ok()) return frame.message();
  Result<json_document> parsed = rpc_parse_frame(*frame);
  if (!parsed.ok()) return parsed.message();
  const json_value* method = json_get(parsed->root(), "method");
  if (method != nullptr && method->is_string() && !method->text().empty()) {
    if (rpc_method_carries_secret(method->text())) parsed->mark_secret();
    take_request(self, std::move(parsed.value()), *frame);
  } else {
    take_answer(std::move(parsed.value()));
  }
  return std::nullopt;
}

void Session::take_answer(json_document message) {
  const std::optional<uint64_t> id = json_get_uint(&message.root(), "id");
  if (!id) return;
  {
    MutexLock lock(state_lock_);
    for (PendingCall* call : pending_) {
      if (call->id != *id || call->answered) continue;
      call->answer.emplace(std::move(message));
      call->answered = true;
      break;
    }
  }
  changed_.notify_all();
}

void Session::cancel_request(uint64_t id) {
  if (id == 0) return;  // requests without an id cannot be named
  MutexLock lock(state_lock_);
  for (RunningRequest* request : running_) {
    if (request->id() == id) request->set_cancel_if_running(CancelState::kCancelledByServer);
  }
}

void Session::refuse(uint64_t id, const char* message) {
  if (id == 0) return;
  Reply reply;
  reply.set_error(500, message);
  answer(id, reply);
}

void Session::take_request(const std::shared_ptr<Session>& self, json_document message, const RpcFrame& frame) {
  const json_value& root = message.root();
  const std::string_view method = json_get_string(&root, "method");
  const uint64_t id = json_get_uint(&root, "id").value_or(0);
  const json_value* params = json_get(root, "params");
  if (method == "$/cancel") {
    cancel_request(json_get_uint(params, "id").value_or(0));
    return;
  }
  if (id == 0 && frame.payload.empty() && handlers_.notification && handlers_.notification(method, params)) return;

  bool admin_verified = false;
  std::string admin_name;
  // The code an administrator signs covers the JSON text only: a request
  // with a binary payload is never verified, so that signed params cannot
  // carry bytes nobody signed.
  if (handlers_.admin_check && frame.payload.empty()) {
    if (std::optional<AdminCheckInput> input = rpc_admin_check_input(root, frame.json)) {
      admin_verified = handlers_.admin_check(*input, &admin_name);
    }
    if (admin_verified) {
      if (admin_name.size() > kRpcAdminNameMax) admin_name.resize(kRpcAdminNameMax);
    } else {
      admin_name.clear();
    }
  }

  std::unique_ptr<Accepted> accepted;
  try {
    accepted = std::make_unique<Accepted>(std::move(message), *this, id, *budget_);
    accepted->payload.assign(frame.payload.begin(), frame.payload.end());
  } catch (const std::bad_alloc&) {
    refuse(id, kOutOfMemory);
    return;
  }
  accepted->method = method;
  accepted->params = params;
  accepted->reservation = frame.payload.size() + 4 * accepted->message.memory_estimate() + kRpcRequestOverhead;
  accepted->request.set_admin(admin_verified, std::move(admin_name));
  if (!accept(*accepted)) return;

  Accepted* raw = accepted.get();
  bool started = false;
  try {
    started = run_on_own_thread([self, raw] { run_request(self, std::unique_ptr<Accepted>(raw)); });
  } catch (const std::bad_alloc&) {
    // The task itself could not be allocated: the request is unlinked before
    // its record goes.
    finish_request(accepted->request);
    refuse(id, kOutOfMemory);
    return;
  }
  if (started) {
    (void)accepted.release();  // the request's thread owns it now
  } else {
    finish_request(accepted->request);
    refuse(id, kNoThread);
  }
}

// Links the request in when it may run; refuses it (or drops it on a closed
// session) otherwise.
bool Session::accept(Accepted& accepted) {
  bool too_many = false;
  {
    MutexLock lock(state_lock_);
    if (closed_) return false;
    if (active_ >= kRpcMaxRunningRequests || !budget_->reserve_first(accepted.reservation)) {
      too_many = true;
    } else {
      ++active_;
      accepted.request.set_first_reservation(accepted.reservation);
      running_.push_back(&accepted.request);
    }
  }
  if (too_many) refuse(accepted.request.id(), kTooMany);
  return !too_many;
}

}  // namespace tolvex

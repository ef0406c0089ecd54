// The reader thread: one per session. It reads frames, refuses malformed
// ones by ending the connection, hands answers to waiting calls, and accepts
// or refuses requests.
#include <new>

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

}  // namespace

void Session::read_loop(const std::shared_ptr<Session>& self) {
  std::string reason;
  for (;;) {
    if (rpc_closed(*this)) break;
    if (budget_->take_out_of_memory()) {
      reason = kOutOfMemoryDrop;
      break;
    }
    Result<std::optional<WsMessage>> got = ws_read(*ws_, timing_.read_poll_ms);
    if (!got.ok()) {
      reason = got.message();
      break;
    }
    if (!got->has_value()) {
      if (monotonic_ms() - ws_last_received(ws_.get()) >= timing_.silence_limit_ms) {
        reason = kSilence;
        break;
      }
      continue;
    }
    const WsMessage& message = **got;
    if (std::optional<std::string> stop = take_message(self, message.opcode == kWsBinary, message.payload)) {
      reason = std::move(*stop);
      break;
    }
  }
  end_reader(std::move(reason));
}

void Session::end_reader(std::string reason) {
  const int code = ws_close_code(ws_.get());
  {
    MutexLock lock(state_lock_);
    if (code != 0 && close_code_ == 0) close_code_ = code;
    close_locked(reason.empty() ? std::string_view("connection closed") : std::string_view(reason));
  }
  changed_.notify_all();
  ws_shutdown(*ws_);
  ws_release_buffers(*ws_);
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
  if (handlers_.admin_check) {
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
    accepted = std::make_unique<Accepted>(std::move(message), id, *budget_);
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
  if (run_on_own_thread([self, raw] { run_request(self, std::unique_ptr<Accepted>(raw)); })) {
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

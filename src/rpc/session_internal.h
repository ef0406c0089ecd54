// The session's private records, shared by session.cc, session_reader.cc and
// session_request.cc. Not for use outside src/rpc.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "rpc/session.h"

namespace tolvex {

// One of the agent's calls waiting for its answer. Lives on the caller's
// stack; linked into the pending list while it waits. Guarded by the state
// lock.
struct Session::PendingCall {
  uint64_t id = 0;
  bool answered = false;
  std::optional<json_document> answer;
};

// A running request as its handler sees it, and its entry in the running
// list. The cancel state is written under the state lock and read from the
// handler's threads; the reservation grows from the handler's threads.
class Session::RunningRequest final : public RequestContext {
 public:
  RunningRequest(Session& session, uint64_t id, MemoryBudget& budget)
      : session_(session), id_(id), budget_(budget) {}

  CancelState cancel_state() const override { return CancelState(cancel_.load(std::memory_order_acquire)); }
  // False once the request has ended: what it held is given back before its
  // answer goes out, and the completion callback must not take more.
  bool reserve_more(size_t bytes) override {
    if (ended_.load(std::memory_order_acquire) || !budget_.reserve_more(bytes)) return false;
    reserved_.fetch_add(bytes);
    return true;
  }
  bool admin_verified() const override { return admin_verified_; }
  std::string admin_name() const override { return admin_name_; }
  // The request's thread holds the session alive while the handler runs.
  bool notify(std::string_view method, std::string_view params_json) override {
    return rpc_notify(session_, method, params_json).ok();
  }
  bool notify_with_payload(std::string_view method, std::string_view params_json,
                           std::span<const uint8_t> payload) override {
    return rpc_notify(session_, method, params_json, payload).ok();
  }

  uint64_t id() const { return id_; }
  size_t reserved() const { return reserved_.load(); }
  // Under the state lock: a state that is already set stays.
  void set_cancel_if_running(CancelState state) {
    int running = int(CancelState::kRunning);
    cancel_.compare_exchange_strong(running, int(state), std::memory_order_acq_rel);
  }
  void set_first_reservation(size_t bytes) { reserved_.store(bytes); }
  // The request's thread, when it gives its reservation back.
  void set_ended() { ended_.store(true, std::memory_order_release); }
  void set_admin(bool verified, std::string name) {
    admin_verified_ = verified;
    admin_name_ = std::move(name);
  }

 private:
  Session& session_;
  const uint64_t id_;
  MemoryBudget& budget_;
  std::atomic<int> cancel_{int(CancelState::kRunning)};
  std::atomic<size_t> reserved_{0};
  std::atomic<bool> ended_{false};
  // Set by the reader before the request thread starts; read-only afterwards.
  bool admin_verified_ = false;
  std::string admin_name_;
};

// Everything a request thread owns: the parsed message (which owns the
// method and params), a copy of the payload, and the running entry.
struct Session::Accepted {
  Accepted(json_document parsed, Session& session, uint64_t id, MemoryBudget& budget)
      : message(std::move(parsed)), request(session, id, budget) {}

  json_document message;
  std::string_view method;            // into message
  const json_value* params = nullptr; // into message
  std::vector<uint8_t> payload;
  size_t reservation = 0;
  RunningRequest request;
};

}  // namespace tolvex

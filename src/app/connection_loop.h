// The connection loop's private class, shared by connection.cc (the loop,
// its decision and waits), connection_pass.cc (one connection) and
// connection_give_up.cc. Not for use outside the connection loop.
#pragma once

#include <optional>
#include <string>

#include "app/connection.h"
#include "app/connection_decision.h"
#include "app/connection_hello.h"

namespace tolvex {

class ConnectionLoop {
 public:
  ConnectionLoop(Agent& agent, const ConnectionEnv& env);
  int run(std::optional<std::string>* exit_message);

 private:
  // What a step tells the loop.
  enum class Next { kContinue, kEnd, kResult };

  // connection.cc
  void start();
  int finish(int result);
  Next after_pass();
  void reconnect_after_delay();
  bool update_hang_protection();
  HandoverState handover() const;
  uint32_t random32() const;
  void sleep_step();

  // connection_pass.cc
  Next one_pass();
  bool dial(WebSocketPtr* ws);
  void serve(WebSocketPtr ws);
  bool say_hello(const std::shared_ptr<Session>& session);
  void hello_succeeded(const HelloAnswer& answer);
  void apply_verdict(const HelloAnswer& answer);
  void clear_key_revoked_time();
  void acknowledge_update();
  void end_of_connection(SessionOwner& owner);

  // connection_give_up.cc
  Next give_up();
  bool reset_identity();
  void clear_stored_key();
  bool file_holds_other_key();
  Next drop_key(bool identity_reset);

  Agent& agent_;
  const ConnectionEnv& env_;
  Clock& clock_;

  int64_t delay_ms_ = 1000;
  std::string reason_;
  PassFlags pass_;
  int result_ = 0;
  std::optional<std::string> exit_message_;
};

}  // namespace tolvex

// The method dispatcher: where every request from the server, and every
// notification nobody else took, ends up. It owns the uninstall and update
// gate, the steps taken before each method (the escalation idle check and
// the activity hook), the method table and the handlers installed into it.
//
// Handlers are installed by the application's one wiring function before
// the first session opens; a method without a handler is answered exactly
// like a method not in the table: 404 "unknown method: %s". What the
// dispatcher needs of the rest of the agent comes in as DispatchHooks; an
// empty hook means "nothing of that kind".
//
// Threads: install() before any request is handled (one thread). After that
// handle_request and handle_notification from any number of request and
// reader threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "json/json.h"
#include "rpc/method_table.h"
#include "rpc/request.h"
#include "rpc/session.h"

namespace tolvex {

// One call of a method as its handler sees it. Views are valid while the
// handler runs.
struct MethodCall {
  RequestContext& context;
  std::string_view method;
  const json_value* params = nullptr;  // nullptr when absent
  std::span<const uint8_t> payload;
  std::string_view params_type;        // for ParamsDecoder
};

// Fills the reply with a result or an error.
using MethodHandler = std::function<void(const MethodCall& call, Reply& reply)>;

struct DispatchHooks {
  // The device is uninstalling itself: only agent.uninstall runs.
  std::function<bool()> uninstalling;
  // Around a guarded method: enter raises the count of guarded requests in
  // flight (under the runtime lock) and returns false, raising nothing,
  // once the self-update has begun replacing the program; leave lowers it.
  std::function<bool()> enter_guarded;
  std::function<void()> leave_guarded;
  // The permission-escalation idle check, with the current monotonic time;
  // it ends an idle escalation itself (mode change and notice).
  std::function<void(int64_t now_ms)> escalation_idle_check;
  // Called with the method name before every method but the statistics.
  std::function<void(std::string_view method)> activity;
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatchHooks hooks = {}, Clock& clock = system_clock());
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Sets the handler of a method of the table. Fails for a name not in the
  // table and for the service methods, which stay unknown on this platform.
  Status install(std::string_view method, MethodHandler handler);
  bool installed(std::string_view method) const;

  // handle_request: the gate, then the dispatcher. Always ok; the outcome is
  // in the reply.
  Status handle_request(RequestContext& context, const IncomingRequest& request, Reply& reply);

  // handle_notification: takes "screen.ack" when its handler is installed
  // (the reply is thrown away); false for everything else, which then goes
  // through handle_request without an answer.
  bool handle_notification(std::string_view method, const json_value* params);

  // The session's request and notification handlers bound to this
  // dispatcher (which they keep alive); the administrator check is left for
  // the caller to set.
  static SessionHandlers session_handlers(std::shared_ptr<Dispatcher> dispatcher);

 private:
  void dispatch(RequestContext& context, const IncomingRequest& request, size_t index, Reply& reply);

  const DispatchHooks hooks_;
  Clock& clock_;
  std::array<MethodHandler, kMethodCount> handlers_;  // set before requests arrive
};

}  // namespace tolvex

/*
 * Routes each server request through an uninstall gate and, for guarded methods, an update gate,
 * then through the per-method hooks to the handler installed at the method's table index. Handlers
 * live in an array indexed like kMethodTable and are filled by install() before requests arrive,
 * so the request path only reads it. Anything without a handler is answered with 404, including
 * names outside the table and the service methods install() refuses. Notifications are taken only
 * for screen.ack, whose handler runs against a context of its own and whose reply is dropped.
 */
#include "rpc/dispatcher.h"

namespace tolvex {

namespace {

constexpr std::string_view kUninstallMethod = "agent.uninstall";
constexpr std::string_view kScreenAck = "screen.ack";

// The context of a notification taken outside any request: never cancelled,
// no memory of its own, not from an administrator.
class NotificationContext final : public RequestContext {
 public:
  CancelState cancel_state() const override { return CancelState::kRunning; }
  // reserve_more always refuses, so a handler called for a notification cannot reserve request
  // memory.
  bool reserve_more(size_t) override { return false; }
  bool admin_verified() const override { return false; }
  std::string admin_name() const override { return {}; }
};

// The %.*s form prints the view by its length, since a string_view need not end in a NUL.
void unknown_method(Reply& reply, std::string_view method) {
  reply_error(reply, 404, "unknown method: %.*s", int(method.size()), method.data());
}

}  // namespace

size_t method_index(std::string_view name) {
  for (size_t i = 0; i < kMethodCount; ++i) {
    if (kMethodTable[i].name == name) return i;
  }
  // kMethodCount is one past the last index and serves as the "not found" value every caller
  // tests.
  return kMethodCount;
}

bool is_statistics_method(std::string_view name) { return name == "sys.stats" || name == "sys.nics"; }

bool is_service_method(std::string_view name) {
  return name == "service.request" || name == "service.uninstall" || name == "service.pause";
}

Dispatcher::Dispatcher(DispatchHooks hooks, Clock& clock) : hooks_(std::move(hooks)), clock_(clock) {}

Status Dispatcher::install(std::string_view method, MethodHandler handler) {
  const size_t index = method_index(method);
  if (index == kMethodCount) return Status::Fail("not in the method table: " + std::string(method));
  // Refusing here leaves the service slots empty, so dispatch() answers them with the same 404 as
  // a name outside the table.
  if (is_service_method(method)) return Status::Fail("no system service on this platform: " + std::string(method));
  handlers_[index] = std::move(handler);
  return Status::Ok();
}

bool Dispatcher::installed(std::string_view method) const {
  const size_t index = method_index(method);
  return index != kMethodCount && handlers_[index] != nullptr;
}

Status Dispatcher::handle_request(RequestContext& context, const IncomingRequest& request, Reply& reply) {
  // While uninstalling, every method except agent.uninstall gets 503; an empty hook means the gate
  // is never closed.
  if (hooks_.uninstalling && hooks_.uninstalling() && request.method != kUninstallMethod) {
    reply.set_error(503, "this device is uninstalling itself");
    return Status::Ok();
  }
  const size_t index = method_index(request.method);
  // Unknown names still go through dispatch() so they pass the hooks and get their 404 from one
  // place; unguarded methods skip the update gate.
  if (index == kMethodCount || !kMethodTable[index].guarded) {
    dispatch(context, request, index, reply);
    return Status::Ok();
  }
  // When enter_guarded refuses it raised no count, so returning here without leave_guarded keeps
  // the count balanced.
  if (hooks_.enter_guarded && !hooks_.enter_guarded()) {
    reply.set_error(503, "this device is restarting to update itself, try again in a moment");
    return Status::Ok();
  }
  dispatch(context, request, index, reply);
  // Leave is called only on the path whose enter succeeded.
  if (hooks_.leave_guarded) hooks_.leave_guarded();
  return Status::Ok();
}

void Dispatcher::dispatch(RequestContext& context, const IncomingRequest& request, size_t index, Reply& reply) {
  // sys.stats and sys.nics skip both hooks, so polling statistics neither runs the escalation idle
  // check nor counts as activity.
  if (!is_statistics_method(request.method)) {
    if (hooks_.escalation_idle_check) hooks_.escalation_idle_check(clock_.monotonic_ms());
    if (hooks_.activity) hooks_.activity(request.method);
  }
  if (index == kMethodCount || !handlers_[index]) {
    unknown_method(reply, request.method);
    return;
  }
  const MethodCall call{context, request.method, request.params, request.payload, kMethodTable[index].params_type};
  handlers_[index](call, reply);
}

bool Dispatcher::handle_notification(std::string_view method, const json_value* params) {
  if (method != kScreenAck) return false;
  // method equals kScreenAck here and screen.ack is in the table, so the index is valid.
  const MethodHandler& handler = handlers_[method_index(kScreenAck)];
  if (!handler) return false;
  NotificationContext context;
  Reply scratch;
  // A notification has no payload and no params type; scratch collects whatever the handler writes
  // and is discarded.
  handler(MethodCall{context, method, params, {}, ""}, scratch);
  return true;
}

SessionHandlers Dispatcher::session_handlers(std::shared_ptr<Dispatcher> dispatcher) {
  SessionHandlers handlers;
  // Each lambda holds its own copy of the shared_ptr, so the dispatcher lives as long as either
  // handler does.
  handlers.request = [dispatcher](RequestContext& context, const IncomingRequest& request, Reply& reply) {
    return dispatcher->handle_request(context, request, reply);
  };
  handlers.notification = [dispatcher](std::string_view method, const json_value* params) {
    return dispatcher->handle_notification(method, params);
  };
  return handlers;
}

}  // namespace tolvex

// The narrow interface between the JSON-RPC session and the handlers of
// operations. A handler sees only this: what it may ask of its request
// (cancel state, memory reservation, administrator verification) and the
// reply it fills. Operation modules include this header and nothing else of
// the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex {

// Cancel state of a running request.
enum class CancelState : int {
  kRunning = 0,
  kCancelledByServer = 1,  // "$/cancel" named this request
  kSessionClosed = 2,      // the connection ended
};

// What a handler may ask of its request. Valid until the request ends; the
// methods are safe from the request's own thread and from threads the handler
// starts and joins before it returns.
class RequestContext {
 public:
  virtual ~RequestContext() = default;
  virtual CancelState cancel_state() const = 0;
  bool cancelled() const { return cancel_state() != CancelState::kRunning; }
  // Adds bytes to this request's share of the memory budget; false when the
  // budget cannot grant them.
  virtual bool reserve_more(size_t bytes) = 0;
  virtual bool admin_verified() const = 0;
  // The verified administrator's text (empty when not verified).
  virtual std::string admin_name() const = 0;
  // Sends a notification (params_json: a JSON object) to the server on this
  // request's connection while the request runs, e.g. the progress of a
  // transfer. False when it was not sent: the connection is closed, the
  // send failed, or the context has no connection (the default).
  virtual bool notify(std::string_view method, std::string_view params_json) {
    (void)method;
    (void)params_json;
    return false;
  }
  // The same with bytes after the JSON text, sent as one binary frame (a
  // screen frame with its picture).
  virtual bool notify_with_payload(std::string_view method, std::string_view params_json,
                                   std::span<const uint8_t> payload) {
    (void)method;
    (void)params_json;
    (void)payload;
    return false;
  }
};

// What a handler fills. An empty result text is sent as null. An error
// replaces any result; its code is sent unchanged when in 400..599, else 500.
struct Reply {
  std::string result;             // JSON text
  std::vector<uint8_t> payload;   // bytes sent after the JSON in a binary frame
  bool has_error = false;
  int error_code = 0;
  std::string error_message;
  // Runs after the answer has been sent. The request has given back its
  // slot and its reservation by then: reserve_more fails there.
  std::function<void()> on_sent;

  void set_error(int code, std::string message) {
    has_error = true;
    error_code = code;
    error_message = std::move(message);
  }
};

// printf-style set_error.
void reply_error(Reply& reply, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace tolvex

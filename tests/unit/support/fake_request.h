// A request context and a way to run one method through a dispatcher, for
// the dispatcher tests.
#pragma once

#include <string>

#include "json/json.h"
#include "rpc/dispatcher.h"

namespace tolvex::testing {

class FakeContext final : public RequestContext {
 public:
  CancelState cancel_state() const override { return CancelState::kRunning; }
  bool reserve_more(size_t) override { return true; }
  bool admin_verified() const override { return false; }
  std::string admin_name() const override { return {}; }
};

// Runs method with params (JSON text, "" for none) and returns the reply.
inline Reply run_method(Dispatcher& dispatcher, std::string_view method, std::string_view params_json = "") {
  FakeContext context;
  Reply reply;
  std::optional<json_document> params;
  if (!params_json.empty()) params.emplace(std::move(json_parse(params_json).value()));
  const IncomingRequest request{1, method, params ? &params->root() : nullptr, {}};
  (void)dispatcher.handle_request(context, request, reply);
  return reply;
}

}  // namespace tolvex::testing

#include "input/input_install.h"

#include "input/input_decode.h"
#include "input/remote_input.h"

namespace tolvex {

Status install_input(Dispatcher& dispatcher, Lifecycle& lifecycle, std::shared_ptr<Consent> consent) {
  auto input = std::make_shared<RemoteInput>(RemoteInputOptions{std::move(consent), nullptr, nullptr, {}});
  lifecycle.add(input);
  return dispatcher.install("input", [input](const MethodCall& call, Reply& reply) {
    if (std::unique_ptr<InputBatch> batch = input_decode(call.params, call.params_type, reply))
      input->handle(call.context, *batch, reply);
  });
}

}  // namespace tolvex

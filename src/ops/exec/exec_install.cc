#include "ops/exec/exec_install.h"

#include <optional>

#include "ops/exec/exec_gate.h"
#include "rpc/params.h"

namespace tolvex {
namespace {

// "ExecParams", decoded member by member; the first bad one answers.
std::optional<ExecParams> exec_params(const MethodCall& call, Reply& reply) {
  ParamsDecoder decoder(call.params, call.params_type, reply);
  ExecParams params;
  if (auto v = decoder.string("command")) params.command = std::string(*v);
  if (auto v = decoder.string("shell")) params.shell = std::string(*v);
  if (auto v = decoder.string("cwd")) params.cwd = std::string(*v);
  if (auto v = decoder.integer("timeout_sec")) params.timeout_sec = *v;
  if (auto v = decoder.boolean("run_as_user")) params.run_as_user = *v;
  if (decoder.failed()) return std::nullopt;
  params.had_nul = decoder.had_nul();
  return params;
}

}  // namespace

Status install_exec(Dispatcher& dispatcher, std::shared_ptr<Consent> consent, std::string home_dir) {
  return dispatcher.install("exec", [consent, home_dir](const MethodCall& call, Reply& reply) {
    if (std::optional<ExecParams> params = exec_params(call, reply)) {
      exec_handle(*consent, call.context, *params, home_dir, reply);
    }
  });
}

}  // namespace tolvex

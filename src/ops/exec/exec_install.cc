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
  auto had_nul = [&decoder](std::string_view name) {
    const json_value* value = json_get(decoder.object(), name);
    return value != nullptr && value->had_nul();
  };
  params.command_had_nul = had_nul("command");
  params.shell_had_nul = had_nul("shell");
  params.cwd_had_nul = had_nul("cwd");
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

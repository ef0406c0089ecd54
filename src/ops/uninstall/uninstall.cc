/*
 * Registers agent.uninstall, which only announces and requests the removal: it names the operator,
 * sends the notice through notice_and_log, calls request and answers ok, while the deletion itself
 * runs later.
 */
#include "ops/uninstall/uninstall.h"

#include "diag/console.h"
#include "rpc/params.h"
#include "state/state_file.h"

namespace tolvex {

std::string uninstall_operator(std::optional<std::string_view> by) {
  // An absent name, an empty one and one that fails the name rule all fall back to the fixed
  // label, so unchecked server text never reaches the notice.
  if (by && !by->empty() && is_valid_technician_name(*by)) return std::string(*by);
  return "管理员";
}

Status install_uninstall(Dispatcher& dispatcher, std::function<void()> request) {
  return dispatcher.install("agent.uninstall", [request](const MethodCall& call, Reply& reply) {
    ParamsDecoder decoder(call.params, call.params_type, reply);
    const std::optional<std::string_view> by = decoder.string("by");
    if (decoder.failed()) return;
    const std::string who = uninstall_operator(by);
    notice_and_log("服务器要求从这台电脑上卸载被控端（操作人 %s）：断开后删除本机的密钥、配置和程序文件，然后退出",
                   who.c_str());
    if (request) request();
    reply.result = "{\"ok\":true}";
  });
}

}  // namespace tolvex

#include "ops/exec/exec_gate.h"

#include <utility>

namespace tolvex {

std::string ExecConsentGate::mode() { return std::string(mode_name(consent_.permission_mode())); }

bool ExecConsentGate::admin_bypass(std::string_view title) {
  return consent_.admin_bypass_check(request_, title, false);
}

Status ExecConsentGate::confirm(std::string_view title, std::string_view kind_word,
                                std::string_view summary, std::string_view body) {
  return consent_.confirm_operation(request_, title, kind_word, summary, body);
}

void exec_handle(Consent& consent, RequestContext& request, const ExecParams& params,
                 const std::string& home_dir, Reply& reply,
                 std::function<void(const std::string& text)> notice) {
  ExecConsentGate gate(consent, request);
  ExecContext context;
  context.gate = &gate;
  context.home_dir = home_dir;
  context.cancelled = [&request] { return request.cancelled(); };
  context.reserve_more = [&request](size_t bytes) { return request.reserve_more(bytes); };
  context.notice = std::move(notice);
  Result<std::string> result = exec_run(params, context);
  if (result.ok()) {
    reply.result = std::move(result.value());
  } else {
    reply.set_error(result.code(), result.message());
  }
}

}  // namespace tolvex

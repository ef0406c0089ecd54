// The gate of state-changing operations and its confirm-mode question.
#include <string>

#include "base/format.h"
#include "consent/consent.h"
#include "diag/safe_display.h"
#include "rpc/request.h"

namespace tolvex {

// The message depends on why the question failed. While a terminal is available, the person
// declined or did not answer in time. Without one, a run_as_ of "service" gets its own
// unattended-device text, and any other run is told to use a terminal window or another mode.
std::string Consent::refusal_text() const {
  if (!terminal_unavailable_()) {
    return "the person at the device declined this operation (or did not answer in time)";
  }
  if (run_as_ == "service") {
    return "这台电脑现在没有人能确认（无人登录、界面助手未连接、已锁屏或处于安全桌面）";
  }
  return "this device asks the person at it to confirm each operation, but there is no terminal "
         "to ask in; run the agent in a terminal window, or use full or read-only mode";
}

// A timeout keeps its own word. A withdrawn question, or any stop while host_presenter_ is set,
// counts as declined. Otherwise the word depends on whether the terminal is unavailable.
std::string_view Consent::refusal_word(PromptStop stop) const {
  if (stop == PromptStop::kTimedOut) return "timeout";
  if (stop == PromptStop::kWithdrawn || host_presenter_) return "declined";
  return terminal_unavailable_() ? "unavailable" : "declined";
}

Status Consent::confirm_operation(const RequestContext& request, std::string_view title,
                                  std::string_view kind_word, std::string_view summary,
                                  std::string_view body) {
  // The limit counts UTF-8 characters, not bytes, and is checked before anything is shown. A body
  // of kConfirmBodyMaxChars + 1 characters returns 400 and nobody is asked.
  const size_t chars = utf8_char_count(body);
  if (chars > kConfirmBodyMaxChars) {
    return Status::Fail(
        string_printf("this device asks the person at it to confirm every %s, and this one is "
                       "too long to be shown in full (%lu characters on screen, the limit is %d); "
                       "nothing was shown and nothing was done",
                       std::string(kind_word).c_str(), static_cast<unsigned long>(chars),
                       static_cast<int>(kConfirmBodyMaxChars)),
        400);
  }
  if (consent_ask(request, ConsentQuestion{title, summary, body, nullptr})) return Status::Ok();
  return Status::Fail(refusal_text(), 403);
}

// Copies a failed Status's code and message into the reply and returns whether the question was
// allowed.
bool Consent::confirm_operation(const RequestContext& request, std::string_view title,
                                std::string_view kind_word, std::string_view summary,
                                std::string_view body, Reply& reply) {
  const Status answer = confirm_operation(request, title, kind_word, summary, body);
  if (!answer.ok()) reply.set_error(answer.code(), answer.message());
  return answer.ok();
}

Status Consent::operation_gate(const RequestContext& request, const GateQuestion& question) {
  switch (permission_mode()) {
    case PermissionMode::kReadonly:
      return Status::Fail(kReadonlyRefusal, 403);
    case PermissionMode::kConfirm:
      break;
    case PermissionMode::kFull:
      return Status::Ok();
  }
  // Only confirm mode reaches this point. A verified administrator bypass skips the question, and
  // because it is the unthrottled form its notice is written every time.
  if (admin_bypass_check(request, question.title, false)) return Status::Ok();
  Status answer = confirm_operation(request, question.title, question.kind_word, question.summary,
                                    question.body);
  // The question's own refusal notice is sent only on refusal, and only when it is not empty.
  if (!answer.ok() && !question.refusal_notice.empty()) {
    notice(std::string(question.refusal_notice));
  }
  return answer;
}

bool Consent::operation_gate(const RequestContext& request, const GateQuestion& question,
                             Reply& reply) {
  const Status answer = operation_gate(request, question);
  if (!answer.ok()) reply.set_error(answer.code(), answer.message());
  return answer.ok();
}

}  // namespace tolvex

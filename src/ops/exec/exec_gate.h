// The exec operation on the agent's consent state: the permission gate that
// exec_run asks, and the handler body that runs one request.
//
// Threads: a gate belongs to one request and is used on that request's
// thread; exec_handle blocks it until the command has ended (or the question
// was refused).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "consent/consent.h"
#include "ops/exec/exec.h"
#include "rpc/request.h"

namespace tolvex {

class ExecConsentGate final : public ConsentGate {
 public:
  ExecConsentGate(Consent& consent, const RequestContext& request)
      : consent_(consent), request_(request) {}

  std::string mode() override;
  bool admin_bypass(std::string_view title) override;
  Status confirm(std::string_view title, std::string_view kind_word, std::string_view summary,
                 std::string_view body) override;

 private:
  Consent& consent_;
  const RequestContext& request_;
};

// Runs "exec" for this request and fills the reply: the result object, or
// the error with its code. notice replaces activity_notice when given.
void exec_handle(Consent& consent, RequestContext& request, const ExecParams& params,
                 const std::string& home_dir, Reply& reply,
                 std::function<void(const std::string& text)> notice = {});

}  // namespace tolvex

// The "exec" method in the dispatcher: its parameters decoded with the
// protocol's exact texts, then run behind the consent gate.
//
// Main thread, once, before the first session opens; the handler then runs
// on request threads.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "consent/consent.h"
#include "rpc/dispatcher.h"

namespace tolvex {

// Fails when the dispatcher refuses the method.
Status install_exec(Dispatcher& dispatcher, std::shared_ptr<Consent> consent, std::string home_dir);

}  // namespace tolvex

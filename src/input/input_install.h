// The "input" method in the dispatcher, and remote input's part in the
// lifecycle (held input released at disconnect, at a local question and at
// exit).
//
// Main thread, once, before the first session opens and before any thread
// raises lifecycle events.
#pragma once

#include <memory>

#include "base/status.h"
#include "consent/consent.h"
#include "rpc/dispatcher.h"
#include "rpc/lifecycle.h"

namespace tolvex {

Status install_input(Dispatcher& dispatcher, Lifecycle& lifecycle, std::shared_ptr<Consent> consent);

}  // namespace tolvex

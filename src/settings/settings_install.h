// The settings and long-term-device methods in the dispatcher:
// "settings.set", "session.keep" and "session.kept".
//
// Main thread, once, before the first session opens; the handlers then run
// on request threads.
#pragma once

#include <memory>

#include "base/status.h"
#include "rpc/dispatcher.h"
#include "settings/settings.h"

namespace tolvex {

// Fails when the dispatcher refuses a method.
Status install_settings(Dispatcher& dispatcher, std::shared_ptr<Settings> settings);

}  // namespace tolvex

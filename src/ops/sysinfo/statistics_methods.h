// sys.stats and sys.nics wired into the dispatcher: the results come from
// ops/sysinfo.h, read below the given root (the running system for "").
// Installed by the application's wiring function; any thread afterwards.
#pragma once

#include "ops/sysinfo/sysinfo.h"
#include "rpc/dispatcher.h"

namespace tolvex {

// Fails when the dispatcher refuses a method name.
Status install_statistics_methods(Dispatcher& dispatcher, SysPaths paths = {}, Clock& clock = system_clock());

}  // namespace tolvex

// The fs.* methods in the dispatcher: parameters decoded with the
// protocol's exact texts, then handed to one FileOps shared by all requests.
// Its standing records drop every grant when the consent module revokes
// them (through the agent's lifecycle).
//
// Main thread, once, before the first session opens; the handlers then run
// on request threads.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "consent/consent.h"
#include "ops/fs/fs_ops.h"
#include "rpc/dispatcher.h"
#include "rpc/lifecycle.h"

namespace tolvex {

// Fails, naming the method, when the dispatcher refuses one. Returns the
// operations object through out (when given) for the uploads to share.
Status install_fs(Dispatcher& dispatcher, std::shared_ptr<Consent> consent, std::string home_dir,
                  Lifecycle& lifecycle, PartTracking parts = {},
                  std::shared_ptr<FileOps>* out = nullptr);

}  // namespace tolvex

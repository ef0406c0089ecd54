// The pty.* methods in the dispatcher, and the terminals' part in the
// agent's lifecycle: a stricter mode, the end of "allow all", a refused key
// or an identity reset end every session ("[终端] <reason>，已经结束了 N 个
// 终端会话"), and so does the shutdown, which also stops the reaper. A lost
// connection ends nothing: a kept session ends by the idle rule like any
// other.
//
// Main thread, once, before the first session opens; the handlers then run
// on request threads.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "consent/consent.h"
#include "ops/term/pty_manager.h"
#include "rpc/dispatcher.h"
#include "rpc/lifecycle.h"

namespace tolvex {

// Installs the six methods on a manager of its own and registers its
// lifecycle observer. Fails when the dispatcher refuses a method.
Status install_term(Dispatcher& dispatcher, Lifecycle& lifecycle, std::shared_ptr<Consent> consent,
                    std::string home_dir);

// The same with a given manager and notice function (empty:
// activity_notice), without the observer.
Status install_term_methods(Dispatcher& dispatcher, std::shared_ptr<PtyManager> manager,
                            std::shared_ptr<Consent> consent, std::string home_dir,
                            std::function<void(const std::string& text)> notice = {});

// The observer install_term registers.
std::shared_ptr<LifecycleObserver> term_lifecycle(std::shared_ptr<PtyManager> manager,
                                                  std::function<void(const std::string& text)> notice = {});

}  // namespace tolvex

// SIGINT, SIGTERM and SIGHUP as a stop request, and the signal state of
// children. SIGHUP (the terminal window was closed) stops the agent through
// its whole exit sequence like SIGTERM, unless it was already ignored when
// the agent started (nohup); then it stays ignored.
//
// From the first stop_signals_register on, the stop signals never end the
// process by their default action: they are blocked and one waiting thread
// takes them and runs the registered callback. Each registration allows one
// more run of the callback (the first signal after it); later signals are
// ignored until the next registration. The callback runs on the waiting
// thread and must be safe to run more than once.
//
// The mask in force before the stop signals were first blocked is kept for
// children: child_signal_reset, run in every child between fork and exec,
// restores it and gives SIGPIPE its default action again, so a command
// started by the agent can be interrupted normally.
//
// stop_signals_register: any thread, but the main thread must call it first
// (threads inherit its mask). child_signal_reset: async-signal-safe.
#pragma once

#include <functional>

#include "base/status.h"

namespace tolvex {

using StopCallback = std::function<void()>;

// Stores the callback (replacing an earlier one), blocks the stop signals in
// the calling thread and starts the waiting thread if it is not running yet.
// Fails only when a handler cannot be installed or blocking fails, with the
// system error text; a waiting
// thread that cannot be started leaves the signals without effect.
Status stop_signals_register(StopCallback callback);

// SIGPIPE to its default action; the saved mask back while the stop signals
// are blocked and waited for.
void child_signal_reset();

}  // namespace tolvex

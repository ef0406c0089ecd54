// The start-up sequence and the run loop: with the options the command line
// accepted, find the state file, settle the server origin, create the agent,
// choose where the device key comes from, and alternate pairing and
// connection passes until something ends the process; every ending is
// mapped to an exit code and a message, and the exit sequence follows.
//
// Main thread only. The stop callback that start-up registers runs on the
// signal-waiting thread and touches only the StopRecord.
//
// Not in this build yet, each behind a named step: the self-update set-up
// and the local page.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "app/agent.h"
#include "app/cmdline.h"
#include "app/process.h"
#include "state/origin.h"

namespace tolvex {

class PairSession;

// What the stop callback acts on.
struct StopRecord {
  std::atomic<uint32_t> quit{0};
  // Cancels the binding and code flows (the interactive session has a stop
  // flag of its own).
  std::atomic<bool> flows_cancel{false};
  // The pairing interface; guarded by StartupShared::state_lock.
  std::shared_ptr<PairSession> pairing;
  // The agent being connected; guarded by StartupShared::agent_lock.
  std::shared_ptr<Agent> agent;
};

// The console banner printed at the start of every connection pass.
struct BannerInputs {
  std::string device_id;
  std::string display_name;
  std::string mode;
  std::string server;
  std::string origin_note;  // origin_label() of the server origin
  std::string build_commit;
};
std::string console_banner(const BannerInputs& in);

// "接入密钥: %s" names one of these.
enum class KeySource { kEnvironment, kCommandLine, kBound, kStored, kNoneWithCode, kNone };
std::string_view key_source_text(KeySource source);

// The whole sequence; returns the exit code.
int start_up(StartupShared& shared, const StartOptions& options, const ArgumentCopy& args);

}  // namespace tolvex

// What the start-up sequence builds and the run loop uses, shared by the
// startup_*.cc files. Main thread only, except where a member says so.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/agent.h"
#include "app/startup.h"
#include "app/connection.h"
#include "pairing/pair_console.h"
#include "state/origin.h"

namespace tolvex {

class AdminVerifier;
class Consent;
class PairingFlows;
class Dispatcher;
class RecordingState;
class SessionEvents;
class Settings;
class StateFile;
struct SelfUpdateParts;
struct LiveParts;
struct UninstallPlan;
class JobManager;

struct Runtime {
  Runtime(StartupShared& s, const StartOptions& o, const ArgumentCopy& a)
      : shared(s), options(o), args(a) {}

  StartupShared& shared;
  StartOptions options;  // a copy: start-up drops the code and clears the binding ID as it goes
  const ArgumentCopy& args;
  // Captured by the stop callback, which may run after start_up returned.
  std::shared_ptr<StopRecord> stop = std::make_shared<StopRecord>();
  bool stop_registered = false;

  ServerOrigin origin;
  std::string file_name_code;
  bool code_from_link = false;

  std::shared_ptr<Agent> agent;
  std::shared_ptr<StateFile> state;
  std::shared_ptr<Consent> consent;
  std::shared_ptr<SessionEvents> session_events;  // made before consent, which wakes it
  std::shared_ptr<AdminVerifier> admin;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<RecordingState> recording;
  ConnectionEnv connection;
  std::shared_ptr<SelfUpdateParts> self_update;  // startup_update.cc
  std::shared_ptr<JobManager> jobs;
  bool tls_ready = false;
  std::shared_ptr<LiveParts> live;  // startup_instance.cc

  KeySource key_source = KeySource::kNone;
  bool pairing_needed = false;
  std::string last_technician;

  // Pairing: the terminal as pairing sees it, and whether standard input
  // is a terminal someone can answer in.
  std::unique_ptr<PairConsole> pair_console;
  bool interactive = false;
  bool paired_by_bypass = false;
};

// The start-failure output (as the entry point writes it): "启动失败: <reason>\n"
// and the usage line on standard error, the log line; returns 2.
int start_failure(std::string_view reason);

// startup.cc: the system service the state file says took this device
// over; empty when none (or no state file).
std::string service_taken_over(Runtime& rt);

// startup_keys.cc: key selection; an exit code when start-up ends there.
std::optional<int> choose_key(Runtime& rt);

// startup_run.cc: the run loop; the exit code.
int run_loop(Runtime& rt);
// startup_run.cc: the stop callback for the stop record (again after each
// run of it: one registration allows one run).
void register_stop(Runtime& rt);

// startup_pairing.cc: the binding registration of key selection; an exit
// code when start-up ends there.
std::optional<int> bind_registration(Runtime& rt);
// startup_pairing.cc: one pairing pass; an exit code, or nothing to go on
// and connect with the new key.
std::optional<int> pairing_pass(Runtime& rt);
// startup_pairing.cc: the pairing interface, when there is one, learns that
// an assistance runs (connection pass) or ended (key rejected).
void pairing_assistance_started(Runtime& rt);
void pairing_assistance_ended(Runtime& rt);
// startup_pairing.cc: the exit sequence's view of the pairing interface.
std::unique_ptr<PairingFlows> make_pairing_flows(Runtime& rt);

// startup_consent.cc: the consent module; the mode in force and its change.
void set_up_consent(Runtime& rt);
std::string mode_in_force(Runtime& rt);
void change_mode(Runtime& rt, const std::string& mode);

// startup_settings.cc: whether the server is the official origin (the
// built-in default, by the configured origin or the connected address).
bool official_origin(const Runtime& rt);
// The administrator verifier and the settings, with what the connection
// loop needs of them (before the handlers are wired).
void set_up_settings(Runtime& rt);
// The session reader's administrator check.
std::function<bool(const AdminCheckInput&, std::string*)> admin_check(Runtime& rt);

// startup_wiring.cc: the dispatcher, the recording state and the
// connection loop's environment.
// Fails when a method handler cannot be installed.
Status set_up_connection(Runtime& rt);

// startup_instance.cc: the single-instance check (an exit code when a
// running copy handled the call), the live-update listener, and what the
// live update shares with the run loop.
std::optional<int> single_instance_check(Runtime& rt);
void start_live_listener(Runtime& rt);
void stop_live_listener(Runtime& rt);
void set_connection_pass(Runtime& rt, bool on);
bool mode_changed_live(const Runtime& rt);
// A live key or binding request waits and no stop was requested.
bool live_request_pending(Runtime& rt);
// startup_pairing.cc: carries out the pending live request; an exit code,
// or nothing to go on.
std::optional<int> carry_out_live_request(Runtime& rt);
// startup_uninstall.cc: what the removal deletes for this agent.
UninstallPlan uninstall_plan(const Runtime& rt, Agent& agent);

// startup_exit.cc: the exit sequence with the steps this build has;
// returns the exit code.
int finish(Runtime& rt, int code);

}  // namespace tolvex

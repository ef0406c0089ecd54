// What the running agent does with a live request: the decisions and their
// order, the log lines and the answer code. What each step touches (the
// display name, the permission mode, the pairing flow, the connection)
// belongs to modules beside this one, so the agent's start-up implements
// LiveUpdateHost and this module only decides.
//
// A new key or binding ID needs a new connection: it is kept as the pending
// request, which the run loop takes once the current pass has ended.
//
// Threads: live_update runs on the listener thread; the host's methods take
// their own locks, one at a time. PendingLiveRequest is guarded by its own
// mutex; take() is for the run loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/status.h"
#include "base/wipe.h"
#include "instance/live_request.h"

namespace tolvex {

enum class LocalPage {
  kSwitchedOff,  // the local page is off and there is no main window
  kNone,         // no pairing flow has a local page
  kAvailable,
};

class LiveUpdateHost {
 public:
  virtual ~LiveUpdateHost() = default;
  // The agent exists (start-up got far enough).
  virtual bool ready() = 0;
  virtual bool in_connection_pass() = 0;
  virtual bool connected() = 0;
  // A pairing flow exists / one waits for a technician's code.
  virtual bool pairing_exists() = 0;
  virtual bool pairing_waits_for_code() = 0;

  // Stores the name (written to the state file) and tells the pairing flow;
  // the new display name, or the error text.
  virtual Result<std::string> change_name(const std::string& name) = 0;
  // Sets the mode with every effect of a live change (published, fixed,
  // pairing flow told, settings report when connected); false when refused.
  virtual bool change_mode(const std::string& mode) = 0;
  // Hands a code to the waiting pairing flow; false when it refused it.
  virtual bool submit_code(const SecretString& code, bool from_link, bool auto_consent) = 0;
  // Ends the connection pass so the run loop sees a pending request.
  virtual void stop_connection() = 0;
  // Wakes the pairing flow so the run loop sees a pending request.
  virtual void wake_pairing() = 0;
  virtual void request_reconnect() = 0;
  virtual std::string display_name() = 0;
  virtual std::string mode() = 0;

  virtual void show() = 0;  // the local page or main window
  virtual LocalPage local_page() = 0;
  virtual void open_local_page() = 0;
};

// The record the run loop takes: a new key or a binding registration.
struct PendingRequest {
  bool has_key = false;
  SecretString key;
  bool has_bind = false;
  SecretString bind;
  bool unattended = false;
  bool auto_consent = false;  // unattended or auto
  std::optional<std::string> mode;
};

class PendingLiveRequest {
 public:
  // Replaces (and wipes) what was pending.
  void put(PendingRequest request) TVX_EXCLUDES(mu_);
  // The pending record, cleared; nullopt when none.
  std::optional<PendingRequest> take() TVX_EXCLUDES(mu_);
  bool pending() TVX_EXCLUDES(mu_);
  void wipe() TVX_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::optional<PendingRequest> request_ TVX_GUARDED_BY(mu_);
};

// The answer code (257-264) for one decoded request.
uint32_t live_update(const LiveRequest& request, LiveUpdateHost& host, PendingLiveRequest& pending);

}  // namespace tolvex

// The settings and long-term-device methods: settings.set, session.keep,
// session.kept, and the server's long-term verdict.
//
// A change that only tightens takes effect at once; one that loosens needs
// the person at the computer (or a verified administrator on the official
// origin), and the outcome is told both on the console and to the server.
// One settings change and one keep request may wait for the person at a
// time; a second is refused with 409 instead of stacking questions.
//
// What belongs to the agent record (the state file, the key in use, the
// server and its origin) is reached through SettingsHost, which the
// application implements.
//
// Threads: the methods run on request threads and may wait for the person
// as long as a question allows; apply_verdict also runs on the connection
// thread. Every public method is safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "consent/consent.h"
#include "settings/catalogue.h"

namespace tolvex {

class RequestContext;
struct Reply;

// The agent as the settings see it. Any thread.
class SettingsHost {
 public:
  virtual ~SettingsHost() = default;
  // The snapshot fields the consent module does not know: tray, local web
  // page, pause, long-term device, server and origin, automatic updates.
  virtual SettingsSnapshot snapshot() = 0;
  // Records the local web page choice in the state file (restoring the old
  // value when the write fails) and stops the page when switched off. The
  // error's message is what the answer says.
  virtual Status set_local_web(bool on) = 0;
  // Whether the server is the official origin.
  virtual bool official_origin() = 0;
  virtual bool long_term() = 0;
  // The state file's path; empty without one.
  virtual std::string state_path() = 0;
  // Records the server's verdict. Then, when the key in use is the stored
  // key and the long-term flag changes: sets it, stores mode as the
  // long-term mode (or clears it for a temporary device), clears the
  // temporary mode and writes the state file, returning the write's
  // status. nullopt when nothing changed.
  virtual std::optional<Status> apply_long_term(bool long_term, std::string_view mode) = 0;
};

struct SettingsOptions {
  std::shared_ptr<Consent> consent;
  std::shared_ptr<SettingsHost> host;
  // Asks the session-events thread for a settings report. May be empty.
  std::function<void()> request_report;
  // Activity notice (and log line); notice_and_log when empty.
  std::function<void(const std::string&)> notice;
};

class Settings {
 public:
  explicit Settings(SettingsOptions options);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  SettingsSnapshot snapshot() const;
  std::string settings_list() const { return settings_list_json(snapshot()); }

  // settings.set with decoded params.
  void set(const RequestContext& request, std::string_view key, std::string_view value, std::string_view by,
           Reply& reply) TVX_EXCLUDES(waiting_lock_);
  // session.keep with decoded params.
  void keep(const RequestContext& request, std::string_view by, std::string_view owner, Reply& reply)
      TVX_EXCLUDES(waiting_lock_);
  // session.kept.
  void kept(Reply& reply);
  // The server says this device is long-term (or temporary), for reason.
  void apply_verdict(bool long_term, std::string_view reason);

  // Whether a settings change or a keep request is under way, from its
  // start until it has answered (it may be waiting for the person): the
  // program must not be swapped under a question or a half-applied change.
  bool change_under_way() const TVX_EXCLUDES(waiting_lock_);

 private:
  struct Change;
  std::string ask_or_bypass(const RequestContext& request, Change& change);
  std::string apply(Change& change);
  void notice(const std::string& text) const;
  void report() const;

  // Constant after construction.
  const std::shared_ptr<Consent> consent_;
  const std::shared_ptr<SettingsHost> host_;
  const std::function<void()> request_report_;
  const std::function<void(const std::string&)> notice_;

  // The two "waiting for the person" marks.
  mutable Mutex waiting_lock_;
  bool change_waiting_ TVX_GUARDED_BY(waiting_lock_) = false;
  bool keep_waiting_ TVX_GUARDED_BY(waiting_lock_) = false;
};

}  // namespace tolvex

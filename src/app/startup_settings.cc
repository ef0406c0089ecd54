// The settings, the long-term device and administrator verification of this
// agent: the settings' view of the agent record and its state file, the
// administrator verifier with the built-in keys, and the connection loop's
// part in both (the exchange in each hello, the verdict from its answer,
// the session-events thread of each connection).
#include <functional>
#include <memory>

#include "app/startup_runtime.h"
#include "consent/admin_verifier.h"
#include "consent/consent.h"
#include "pairing/pair_session.h"
#include "rpc/session.h"
#include "settings/session_events.h"
#include "settings/settings.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

constexpr char kLocalWebNotStored[] = "没能把本地网页的设置存进状态文件";

class AgentSettingsHost final : public SettingsHost {
 public:
  AgentSettingsHost(std::shared_ptr<Agent> agent, std::shared_ptr<StateFile> state, const ServerOrigin& origin,
                    bool official, std::function<void(bool)> close_local_page)
      : agent_(std::move(agent)),
        state_(std::move(state)),
        official_(official),
        close_local_page_(std::move(close_local_page)),
        source_(origin.source == OriginSource::kNone
                    ? std::string()
                    : std::string(origin_source_name(origin.source, origin.signature_valid))) {}

  SettingsSnapshot snapshot() override {
    SettingsSnapshot s;
    if (state_) {
      MutexLock lock(state_->lock());
      s.local_web_on = !state_->record().no_local_web;
    }
    {
      MutexLock lock(agent_->agent_lock);
      s.long_term_with_mode = agent_->long_term && !agent_->stored_mode.empty();
    }
    s.server_address = std::string(agent_->server.tls ? "https" : "http") + "://" + agent_->server.host;
    s.official = official_;
    s.origin_source = source_;
    s.auto_update = false;  // no self-update in this build
    return s;
  }

  // The choice is set, written, and put back when the write fails, so that
  // what the agent reports is always what the file says.
  Status set_local_web(bool on) override {
    if (!state_) return Error{kLocalWebNotStored};
    MutexLock lock(state_->lock());
    const bool old = state_->record().no_local_web;
    state_->record().no_local_web = !on;
    if (Status saved = state_->save(); !saved.ok()) {
      state_->record().no_local_web = old;
      return saved.message().empty() ? Error{kLocalWebNotStored} : saved;
    }
    if (close_local_page_) close_local_page_(!on);
    return Status::Ok();
  }

  bool official_origin() override { return official_; }

  bool long_term() override {
    MutexLock lock(agent_->agent_lock);
    return agent_->long_term;
  }

  std::string state_path() override { return agent_->state_path; }

  std::optional<Status> apply_long_term(bool long_term, std::string_view mode) override {
    agent_->long_term_verdict.store(long_term ? LongTermVerdict::kLongTerm : LongTermVerdict::kTemporary);
    if (!state_) return std::nullopt;
    MutexLock file_lock(state_->lock());
    MutexLock lock(agent_->agent_lock);
    if (!agent_->key_from_state || agent_->key.str() != agent_->stored_key.str() ||
        agent_->long_term == long_term) {
      return std::nullopt;
    }
    StateRecord& record = state_->record();
    record.kept = long_term;
    record.mode = long_term ? std::string(mode) : std::string();
    record.temp_mode.clear();
    Status saved = state_->save();
    agent_->state_file->lock().assert_held();  // state_ is the agent's own file
    agent_take_stored_values(*agent_);
    // A failed write keeps the change in memory; the caller says so.
    agent_->long_term = long_term;
    return saved;
  }

 private:
  const std::shared_ptr<Agent> agent_;
  const std::shared_ptr<StateFile> state_;
  const bool official_;
  const std::function<void(bool)> close_local_page_;  // true: switched off
  const std::string source_;
};

SessionEventsSource events_source(const std::shared_ptr<Session>& session, const std::shared_ptr<Consent>& consent,
                                  const std::shared_ptr<Settings>& settings,
                                  const std::shared_ptr<PartTracker>& parts) {
  SessionEventsSource source;
  source.take_events = [consent] { return consent->take_session_events(); };
  source.settings_list = [settings] { return settings->settings_list(); };
  // Every event sent and every idle wake-up gives the stale part files'
  // clean-up a turn.
  source.call = [session, parts](std::string_view method, const std::string& params) {
    (void)rpc_call(*session, method, params, kSessionEventCallTimeoutMs);
    if (method == "session.event" && parts) parts->cleanup(false);
  };
  source.idle = [parts] {
    if (parts) parts->cleanup(false);
  };
  if (parts) source.idle_due_in_ms = [parts] { return parts->cleanup_due_in_ms(); };
  return source;
}

}  // namespace

bool official_origin(const Runtime& rt) {
  return is_default_origin(rt.origin.origin) || (rt.agent && is_default_origin(rt.agent->server.display_url));
}

void set_up_settings(Runtime& rt) {
  const bool official = official_origin(rt);
  AdminVerifierOptions admin_options;
  admin_options.key = admin_key_from_build();
  admin_options.bypass_allowed = [official] { return official; };
  rt.admin = std::make_shared<AdminVerifier>(std::move(admin_options));

  SettingsOptions options;
  options.consent = rt.consent;
  // Switching the page off stops it in the pairing session that serves it.
  std::shared_ptr<StopRecord> stop = rt.stop;
  StartupShared* shared = &rt.shared;
  auto close_local_page = [stop, shared](bool closed) {
    std::shared_ptr<PairSession> session;
    {
      MutexLock lock(shared->state_lock);
      session = stop->pairing;
    }
    if (session) session->set_page_closed(closed);
  };
  options.host = std::make_shared<AgentSettingsHost>(rt.agent, rt.state, rt.origin, official, close_local_page);
  std::shared_ptr<SessionEvents> events = rt.session_events;
  options.request_report = [events] { events->request_report(); };
  rt.settings = std::make_shared<Settings>(std::move(options));

  std::shared_ptr<AdminVerifier> admin = rt.admin;
  std::shared_ptr<Settings> settings = rt.settings;
  std::shared_ptr<Consent> consent = rt.consent;
  rt.connection.admin_reset = [admin] { admin->reset(); };
  rt.connection.admin_kex = [admin](std::string_view device_id) { return admin->derive(device_id); };
  rt.connection.apply_verdict = [settings](bool long_term, std::string_view reason) {
    settings->apply_verdict(long_term, reason);
  };
  std::shared_ptr<PartTracker> parts = rt.agent ? rt.agent->parts : nullptr;
  rt.connection.session_events_start = [events, consent, settings, parts](const std::shared_ptr<Session>& session) {
    events->start(events_source(session, consent, settings, parts));
  };
  rt.connection.session_events_stop = [events] { events->stop(); };
}

std::function<bool(const AdminCheckInput&, std::string*)> admin_check(Runtime& rt) {
  std::shared_ptr<AdminVerifier> admin = rt.admin;
  return [admin](const AdminCheckInput& input, std::string* name) { return admin->verify(input, name); };
}

}  // namespace tolvex

// The single instance in start-up: the check before anything else, the
// listener once the agent exists, and the host through which a live
// request reaches the agent's name, mode, pairing flow and connection.
#include <string>

#include "app/cmdline.h"
#include "app/startup_live.h"
#include "app/startup_runtime.h"
#include "app/validate.h"
#include "consent/consent.h"
#include "diag/console.h"
#include "settings/session_events.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

ArgumentRules argument_rules() {
  ArgumentRules rules;
  rules.ids.assist_code = normalize_assist_code;
  rules.ids.binding_id = normalize_binding_id;
  rules.link = [](std::string_view text) {
    PairLink parsed = parse_pair_link(text);
    LinkParse link;
    link.kind = parsed.kind == PairLinkKind::kValid     ? LinkKind::kValid
                : parsed.kind == PairLinkKind::kInvalid ? LinkKind::kInvalid
                                                        : LinkKind::kNotLink;
    link.code = std::move(parsed.code);
    return link;
  };
  rules.boolean = parse_bool_flag_value;
  return rules;
}

// Holds what it uses: the listener thread may run while start-up releases
// its own references at exit (the listener stops before the agent goes).
class StartupLiveHost final : public LiveUpdateHost {
 public:
  explicit StartupLiveHost(Runtime& rt)
      : shared_(rt.shared),
        stop_(rt.stop),
        agent_(rt.agent),
        consent_(rt.consent),
        events_(rt.session_events),
        live_(*rt.live) {}

  bool ready() override { return agent_ != nullptr; }
  bool in_connection_pass() override { return live_.in_connection_pass.load(); }
  bool connected() override { return agent_->connected.load(); }
  bool pairing_exists() override { return session() != nullptr; }
  bool pairing_waits_for_code() override {
    std::shared_ptr<PairSession> s = session();
    return s && !s->stopping() && s->state() == 0;
  }

  Result<std::string> change_name(const std::string& name) override {
    if (!agent_->state_file) return Error{"没有状态文件"};
    Result<std::string> shown = agent_->state_file->change_display_name(name, agent_->host_name);
    if (!shown.ok()) return shown;
    std::string device;
    {
      MutexLock file_lock(agent_->state_file->lock());
      MutexLock lock(agent_->agent_lock);
      agent_take_stored_values(*agent_);
      agent_->display_name = *shown;
      device = agent_->device_id;
    }
    if (std::shared_ptr<PairSession> s = session()) s->set_device(device, *shown);
    return shown;
  }

  bool change_mode(const std::string& mode) override {
    if (!consent_->mode_set(mode)) return false;
    live_.mode_changed.store(true);
    if (std::shared_ptr<PairSession> s = session()) s->set_default_mode(mode, /*locked=*/true);
    if (agent_->connected.load() && events_) events_->request_report();
    return true;
  }

  bool submit_code(const SecretString& code, bool from_link, bool auto_consent) override {
    std::shared_ptr<PairSession> s = session();
    return s && s->submit_code(code.str(), /*carried=*/from_link, /*ask_anyway=*/false, auto_consent) == 0;
  }

  void stop_connection() override { agent_stop(*agent_); }
  void wake_pairing() override {
    if (std::shared_ptr<PairSession> s = session()) s->request_stop();
  }
  void request_reconnect() override {
    agent_->reconnect_requested.store(true);
    MutexLock lock(agent_->session_lock);
    if (agent_->session) agent_->session->close_and_shutdown("connection closed");
  }
  std::string display_name() override {
    MutexLock lock(agent_->agent_lock);
    return agent_->display_name;
  }
  std::string mode() override { return std::string(mode_name(consent_->permission_mode())); }

  // There is no main window on this platform: -show and -web both mean the
  // pairing flow's local page.
  void show() override { open_local_page(); }
  LocalPage local_page() override {
    if (agent_->state_file) {
      MutexLock lock(agent_->state_file->lock());
      if (agent_->state_file->record().no_local_web) return LocalPage::kSwitchedOff;
    }
    const std::shared_ptr<PairSession> pairing = session();
    return pairing && pairing->page_serving() ? LocalPage::kAvailable : LocalPage::kNone;
  }
  void open_local_page() override {
    if (const std::shared_ptr<PairSession> pairing = session()) (void)pairing->open_page();
  }

 private:
  std::shared_ptr<PairSession> session() {
    MutexLock lock(shared_.state_lock);
    return stop_->pairing;
  }

  StartupShared& shared_;
  const std::shared_ptr<StopRecord> stop_;
  const std::shared_ptr<Agent> agent_;
  const std::shared_ptr<Consent> consent_;
  const std::shared_ptr<SessionEvents> events_;
  LiveParts& live_;  // owns the listener, which is stopped before it goes
};

}  // namespace

std::optional<int> single_instance_check(Runtime& rt) {
  rt.live = std::make_shared<LiveParts>();
  if (instance_check(rt.args.args(), argument_rules(), rt.live->info)) return rt.live->info.exit_code;
  return std::nullopt;
}

void start_live_listener(Runtime& rt) {
  SingleInstance* primary = rt.live ? rt.live->info.primary.get() : nullptr;
  if (primary == nullptr || rt.options.su_child) return;
  auto host = std::make_shared<StartupLiveHost>(rt);
  LiveParts* live = rt.live.get();
  // Without a listener the agent runs on, unprotected; nothing is printed.
  (void)primary->start_listener(argument_rules().ids, [host, live](const LiveRequest& request) {
    return live_update(request, *host, live->pending);
  });
}

void stop_live_listener(Runtime& rt) {
  if (rt.live && rt.live->info.primary) rt.live->info.primary->stop();
}

void set_connection_pass(Runtime& rt, bool on) {
  if (rt.live) rt.live->in_connection_pass.store(on);
}

bool mode_changed_live(const Runtime& rt) { return rt.live && rt.live->mode_changed.load(); }

bool live_request_pending(Runtime& rt) {
  return rt.live && rt.live->pending.pending() && rt.stop->quit.load() == 0;
}

}  // namespace tolvex

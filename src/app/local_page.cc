#include "app/local_page.h"

#include "base/mutex.h"
#include "localweb/page_server.h"

namespace tolvex {
namespace {

class SessionPage final : public PairPage, public PageHost {
 public:
  SessionPage(PairSession& session, std::string server_text)
      : session_(session), server_text_(std::move(server_text)) {}
  // The server (if any) waits for its workers before it goes.
  ~SessionPage() override = default;

  Result<std::string> start() override {
    MutexLock lock(mu_);
    if (server_ && server_->running()) return server_->url();
    // An ended page is replaced: a fresh token for a fresh pairing pass.
    server_.reset();
    Result<std::unique_ptr<PageServer>> started = PageServer::start(*this);
    if (!started.ok()) return started.error();
    server_ = std::move(*started);
    return server_->url();
  }

  bool running() override {
    MutexLock lock(mu_);
    return server_ && server_->running();
  }

  bool open_browser() override {
    MutexLock lock(mu_);
    return server_ && server_->open_in_browser();
  }

  bool stop() override {
    MutexLock lock(mu_);
    return !server_ || server_->stop();
  }

  PageView view(bool take_message) override {
    const SessionSnapshot s = session_.snapshot(take_message);
    PageView v;
    v.state = s.state;
    v.code = s.code;
    v.seconds_left = s.seconds_left;
    v.message = s.message;
    v.offer_error = s.offer_error;
    v.technician = s.technician;
    v.consent_given = s.decided;
    v.mode_locked = s.mode_locked;
    v.mode = s.default_mode;
    v.server = server_text_;
    return v;
  }

  void submit_code(std::string_view code) override {
    (void)session_.submit_code(code, /*carried=*/false, /*ask_anyway=*/false, /*pre_approved=*/false);
  }

  void decide(bool accept, std::string_view mode) override { session_.decide_consent(accept, mode, {}); }

  bool page_may_close() override { return session_.page_may_close(); }

 private:
  PairSession& session_;
  const std::string server_text_;
  // Serialises start, stop and the browser between the start-up thread and
  // the settings' switch; the workers never take it.
  Mutex mu_;
  std::unique_ptr<PageServer> server_ TVX_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<PairPage> make_local_page(PairSession& session, std::string server_text) {
  return std::make_unique<SessionPage>(session, std::move(server_text));
}

}  // namespace tolvex

// The interactive pairing session: the computer shows its own assist code
// (an offer kept fresh on the server by the offer thread) and the person may
// type a technician's code instead (exchanged by a claim thread); when a
// technician is matched, the person is asked before the key is used.
//
// States: 0 waiting (own code shown, a code may be typed), 1 exchanging a
// typed code, 2 matched and waiting for the person's yes, 3 the assistance
// runs (or an administrator's verified acceptance). The session has a stop
// flag of its own, which also cancels its requests, so that a stop signal or
// a later live request can end a pairing pass without ending the process.
//
// Threads: run() on the start-up thread; the offer thread and one claim
// thread at a time of its own; request_stop() from any thread (the stop
// callback); the lifecycle calls from the start-up thread. Every shared
// field is guarded by mu_; requests and printing happen with mu_ released,
// and the condition is broadcast after every change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "base/wipe.h"
#include "diag/title.h"
#include "consent/admin_verifier.h"
#include "pairing/pair_client.h"
#include "pairing/pair_console.h"

namespace tolvex {

// The administrator side of offers (AdminVerifier in the agent). Either
// empty: offers go without a key exchange and every acceptance is asked
// about.
struct OfferAdmin {
  // A fresh key exchange for an offer of this device; nullopt when the
  // bypass is not allowed here or no exchange can be made.
  std::function<std::optional<AdminOfferExchange>(std::string_view device_id)> exchange;
  // Whether an acceptance is signed under the offer's exchange.
  std::function<bool(const AdminOfferSecret& secret, std::string_view purpose, std::string_view statement,
                     const AdminOfferAuth& auth)>
      verify;
};

struct PairSessionOptions {
  std::string server_text;
  std::string device_id;
  std::string device_name;
  std::string user_name;  // the login name of the person at the computer
  std::string os;
  std::string arch;
  std::string version;
  std::string default_mode;
  bool mode_locked = false;
  bool console_interactive = false;
  bool consent_required = false;  // interactive and no auto consent
  int poll_wait_s = 10;
  // The console title's pairing phases: waiting when the pass starts and
  // whenever a new code is shown, request when a technician is matched.
  std::function<void(TitlePhase phase)> title;
  OfferAdmin admin;
};

// What a finished session hands over.
struct SessionOutcome {
  PairResult result;
  std::string mode;  // chosen mode, may be empty
  bool admin_bypass = false;
};

// What the page would show: also what tests look at.
struct SessionSnapshot {
  int state = 0;
  std::string code;  // nine digits or empty
  int64_t seconds_left = 0;
  std::string message;
  std::string technician;
  std::string mode;
  bool decision_pending = false;
  bool decided = false;  // state 2 (or 3) and the person said yes
  std::string offer_error;
  std::string default_mode;
  bool mode_locked = false;
};

// The local page, served by a module of its own: it reads the session
// through snapshot() and acts only through submit_code and decide_consent.
// Calls come from the session's run() and stop() (start-up thread) and from
// close_page() (any thread); implementations serialise them.
class PairPage {
 public:
  virtual ~PairPage() = default;
  // Starts serving unless it runs: the URL, or the reason it cannot.
  virtual Result<std::string> start() = 0;
  virtual bool running() = 0;
  // Opens the page in the desktop's browser; false when that failed.
  virtual bool open_browser() = 0;
  // Stops serving; false while a page worker outlived the wait.
  virtual bool stop() = 0;
};

class PairSession {
 public:
  static constexpr int kStopWaitMs = 9000;
  static constexpr int64_t kPageAfterRunningMs = 8000;

  PairSession(PairSessionOptions options, PairTransport transport, Clock& clock,
              PairConsole& console);
  // Stops (if still running) and joins what ended; threads still running
  // then are a caller's error (see stop()).
  ~PairSession();
  PairSession(const PairSession&) = delete;
  PairSession& operator=(const PairSession&) = delete;

  // The pairing pass: 0 with outcome filled, 1 stopped, 2 a thread could not
  // be started. carried_code: nine digits carried by the program file, or
  // empty. Start-up thread.
  int run(SessionOutcome& outcome, std::string_view carried_code = {});

  // The local page run() starts when it may (allowed: interactive and not
  // refused on the command line); open_browser: also open it. Start-up
  // thread, before run().
  void set_page(std::unique_ptr<PairPage> page, bool open_browser);
  // The page switched off (stopped, and not started again) or back on (run()
  // may start it again). Any thread.
  void set_page_closed(bool closed);
  // The live -show and -web requests of a second start: whether this
  // session serves a page now (set, not switched off, running), and opening
  // it in the browser; false when there is none or the opener failed.
  bool page_serving();
  bool open_page();
  // The page server's question: the session stops, the page was closed, or
  // the assistance has run for 8000 ms. Any thread.
  bool page_may_close();

  // A technician's code: 0 started, 1 refused (the reason is the message).
  // carried: from the program file or a link, always asked about.
  int submit_code(std::string_view code, bool carried, bool ask_anyway, bool pre_approved);
  void decide_consent(bool yes, std::string_view mode, std::string_view message);

  // Lifecycle, start-up thread.
  void enter_running(std::string technician);
  void reset(std::string message);
  // The device after an identity reset, or a new display name.
  void set_device(std::string device_id, std::string name);
  void set_default_mode(std::string mode, bool locked);

  // Sets the stop flag and wakes every waiter. Any thread, signal-waiting
  // thread included; never blocks on a request.
  void request_stop();
  // request_stop, then waits up to 9000 ms for the offer and claim threads.
  // false: a thread outlived the wait; the session must not be freed.
  bool stop();
  bool stopping() const { return stop_flag_.load(); }

  // take_message: in state 0 the message is cleared by this reading (the
  // page shows it once).
  SessionSnapshot snapshot(bool take_message = false);
  // The state number. Any thread.
  int state();

 private:
  // After every change: wakes the session's waiters and a console read.
  void changed() TVX_REQUIRES(mu_);
  void set_state(int state) TVX_REQUIRES(mu_);
  void enter_consent(PairResult result, bool from_claim) TVX_REQUIRES(mu_);
  void wait_until(MutexLock& lock, int64_t deadline_ms) TVX_REQUIRES(mu_);

  void offer_thread();
  void offer_step(MutexLock& lock) TVX_REQUIRES(mu_);
  void create_offer(MutexLock& lock) TVX_REQUIRES(mu_);
  void poll_offer(MutexLock& lock) TVX_REQUIRES(mu_);
  void offer_accepted(PairResult result, SecretString token) TVX_REQUIRES(mu_);
  bool admin_accepted(const PairResult& result, const SecretString& code) TVX_REQUIRES(mu_);
  void offer_stopping(MutexLock& lock) TVX_REQUIRES(mu_);
  void drop_offer() TVX_REQUIRES(mu_);
  void claim_thread(SecretString code);
  int64_t backoff_ms(int failures) const;

  bool start_offer_thread();
  bool start_page();
  void page_loop();
  void console_loop(bool& input);
  void show_code_if_new(std::string& last_code, bool input, bool& first) TVX_EXCLUDES(mu_);
  void ask_consent(bool& input) TVX_EXCLUDES(mu_);
  void read_code(bool& input, const std::string& shown_code) TVX_EXCLUDES(mu_);
  void print_pending_message() TVX_EXCLUDES(mu_);
  bool finished(int& result) TVX_EXCLUDES(mu_);

  // Constant after construction.
  const PairSessionOptions options_;
  Clock& clock_;
  PairConsole& console_;
  const std::function<void()> wake_console_;
  std::atomic<bool> stop_flag_{false};
  const PairClient client_;  // cancelled by stop_flag_

  Mutex mu_;
  std::condition_variable cv_;
  int state_ TVX_GUARDED_BY(mu_) = 0;
  std::string device_id_ TVX_GUARDED_BY(mu_);
  std::string device_name_ TVX_GUARDED_BY(mu_);
  std::string default_mode_ TVX_GUARDED_BY(mu_);
  bool mode_locked_ TVX_GUARDED_BY(mu_) = false;
  // Own code.
  SecretString shown_code_ TVX_GUARDED_BY(mu_);
  int64_t expiry_ms_ TVX_GUARDED_BY(mu_) = 0;
  SecretString offer_token_ TVX_GUARDED_BY(mu_);
  bool offer_active_ TVX_GUARDED_BY(mu_) = false;
  SecretString cancel_token_ TVX_GUARDED_BY(mu_);
  SecretString awaiting_token_ TVX_GUARDED_BY(mu_);
  int create_failures_ TVX_GUARDED_BY(mu_) = 0;
  int poll_failures_ TVX_GUARDED_BY(mu_) = 0;
  int64_t retry_at_ms_ TVX_GUARDED_BY(mu_) = 0;
  // The key exchange the active offer was sent with.
  std::optional<AdminOfferSecret> offer_secret_ TVX_GUARDED_BY(mu_);
  // Claim.
  bool claim_running_ TVX_GUARDED_BY(mu_) = false;
  bool carried_ TVX_GUARDED_BY(mu_) = false;
  bool ask_anyway_ TVX_GUARDED_BY(mu_) = false;
  bool pre_approved_ TVX_GUARDED_BY(mu_) = false;
  // Consent.
  bool result_pending_ TVX_GUARDED_BY(mu_) = false;
  bool decided_ TVX_GUARDED_BY(mu_) = false;
  bool must_ask_ TVX_GUARDED_BY(mu_) = false;  // a carried code's match
  bool bypass_ TVX_GUARDED_BY(mu_) = false;
  std::string chosen_mode_ TVX_GUARDED_BY(mu_);
  std::string technician_ TVX_GUARDED_BY(mu_);
  PairResult result_ TVX_GUARDED_BY(mu_);
  // Messages.
  std::string message_ TVX_GUARDED_BY(mu_);
  std::string offer_error_ TVX_GUARDED_BY(mu_);
  int64_t running_since_ms_ TVX_GUARDED_BY(mu_) = 0;
  // Threads: started and joined by the start-up thread (the claim thread
  // also by submit_code's caller); the flags under mu_.
  bool offer_running_ TVX_GUARDED_BY(mu_) = false;
  bool claim_thread_running_ TVX_GUARDED_BY(mu_) = false;
  std::thread offer_thread_;  // start-up thread only
  std::thread claim_thread_ TVX_GUARDED_BY(mu_);
  // The local page: set before run(); last, so that it goes (waiting for
  // its workers, which read this record) before anything it reads.
  bool page_closed_ TVX_GUARDED_BY(mu_) = false;
  bool open_browser_ = false;  // start-up thread
  bool page_answers_ = false;  // start-up thread: the page, not the console, is answered
  std::unique_ptr<PairPage> page_;
};

}  // namespace tolvex

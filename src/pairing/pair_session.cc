/*
 * Runs the interactive pairing session as a state machine guarded by mu_: state 0 shows this
 * computer's offer code and accepts a typed code, 1 exchanges a typed code, 2 waits for consent
 * and 3 is running. An offer thread creates, polls and cancels the server-side offer, a claim
 * thread exchanges a typed or carried code, and the console loop or the local page shows codes and
 * takes the answer. They share fields under mu_ and signal through changed(). run starts the offer
 * thread, returns once finished() sees a decided result or a stop, and moves the key out.
 */
#include "pairing/pair_session.h"

#include <algorithm>
#include <system_error>

#include "base/format.h"
#include "diag/console.h"
#include "pairing/pair_flows.h"
#include "pairing/pair_ids.h"

namespace tolvex {
namespace {

constexpr int64_t kClaimWindowS = 20;
constexpr int64_t kIdleWaitMs = 1000;
constexpr int64_t kThrottledCreateWaitMs = 30000;
constexpr int64_t kFirstBackoffMs = 2000;
constexpr int kMaxDoublings = 4;
constexpr int64_t kMinOfferLifetimeS = 30;
constexpr int64_t kMaxOfferLifetimeS = 3600;
constexpr size_t kMaxModeBytes = 15;

constexpr std::string_view kBusy = "现在不能输入协助码，请稍等一下再试。";
constexpr std::string_view kBadCode = "协助码是 9 位数字，请检查有没有输错。";
constexpr std::string_view kRefusedDefault = "已拒绝。需要的话可以重新开始。";
// What an administrator signs when accepting an offer in place of the
// person at the computer.
constexpr std::string_view kAcceptPurpose = "pair.accept";

// Only states 0 to 2 have log names; state 3 gets null, so set_state logs nothing for it.
const char* state_log_name(int state) {
  switch (state) {
    case 0:
      return "等配对（显示本机的码，可以输入技术员的码）";
    case 1:
      return "正在拿技术员的码换密钥";
    case 2:
      return "对上码了，等客户同意";
    default:
      return nullptr;
  }
}

bool is_mode(std::string_view mode) {
  return mode == "full" || mode == "confirm" || mode == "readonly";
}

std::string offer_error_text(const PairAnswer& a) {
  if (a.outcome == PairOutcome::kTemporary) {
    return string_printf("连不上服务器，正在重试（%s）", a.message.c_str());
  }
  if (a.outcome == PairOutcome::kThrottled) return "请求得太频繁了，过几分钟会自动重试";
  return string_printf("服务器没有接受这次请求，稍后重试（%s）", a.message.c_str());
}

// carried: the code came with the file name, so each text also points to the code shown on this
// computer as another way.
std::string claim_failure_text(const PairAnswer& a, bool carried) {
  switch (a.outcome) {
    case PairOutcome::kTemporary:
      return carried ? "文件名里带的协助码没能使用：连不上服务器，请检查网络。你可以输入技术员给你的"
                       "协助码，或者把本机显示的协助码告诉他。"
                     : "连不上服务器，请检查网络后再试一次。";
    case PairOutcome::kThrottled:
      return carried ? "文件名里带的协助码没能使用：输错得太多或者请求太频繁，请过几分钟再试。你也"
                       "可以把本机显示的协助码告诉技术员。"
                     : "输错得太多了，请过几分钟再试。";
    case PairOutcome::kNotFound:
      return carried ? "这个文件名里带的协助码已经过期，或者已经用过了（协助码 10 分钟内有效，只能用"
                       "一次）。请让技术员重新给你一个，在下面输入；也可以把本机显示的协助码告诉他。"
                     : "协助码不对，或者已经过期、已经用过。请和技术人员核对后再输一次。";
    default:
      return (carried ? "文件名里带的协助码没能使用：" : "没有成功：") + shown_remote(a.message);
  }
}

}  // namespace

PairSession::PairSession(PairSessionOptions options, PairTransport transport, Clock& clock,
                         PairConsole& console)
    : options_(std::move(options)),
      clock_(clock),
      console_(console),
      wake_console_(console.waker()),
      client_(std::move(transport), clock, &stop_flag_) {
  MutexLock lock(mu_);
  device_id_ = options_.device_id;
  device_name_ = options_.device_name;
  default_mode_ = options_.default_mode;
  mode_locked_ = options_.mode_locked;
}

PairSession::~PairSession() {
  if (!stop()) {
    // A thread still uses this record: let the process end around it.
    if (offer_thread_.joinable()) offer_thread_.detach();
    if (claim_thread_.joinable()) claim_thread_.detach();
  }
}

// ---- state ---------------------------------------------------------------

void PairSession::changed() {
  cv_.notify_all();
  // The console loop may be waiting in the terminal reader, not on cv_.
  if (wake_console_) wake_console_();
}

void PairSession::set_state(int state) {
  state_ = state;
  // Callers hold mu_; every state change also wakes waiters through changed().
  if (const char* name = state_log_name(state)) log_line("配对: %s", name);
  changed();
}

void PairSession::wait_until(MutexLock& lock, int64_t deadline_ms) {
  // There is no wait once stopping, so a loop calling this returns to its stop check at once.
  if (stopping()) return;
  clock_.wait_until(cv_, lock.native(), deadline_ms);
}

int PairSession::state() {
  MutexLock lock(mu_);
  return state_;
}

SessionSnapshot PairSession::snapshot(bool take_message) {
  MutexLock lock(mu_);
  SessionSnapshot s;
  s.state = state_;
  s.code = shown_code_.str();
  const int64_t left_ms = std::max<int64_t>(0, expiry_ms_ - clock_.monotonic_ms());
  // Seconds are rounded up, so 1500 ms left shows 2 and 1 ms shows 1; it is 0 when no code is
  // shown.
  s.seconds_left = shown_code_.empty() ? 0 : (left_ms + 999) / 1000;
  s.message = message_;
  s.technician = technician_;
  s.mode = chosen_mode_;
  // A decision is pending only in state 2 with a result waiting and no answer yet.
  s.decision_pending = state_ == 2 && result_pending_ && !decided_;
  s.decided = decided_;
  s.offer_error = offer_error_;
  s.default_mode = default_mode_;
  s.mode_locked = mode_locked_;
  // Taking the message empties it so it is shown once, but only in state 0.
  if (take_message && state_ == 0) message_.clear();
  return s;
}

void PairSession::request_stop() {
  // Set before mu_ is taken, so a thread blocked in a client request sees the cancel without
  // waiting for the lock.
  stop_flag_.store(true);
  MutexLock lock(mu_);
  changed();
}

bool PairSession::stop() {
  request_stop();
  const int64_t deadline = clock_.monotonic_ms() + kStopWaitMs;
  // The page is stopped before the threads are awaited; if both threads end, its outcome is the
  // return value.
  const bool page_ended = !page_ || page_->stop();
  {
    MutexLock lock(mu_);
    while ((offer_running_ || claim_thread_running_) && clock_.monotonic_ms() < deadline) {
      clock_.wait_until(cv_, lock.native(), deadline);
    }
    // Threads still running after kStopWaitMs give false without being joined; the destructor then
    // detaches them.
    if (offer_running_ || claim_thread_running_) return false;
  }
  if (offer_thread_.joinable()) offer_thread_.join();
  MutexLock lock(mu_);
  if (claim_thread_.joinable()) claim_thread_.join();
  return page_ended;
}

void PairSession::enter_running(std::string technician) {
  MutexLock lock(mu_);
  technician_ = std::move(technician);
  // page_may_close counts the running time from this moment.
  running_since_ms_ = clock_.monotonic_ms();
  set_state(3);
}

void PairSession::reset(std::string message) {
  MutexLock lock(mu_);
  result_.clear();
  result_pending_ = false;
  decided_ = false;
  bypass_ = false;
  must_ask_ = false;
  chosen_mode_.clear();
  technician_.clear();
  message_ = std::move(message);
  set_state(0);
}

void PairSession::set_device(std::string device_id, std::string name) {
  MutexLock lock(mu_);
  device_id_ = std::move(device_id);
  device_name_ = std::move(name);
}

void PairSession::set_default_mode(std::string mode, bool locked) {
  if (!is_mode(mode)) return;
  MutexLock lock(mu_);
  default_mode_ = std::move(mode);
  mode_locked_ = locked;
}

// ---- codes and consent ---------------------------------------------------

int PairSession::submit_code(std::string_view code, bool carried, bool ask_anyway,
                             bool pre_approved) {
  MutexLock lock(mu_);
  if (stopping() || state_ != 0 || claim_running_) {
    message_ = std::string(kBusy);
    return 1;
  }
  std::optional<SecretString> digits = normalize_assist_code(code);
  if (!digits) {
    message_ = std::string(kBadCode);
    return 1;
  }
  // A thread that has ended must still be joined, since assigning to a joinable std::thread
  // terminates the process.
  if (claim_thread_.joinable()) claim_thread_.join();  // finished: its flags are clear
  set_state(1);
  message_.clear();
  carried_ = carried;
  // A code nobody typed here is never used without asking.
  ask_anyway_ = ask_anyway || carried;
  // Pre-approval counts only for a code typed here.
  pre_approved_ = pre_approved && !carried;
  claim_running_ = true;
  claim_thread_running_ = true;
  try {
    // The digits move into the thread, which owns them and clears them.
    claim_thread_ = std::thread([this, c = std::move(*digits)]() mutable { claim_thread(std::move(c)); });
  } catch (const std::system_error&) {
    claim_running_ = false;
    claim_thread_running_ = false;
    carried_ = ask_anyway_ = pre_approved_ = false;
    set_state(0);
    message_ = "程序资源不够，稍后再试。";
    return 1;
  }
  return 0;
}

void PairSession::claim_thread(SecretString code) {
  std::string device_id, name;
  {
    MutexLock lock(mu_);
    // These are copied under the lock; the request itself runs without it.
    device_id = device_id_;
    name = device_name_;
  }
  PairResult result;
  PairAnswer a = client_.claim_retrying(code.str(), device_id, name, kClaimWindowS, result);
  code.clear();
  MutexLock lock(mu_);
  if (!stopping()) {
    // The state may have changed while the lock was released; only a claim whose state is still 1
    // reaches consent.
    if (a.ok() && state_ == 1) {
      enter_consent(std::move(result), /*from_claim=*/true);
    } else {
      if (state_ == 1) set_state(0);
      message_ = a.ok() ? std::string() : claim_failure_text(a, carried_);
    }
  }
  result.clear();
  claim_running_ = false;
  carried_ = ask_anyway_ = pre_approved_ = false;
  // claim_thread_running_ is cleared after everything else, so stop() waits until the result is
  // settled.
  claim_thread_running_ = false;
  changed();
}

void PairSession::enter_consent(PairResult result, bool from_claim) {
  result_ = std::move(result);
  // Clears the moved-from local so that no key bytes stay behind in it.
  result.clear();
  result_pending_ = true;
  bypass_ = false;
  technician_ = result_.user_name;
  // Only a claimed code can force the question; an offer the technician accepted follows
  // consent_required alone.
  must_ask_ = from_claim && ask_anyway_;
  set_state(2);
  if (options_.title) options_.title(TitlePhase::kRequest);
  message_.clear();
  decided_ = false;
  const bool pre_approved = from_claim && pre_approved_;
  // Decided at once when no consent is required or the code was pre-approved, but never when
  // must_ask_ is set; a carried code, for example, always waits for an answer.
  if ((!options_.consent_required || pre_approved) && !must_ask_) decided_ = true;
  changed();
}

void PairSession::decide_consent(bool yes, std::string_view mode, std::string_view message) {
  MutexLock lock(mu_);
  // Ignored unless a result waits undecided, so a late or second answer changes nothing.
  if (state_ != 2 || !result_pending_ || decided_) return;
  if (yes) {
    decided_ = true;
    // Once the person says yes, the accepted offer's token needs no cancel.
    awaiting_token_.clear();
    // A requested mode is taken only when it is valid, short enough and not locked; otherwise
    // chosen_mode_ keeps its value.
    if (is_mode(mode) && !mode_locked_ && mode.size() <= kMaxModeBytes) {
      chosen_mode_ = std::string(mode);
    }
  } else {
    // The refused offer is handed to the offer thread to be cancelled on the server.
    if (!awaiting_token_.empty()) cancel_token_ = std::move(awaiting_token_);
    awaiting_token_.clear();
    result_.clear();
    result_pending_ = false;
    bypass_ = false;
    must_ask_ = false;
    technician_.clear();
    set_state(0);
    message_ = message.empty() ? std::string(kRefusedDefault) : std::string(message);
  }
  changed();
}

// ---- the offer thread ----------------------------------------------------

int64_t PairSession::backoff_ms(int failures) const {
  // 2 s doubled per failure, at most four times: 1 gives 2 s, 2 gives 4 s, 3 gives 8 s, 4 gives 16
  // s, 5 or more give 32 s; zero or negative counts give 2 s.
  return kFirstBackoffMs << std::min(std::max(failures - 1, 0), kMaxDoublings);
}

void PairSession::drop_offer() {
  // The administrator exchange's secret goes with the offer, so it is never used for a later
  // offer.
  offer_secret_.reset();
  offer_active_ = false;
  offer_token_.clear();
  shown_code_.clear();
  expiry_ms_ = 0;
  changed();
}

void PairSession::offer_thread() {
  MutexLock lock(mu_);
  while (!stopping()) offer_step(lock);
  offer_stopping(lock);
}

void PairSession::offer_step(MutexLock& lock) {
  // Pending server cancels go first, one per step, and are sent without the lock.
  if (!cancel_token_.empty()) {
    SecretString token = std::move(cancel_token_);
    cancel_token_.clear();
    lock.native().unlock();
    client_.cancel_offer(token.str());
    lock.native().lock();
    return;
  }
  const bool needs_offer = state_ == 0 && !offer_active_;
  const bool needs_poll = (state_ == 0 || state_ == 1) && offer_active_;
  // A retry time set after a failure holds back both creating and polling.
  if ((needs_offer || needs_poll) && clock_.monotonic_ms() < retry_at_ms_) {
    wait_until(lock, retry_at_ms_);
  } else if (needs_offer) {
    create_offer(lock);
  } else if (needs_poll) {
    poll_offer(lock);
  } else if ((state_ == 2 || state_ == 3) && offer_active_) {
    SecretString token = std::move(offer_token_);
    drop_offer();
    lock.native().unlock();
    client_.cancel_offer(token.str());
    lock.native().lock();
  } else {
    // With nothing to do, it waits for a change or for one second.
    wait_until(lock, clock_.monotonic_ms() + kIdleWaitMs);
  }
}

void PairSession::create_offer(MutexLock& lock) {
  OfferDetails details;
  details.device_id = device_id_;
  details.name = device_name_;
  details.os = options_.os;
  details.arch = options_.arch;
  details.version = options_.version;
  details.user = options_.user_name;
  PairOffer offer;
  lock.native().unlock();
  // Each offer gets an exchange of its own: an administrator's acceptance
  // is then bound to this offer and nothing else.
  std::optional<AdminOfferExchange> exchange;
  // An exchange is made only when both administrator callbacks exist; its kex text goes out in the
  // offer request.
  if (options_.admin.exchange && options_.admin.verify) exchange = options_.admin.exchange(details.device_id);
  if (exchange) details.admin_kex = exchange->kex;
  PairAnswer a = client_.create_offer(details, offer);
  secure_wipe(details.admin_kex);
  lock.native().lock();
  // An offer created during the stop goes to cancel_token_, which offer_stopping sends.
  if (stopping()) {
    if (a.ok()) cancel_token_ = std::move(offer.token);
    return;
  }
  if (!a.ok()) {
    ++create_failures_;
    offer_error_ = offer_error_text(a);
    // A notice for the first failure and every tenth.
    if (create_failures_ == 1 || create_failures_ % 10 == 0) {
      const std::string text = "申请协助码没成功: " + offer_error_;
      lock.native().unlock();
      console_.notice(text);
      lock.native().lock();
    }
    int64_t wait = backoff_ms(create_failures_);
    // A throttled create waits at least 30 s, for example 30 s instead of 4 s on its second
    // failure.
    if (a.outcome == PairOutcome::kThrottled) wait = std::max(wait, kThrottledCreateWaitMs);
    retry_at_ms_ = clock_.monotonic_ms() + wait;
    return;
  }
  create_failures_ = 0;
  offer_error_.clear();
  // The session moved on to consent or running meanwhile, so the new offer is cancelled without
  // being shown.
  if (state_ == 2 || state_ == 3) {
    cancel_token_ = std::move(offer.token);
    return;
  }
  // The server's lifetime is kept between 30 s and one hour: 5 gives 30, 7200 gives 3600.
  const int64_t lifetime_s = std::clamp(offer.lifetime_s, kMinOfferLifetimeS, kMaxOfferLifetimeS);
  shown_code_ = std::move(offer.code);
  offer_token_ = std::move(offer.token);
  expiry_ms_ = clock_.monotonic_ms() + lifetime_s * 1000;
  offer_active_ = true;
  if (exchange) offer_secret_ = std::move(exchange->secret);
  changed();
}

void PairSession::poll_offer(MutexLock& lock) {
  // A copy, so the answer can be matched to this offer after the unlocked poll.
  SecretString token = offer_token_;
  const int wait_s = options_.poll_wait_s;
  OfferStatus status = OfferStatus::kWaiting;
  PairResult result;
  lock.native().unlock();
  PairAnswer a = client_.poll_offer(token.str(), wait_s, status, result);
  lock.native().lock();
  if (stopping()) return;  // the stop cancels the offer
  // The offer this answer is about may have been cancelled meanwhile.
  if (!offer_active_ || offer_token_.str() != token.str()) return;
  if (!a.ok()) {
    ++poll_failures_;
    offer_error_ = offer_error_text(a);
    if (poll_failures_ == 1 || poll_failures_ % 10 == 0) {
      const std::string text = "等技术人员输入协助码时出了问题: " + offer_error_;
      lock.native().unlock();
      console_.notice(text);
      lock.native().lock();
    }
    // A refused poll drops the offer, so a new one is created after the wait; other failures keep
    // polling the same offer.
    if (a.outcome == PairOutcome::kRefused) drop_offer();
    retry_at_ms_ = clock_.monotonic_ms() + backoff_ms(poll_failures_);
    return;
  }
  poll_failures_ = 0;
  offer_error_.clear();
  // An expired offer is dropped, and the next step creates a fresh code.
  if (status == OfferStatus::kExpired) {
    drop_offer();
  } else if (status == OfferStatus::kAccepted) {
    offer_accepted(std::move(result), std::move(token));
  }
}

void PairSession::offer_accepted(PairResult result, SecretString token) {
  const SecretString code = shown_code_;
  // Checked before drop_offer, which resets the offer secret this check needs.
  const bool by_admin = admin_accepted(result, code);
  drop_offer();  // the exchange's secret goes with it in every case
  if (state_ != 0) {
    // A typed code is being exchanged: that one wins.
    cancel_token_ = std::move(token);
    result.clear();
    return;
  }
  if (!by_admin) {
    // Kept so a refusal can cancel the accepted offer on the server.
    awaiting_token_ = std::move(token);
    enter_consent(std::move(result), /*from_claim=*/false);
    return;
  }
  // Accepted by a verified administrator: nobody here is asked.
  result_ = std::move(result);
  result.clear();
  result_pending_ = true;
  decided_ = true;
  bypass_ = true;
  must_ask_ = false;
  technician_ = result_.user_name;
  // The administrator's mode is used only when it is valid and the mode is not locked.
  chosen_mode_ = is_mode(result_.mode) && !mode_locked_ ? result_.mode : std::string();
  awaiting_token_.clear();
  message_.clear();
  running_since_ms_ = clock_.monotonic_ms();
  // State 3 with bypass_ and decided_ set is what finished() counts as done without a consent
  // answer.
  set_state(3);
}

bool PairSession::admin_accepted(const PairResult& result, const SecretString& code) {
  // All must hold: still in state 0, the bypass flag, a valid authorisation with a positive
  // sequence, this offer's exchange secret and a verify callback.
  if (state_ != 0 || !result.admin_bypass || !result.admin_auth.valid || !offer_secret_ ||
      !options_.admin.verify || result.admin_auth.seq <= 0) {
    return false;
  }
  // The statement covers the code shown for this offer, the exchange's device ID, the key and the
  // mode.
  std::string statement = accept_statement(code.str(), offer_secret_->device_id, result.key.str(), result.mode);
  AdminOfferAuth auth;
  auth.seq = static_cast<uint64_t>(result.admin_auth.seq);
  auth.actor = result.admin_auth.actor;
  auth.mac_hex = result.admin_auth.mac;
  const bool verified = options_.admin.verify(*offer_secret_, kAcceptPurpose, statement, auth);
  secure_wipe(statement);
  return verified;
}

void PairSession::offer_stopping(MutexLock& lock) {
  SecretString pending = std::move(cancel_token_);
  cancel_token_.clear();
  SecretString active;
  // Copied before drop_offer clears the token.
  if (offer_active_) active = offer_token_;
  drop_offer();
  lock.native().unlock();
  // Sent although the stop flag is set: each has its own 5 s bound.
  if (!pending.empty()) client_.cancel_offer(pending.str());
  if (!active.empty()) client_.cancel_offer(active.str());
  lock.native().lock();
  // Cleared only after the cancels were sent, so stop() waits for them within its own bound.
  offer_running_ = false;
  changed();
}

bool PairSession::start_offer_thread() {
  MutexLock lock(mu_);
  if (offer_running_) return true;
  // A previous thread that has ended is joined before the member is reused.
  if (offer_thread_.joinable()) offer_thread_.join();  // ended: its flag is clear
  offer_running_ = true;
  try {
    offer_thread_ = std::thread([this] { offer_thread(); });
  } catch (const std::system_error&) {
    offer_running_ = false;
    return false;
  }
  return true;
}

// ---- the local page ------------------------------------------------------

void PairSession::set_page(std::unique_ptr<PairPage> page, bool open_browser) {
  page_ = std::move(page);
  open_browser_ = open_browser;
}

void PairSession::set_page_closed(bool closed) {
  {
    MutexLock lock(mu_);
    page_closed_ = closed;
    // Wakes page_loop and any other waiter on cv_.
    cv_.notify_all();
  }
  if (closed && page_) (void)page_->stop();
}

bool PairSession::page_serving() {
  if (!page_) return false;
  {
    MutexLock lock(mu_);
    if (page_closed_) return false;
  }
  return page_->running();
}

bool PairSession::open_page() { return page_serving() && page_->open_browser(); }

bool PairSession::page_may_close() {
  MutexLock lock(mu_);
  if (stopping() || page_closed_) return true;
  // While running, the page stays until kPageAfterRunningMs have passed since running began.
  return state_ == 3 && clock_.monotonic_ms() - running_since_ms_ >= kPageAfterRunningMs;
}

// true: the page is where the person answers.
bool PairSession::start_page() {
  if (!page_) return false;
  {
    MutexLock lock(mu_);
    if (page_closed_) return false;
  }
  // Still serving from an earlier pass: the place to answer stays as it was.
  if (page_->running()) return page_answers_;
  page_answers_ = false;
  Result<std::string> url = page_->start();
  if (!url.ok()) {
    console_.write(1, "本地页面起不来（" + url.message() + "），改在这个窗口里操作。\n");
    return false;
  }
  console_.write(1, "\n请在浏览器里打开下面的地址，按页面上的提示操作（只有这台电脑能访问）:\n  " + *url + "\n");
  secure_wipe(*url);
  // If the browser cannot be opened, the console takes the answer and this returns false.
  if (open_browser_ && !page_->open_browser()) {
    console_.write(1, "没能自动打开浏览器。可以把上面的地址复制到浏览器里，也可以直接在这个窗口里操作。\n");
    return false;
  }
  page_answers_ = true;
  return true;
}

// The console only waits while the page is answered; when the page goes
// away (switched off), the console takes over.
void PairSession::page_loop() {
  int result = 0;
  while (!finished(result)) {
    // A stopped page hands the session back to run, which then starts the console loop.
    if (!page_->running()) return;
    MutexLock lock(mu_);
    // Woken by changed() or after 500 ms.
    wait_until(lock, clock_.monotonic_ms() + 500);
  }
}

// ---- the console ---------------------------------------------------------

int PairSession::run(SessionOutcome& outcome, std::string_view carried_code) {
  outcome.result.clear();
  outcome.mode.clear();
  outcome.admin_bypass = false;
  if (options_.title) options_.title(TitlePhase::kWaiting);
  if (!carried_code.empty()) {
    console_.write(1, "正在用文件名里的协助码向服务器换取密钥……\n");
    (void)submit_code(carried_code, /*carried=*/true, /*ask_anyway=*/true, false);
  }
  // 2: the offer thread could not be started.
  if (!start_offer_thread()) return 2;
  if (start_page()) page_loop();
  bool input = options_.console_interactive;
  int ended = 0;
  // The console takes over when the page was not used or went away before an answer.
  if (!finished(ended)) console_loop(input);
  MutexLock lock(mu_);
  // A stop gives 1 and hands no key over; otherwise the result moves out to the caller with its
  // mode and bypass flag.
  if (stopping()) return 1;
  outcome.result = std::move(result_);
  result_.clear();
  result_pending_ = false;
  outcome.mode = chosen_mode_;
  outcome.admin_bypass = bypass_;
  return 0;
}

bool PairSession::finished(int& result) {
  MutexLock lock(mu_);
  if (stopping()) {
    result = 1;
    return true;
  }
  // Done on a decided consent, or on state 3 reached through an administrator's acceptance.
  if ((state_ == 2 || (state_ == 3 && bypass_)) && decided_) {
    result = 0;
    return true;
  }
  return false;
}

void PairSession::console_loop(bool& input) {
  std::string last_code;
  bool first = true;
  int result = 0;
  while (!finished(result)) {
    show_code_if_new(last_code, input, first);
    bool undecided = false, ask = false;
    {
      MutexLock lock(mu_);
      undecided = state_ == 2 && !decided_;
      // The person is asked when the options require consent or must_ask_ forces it.
      ask = options_.consent_required || must_ask_;
    }
    if (undecided && ask && input) {
      ask_consent(input);
    } else if (undecided && ask) {
      // Nobody can be asked here: the match is not used.
      decide_consent(false, {}, {});
    } else if (undecided) {
      MutexLock lock(mu_);
      // Checks again every 200 ms until the decision arrives.
      wait_until(lock, clock_.monotonic_ms() + 200);
    } else if (input) {
      // read_code blocks until a line comes, a stop, a new code or a message to show.
      read_code(input, last_code);
      print_pending_message();
    } else {
      print_pending_message();
      MutexLock lock(mu_);
      wait_until(lock, clock_.monotonic_ms() + 300);
    }
  }
  secure_wipe(last_code);
}

void PairSession::show_code_if_new(std::string& last_code, bool input, bool& first) {
  std::string code;
  int64_t minutes = 0;
  {
    MutexLock lock(mu_);
    code = shown_code_.str();
    // Rounded up first to seconds and then to minutes: 61 s left shows 2 minutes and 600 s shows
    // 10.
    const int64_t left_s = std::max<int64_t>(0, (expiry_ms_ - clock_.monotonic_ms() + 999) / 1000);
    minutes = (left_s + 59) / 60;
  }
  if (code == last_code) {
    secure_wipe(code);
    return;
  }
  last_code = code;
  secure_wipe(code);
  // An empty code is remembered too, so a following code is shown even if it equals the one
  // before.
  if (last_code.empty()) return;
  if (options_.title) options_.title(TitlePhase::kWaiting);
  std::string text = "\n  这台电脑的协助码:  " + assist_code_groups(last_code) + "   （" +
                     std::to_string(minutes) + " 分钟内有效，把它告诉帮你的技术人员）\n";
  // The typing prompt and input_shown come only with the first code; later codes are printed
  // without them.
  if (first && input) text += "  或者在这里输入技术人员给你的协助码，按回车:\n";
  console_.write(1, text);
  secure_wipe(text);
  if (first && input) console_.input_shown();
  first = false;
}

void PairSession::read_code(bool& input, const std::string& shown_code) {
  std::string line;
  const PairConsole::Read read = console_.read_line(line, [this, &shown_code] {
    MutexLock lock(mu_);
    // Ends the read so the loop can act on consent, running or a stop.
    if (stopping() || state_ == 2 || state_ == 3) return true;
    // A changed code ends the read so the new code gets printed.
    if (shown_code_.str() != shown_code) return true;
    // A message waiting in state 0, such as a claim failure, ends the read so it can be printed.
    return state_ == 0 && !message_.empty();
  });
  // Closed input is final: the loop reads no more codes for the rest of the session.
  if (read == PairConsole::Read::kClosed) {
    input = false;
    return;
  }
  if (read != PairConsole::Read::kLine || line.empty()) return;
  if (submit_code(line, false, false, false) != 0) {
    std::string message;
    {
      MutexLock lock(mu_);
      // The refusal text is taken here so print_pending_message does not show it again.
      message = std::move(message_);
      message_.clear();
    }
    console_.write(1, message + "\n");
  } else {
    console_.write(1, "正在验证协助码……\n");
  }
  secure_wipe(line);
}

void PairSession::print_pending_message() {
  std::string message;
  {
    MutexLock lock(mu_);
    if (state_ != 0 || message_.empty()) return;
    message = std::move(message_);
    message_.clear();
  }
  console_.write(1, message + "\n");
}

void PairSession::ask_consent(bool& input) {
  std::string technician;
  {
    MutexLock lock(mu_);
    technician = technician_;
  }
  console_.write(1, "\n技术员 " + technician +
                        " 请求协助这台电脑，是否同意？（输入 y 同意，直接回车拒绝）\n");
  console_.input_shown();
  for (;;) {
    {
      MutexLock lock(mu_);
      if (stopping() || state_ != 2 || decided_) return;
    }
    std::string line;
    const PairConsole::Read read = console_.read_line(line, [this] {
      MutexLock lock(mu_);
      return stopping() || state_ != 2 || decided_;
    });
    // A stop with the question still open reads again without printing it again.
    if (read == PairConsole::Read::kStopped) continue;
    if (read == PairConsole::Read::kClosed) input = false;
    // Anything but a yes line refuses, closed input included.
    decide_consent(read == PairConsole::Read::kLine && is_yes_answer(line), {}, {});
    secure_wipe(line);
    return;
  }
}

}  // namespace tolvex

// The consent queue: one question on screen at a time, each shown by its own
// prompt thread while the asking request waits under the consent lock.
#include "consent/consent.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "diag/console.h"
#include "rpc/request.h"

namespace tolvex {

// One question. The texts are owned here because the prompt thread may
// outlive the request that asked; everything below `request` is guarded by
// the consent lock.
struct Consent::Prompt {
  std::string title;
  std::string summary;
  std::string body;
  std::optional<ConsentDetail> detail;  // only when a host presenter shows it
  bool allow_all_offered = false;
  int64_t deadline_ms = 0;
  int64_t time_limit_ms = 1;

  // Cleared when the asking side abandons the question, so nothing touches
  // a request that may already be gone.
  const RequestContext* request = nullptr;
  bool done = false;
  ConfirmAnswer answer = ConfirmAnswer::kDeclined;
  PromptStop stop = PromptStop::kNone;  // once set, never changes
  int64_t stop_seen_ms = 0;
  bool stop_acknowledged = false;  // the presenter has been told to stop
  bool abandoned = false;
};

namespace {

void* run_detached(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// A detached thread with a 1 MiB stack: questions are shown by short-lived
// threads that nobody joins.
bool start_detached(std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kPromptThreadStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap_fn = new std::function<void()>(std::move(fn));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_detached, heap_fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete heap_fn;
  return rc == 0;
}

ConfirmAnswer console_presenter(const ConfirmQuestion& question, const PromptPoll& poll) {
  return console_confirm(question.title, question.summary, question.body, question.time_limit_ms,
                         poll, question.allow_all_offered);
}

void console_notice(const std::string& text) { activity_notice("%s", text.c_str()); }

}  // namespace

std::shared_ptr<Consent> Consent::create(ConsentOptions options) {
  return std::make_shared<Consent>(Private{}, std::move(options));
}

Consent::Consent(Private, ConsentOptions options)
    : clock_(options.clock ? *options.clock : system_clock()),
      gauge_(options.gauge ? *options.gauge : local_prompt_gauge()),
      presenter_(options.presenter ? std::move(options.presenter) : console_presenter),
      terminal_unavailable_(options.terminal_unavailable ? std::move(options.terminal_unavailable)
                                                         : terminal_input_unavailable),
      host_presenter_(std::move(options.host_presenter)),
      notice_(options.notice ? std::move(options.notice) : console_notice),
      start_thread_(options.start_thread ? std::move(options.start_thread) : start_detached),
      state_path_(std::move(options.state_path)),
      run_as_(std::move(options.run_as)),
      hooks_(std::move(options.hooks)),
      lifecycle_(options.lifecycle),
      mode_(options.initial_mode) {}

void Consent::notice(const std::string& text) const { notice_(text); }

void Consent::wait_ms(MutexLock& lock, int64_t ms) {
  slot_changed_.wait_for(lock.native(), std::chrono::milliseconds(std::max<int64_t>(ms, 1)));
}

bool Consent::prompt_busy() const {
  MutexLock lock(consent_lock_);
  return slot_busy_;
}

bool Consent::wait_prompt_free(int64_t timeout_ms) {
  const int64_t deadline = now() + timeout_ms;
  MutexLock lock(consent_lock_);
  while (slot_busy_) {
    const int64_t left = deadline - now();
    if (left <= 0) return false;
    wait_ms(lock, left);
  }
  return true;
}

bool Consent::consent_ask(const RequestContext& request, const ConsentQuestion& question,
                          PromptStop* stop) {
  if (stop) *stop = PromptStop::kNone;
  const int64_t deadline = now() + kConsentDeadlineMs;
  std::shared_ptr<Prompt> prompt;
  uint64_t asked_on = 0;
  bool allowed = false;
  {
    MutexLock lock(consent_lock_);
    if (!wait_for_slot(lock, request, deadline, stop)) return false;
    // A request queued behind the question that started an escalation goes
    // through; questions with a detail are never covered by it.
    if (!question.detail && escalation_active()) return true;

    asked_on = connections_ended();
    prompt = new_prompt(request, question, deadline);
    slot_busy_ = true;
    current_ = prompt;
    auto self = shared_from_this();
    if (!start_thread_([self, prompt] { self->run_prompt(prompt); })) {
      release_slot(prompt);
      return false;
    }
    wait_for_prompt(lock, *prompt);
    if (!prompt->done) {
      // Left to the prompt thread, which frees the slot when it ends.
      if (stop) *stop = prompt->stop;
      prompt->abandoned = true;
      prompt->request = nullptr;
      return false;
    }
    allowed = prompt->answer != ConfirmAnswer::kDeclined && !prompt->stop_acknowledged;
    if (!allowed && stop) *stop = prompt->stop;
    const bool allow_all = allowed && prompt->answer == ConfirmAnswer::kAllowedForAssistance &&
                           prompt->allow_all_offered;
    if (!allow_all) {
      release_slot(prompt);
      return allowed;
    }
  }
  // The slot stays busy until the escalation has begun and been announced,
  // so that a request queued behind this question goes through only after
  // the person has been told why it is not asked.
  escalation_begin_and_announce(request, asked_on);
  MutexLock lock(consent_lock_);
  release_slot(prompt);
  return allowed;
}

std::shared_ptr<Consent::Prompt> Consent::new_prompt(const RequestContext& request,
                                                     const ConsentQuestion& question,
                                                     int64_t deadline) const {
  auto prompt = std::make_shared<Prompt>();
  prompt->title = question.title;
  prompt->summary = question.summary;
  prompt->body = question.body;
  if (question.detail && host_presenter_) prompt->detail = *question.detail;
  prompt->allow_all_offered = question.detail == nullptr;
  prompt->deadline_ms = deadline;
  prompt->time_limit_ms = std::max<int64_t>(deadline - now(), 1);
  prompt->request = &request;
  return prompt;
}

// Waiting requests are not ordered: whichever first finds the slot free
// takes it.
bool Consent::wait_for_slot(MutexLock& lock, const RequestContext& request, int64_t deadline,
                            PromptStop* stop) {
  for (;;) {
    const bool cancelled = request.cancelled();
    const int64_t t = now();
    if (cancelled || t >= deadline) {
      if (stop) *stop = t >= deadline ? PromptStop::kTimedOut : PromptStop::kWithdrawn;
      return false;
    }
    if (!slot_busy_) return true;
    wait_ms(lock, std::min(deadline - t, kConsentWaitSliceMs));
  }
}

// Once the question should stop, the presenter gets 2 s to notice it through
// its poll; after that the asker leaves the question to the prompt thread.
void Consent::wait_for_prompt(MutexLock& lock, Prompt& prompt) {
  while (!prompt.done) {
    const PromptStop reason = evaluate_stop(prompt);
    const int64_t t = now();
    if (reason == PromptStop::kNone) {
      wait_ms(lock, std::min(std::max<int64_t>(prompt.deadline_ms - t, 1), kConsentWaitSliceMs));
      continue;
    }
    const int64_t waited = t - prompt.stop_seen_ms;
    if (prompt.stop_acknowledged || waited >= kConsentStopGraceMs) return;
    wait_ms(lock, std::min(kConsentStopGraceMs - waited, kConsentStopSliceMs));
  }
}

PromptStop Consent::evaluate_stop(Prompt& prompt) const {
  if (prompt.stop != PromptStop::kNone) return prompt.stop;
  if (prompt.abandoned || (prompt.request && prompt.request->cancelled())) {
    prompt.stop = PromptStop::kWithdrawn;
  } else if (now() >= prompt.deadline_ms) {
    prompt.stop = PromptStop::kTimedOut;
  }
  if (prompt.stop != PromptStop::kNone) prompt.stop_seen_ms = now();
  return prompt.stop;
}

PromptStop Consent::poll(Prompt& prompt) {
  MutexLock lock(consent_lock_);
  const PromptStop reason = evaluate_stop(prompt);
  if (reason != PromptStop::kNone && !prompt.stop_acknowledged) {
    prompt.stop_acknowledged = true;
    slot_changed_.notify_all();
  }
  return reason;
}

// The prompt thread. `this` stays alive through the shared pointer that the
// thread's closure holds.
void Consent::run_prompt(const std::shared_ptr<Prompt>& prompt) {
  const PromptPoll poll_fn = [this, prompt] { return poll(*prompt); };
  if (hooks_.title_prompt) hooks_.title_prompt(true);
  ConfirmAnswer answer;
  if (prompt->detail) {
    answer = host_presenter_(*prompt->detail, prompt->time_limit_ms, poll_fn);
  } else {
    gauge_.begin();
    answer = presenter_(ConfirmQuestion{prompt->title, prompt->summary, prompt->body,
                                        prompt->time_limit_ms, prompt->allow_all_offered},
                        poll_fn);
    gauge_.end();
  }
  if (hooks_.title_prompt) hooks_.title_prompt(false);
  MutexLock lock(consent_lock_);
  prompt->answer = answer;
  prompt->done = true;
  // A waiting asker takes the answer and frees the slot itself.
  if (prompt->abandoned) {
    release_slot(prompt);
  } else {
    slot_changed_.notify_all();
  }
}

void Consent::release_slot(const std::shared_ptr<Prompt>& prompt) {
  slot_busy_ = false;
  if (current_ == prompt) current_.reset();
  slot_changed_.notify_all();
}

}  // namespace tolvex

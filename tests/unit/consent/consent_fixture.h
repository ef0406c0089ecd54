// Test doubles for the consent queue: a request whose cancellation the test
// controls, a presenter the test answers by hand, and a fixture that records
// notices and hook calls. Time is a FakeClock; the waits inside Consent are
// real but short (at most 100 ms per slice).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "consent/consent.h"
#include "rpc/request.h"
#include "support/fake_clock.h"

namespace tolvex::testing {

// Polls cond for up to five seconds of real time.
template <class Cond>
bool eventually(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

template <class T>
bool still_pending(std::future<T>& future, int ms = 250) {
  return future.wait_for(std::chrono::milliseconds(ms)) == std::future_status::timeout;
}

class FakeRequest final : public RequestContext {
 public:
  CancelState cancel_state() const override {
    ++checks_;
    if (!cancelled_) return CancelState::kRunning;
    cancel_seen_ = true;
    return CancelState::kCancelledByServer;
  }
  bool reserve_more(size_t) override { return true; }
  bool admin_verified() const override { return admin_; }
  std::string admin_name() const override { return admin_ ? "admin" : ""; }

  void cancel() { cancelled_ = true; }
  void set_admin(bool on) { admin_ = on; }
  // How often the cancel state was asked; whether a cancelled state was seen.
  int checks() const { return checks_; }
  bool cancel_seen() const { return cancel_seen_; }

 private:
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> admin_{false};
  mutable std::atomic<int> checks_{0};
  mutable std::atomic<bool> cancel_seen_{false};
};

// Stands in for the console question. A question stays on screen until the
// test answers it (or for 20 s at most); meanwhile the presenter polls every few milliseconds
// (unless told not to) and, once told to stop, declines — or, with
// hold_after_stop, keeps the slot busy until answered, as the console does
// while the person acknowledges a withdrawn question.
class ScriptedPresenter {
 public:
  struct Shown {
    std::string title;
    std::string summary;
    std::string body;
    int64_t time_limit_ms = 0;
    bool allow_all_offered = false;
  };

  ConsentPresenter function() {
    return [this](const ConfirmQuestion& question, const PromptPoll& poll) {
      return present(question, poll);
    };
  }

  void set_polls(bool on) {
    with_lock([&] { polls_ = on; });
  }
  void set_hold_after_stop(bool on) {
    with_lock([&] { hold_after_stop_ = on; });
  }
  void set_immediate(std::optional<ConfirmAnswer> answer) {
    with_lock([&] { immediate_ = answer; });
  }
  void answer(ConfirmAnswer answer) {
    with_lock([&] { pending_ = answer; });
  }
  // Every question, now and later, ends declined.
  void release_all() {
    with_lock([&] { released_ = true; });
  }

  bool wait_shown(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return shown_.size() >= count; });
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  std::vector<PromptStop> stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  template <class F>
  void with_lock(F f) {
    std::lock_guard lock(mu_);
    f();
    changed_.notify_all();
  }

  ConfirmAnswer present(const ConfirmQuestion& question, const PromptPoll& poll) {
    std::unique_lock lock(mu_);
    shown_.push_back(Shown{std::string(question.title), std::string(question.summary),
                           std::string(question.body), question.time_limit_ms,
                           question.allow_all_offered});
    changed_.notify_all();
    if (immediate_) return *immediate_;
    // A question nobody answers within 20 s is a broken test: end it so the
    // test fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool stopped = false;
    for (;;) {
      if (released_ || std::chrono::steady_clock::now() > give_up) return ConfirmAnswer::kDeclined;
      if (pending_) {
        const ConfirmAnswer answer = *std::exchange(pending_, std::nullopt);
        return stopped ? ConfirmAnswer::kDeclined : answer;
      }
      if (polls_ && !stopped) {
        lock.unlock();
        const PromptStop stop = poll();
        lock.lock();
        if (stop != PromptStop::kNone) {
          stops_.push_back(stop);
          stopped = true;
          changed_.notify_all();
          if (!hold_after_stop_) return ConfirmAnswer::kDeclined;
        }
      }
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool polls_ = true;
  bool hold_after_stop_ = false;
  bool released_ = false;
  std::optional<ConfirmAnswer> immediate_;
  std::optional<ConfirmAnswer> pending_;
  std::vector<Shown> shown_;
  std::vector<PromptStop> stops_;
};

// Notices and hook calls, in order, from any thread.
class Recorder {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Writes the lifecycle events consent raises into a call log.
class RecordingObserver final : public LifecycleObserver {
 public:
  explicit RecordingObserver(Recorder& calls) : calls_(calls) {}
  void end_remote_work(std::string_view reason, unsigned what) override {
    const std::string r(reason);
    if (what & kRemoteTerminals) calls_.add("end_terminals:" + r);
    if (what & kRemoteJobs) calls_.add("kill_jobs:" + r);
    if (what & kRemoteTransfers) calls_.add("cancel_transfers");
    if (what & kRemoteHeldInput) calls_.add("release_held_input:" + r);
  }
  void grants_revoked() override { calls_.add("grants_revoked"); }

 private:
  Recorder& calls_;
};

class ConsentFixture : public ::testing::Test {
 protected:
  void make(PermissionMode mode, const std::function<void(ConsentOptions&)>& adjust = {}) {
    ConsentOptions options;
    options.initial_mode = mode;
    options.clock = &clock_;
    options.gauge = &gauge_;
    options.presenter = presenter_.function();
    options.terminal_unavailable = [this] { return terminal_unavailable_.load(); };
    options.notice = [this](const std::string& text) { notices_.add(text); };
    options.state_path = "/state/agent.json";
    lifecycle_ = std::make_shared<Lifecycle>();
    lifecycle_->add(std::make_shared<RecordingObserver>(calls_));
    options.lifecycle = lifecycle_;
    ConsentHooks& hooks = options.hooks;
    hooks.persist_mode = [this](PermissionMode m) {
      calls_.add("persist:" + std::string(mode_name(m)));
      return persist_result_;
    };
    hooks.wake_session_events = [this] { calls_.add("wake"); };
    if (adjust) adjust(options);
    consent_ = Consent::create(std::move(options));
  }

  std::future<bool> ask_async(FakeRequest& request, PromptStop* stop = nullptr,
                              const ConsentDetail* detail = nullptr) {
    return std::async(std::launch::async, [this, &request, stop, detail] {
      return consent_->consent_ask(request, ConsentQuestion{"执行命令", "概要", "正文", detail},
                                   stop);
    });
  }

  // Whether the question ended within five seconds; if not, every question
  // is released so the test fails instead of hanging.
  bool finished(std::future<bool>& asked) {
    if (asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    presenter_.release_all();
    return false;
  }

  // Escalates a confirm-mode consent through a question answered "a".
  void escalate() {
    FakeRequest request;
    const size_t shown_before = presenter_.shown().size();
    auto asked = ask_async(request);
    if (!presenter_.wait_shown(shown_before + 1)) presenter_.release_all();
    presenter_.answer(ConfirmAnswer::kAllowedForAssistance);
    ASSERT_TRUE(asked.get());
    ASSERT_TRUE(consent_->escalation_active());
    notices_.clear();
    calls_.clear();
  }

  void TearDown() override {
    if (!consent_) return;
    presenter_.release_all();
    EXPECT_TRUE(eventually([&] { return !consent_->prompt_busy(); }));
  }

  FakeClock clock_;
  PromptGauge gauge_;
  ScriptedPresenter presenter_;
  std::atomic<bool> terminal_unavailable_{false};
  Status persist_result_;
  Recorder notices_;
  Recorder calls_;
  std::shared_ptr<Lifecycle> lifecycle_;
  std::shared_ptr<Consent> consent_;
};

}  // namespace tolvex::testing

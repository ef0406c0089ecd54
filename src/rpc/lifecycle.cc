/*
 * Fans each lifecycle event out to the registered observers in registration order, over a list
 * fixed after start-up. wait_until_idle shares one deadline across the observers and stops at the
 * first still busy; helping reports whether any observer is.
 */
#include "rpc/lifecycle.h"

#include <algorithm>
#include <utility>

namespace tolvex {

void Lifecycle::add(std::shared_ptr<LifecycleObserver> observer) { observers_.push_back(std::move(observer)); }

void Lifecycle::connected() {
  for (const auto& o : observers_) o->connected();
}

void Lifecycle::disconnected(std::string_view reason, int64_t now_ms) {
  for (const auto& o : observers_) o->disconnected(reason, now_ms);
}

void Lifecycle::between_connections() {
  for (const auto& o : observers_) o->between_connections();
}

void Lifecycle::end_remote_work(std::string_view reason, unsigned what) {
  for (const auto& o : observers_) o->end_remote_work(reason, what);
}

void Lifecycle::grants_revoked() {
  for (const auto& o : observers_) o->grants_revoked();
}

void Lifecycle::stopping() {
  for (const auto& o : observers_) o->stopping();
}

void Lifecycle::shutting_down(std::string_view reason) {
  for (const auto& o : observers_) o->shutting_down(reason);
}

bool Lifecycle::wait_until_idle(Clock& clock, int64_t timeout_ms) {
  // One deadline for all: with 1000 ms and a first observer that takes 700, the second gets about
  // 300; past the deadline each later observer gets 0 and only looks.
  const int64_t deadline = clock.monotonic_ms() + timeout_ms;
  for (const auto& o : observers_) {
    if (!o->wait_until_idle(std::max<int64_t>(0, deadline - clock.monotonic_ms()))) return false;
  }
  return true;
}

bool Lifecycle::helping() {
  // any_of stops at the first observer that answers true, so later ones are not asked.
  return std::any_of(observers_.begin(), observers_.end(), [](const auto& o) { return o->helping(); });
}

}  // namespace tolvex

// The updater's state and its worker loop: offers in, attempts out, and the
// bookkeeping after each attempt.
#include "update/updater.h"

#include <cstring>

#include "base/format.h"
#include "base/random.h"
#include "base/wipe.h"
#include "diag/console.h"

namespace tolvex {
namespace {

// Matches an environ entry of the form NAME=value: strncmp fails on a shorter entry before the
// index is read, and the '=' test rejects longer names, so "TOLVEX_CODEX=1" does not match
// "TOLVEX_CODE".
bool env_named(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

LaunchPlan::~LaunchPlan() {
  for (std::string& s : argv) secure_wipe(s);
  for (std::string& s : env) secure_wipe(s);
}

// Other entries keep their order. An inherited TOLVEX_AGENT_KEY is dropped as well, so at most one
// entry for it exists, and it is appended last. A null env yields only that entry or nothing.
std::vector<std::string> update_launch_environment(const char* const* env, std::string_view key_in_use,
                                                   std::string_view stored_key) {
  std::vector<std::string> out;
  for (; env != nullptr && *env != nullptr; ++env) {
    if (env_named(*env, "TOLVEX_AGENT_KEY") || env_named(*env, "TOLVEX_CODE") || env_named(*env, "TOLVEX_SERVER"))
      continue;
    out.emplace_back(*env);
  }
  // A stored key is found again by the new process; only a key given on
  // the command line or in the environment has to be passed on.
  if (!key_in_use.empty() && key_in_use != stored_key) {
    std::string entry = "TOLVEX_AGENT_KEY=";
    entry.append(key_in_use);
    out.push_back(std::move(entry));
  }
  return out;
}

// options_ is declared first, so paths_ and retry_ can read it here. Stored hashes that are not 64
// lower-case hex digits are skipped, and duplicates are added once; with more than 16, the newest
// 16 remain.
Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)),
      paths_(options_.program_path),
      clock_(options_.clock ? *options_.clock : system_clock()),
      retry_(options_.running_sha256) {
  MutexLock lock(lock_);
  for (const std::string& hash : options_.failed) {
    if (is_lower_hex_sha256(hash)) retry_.failed().add(hash);
  }
}

Updater::~Updater() { close(); }

void Updater::notice(const std::string& text) const {
  if (options_.hooks.notice) {
    options_.hooks.notice(text);
  } else {
    activity_notice("%s", text.c_str());
  }
}

// This fallback runs when no generator is injected and random_bytes fails. The product keeps its
// low 32 bits, so 2 ms gives 5308871522 - 4294967296 = 1013904226.
uint32_t Updater::random32() const {
  if (options_.random32) return options_.random32();
  uint32_t r = 0;
  if (random_bytes(&r, sizeof r)) return r;
  return uint32_t(uint64_t(clock_.monotonic_ms()) * 2654435761u);
}

bool Updater::stopping() {
  if (options_.hooks.is_stopping && options_.hooks.is_stopping()) return true;
  MutexLock lock(lock_);
  return closed_;
}

// retry_ always records the offer. A running worker is woken whether or not anything became due,
// so it reconsiders at once. A new thread starts only for a due offer.
void Updater::offer(const std::optional<UpdateOffer>& offer) {
  MutexLock lock(lock_);
  if (closed_) return;
  const bool due = retry_.offer(offer, clock_.monotonic_ms());
  if (worker_.joinable()) {
    wake_.notify_all();
    return;
  }
  if (!due) return;
  try {
    worker_ = std::thread([this] { worker(); });
  } catch (...) {
    // Without a worker nothing else happens; a later offer tries again.
  }
}

void Updater::read_hello_result(const json_value* result) {
  const OfferReading reading = read_update_offer(json_get(result, "update"));
  if (!reading.invalid.empty()) notice(string_printf("服务器给的更新信息不对（%s），忽略", reading.invalid.c_str()));
  offer(reading.offer);
}

void Updater::wake() {
  MutexLock lock(lock_);
  wake_.notify_all();
}

// The thread is moved out under the lock and joined after the lock is released, because the worker
// takes lock_ itself. Setting closed_ makes the worker's next stopping() check return true.
void Updater::close() {
  std::thread worker;
  {
    MutexLock lock(lock_);
    closed_ = true;
    wake_.notify_all();
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

bool Updater::worker_started() {
  MutexLock lock(lock_);
  return worker_.joinable();
}

// Each pass takes the due offer under the lock and runs the attempt without it, so offer, wake and
// close are not blocked during a download. It then records the outcome under the lock, and calls
// the persist hook and notice after releasing it.
void Updater::worker() {
  for (;;) {
    if (stopping()) return;
    std::optional<UpdateOffer> due;
    int failures = 0;
    {
      MutexLock lock(lock_);
      int64_t wait_ms = 0;
      due = retry_.take_due(clock_.monotonic_ms(), &wait_ms);
      if (!due) {
        // wait_until releases the lock while waiting, and the loop re-checks stopping() after each
        // wake or timeout.
        clock_.wait_until(wake_, lock.native(), clock_.monotonic_ms() + wait_ms);
        continue;
      }
      failures = retry_.temporary_failures();
    }
    notice(failures > 0 ? string_printf("发现新版本，正在后台下载（第 %d 次重试）……", failures)
                        : std::string("发现新版本，正在后台下载……"));
    std::string reason;
    const UpdateOutcome outcome = attempt(*due, &reason);
    UpdateRetry::Finish finished;
    {
      MutexLock lock(lock_);
      finished = retry_.finish(due->sha256, outcome, reason, clock_.monotonic_ms(), random32());
    }
    if (!finished.persist_hash.empty() && options_.hooks.persist_failed)
      options_.hooks.persist_failed(finished.persist_hash);
    if (!finished.notice.empty()) notice(finished.notice);
  }
}

}  // namespace tolvex

// The self-update: the server offers the version this agent should run;
// when it differs from the running program, the updater downloads it next
// to the program while hashing it, checks size and SHA-256, lets it prove
// that it starts ("-version"), waits until nobody is being helped, puts it
// in place of the program (the old one kept as P.old) and replaces the
// running process image with it. Failures are retried with growing,
// jittered delays on the clock given; a version that fails for good is
// remembered (the state file keeps the list across restarts).
//
// Threads: offer / read_hello_result on the connection thread, close on
// the main thread at shutdown, wake from any thread. One worker thread,
// started at the first due offer, downloads and switches; the hooks it
// calls run on it. The updater lock guards the retry state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "json/json.h"
#include "update/update_files.h"
#include "update/update_gate.h"
#include "update/update_offer.h"

namespace tolvex {

inline constexpr char kUpdateVersionFlag[] = "-version";
inline constexpr int64_t kUpdateDownloadTimeoutMs = 600000;
inline constexpr int64_t kUpdateProbeTimeoutMs = 10000;
inline constexpr size_t kUpdateProbeOutputMax = 4096;
inline constexpr int64_t kUpdateIdlePollMs = 1000;
inline constexpr int64_t kUpdateDrainMs = 10000;

// The argument vector and environment of the new process. The environment
// may carry the device key: both are wiped when destroyed.
struct LaunchPlan {
  LaunchPlan() = default;
  LaunchPlan(LaunchPlan&&) = default;
  LaunchPlan& operator=(LaunchPlan&&) = default;
  ~LaunchPlan();
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// The new process's environment, built for execve from env (like environ):
// TOLVEX_CODE and TOLVEX_SERVER left out; TOLVEX_AGENT_KEY set to the key in
// use when it differs from the stored one, else left out.
std::vector<std::string> update_launch_environment(const char* const* env, std::string_view key_in_use,
                                                   std::string_view stored_key);

using ExecFunction = std::function<int(const char* path, char* const argv[], char* const envp[])>;

struct UpdaterHooks {
  std::function<void(const std::string& text)> notice;  // activity_notice when empty
  // Nobody is being helped right now (no question, terminal, job, transfer,
  // recent file work, ...). Worker thread.
  std::function<bool()> is_idle;
  std::function<bool()> is_stopping;
  // The new process's vector and environment, with old_path as -su-old.
  std::function<LaunchPlan(const std::string& old_path)> launch_plan;
  // Marks the agent as switching and closes the server session.
  std::function<void()> before_start;
  std::function<void()> after_failed_start;
  // Restores what the terminal showed before the agent (title, settings).
  std::function<void()> restore_console;
  // Adds a hash to the state file's failed list (and says so when the
  // file cannot be written).
  std::function<void(const std::string& hash)> persist_failed;
  ExecFunction exec;  // execve when empty (tests record instead)
};

struct UpdaterOptions {
  std::string program_path;             // P
  std::string running_sha256;           // empty when it could not be computed
  std::string download_origin;          // "http://host:port" or "https://..."
  std::vector<std::string> failed;      // from the state file, oldest first
  Clock* clock = nullptr;               // system_clock() when null
  std::function<uint32_t()> random32;   // /dev/urandom, else the clock's mix
  std::shared_ptr<GuardedRequests> guard;  // required
  int64_t drain_ms = kUpdateDrainMs;
  UpdaterHooks hooks;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  ~Updater();  // closes
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // offer(): see the retry bookkeeping; wakes or starts the worker.
  void offer(const std::optional<UpdateOffer>& offer) TVX_EXCLUDES(lock_);
  // The hello answer's "update" member: a malformed one gives the notice
  // "服务器给的更新信息不对（%s），忽略" and counts as none.
  void read_hello_result(const json_value* result) TVX_EXCLUDES(lock_);
  // The agent stops: the worker gives up its waits.
  void wake() TVX_EXCLUDES(lock_);
  // Sets closed, wakes and joins the worker.
  void close() TVX_EXCLUDES(lock_);

  const std::string& running_sha256() const { return options_.running_sha256; }
  const UpdatePaths& paths() const { return paths_; }
  bool worker_started() TVX_EXCLUDES(lock_);

  // One attempt from the download to the switch, as the worker runs it;
  // exposed for tests. reason gets the failure text.
  UpdateOutcome attempt(const UpdateOffer& offer, std::string* reason);

 private:
  void worker();
  bool stopping() TVX_EXCLUDES(lock_);
  void notice(const std::string& text) const;
  uint32_t random32() const;
  UpdateOutcome download(const UpdateOffer& offer, int fd, std::string* reason);
  UpdateOutcome prepare(const UpdateOffer& offer, int fd, std::string* reason);
  UpdateOutcome probe(std::string* reason);
  UpdateOutcome wait_and_switch(const UpdateOffer& offer, int fd, std::string* reason);
  UpdateOutcome update_switch(const UpdateOffer& offer, int fd, std::string* reason);
  UpdateOutcome exec_new(std::string* reason);
  void put_old_back();

  const UpdaterOptions options_;
  const UpdatePaths paths_;
  Clock& clock_;

  Mutex lock_;
  std::condition_variable wake_;
  UpdateRetry retry_ TVX_GUARDED_BY(lock_);
  bool closed_ TVX_GUARDED_BY(lock_) = false;
  bool stop_seen_ TVX_GUARDED_BY(lock_) = false;
  std::thread worker_ TVX_GUARDED_BY(lock_);
};

}  // namespace tolvex

// Background jobs: shell commands that keep running after the request that
// started them was answered. The manager keeps them (8 running, 32 in all,
// a finished one readable for 10 minutes), holds each one's combined output
// in a 1 MiB ring addressed by absolute offsets, kills them on request, at
// their deadline, when the technician's work must end and at shutdown.
//
// This is the manager without the RPC glue: mode, consent and parameter
// decoding are the methods' concern (job_methods.h).
//
// Threads: every public function from any thread. Each job has a watcher
// (waits for the process, enforces the deadline, records the end) and the
// runner's two threads; the manager has one reaper once a job was started.
// The manager lock guards the list and every job's fields and ring.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/output_ring.h"
#include "base/status.h"

namespace tolvex {

class Proc;

inline constexpr int kMaxRunningJobs = 8;
inline constexpr int kMaxKeptJobs = 32;
inline constexpr int64_t kJobRetentionMs = 600000;
inline constexpr int64_t kJobDefaultLimitMs = 3600000;
inline constexpr int64_t kJobMaxLimitSec = 86400;

// A start as the methods hand it over: the shell as sent (resolved here),
// the working directory already resolved and checked, the one-line summary.
struct JobStart {
  std::string shell;
  std::string command;
  std::string cwd;
  std::string summary;
  int64_t timeout_sec = 0;
  // Called once the job runs, before its end can be announced, with the
  // job's ID and shell: the start notice comes before the end notice even
  // for a job that ends at once.
  std::function<void(const std::string& id, const std::string& shell)> on_started;
};

// job.output's answer: the result object and the bytes of the payload.
struct JobOutput {
  std::string result;
  std::vector<uint8_t> bytes;
};

// job.kill's answer; killed: this call ended the job.
struct JobKill {
  std::string result;
  bool killed = false;
};

class JobManager : public std::enable_shared_from_this<JobManager> {
 public:
  struct Options {
    Clock* clock = nullptr;  // system_clock() when null
    // Activity notices; activity_notice when empty.
    std::function<void(const std::string& text)> notice;
    // The job IDs' randomness; random_bytes (/dev/urandom) when empty.
    std::function<bool(void* buf, size_t len)> random;
    // Runs a watcher on a thread of its own; false when none could start.
    // run_on_own_thread when empty.
    std::function<bool(std::function<void()> task)> start_thread;
  };

  static std::shared_ptr<JobManager> create(Options options);
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // job_start: the job_info of the started job, or the reply's code and
  // text.
  Result<std::string> start(const JobStart& request);

  // job.output from absolute offset since: at most max_bytes (32 KiB when 0
  // or less, at most 256 KiB). Does not wait for new output.
  Result<JobOutput> output(std::string_view id, uint64_t since, int64_t max_bytes);

  // job.kill: ends a running job and waits briefly for its end.
  Result<JobKill> kill(std::string_view id);

  // job.list's result object.
  std::string list();

  // Jobs whose process still runs.
  int running_count();

  // Every job kept, finished ones whose output may still be read included.
  int kept_count();

  // Asks every running job that has no kill request yet to end; returns
  // how many were asked.
  int kill_all();

  // Stops the reaper and asks every job to end, then waits at most
  // timeout_ms until every job has ended and no request uses one. False
  // when some job outlived the wait (its watcher goes on alone; the manager
  // stays alive as long as a watcher holds it).
  bool shut_down(int64_t timeout_ms);

  // Waits at most timeout_ms until every job has ended and is unused.
  bool wait_all_done(int64_t timeout_ms);

 private:
  struct Job;
  class Use;
  struct Private {};

 public:
  JobManager(Private, Options options);

 private:
  void watch(const std::shared_ptr<Job>& job, const std::shared_ptr<Proc>& proc);
  void reap();
  void start_reaper() TVX_REQUIRES(lock_);
  void collect_expired(std::vector<std::shared_ptr<Job>>& taken) TVX_REQUIRES(lock_);
  void take_out(const std::shared_ptr<Job>& job, std::vector<std::shared_ptr<Job>>& taken) TVX_REQUIRES(lock_);
  Result<std::shared_ptr<Job>> lookup(std::string_view id) TVX_REQUIRES(lock_);
  void release(Job& job) TVX_REQUIRES(lock_);
  std::string job_info(const Job& job) const TVX_REQUIRES(lock_);
  void notice(const std::string& text) const;
  int64_t wall_ms() const;
  bool all_done_and_unused() const TVX_REQUIRES(lock_);

  Clock& clock_;
  const Options options_;
  Mutex lock_;
  std::condition_variable state_changed_;  // a job's state or users changed
  std::condition_variable reaper_wake_;
  std::vector<std::shared_ptr<Job>> jobs_ TVX_GUARDED_BY(lock_);  // newest first
  bool stopping_ TVX_GUARDED_BY(lock_) = false;
  // Watchers not yet through with a job, its end notice included: shutdown
  // waits for them, so no notice comes after it.
  int watching_ TVX_GUARDED_BY(lock_) = 0;
  std::thread reaper_;  // started under lock_, joined by shut_down or the destructor
};

// The result object of a job in job.start and job.list, exposed for tests:
// see job_manager.cc.
std::string job_status_name(int status);

}  // namespace tolvex

#include "ops/exec/job_manager.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <system_error>

#include "base/format.h"
#include "base/random.h"
#include "base/reused_threads.h"
#include "diag/console.h"
#include "json/json.h"
#include "json/strbuf.h"
#include "sys/errors.h"
#include "sys/proc.h"
#include "sys/shell.h"

namespace tolvex {
namespace {

constexpr size_t kDefaultOutputBytes = 32768;
constexpr size_t kMaxOutputBytes = 262144;
constexpr size_t kShellNameChars = 15;
// How long job.kill waits for the end once its kill was sent.
constexpr int64_t kKillWaitMs = 500;
constexpr int64_t kKillWaitSliceMs = 50;

enum JobStatus : int { kRunning = 0, kExited = 1, kKilled = 2 };

bool valid_id(std::string_view id) {
  return id.size() == 16 && is_lower_hex(id);
}

// The members job.start, job.list and job.output share, from "status" to
// "timed_out".
void write_state(strbuf& out, int status, int64_t started_at, int64_t ended_at, int64_t exit_code,
                 bool timed_out) {
  out.append(",\"status\":");
  json_write_string(out, job_status_name(status));
  out.appendf(",\"started_at\":%llu", static_cast<unsigned long long>(started_at));
  if (ended_at != 0) out.appendf(",\"ended_at\":%llu", static_cast<unsigned long long>(ended_at));
  out.appendf(",\"exit_code\":%lld", static_cast<long long>(exit_code));
  if (timed_out) out.append(",\"timed_out\":true");
}

}  // namespace

std::string job_status_name(int status) {
  switch (status) {
    case kRunning:
      return "running";
    case kExited:
      return "exited";
    case kKilled:
      return "killed";
    default:
      return "failed";
  }
}

// Every field is guarded by the manager's lock.
struct JobManager::Job {
  std::string id;
  std::shared_ptr<Proc> process;  // while running; kill() may be sent from any thread
  OutputRing output;
  bool starting = true;
  int status = kRunning;
  int64_t exit_code = 0;
  bool timed_out = false;
  bool kill_requested = false;
  bool kill_sent = false;
  bool done = false;
  int64_t started_at = 0;  // wall clock, ms
  int64_t ended_at = 0;
  int64_t end_time = 0;  // monotonic
  int64_t deadline = 0;
  std::string shell;
  std::string cwd;
  std::string command;
  int users = 0;
  bool removed = false;
  bool announced = false;  // the start was told; the end may be
};

std::shared_ptr<JobManager> JobManager::create(Options options) {
  return std::make_shared<JobManager>(Private{}, std::move(options));
}

JobManager::JobManager(Private, Options options)
    : clock_(options.clock != nullptr ? *options.clock : system_clock()), options_(std::move(options)) {}

JobManager::~JobManager() {
  std::thread reaper;
  {
    MutexLock lock(lock_);
    stopping_ = true;
    reaper = std::move(reaper_);
  }
  reaper_wake_.notify_all();
  if (reaper.joinable()) reaper.join();
}

void JobManager::notice(const std::string& text) const {
  if (options_.notice) {
    options_.notice(text);
  } else {
    activity_notice("%s", text.c_str());
  }
}

int64_t JobManager::wall_ms() const {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  clock_.wall_time(&seconds, &nanoseconds);
  return seconds * 1000;
}

std::string JobManager::job_info(const Job& job) const {
  strbuf out;
  out.append("{\"job_id\":");
  json_write_string(out, job.id);
  if (!job.command.empty()) {
    out.append(",\"command\":");
    json_write_string(out, job.command);
  }
  if (!job.shell.empty()) {
    out.append(",\"shell\":");
    json_write_string(out, job.shell);
  }
  if (!job.cwd.empty()) {
    out.append(",\"cwd\":");
    json_write_string(out, job.cwd);
  }
  write_state(out, job.status, job.started_at, job.ended_at, job.exit_code, job.timed_out);
  out.appendf(",\"next_offset\":%llu", static_cast<unsigned long long>(job.output.total()));
  if (job.output.oldest() > 0) out.append(",\"truncated\":true");
  out.append("}");
  return out.detach();
}

void JobManager::take_out(const std::shared_ptr<Job>& job, std::vector<std::shared_ptr<Job>>& taken) {
  auto it = std::find(jobs_.begin(), jobs_.end(), job);
  if (it == jobs_.end()) return;
  jobs_.erase(it);
  job->removed = true;
  // Freed once the caller drops its references after the lock, or by the
  // last request that still uses it.
  taken.push_back(job);
}

void JobManager::collect_expired(std::vector<std::shared_ptr<Job>>& taken) {
  const int64_t now = clock_.monotonic_ms();
  std::vector<std::shared_ptr<Job>> expired;
  for (const auto& job : jobs_) {
    if (job->done && !job->starting && now - job->end_time >= kJobRetentionMs) expired.push_back(job);
  }
  for (const auto& job : expired) take_out(job, taken);
}

bool JobManager::all_done_and_unused() const {
  return watching_ == 0 &&
         std::all_of(jobs_.begin(), jobs_.end(), [](const auto& job) { return job->done && job->users == 0; });
}

void JobManager::start_reaper() {
  if (reaper_.joinable() || stopping_) return;
  try {
    reaper_ = std::thread(&JobManager::reap, this);
  } catch (const std::system_error&) {
    // Every operation collects expired jobs too; only their memory waits.
  }
}

// Takes finished jobs out 10 minutes after their end. It sleeps until the
// first such moment, or until a job ends, instead of looking every second:
// an idle agent is not woken for nothing.
void JobManager::reap() {
  MutexLock lock(lock_);
  while (!stopping_) {
    std::vector<std::shared_ptr<Job>> taken;
    collect_expired(taken);
    if (!taken.empty()) {
      lock.native().unlock();
      taken.clear();
      lock.native().lock();
      continue;
    }
    std::optional<int64_t> next;
    for (const auto& job : jobs_) {
      if (job->done && !job->starting) {
        const int64_t at = job->end_time + kJobRetentionMs;
        next = next ? std::min(*next, at) : at;
      }
    }
    if (next) {
      clock_.wait_until(reaper_wake_, lock.native(), *next);
    } else {
      reaper_wake_.wait(lock.native());
    }
  }
}

Result<std::string> JobManager::start(const JobStart& request) {
  Result<std::string> shell = shell_resolve(request.shell);
  if (!shell.ok()) return Error{fit_text(shell.message(), kProcessErrorTextSize), 400};

  auto job = std::make_shared<Job>();
  job->started_at = wall_ms();
  const int64_t limit_ms =
      request.timeout_sec <= 0 ? kJobDefaultLimitMs : std::min(request.timeout_sec, kJobMaxLimitSec) * 1000;
  job->deadline = clock_.monotonic_ms() + limit_ms;
  job->shell = shell->substr(0, kShellNameChars);
  job->cwd = request.cwd;
  job->command = request.summary;
  uint8_t id_bytes[8];
  const bool have_random =
      options_.random ? options_.random(id_bytes, sizeof id_bytes) : random_bytes(id_bytes, sizeof id_bytes);
  if (!have_random) return Error{"job: the system random number generator is not available", 500};
  job->id = lower_hex(id_bytes);

  std::vector<std::shared_ptr<Job>> taken;
  {
    MutexLock lock(lock_);
    collect_expired(taken);
    int running = 0;
    bool duplicate = false;
    for (const auto& other : jobs_) {
      running += other->status == kRunning ? 1 : 0;
      duplicate = duplicate || other->id == job->id;
    }
    if (running >= kMaxRunningJobs) {
      char text[64];
      std::snprintf(text, sizeof text, "job: too many running jobs (max %d)", kMaxRunningJobs);
      return Error{text, 400};
    }
    if (duplicate) return Error{"job: could not make a unique job id", 500};
    // Room for the new one: the finished jobs go, the one that ended first
    // first.
    while (int(jobs_.size()) >= kMaxKeptJobs) {
      std::shared_ptr<Job> oldest;
      for (const auto& other : jobs_) {
        if (other->done && !other->starting && (!oldest || other->end_time < oldest->end_time)) oldest = other;
      }
      if (!oldest) break;
      take_out(oldest, taken);
    }
    jobs_.insert(jobs_.begin(), job);
    start_reaper();
  }
  taken.clear();

  Job* raw = job.get();
  auto append = [this, raw](int, std::string_view bytes) {
    MutexLock lock(lock_);
    raw->output.append(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  };
  Result<std::unique_ptr<Proc>> started = proc_start_joined(*shell, request.command, request.cwd, append, clock_);
  if (!started.ok()) {
    {
      MutexLock lock(lock_);
      take_out(job, taken);
    }
    if (started.code() == kProcRefused) return Error{started.message(), 400};
    return Error{"failed to start command: " + started.message(), 500};
  }
  std::shared_ptr<Proc> proc(std::move(started.value()));
  {
    MutexLock lock(lock_);
    job->process = proc;
  }

  std::shared_ptr<JobManager> self = shared_from_this();
  auto watcher = [self, job, proc] {
    self->watch(job, proc);
    MutexLock lock(self->lock_);
    --self->watching_;
    self->state_changed_.notify_all();
  };
  {
    MutexLock lock(lock_);
    ++watching_;
  }
  const bool watching =
      options_.start_thread ? options_.start_thread(std::move(watcher)) : run_on_own_thread(std::move(watcher));
  if (!watching) {
    proc->kill();
    while (!proc->wait(50)) {
    }
    MutexLock lock(lock_);
    --watching_;
    job->process.reset();
    take_out(job, taken);
    return Error{"failed to start job watcher thread", 500};
  }

  std::string info;
  {
    MutexLock lock(lock_);
    job->starting = false;
    info = job_info(*job);
  }
  if (request.on_started) request.on_started(job->id, job->shell);
  MutexLock lock(lock_);
  job->announced = true;
  state_changed_.notify_all();
  return info;
}

void JobManager::watch(const std::shared_ptr<Job>& job, const std::shared_ptr<Proc>& proc) {
  std::optional<int> exit_code;
  while (!exit_code) {
    bool send_kill = false;
    int64_t wait_ms = -1;
    {
      MutexLock lock(lock_);
      if (!job->kill_sent) {
        const int64_t now = clock_.monotonic_ms();
        if (job->kill_requested) {
          send_kill = true;
        } else if (now >= job->deadline) {
          job->timed_out = true;
          send_kill = true;
        } else {
          wait_ms = job->deadline - now;
        }
      }
    }
    if (send_kill) {
      proc->kill();
      MutexLock lock(lock_);
      job->kill_sent = true;
      state_changed_.notify_all();
    }
    // A kill requested meanwhile is sent by the requester itself, so this
    // wait only has to end at the deadline or at the process's end.
    exit_code = proc->wait(wait_ms);
  }

  bool removed;
  int status;
  bool timed_out;
  {
    MutexLock lock(lock_);
    job->process.reset();
    status = job->kill_sent ? kKilled : kExited;
    job->status = status;
    job->exit_code = *exit_code;
    job->ended_at = wall_ms();
    job->end_time = clock_.monotonic_ms();
    job->done = true;
    timed_out = job->timed_out;
    state_changed_.notify_all();
    reaper_wake_.notify_all();
    while (!job->announced) state_changed_.wait(lock.native());
    removed = job->removed;
  }
  if (removed) return;
  const char* format = timed_out              ? "[后台任务] %.8s 超时已终止（退出码 %lld）"
                       : status == kKilled    ? "[后台任务] %.8s 已终止（退出码 %lld）"
                                              : "[后台任务] %.8s 已结束（退出码 %lld）";
  char text[160];
  std::snprintf(text, sizeof text, format, job->id.c_str(), static_cast<long long>(*exit_code));
  notice(text);
}

// A request's hold on a job: the job stays alive, and shutdown waits, until
// the use is released.
class JobManager::Use {
 public:
  Use(JobManager& manager, std::shared_ptr<Job> job) : manager_(manager), job_(std::move(job)) {}
  ~Use() {
    MutexLock lock(manager_.lock_);
    manager_.release(*job_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  JobManager& manager_;
  std::shared_ptr<Job> job_;
};

Result<std::shared_ptr<JobManager::Job>> JobManager::lookup(std::string_view id) {
  if (valid_id(id)) {
    for (const auto& job : jobs_) {
      if (job->id == id && !job->starting && !job->removed) {
        ++job->users;
        return job;
      }
    }
  }
  return Error{"job: no such job", 404};
}

void JobManager::release(Job& job) {
  if (--job.users == 0) state_changed_.notify_all();
}

Result<JobOutput> JobManager::output(std::string_view id, uint64_t since, int64_t max_bytes) {
  std::vector<std::shared_ptr<Job>> taken;
  MutexLock lock(lock_);
  collect_expired(taken);
  Result<std::shared_ptr<Job>> found = lookup(id);
  if (!found.ok()) return found.error();
  Job& job = **found;
  release(job);  // the whole read happens under the lock
  const size_t limit = max_bytes <= 0 ? kDefaultOutputBytes : size_t(std::min<int64_t>(max_bytes, kMaxOutputBytes));
  const OutputRing& ring = job.output;
  if (since > ring.total()) return Error{"job: bad offset", 400};
  JobOutput out;
  const uint64_t start = ring.copy_out(since, limit, out.bytes);
  const uint64_t next = start + out.bytes.size();
  const bool truncated = since < ring.oldest();
  const bool eof = job.status != kRunning && next == ring.total();
  strbuf result;
  result.append("{\"job_id\":");
  json_write_string(result, job.id);
  write_state(result, job.status, job.started_at, job.ended_at, job.exit_code, job.timed_out);
  result.appendf(",\"offset\":%llu,\"next_offset\":%llu,\"total_bytes\":%llu",
                 static_cast<unsigned long long>(start), static_cast<unsigned long long>(next),
                 static_cast<unsigned long long>(ring.total()));
  if (truncated) result.append(",\"truncated\":true");
  if (eof) result.append(",\"eof\":true");
  result.append("}");
  out.result = result.detach();
  return out;
}

Result<JobKill> JobManager::kill(std::string_view id) {
  std::vector<std::shared_ptr<Job>> taken;
  std::shared_ptr<Job> job;
  std::shared_ptr<Proc> proc;
  bool killer = false;
  {
    MutexLock lock(lock_);
    collect_expired(taken);
    Result<std::shared_ptr<Job>> found = lookup(id);
    if (!found.ok()) return found.error();
    job = std::move(found.value());
    if (job->status == kRunning && !job->kill_requested) {
      job->kill_requested = true;
      killer = true;
      // Sent here rather than left to the watcher, which only wakes at the
      // deadline or the process's end.
      proc = job->process;
      job->kill_sent = proc != nullptr;
    }
  }
  Use use(*this, job);
  if (proc) proc->kill();
  state_changed_.notify_all();
  MutexLock lock(lock_);
  std::optional<int64_t> give_up_at;
  while (!job->done) {
    const int64_t now = clock_.monotonic_ms();
    if (job->kill_sent) {
      if (!give_up_at) give_up_at = now + kKillWaitMs;
      if (now >= *give_up_at) break;
    }
    const int64_t until = give_up_at ? std::min(*give_up_at, now + kKillWaitSliceMs) : now + kKillWaitSliceMs;
    clock_.wait_until(state_changed_, lock.native(), until);
  }
  const bool done = job->done;
  const int status = done ? job->status : kKilled;
  const int64_t exit_code = done ? job->exit_code : -1;
  JobKill answer;
  answer.killed = killer && status == kKilled;
  strbuf result;
  result.append("{\"job_id\":");
  json_write_string(result, job->id);
  result.append(",\"status\":");
  json_write_string(result, job_status_name(status));
  result.appendf(",\"killed\":%s,\"exit_code\":%lld}", answer.killed ? "true" : "false",
                 static_cast<long long>(exit_code));
  answer.result = result.detach();
  return answer;
}

std::string JobManager::list() {
  std::vector<std::shared_ptr<Job>> taken;
  MutexLock lock(lock_);
  collect_expired(taken);
  std::string out = "{\"jobs\":[";
  bool first = true;
  for (const auto& job : jobs_) {
    if (job->starting || job->removed) continue;
    if (!first) out += ',';
    first = false;
    out += job_info(*job);
  }
  out += "]}";
  return out;
}

int JobManager::running_count() {
  MutexLock lock(lock_);
  return int(std::count_if(jobs_.begin(), jobs_.end(), [](const auto& job) { return job->status == kRunning; }));
}

int JobManager::kept_count() {
  MutexLock lock(lock_);
  return int(jobs_.size());
}

int JobManager::kill_all() {
  std::vector<std::shared_ptr<Proc>> to_kill;
  int asked = 0;
  {
    MutexLock lock(lock_);
    for (const auto& job : jobs_) {
      if (job->status != kRunning || job->kill_requested) continue;
      job->kill_requested = true;
      ++asked;
      if (job->process) {
        job->kill_sent = true;
        to_kill.push_back(job->process);
      }
    }
  }
  for (const auto& proc : to_kill) proc->kill();
  state_changed_.notify_all();
  return asked;
}

bool JobManager::wait_all_done(int64_t timeout_ms) {
  MutexLock lock(lock_);
  const int64_t until = clock_.monotonic_ms() + std::max<int64_t>(timeout_ms, 0);
  while (!all_done_and_unused()) {
    const int64_t now = clock_.monotonic_ms();
    if (now >= until) return false;
    clock_.wait_until(state_changed_, lock.native(), std::min(until, now + kKillWaitSliceMs));
  }
  return true;
}

bool JobManager::shut_down(int64_t timeout_ms) {
  std::thread reaper;
  {
    MutexLock lock(lock_);
    stopping_ = true;
    reaper = std::move(reaper_);
  }
  reaper_wake_.notify_all();
  if (reaper.joinable()) reaper.join();
  kill_all();
  return wait_all_done(timeout_ms);
}

}  // namespace tolvex

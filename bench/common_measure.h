// Measuring helpers shared by the whole-program benchmarks: latency
// summaries, medians over repeated rounds, the load average, another
// process's CPU time and memory from /proc, process spawning, and the plain
// text tables the benchmarks print.
//
// Threads: every function may be called from any thread; Table is owned by
// one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tolvex::bench {

using BenchClock = std::chrono::steady_clock;

inline double micros_between(BenchClock::time_point a, BenchClock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

struct LatencySummary {
  size_t count = 0;
  double p50_us = 0;
  double p99_us = 0;
  double per_second = 0;  // completed round trips per second of wall time
};

// Sorts `latencies_us` in place.
LatencySummary summarize(std::vector<double>& latencies_us, double wall_seconds);

double median(std::vector<double> values);

// The 1-minute load average, or -1 when /proc/loadavg cannot be read.
double load_average();

// CPU seconds the process itself used (user + system, its threads included,
// children not), from /proc/PID/stat.
Result<double> process_cpu_seconds(pid_t pid);
// CPU seconds of the calling process (getrusage, children not included).
double own_cpu_seconds();
// A "Vm...:" or "Rss...:" line of /proc/PID/status, in KiB.
Result<int64_t> status_kib(pid_t pid, std::string_view field);
// Reads a whole small file.
Result<std::string> read_small_file(const std::string& path);
// Reads a pid that a script writes to path, waiting up to 5 s for it.
Result<pid_t> read_pid_file(const std::string& path);
// Writes text to path through a temporary file and a rename.
Status write_file_atomic(const std::string& path, std::string_view text);

// posix_spawn + waitpid; returns the wait status. The environment is ours.
Result<int> spawn_and_wait(const std::vector<std::string>& argv);
// posix_spawn with standard output on a pipe; returns the pid and sets
// *read_fd to the pipe's read end (close-on-exec).
Result<pid_t> spawn_with_stdout_pipe(const std::vector<std::string>& argv, int* read_fd);

// Fixed-width text table: header row, a rule, rows.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void add_row(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void print(std::FILE* out) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

std::string fixed(double value, int decimals);

// One machine-readable verdict line, which bench/run_all.sh collects into its
// closing table: VERDICT, figure, ours, peer, ratio, target, MET or MISSED
// and the 1-minute load, separated by tabs (tabs and line ends inside the
// texts become spaces). Returns met, so callers can fold it into their status.
bool print_verdict(std::FILE* out, std::string_view figure, std::string_view ours, std::string_view peer,
                   std::string_view ratio, std::string_view target, bool met);

}  // namespace tolvex::bench

/*
 * Backs the shared benchmark helpers with /proc reads, POSIX spawning and plain stdio. summarize
 * sorts its samples once and takes nearest-rank percentiles from them, while median sorts its own
 * copy. Readers of /proc go through read_small_file and report a missing or odd file as an Error
 * rather than a number. Both spawn functions give posix_spawn the caller's environment and a
 * null-terminated argv built by c_argv, and print_verdict stamps each verdict line with
 * load_average.
 */
#include "bench/common_measure.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tolvex::bench {
namespace {

// posix_spawn returns its error number instead of setting errno, so the number is passed in rather
// than read here.
Error errno_error(const std::string& what, int error) {
  return Error{what + ": " + std::strerror(error)};
}

double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // Nearest rank: the smallest value with at least `fraction` of the samples at or below it.
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  // Example: 100 samples at 0.99 give rank 99 and sorted[98]; 3 samples at 0.5 give rank 2, the
  // middle value. The clamp keeps a fraction of 0 from reaching index -1.
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// The pointers borrow argv's strings, so the result is valid only while argv lives; the const_cast
// fits posix_spawn's char* const[] and the trailing nullptr ends the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

LatencySummary summarize(std::vector<double>& latencies_us, double wall_seconds) {
  std::sort(latencies_us.begin(), latencies_us.end());
  LatencySummary summary;
  summary.count = latencies_us.size();
  summary.p50_us = percentile(latencies_us, 0.50);
  summary.p99_us = percentile(latencies_us, 0.99);
  summary.per_second = wall_seconds > 0 ? static_cast<double>(latencies_us.size()) / wall_seconds : 0;
  return summary;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  // Even counts average the two middle values: {1, 2, 3, 10} gives mid 2 and (2 + 3) / 2 = 2.5.
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double load_average() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

Result<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read " + path};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<pid_t> read_pid_file(const std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto text = read_small_file(path);
    // The trailing newline shows the writer finished, so a file caught mid-write is retried; 100
    // attempts 50 ms apart bound the wait to about 5 s.
    if (text.ok() && !text->empty() && text->back() == '\n') return static_cast<pid_t>(std::stol(*text));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error{"no pid in " + path};
}

Status write_file_atomic(const std::string& path, std::string_view text) {
  // The temporary sits next to path so the rename replaces path in one step and a reader sees the
  // old text or the new, never part; the inner scope closes the stream before that rename.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return Status::Fail("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return errno_error("rename " + path, errno);
  return Status::Ok();
}

Result<double> process_cpu_seconds(pid_t pid) {
  auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return stat.error();
  // The command name may hold spaces; fields are counted after its ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return Error{"odd /proc stat line"};
  // close + 2 skips ')' and the space after it, so the first field read is field 3 and the counter
  // starts at 3; fields 14 and 15 are utime and stime in clock ticks.
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  // Example: 250 ticks at 100 ticks per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Result<int64_t> status_kib(pid_t pid, std::string_view field) {
  auto status = read_small_file("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return status.error();
  std::string key = std::string(field) + ":";
  // The leading newline anchors the key at a line start so only a whole field name matches; stoll
  // then skips the spaces after the colon and stops at the unit.
  size_t at = status->find("\n" + key);
  if (at == std::string::npos) return Error{"no " + key + " in /proc status"};
  return std::stoll(status->substr(at + 1 + key.size()));
}

Result<int> spawn_and_wait(const std::vector<std::string>& argv) {
  auto args = c_argv(argv);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  int error = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (error != 0) return errno_error("posix_spawn " + argv[0], error);
  int status = 0;
  // An interrupted wait restarts; the raw wait status goes back for the caller to decode.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno_error("waitpid", errno);
  }
  return status;
}

Result<pid_t> spawn_with_stdout_pipe(const std::vector<std::string>& argv, int* read_fd) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of other children; the dup2 onto fd 1 in this child drops the
  // flag on the copy, so only standard output stays open there.
  if (pipe2(fds, O_CLOEXEC) != 0) return errno_error("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  auto args = c_argv(argv);
  pid_t pid = 0;
  int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so the reader sees end of file once the child exits; on
  // failure the read end closes too.
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    return errno_error("posix_spawn " + argv[0], error);
  }
  *read_fd = fds[0];
  return pid;
}

void Table::print(std::FILE* out) const {
  // Columns are as many as the header has: row cells past that are neither measured nor printed,
  // and missing cells print blank.
  std::vector<size_t> widths(header_.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  };
  measure(header_);
  for (const auto& row : rows_) measure(row);
  auto print_row = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string& cell = i < row.size() ? row[i] : std::string();
      // Left-align the first column (names), right-align figures.
      if (i == 0) {
        std::fprintf(out, "%-*s", static_cast<int>(widths[i]), cell.c_str());
      } else {
        std::fprintf(out, "  %*s", static_cast<int>(widths[i]), cell.c_str());
      }
    }
    std::fputc('\n', out);
  };
  print_row(header_);
  size_t total = 0;
  for (size_t w : widths) total += w + 2;
  // Every column after the first adds two spaces, so the rule is the widths plus 2 per column
  // minus 2: widths 4 and 6 give 12 dashes.
  std::fprintf(out, "%s\n", std::string(total - 2, '-').c_str());
  for (const auto& row : rows_) print_row(row);
  std::fflush(out);
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

bool print_verdict(std::FILE* out, std::string_view figure, std::string_view ours, std::string_view peer,
                   std::string_view ratio, std::string_view target, bool met) {
  auto field = [](std::string_view text) {
    // Empty texts become "-" so no tab-separated column collapses when the line is split.
    std::string clean(text.empty() ? "-" : text);
    for (char& c : clean) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return clean;
  };
  std::fprintf(out, "VERDICT\t%s\t%s\t%s\t%s\t%s\t%s\t%.2f\n", field(figure).c_str(), field(ours).c_str(),
               field(peer).c_str(), field(ratio).c_str(), field(target).c_str(), met ? "MET" : "MISSED",
               load_average());
  std::fflush(out);
  return met;
}

}  // namespace tolvex::bench

// `exec` through the agent, side by side in the same run with starting the
// same shell directly and with ssh over a persistent control connection; then
// the agent's cost of capturing a command that writes --capture-bytes bytes.
//
// The program is the server (see bench/exec_bench.sh): it writes its port to
// --port-file, waits for the agent and answers hello, reads the agent's pid
// from --agent-pid-file, and runs --rounds rounds. In each round every runner
// runs `true` --per-round times, the runners' order rotating from round to
// round. The command after "--" is the ssh invocation (optional).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bench/common_flags.h"
#include "bench/common_measure.h"
#include "bench/common_rpc_peer.h"

namespace tolvex::bench {
namespace {

// Wait for each `true` exec answer through the agent.
constexpr int kExecAnswerTimeoutMs = 60000;

// `latencies_us` gets one entry per run and `loads` one per batch. The name's prefix chooses how
// `run_batch` runs the command.
struct Runner {
  std::string name;
  std::vector<double> latencies_us;
  std::vector<double> loads;
  // Counts runs that exited nonzero; a transport failure aborts the benchmark instead.
  uint64_t failures = 0;
};

class ExecClient {
 public:
  ExecClient(AgentRpcPeer& peer, pid_t agent) : peer_(peer), agent_(agent) {}

  // One exec; *exit_code and *answer_text (when given) from the answer.
  Status exec(std::string_view params, int timeout_ms, int64_t* exit_code, std::string* answer_text) {
    // Ids start at 1 and increase per request, so each answer can be matched to its request.
    const uint64_t id = next_id_++;
    if (Status s = peer_.send_request(id, "exec", params); !s.ok()) return s;
    for (;;) {
      auto answer = peer_.next_answer(timeout_ms);
      if (!answer.ok()) return answer.status();
      if (!answer->has_value()) return Status::Fail("no exec answer in time");
      // Answers to other ids are skipped and the wait continues.
      if ((*answer)->id != id) continue;
      if ((*answer)->is_error) return Status::Fail("exec failed: " + std::string((*answer)->text.substr(0, 300)));
      *exit_code = find_int_member((*answer)->text, "exit_code").value_or(-999);
      if (answer_text) *answer_text = (*answer)->text;
      return Status::Ok();
    }
  }

  pid_t agent() const { return agent_; }

 private:
  AgentRpcPeer& peer_;
  pid_t agent_;
  uint64_t next_id_ = 1;
};

// Runs `true` through one runner `times` times, adding latencies.
Status run_batch(Runner& runner, int times, ExecClient& agent, const std::vector<std::string>& ssh,
                 double* agent_cpu) {
  // `rfind(prefix, 0) == 0` tests whether the name starts with the prefix.
  const bool through_agent = runner.name.rfind("agent", 0) == 0;
  // Agent CPU is sampled around the whole batch, and only for the agent runner.
  const double cpu_before = through_agent ? process_cpu_seconds(agent.agent()).value() : 0;
  for (int i = 0; i < times; ++i) {
    const auto begin = BenchClock::now();
    int64_t exit_code = 0;
    if (through_agent) {
      if (Status s = agent.exec("{\"command\":\"true\"}", kExecAnswerTimeoutMs, &exit_code, nullptr); !s.ok()) {
        return s;
      }
    } else {
      // The ssh runner runs the command given after "--"; the direct runner spawns bash itself.
      auto status = spawn_and_wait(runner.name.rfind("ssh", 0) == 0 ? ssh : std::vector<std::string>{
                                                                               "/bin/bash", "-c", "true"});
      if (!status.ok()) return status.status();
      // A child killed by a signal gets -1 and counts as a failure.
      exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    runner.latencies_us.push_back(micros_between(begin, BenchClock::now()));
    if (exit_code != 0) ++runner.failures;
  }
  runner.loads.push_back(load_average());
  // Adds this batch's agent CPU to the total that is later divided per exec.
  if (through_agent) *agent_cpu += process_cpu_seconds(agent.agent()).value() - cpu_before;
  return Status::Ok();
}

// Formats the spread of load samples as "lo-hi", for example "0.41-0.87".
std::string load_range(const std::vector<double>& loads) {
  auto [lo, hi] = std::minmax_element(loads.begin(), loads.end());
  return fixed(*lo, 2) + "-" + fixed(*hi, 2);
}

int spawn_rounds(const Flags& flags, ExecClient& agent) {
  std::vector<Runner> runners = {{"direct: posix_spawn bash -c true", {}, {}, 0},
                                 {"agent: exec true (full mode)", {}, {}, 0}};
  const auto& ssh = flags.command();
  // The ssh runner is added only when a command follows "--".
  if (!ssh.empty()) runners.push_back({"ssh: true over ControlMaster", {}, {}, 0});
  const int rounds = static_cast<int>(flags.number("rounds"));
  const int per_round = static_cast<int>(flags.number("per-round"));
  double agent_cpu = 0;
  // Warm-up: one of each, not counted.
  for (auto& runner : runners) {
    // A scratch runner does two runs per runner so the warm-up latencies are never recorded.
    Runner scratch{runner.name, {}, {}, 0};
    double ignored = 0;
    if (Status s = run_batch(scratch, 2, agent, ssh, &ignored); !s.ok()) {
      std::fprintf(stderr, "exec_bench: %s: %s\n", runner.name.c_str(), s.message().c_str());
      return 1;
    }
  }
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < runners.size(); ++k) {
      // With three runners, round 0 runs 0,1,2, round 1 runs 1,2,0, and round 2 runs 2,0,1.
      Runner& runner = runners[(k + round) % runners.size()];
      if (Status s = run_batch(runner, per_round, agent, ssh, &agent_cpu); !s.ok()) {
        std::fprintf(stderr, "exec_bench: %s: %s\n", runner.name.c_str(), s.message().c_str());
        return 1;
      }
    }
  }
  std::printf("\nexec of `true`: %d rounds x %d runs per runner, order rotating per round\n", rounds, per_round);
  Table table({"runner", "runs", "p50 ms", "p99 ms", "p50 / direct", "failed", "load 1m"});
  double direct_p50 = 0, agent_p50 = 0, ssh_p50 = 0;
  for (auto& runner : runners) {
    LatencySummary s = summarize(runner.latencies_us, 0);
    // The direct runner comes first, so `direct_p50` is known before the other rows compute their
    // ratio; the direct row itself shows 1.00x.
    if (runner.name.rfind("direct", 0) == 0) direct_p50 = s.p50_us;
    if (runner.name.rfind("agent", 0) == 0) agent_p50 = s.p50_us;
    if (runner.name.rfind("ssh", 0) == 0) ssh_p50 = s.p50_us;
    table.add_row({runner.name, std::to_string(s.count), fixed(s.p50_us / 1000, 2), fixed(s.p99_us / 1000, 2),
                   direct_p50 > 0 ? fixed(s.p50_us / direct_p50, 2) + "x" : "-", std::to_string(runner.failures),
                   load_range(runner.loads)});
  }
  table.print(stdout);
  // For example, 0.5 CPU seconds over 5 rounds × 20 runs gives 5.00 ms per exec.
  const double per_exec_ms = agent_cpu * 1000 / (rounds * per_round);
  std::printf("agent CPU per exec (its own threads, children not counted): %.2f ms\n", per_exec_ms);
  std::printf("Targets:\n  agent p50 within 1.5x of direct: %.2fx  %s\n", agent_p50 / direct_p50,
              agent_p50 <= 1.5 * direct_p50 ? "MET" : "MISSED");
  if (ssh_p50 > 0) {
    // "Far below" means the agent's p50 is at most half of ssh's.
    std::printf("  agent p50 far below ssh: %.2f ms vs %.2f ms (%.1fx faster)  %s\n", agent_p50 / 1000,
                ssh_p50 / 1000, ssh_p50 / agent_p50, agent_p50 * 2 <= ssh_p50 ? "MET" : "MISSED");
  }
  print_verdict(stdout, "exec p50 / direct spawn", fixed(agent_p50 / 1000, 2) + " ms", fixed(direct_p50 / 1000, 2) + " ms",
                fixed(agent_p50 / direct_p50, 2), "<= 1.50", agent_p50 <= 1.5 * direct_p50);
  if (ssh_p50 > 0) {
    print_verdict(stdout, "exec p50 / ssh ControlMaster", fixed(agent_p50 / 1000, 2) + " ms",
                  fixed(ssh_p50 / 1000, 2) + " ms", fixed(agent_p50 / ssh_p50, 2), "<= 0.50", agent_p50 * 2 <= ssh_p50);
  }
  return 0;
}

struct CaptureFigures {
  double wall_s = 0, cpu_s = 0;
};

// The peer: this process reads the same command's output through a pipe in
// 32 KiB reads and throws it away.
Result<CaptureFigures> capture_by_pipe(const std::vector<std::string>& command) {
  // Measures wall time and this process's own CPU while reading the child's stdout until EOF or a
  // read error.
  int fd = -1;
  const double cpu_before = own_cpu_seconds();
  const auto begin = BenchClock::now();
  auto pid = spawn_with_stdout_pipe(command, &fd);
  if (!pid.ok()) return pid.error();
  std::vector<char> buffer(32768);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
  waitpid(*pid, nullptr, 0);
  return CaptureFigures{micros_between(begin, BenchClock::now()) / 1e6, own_cpu_seconds() - cpu_before};
}

int capture_rounds(const Flags& flags, ExecClient& agent) {
  const long long bytes = flags.number("capture-bytes");
  const int rounds = static_cast<int>(flags.number("capture-rounds"));
  // Capture is skipped entirely when no capture rounds are asked for.
  if (rounds <= 0) return 0;
  const std::string command = "head -c " + std::to_string(bytes) + " /dev/zero";
  // With the default 1073741824 bytes this is 1.00 GiB.
  const double gib = static_cast<double>(bytes) / (1 << 30);
  std::vector<double> agent_wall, agent_cpu, pipe_wall, pipe_cpu, loads;
  // The agent's peak and current memory from before the captures, to compare with after them.
  const int64_t hwm_before = status_kib(agent.agent(), "VmHWM").value();
  const int64_t rss_before = status_kib(agent.agent(), "VmRSS").value();
  size_t answer_bytes = 0;
  // Starts true and is ANDed each round, so one round without truncated=true or exit code 0 clears
  // it.
  bool truncated = true;
  for (int round = 0; round < rounds; ++round) {
    auto peer = capture_by_pipe({"/usr/bin/head", "-c", std::to_string(bytes), "/dev/zero"});
    if (!peer.ok()) {
      std::fprintf(stderr, "exec_bench: pipe capture: %s\n", peer.message().c_str());
      return 1;
    }
    pipe_wall.push_back(peer->wall_s);
    // CPU is normalized per GiB so that different --capture-bytes values compare.
    pipe_cpu.push_back(peer->cpu_s / gib);
    const double cpu_before = process_cpu_seconds(agent.agent()).value();
    const auto begin = BenchClock::now();
    int64_t exit_code = 0;
    std::string answer;
    // The command's own `timeout_sec` of 600 s matches the 600000 ms wait for the answer.
    if (Status s = agent.exec("{\"command\":\"" + command + "\",\"timeout_sec\":600}", 600000, &exit_code, &answer);
        !s.ok()) {
      std::fprintf(stderr, "exec_bench: capture: %s\n", s.message().c_str());
      return 1;
    }
    agent_wall.push_back(micros_between(begin, BenchClock::now()) / 1e6);
    agent_cpu.push_back((process_cpu_seconds(agent.agent()).value() - cpu_before) / gib);
    loads.push_back(load_average());
    // Only the last round's answer size is reported.
    answer_bytes = answer.size();
    truncated = truncated && find_true_member(answer, "truncated") && exit_code == 0;
  }
  const int64_t hwm_after = status_kib(agent.agent(), "VmHWM").value();
  const int64_t rss_after = status_kib(agent.agent(), "VmRSS").value();
  std::printf("\nCapturing `%s` (%.2f GiB of standard output): median of %d runs\n", command.c_str(), gib, rounds);
  Table table({"reader", "wall s", "CPU s per GiB", "load 1m"});
  table.add_row({"agent: exec, captured (its own threads)", fixed(median(agent_wall), 2), fixed(median(agent_cpu), 3),
                 load_range(loads)});
  table.add_row({"peer: 32 KiB reads from a pipe, discarded", fixed(median(pipe_wall), 2), fixed(median(pipe_cpu), 3),
                 load_range(loads)});
  table.print(stdout);
  std::printf("agent memory: VmHWM %lld KiB before the captures, %lld KiB after (+%lld KiB); VmRSS %lld -> %lld KiB\n",
              static_cast<long long>(hwm_before), static_cast<long long>(hwm_after),
              static_cast<long long>(hwm_after - hwm_before), static_cast<long long>(rss_before),
              static_cast<long long>(rss_after));
  std::printf("answer: %zu bytes of JSON, exit code 0 and truncated=true in every run: %s\n", answer_bytes,
              truncated ? "yes" : "NO");
  // Nonzero exit when any capture answer lacked truncated=true or exit code 0.
  return truncated ? 0 : 1;
}

int run_main(const Flags& flags) {
  auto link = wait_for_agent(flags.text("port-file"), static_cast<int>(flags.number("accept-timeout-ms")));
  if (!link.ok()) {
    std::fprintf(stderr, "exec_bench: %s\n", link.message().c_str());
    return 1;
  }
  auto pid = read_pid_file(flags.text("agent-pid-file"));
  if (!pid.ok()) {
    std::fprintf(stderr, "exec_bench: %s\n", pid.message().c_str());
    return 1;
  }
  ExecClient agent(*link->peer, *pid);
  // Capture runs only after the spawn rounds succeed.
  if (int rc = spawn_rounds(flags, agent); rc != 0) return rc;
  return capture_rounds(flags, agent);
}

}  // namespace
}  // namespace tolvex::bench

int main(int argc, char** argv) {
  tolvex::bench::Flags flags(argc, argv,
                             {{"port-file", "exec_bench.port"},
                              {"agent-pid-file", "agent.pid"},
                              {"accept-timeout-ms", "60000"},
                              {"rounds", "5"},
                              {"per-round", "20"},
                              {"capture-bytes", "1073741824"},
                              {"capture-rounds", "3"}});
  return tolvex::bench::run_main(flags);
}

// Round trips of trivial requests through the agent's session, side by side
// with plain TCP ping-pong of the same message sizes, in the same run.
//
// The program is the server: it writes its port to --port-file, waits for
// the agent (started by bench/rpc_roundtrip.sh with a marker naming that
// port), answers hello, and then runs --rounds rounds. Each round measures,
// one after the other, every configuration: TCP ping-pong and each method,
// with 1 and with each of --depths requests in flight (15 and 16 by
// default). The table gives the median of the rounds' figures and the range
// of the load average they ran under.
// Besides latency it gives the CPU time per round trip of the answering
// process (the agent, or the echo process of the ping-pong) and of this
// program: on a shared machine these move much less with the load than
// wall-clock figures, and they show that the client is not the bottleneck.
//
// Every answer is checked: a method named plainly in --methods must answer
// with a result, and one named NAME!CODE must answer with an error of that
// code (bench.noop!404 times the dispatch of an unknown method). The probe
// before the rounds applies the same rule, so a method that is broken from
// the start stops the run instead of passing as "expected to fail". A
// refusal ("too many concurrent requests") or any other answer fails its
// row: the agent frees a request's slot before it sends the answer, so a
// client that keeps at most 16 requests in flight, sending the next one only
// after reading an answer, never meets the agent's cap of 16 running
// requests; the rows with 15 and 16 in flight show both sides of that edge.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <sstream>

#include "bench/common_flags.h"
#include "bench/common_measure.h"
#include "bench/common_rpc_peer.h"
#include "bench/rpc_pingpong.h"

namespace tolvex::bench {
namespace {

constexpr int kAnswerTimeoutMs = 10000;
constexpr std::string_view kRefusedText = "too many concurrent requests";
// The CPU the agent may spend on one sys.nics answer.
constexpr double kNicsCpuTargetUs = 100;

// What a method must answer: a result, or an error with a given code.
struct Expectation {
  std::string method;
  int error_code = 0;  // 0: a result
};

// "name" or "name!code".
Result<Expectation> parse_expectation(const std::string& item) {
  Expectation e;
  const size_t bang = item.find('!');
  e.method = item.substr(0, bang);
  if (bang != std::string::npos) {
    const std::string code = item.substr(bang + 1);
    char* end = nullptr;
    const long value = std::strtol(code.c_str(), &end, 10);
    if (code.empty() || *end != '\0' || value == 0) return Error{"bad expected error code in " + item};
    e.error_code = static_cast<int>(value);
  }
  if (e.method.empty()) return Error{"empty method name in --methods"};
  return e;
}

// The error code of an error answer's text; 0 when there is none.
int error_code_of(std::string_view text) {
  constexpr std::string_view kCode = "\"code\":";
  const size_t at = text.find(kCode);
  if (at == std::string_view::npos) return 0;
  size_t i = at + kCode.size();
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  int code = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && code < 100000) code = code * 10 + (text[i++] - '0');
  return negative ? -code : code;
}

bool is_refusal(const RpcAnswer& a) { return a.is_error && a.text.find(kRefusedText) != std::string_view::npos; }

bool answer_matches(const RpcAnswer& a, const Expectation& e) {
  if (e.error_code == 0) return !a.is_error;
  return a.is_error && !is_refusal(a) && error_code_of(a.text) == e.error_code;
}

struct RoundFigures {
  LatencySummary summary;
  uint64_t refused = 0;  // answered "too many concurrent requests"
  uint64_t errors = 0;   // any other answer than the method's expected one
  double load = 0;
  double server_cpu_us = 0;  // CPU of the answering process per round trip
  double client_cpu_us = 0;  // CPU of this program per round trip
};

struct Config {
  std::string name;  // "tcp" or a method name
  int depth = 1;
  std::vector<RoundFigures> rounds;
};

class AgentRunner {
 public:
  explicit AgentRunner(AgentRpcPeer& peer) : peer_(peer) {}

  Result<RoundFigures> run(const Expectation& expect, size_t count, int depth) {
    const std::string_view method = expect.method;
    RoundFigures figures;
    std::vector<BenchClock::time_point> sent_at(count);
    std::vector<bool> answered(count, false);
    std::vector<double> latencies;
    latencies.reserve(count);
    const uint64_t first_id = next_id_;
    size_t sent = 0;
    auto send_one = [&]() {
      sent_at[sent] = BenchClock::now();
      ++sent;
      return peer_.send_request(next_id_++, method);
    };
    const auto begin = BenchClock::now();
    while (sent < count && static_cast<int>(sent) < depth) {
      if (Status s = send_one(); !s.ok()) return s.error();
    }
    while (latencies.size() < count) {
      auto answer = peer_.next_answer(kAnswerTimeoutMs);
      if (!answer.ok()) return answer.error();
      if (!answer->has_value()) return Error{"no answer from the agent within 10 s"};
      const RpcAnswer& a = **answer;
      const auto now = BenchClock::now();
      if (a.id < first_id || a.id - first_id >= sent) return Error{"answer to an unknown id"};
      if (answered[a.id - first_id]) return Error{"a second answer to one request"};
      answered[a.id - first_id] = true;
      latencies.push_back(micros_between(sent_at[a.id - first_id], now));
      if (is_refusal(a)) {
        if (figures.refused++ == 0) {
          std::fprintf(stderr, "refused with %d in flight: %.200s\n", depth, std::string(a.text).c_str());
        }
      } else if (!answer_matches(a, expect)) {
        if (figures.errors++ == 0) std::fprintf(stderr, "unexpected answer: %.200s\n", std::string(a.text).c_str());
      }
      if (sent < count) {
        if (Status s = send_one(); !s.ok()) return s.error();
      }
    }
    figures.summary = summarize(latencies, micros_between(begin, BenchClock::now()) / 1e6);
    return figures;
  }

  // One request, to learn the size of its answer frame.
  Result<RpcAnswer> probe(std::string_view method) {
    if (Status s = peer_.send_request(next_id_++, method); !s.ok()) return s.error();
    auto answer = peer_.next_answer(kAnswerTimeoutMs);
    if (!answer.ok()) return answer.error();
    if (!answer->has_value()) return Error{"no answer to the probe"};
    return **answer;
  }

  uint64_t next_id() const { return next_id_; }

 private:
  AgentRpcPeer& peer_;
  uint64_t next_id_ = 1000000;  // same digit count for every request
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string range_text(const std::vector<double>& values, int decimals) {
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return fixed(*lo, decimals) + "-" + fixed(*hi, decimals);
}

struct Medians {
  double p50, p99, rps, server_cpu, client_cpu;
};

Medians medians_of(const Config& config) {
  std::vector<double> p50, p99, rps, server_cpu, client_cpu;
  for (const auto& r : config.rounds) {
    p50.push_back(r.summary.p50_us);
    p99.push_back(r.summary.p99_us);
    rps.push_back(r.summary.per_second);
    server_cpu.push_back(r.server_cpu_us);
    client_cpu.push_back(r.client_cpu_us);
  }
  return {median(p50), median(p99), median(rps), median(server_cpu), median(client_cpu)};
}

int run_main(const Flags& flags) {
  auto link = wait_for_agent(flags.text("port-file"), static_cast<int>(flags.number("accept-timeout-ms")));
  if (!link.ok()) {
    std::fprintf(stderr, "rpc_roundtrip: %s\n", link.message().c_str());
    return 1;
  }
  auto agent_pid_read = read_pid_file(flags.text("agent-pid-file"));
  if (!agent_pid_read.ok()) {
    std::fprintf(stderr, "rpc_roundtrip: %s\n", agent_pid_read.message().c_str());
    return 1;
  }
  const pid_t agent_pid = *agent_pid_read;
  AgentRunner agent(*link->peer);
  std::vector<Expectation> expectations;
  std::vector<std::string> methods;
  for (const auto& item : split(flags.text("methods"))) {
    auto e = parse_expectation(item);
    if (!e.ok()) {
      std::fprintf(stderr, "rpc_roundtrip: %s\n", e.message().c_str());
      return 1;
    }
    methods.push_back(e->method);
    expectations.push_back(*e);
  }
  std::vector<int> depths = {1};
  for (const auto& d : split(flags.text("depths"))) depths.push_back(std::atoi(d.c_str()));
  const size_t count = static_cast<size_t>(flags.number("requests"));
  const size_t warmup = static_cast<size_t>(flags.number("warmup"));

  // Message sizes for the ping-pong: the largest request and answer frames.
  std::map<std::string, Expectation> expect;
  size_t request_wire = 0, answer_wire = 0;
  for (const auto& e : expectations) {
    const std::string& method = e.method;
    expect[method] = e;
    auto answer = agent.probe(method);
    if (!answer.ok()) {
      std::fprintf(stderr, "rpc_roundtrip: probe %s: %s\n", method.c_str(), answer.message().c_str());
      return 1;
    }
    std::printf("probe %s -> %zu bytes: %.160s%s\n", method.c_str(), answer->text.size(),
                std::string(answer->text).c_str(), answer->text.size() > 160 ? "..." : "");
    if (!answer_matches(*answer, e)) {
      const std::string wanted = e.error_code ? "an error with code " + std::to_string(e.error_code) : "a result";
      std::fprintf(stderr, "rpc_roundtrip: %s answered something else than %s from the start\n", method.c_str(),
                   wanted.c_str());
      print_verdict(stdout, "rpc " + method + " answers as expected", "broken from the start", "-", "-",
                    wanted, false);
      return 1;
    }
    request_wire = std::max(request_wire, LoopbackWsServer::server_frame_size(
                                              AgentRpcPeer::request_text(agent.next_id(), method, {}).size()));
    answer_wire = std::max(answer_wire, LoopbackWsServer::client_frame_size(answer->frame_payload));
  }
  auto tcp = TcpPingPong::start(request_wire, answer_wire);
  if (!tcp.ok()) {
    std::fprintf(stderr, "rpc_roundtrip: %s\n", tcp.message().c_str());
    return 1;
  }

  std::vector<Config> configs;
  for (int d : depths) {
    configs.push_back({"tcp", d, {}});
    for (const auto& method : methods) configs.push_back({method, d, {}});
  }
  const int rounds = static_cast<int>(flags.number("rounds"));
  for (int round = 0; round < rounds; ++round) {
    for (auto& config : configs) {
      RoundFigures figures;
      double wall = 0;
      const pid_t answering = config.name == "tcp" ? (*tcp)->child() : agent_pid;
      double server_cpu = 0, client_cpu = 0;
      auto cpu_start = [&]() {
        server_cpu = process_cpu_seconds(answering).value();
        client_cpu = own_cpu_seconds();
      };
      if (config.name == "tcp") {
        auto warm = (*tcp)->run(warmup, config.depth, &wall);
        cpu_start();
        auto latencies = (*tcp)->run(count, config.depth, &wall);
        if (!warm.ok() || !latencies.ok()) {
          std::fprintf(stderr, "rpc_roundtrip: tcp: %s\n", (warm.ok() ? latencies : warm).message().c_str());
          return 1;
        }
        figures.summary = summarize(*latencies, wall);
      } else {
        auto warm = agent.run(expect[config.name], warmup, config.depth);
        cpu_start();
        auto measured = agent.run(expect[config.name], count, config.depth);
        if (!warm.ok() || !measured.ok()) {
          std::fprintf(stderr, "rpc_roundtrip: %s: %s\n", config.name.c_str(),
                       (warm.ok() ? measured : warm).message().c_str());
          return 1;
        }
        figures = *measured;
        // Refusals and wrong answers during the warm-up count as well.
        figures.refused += warm->refused;
        figures.errors += warm->errors;
      }
      figures.server_cpu_us = (process_cpu_seconds(answering).value() - server_cpu) * 1e6 / count;
      figures.client_cpu_us = (own_cpu_seconds() - client_cpu) * 1e6 / count;
      figures.load = load_average();
      if (flags.number("verbose")) {
        std::fprintf(stderr,
                     "round %d %-12s depth %2d: p50 %7.1f us p99 %8.1f us %8.0f/s cpu %.1f/%.1f us refused %llu "
                     "load %.2f\n",
                     round + 1, config.name.c_str(), config.depth, figures.summary.p50_us, figures.summary.p99_us,
                     figures.summary.per_second, figures.server_cpu_us, figures.client_cpu_us,
                     static_cast<unsigned long long>(figures.refused), figures.load);
      }
      config.rounds.push_back(figures);
    }
  }

  std::printf("\nRPC round trips: median of %d rounds of %zu requests (after %zu warm-up) per row\n", rounds,
              count, warmup);
  std::printf("TCP ping-pong: %zu-byte request, %zu-byte answer (the agent's largest frames)\n", request_wire,
              answer_wire);
  Table table({"peer", "in flight", "p50 us", "p99 us", "req/s", "p50 / tcp", "CPU us/req answering", "CPU us/req client",
               "refused", "wrong", "load 1m"});
  std::map<int, double> tcp_p50;
  for (const auto& config : configs) {
    if (config.name == "tcp") tcp_p50[config.depth] = medians_of(config).p50;
  }
  for (const auto& config : configs) {
    Medians m = medians_of(config);
    uint64_t refused = 0, wrong = 0;
    std::vector<double> loads;
    for (const auto& r : config.rounds) {
      refused += r.refused;
      wrong += r.errors;
      loads.push_back(r.load);
    }
    std::string name = config.name == "tcp" ? "tcp ping-pong" : "agent " + config.name;
    table.add_row({name, std::to_string(config.depth), fixed(m.p50, 1), fixed(m.p99, 1), fixed(m.rps, 0),
                   fixed(m.p50 / tcp_p50[config.depth], 2) + "x", fixed(m.server_cpu, 1), fixed(m.client_cpu, 1),
                   config.name == "tcp" ? "-" : std::to_string(refused), config.name == "tcp" ? "-" : std::to_string(wrong),
                   range_text(loads, 2)});
  }
  table.print(stdout);

  std::printf("\nTargets:\n");
  std::map<int, double> tcp_cpu;
  for (const auto& config : configs) {
    if (config.name == "tcp") tcp_cpu[config.depth] = medians_of(config).server_cpu;
  }
  bool all_met = true;
  for (const auto& config : configs) {
    if (config.name == "tcp") continue;
    Medians m = medians_of(config);
    uint64_t refused = 0, wrong = 0;
    for (const auto& r : config.rounds) {
      refused += r.refused;
      wrong += r.errors;
    }
    // A refused or wrong answer fails the row whatever its speed.
    const bool clean = refused == 0 && wrong == 0;
    const std::string answers =
        clean ? "" : " (" + std::to_string(refused) + " refused, " + std::to_string(wrong) + " wrong answers)";
    const std::string figure = "rpc " + config.name + " " + std::to_string(config.depth) + " in flight";
    if (config.depth == 1) {
      double ratio = m.p50 / tcp_p50[1];
      const bool met = clean && ratio <= 4.0;
      std::printf("  %-12s p50 with 1 in flight within 4x of TCP: %.2fx%s  %s\n", config.name.c_str(), ratio,
                  answers.c_str(), met ? "MET" : "MISSED");
      all_met &= print_verdict(stdout, figure + " p50 / tcp", fixed(m.p50, 1) + " us" + answers,
                               fixed(tcp_p50[1], 1) + " us", fixed(ratio, 2), "<= 4.00", met);
    } else {
      const bool met = clean && m.rps >= 20000;
      std::printf("  %-12s >= 20000 req/s with %d in flight, none refused: %.0f%s  %s\n", config.name.c_str(),
                  config.depth, m.rps, answers.c_str(), met ? "MET" : "MISSED");
      all_met &= print_verdict(stdout, figure + " req/s", fixed(m.rps, 0) + answers, "-", "-", ">= 20000", met);
    }
    if (config.name == "sys.nics" && config.depth == 1) {
      const bool met = m.server_cpu <= kNicsCpuTargetUs;
      std::printf("  %-12s agent CPU per answer at most %.0f us: %.1f us  %s\n", config.name.c_str(),
                  kNicsCpuTargetUs, m.server_cpu, met ? "MET" : "MISSED");
      all_met &= print_verdict(stdout, "rpc sys.nics agent CPU per answer", fixed(m.server_cpu, 1) + " us",
                               fixed(tcp_cpu[1], 1) + " us (tcp echo)", fixed(m.server_cpu / tcp_cpu[1], 2),
                               "<= " + fixed(kNicsCpuTargetUs, 0) + " us", met);
    }
  }
  std::printf("(agent calls served during the run: %llu, notifications: %llu)\n",
              static_cast<unsigned long long>(link->peer->agent_calls()),
              static_cast<unsigned long long>(link->peer->notifications()));
  return all_met ? 0 : 1;
}

}  // namespace
}  // namespace tolvex::bench

int main(int argc, char** argv) {
  tolvex::bench::Flags flags(argc, argv,
                             {{"port-file", "rpc_roundtrip.port"},
                              {"agent-pid-file", "agent.pid"},
                              {"accept-timeout-ms", "60000"},
                              {"methods", "sys.nics,bench.noop!404"},
                              {"requests", "10000"},
                              {"warmup", "1000"},
                              {"rounds", "5"},
                              {"depths", "15,16"},
                              {"verbose", "0"}});
  return tolvex::bench::run_main(flags);
}

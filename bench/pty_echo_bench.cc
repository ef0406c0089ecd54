// Whole-program benchmark: the echo of one key on an agent's terminal, as a
// technician's console sees it, with a peer that is never the slow side.
//
// A long-poll pty.read is already waiting in the agent when the key goes out
// as a pty.write; the time runs from sending the write until the read's
// answer with the echo arrives (the write's own answer is not waited for: a
// console does not wait for it before showing the echo). The terminal runs
// `cat` with the line discipline in non-canonical mode, so the echo is the
// terminal's, as in an ssh session. bench/pty_bench.sh runs it beside
// `ssh -tt` on a ControlMaster connection and judges the p50s.
//
// Writes "<p50 us> <p99 us> <keys> <load>" to --result-file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/common_flags.h"
#include "bench/common_measure.h"
#include "bench/common_rpc_peer.h"
#include "bench/common_ws_server.h"

namespace tolvex::bench {
namespace {

constexpr int kAnswerTimeoutMs = 10000;

class PtyClient {
 public:
  PtyClient(LoopbackWsServer& ws, AgentRpcPeer& peer) : ws_(ws), peer_(peer) {}

  uint64_t send_text(std::string_view method, std::string_view params) {
    const uint64_t id = next_id_++;
    if (Status s = peer_.send_request(id, method, params); !s.ok()) fail(s.message());
    return id;
  }

  // A request with bytes: a binary frame of the JSON's length (4 bytes, big
  // endian), the JSON and the bytes.
  uint64_t send_with_bytes(std::string_view method, std::string_view params, std::string_view bytes) {
    const uint64_t id = next_id_++;
    const std::string json = AgentRpcPeer::request_text(id, method, params);
    std::string frame;
    frame.reserve(4 + json.size() + bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((json.size() >> shift) & 0xff));
    frame += json;
    frame += bytes;
    if (Status s = ws_.send(kOpBinary, frame); !s.ok()) fail(s.message());
    return id;
  }

  // The next answer; a copy of its JSON text.
  std::pair<uint64_t, std::string> answer() {
    auto a = peer_.next_answer(kAnswerTimeoutMs);
    if (!a.ok()) fail(a.message());
    if (!a->has_value()) fail("no answer in time");
    if ((*a)->is_error) fail("error answer: " + std::string((*a)->text.substr(0, 300)));
    return {(*a)->id, std::string((*a)->text)};
  }

  std::string call(std::string_view method, std::string_view params) {
    const uint64_t id = send_text(method, params);
    for (;;) {
      auto [got, text] = answer();
      if (got == id) return text;
    }
  }

  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "pty_echo_bench: %s\n", what.c_str());
    std::exit(1);
  }

 private:
  LoopbackWsServer& ws_;
  AgentRpcPeer& peer_;
  uint64_t next_id_ = 1;
};

std::string read_params(const std::string& sid, int64_t offset, int wait_ms) {
  return "{\"id\":\"" + sid + "\",\"offset\":" + std::to_string(offset) + ",\"wait_ms\":" + std::to_string(wait_ms) +
         "}";
}

int64_t next_of(const std::string& text) {
  auto next = find_int_member(text, "next");
  if (!next) PtyClient::fail("pty.read answer without next: " + text.substr(0, 200));
  return *next;
}

int run_main(const Flags& flags) {
  auto link = wait_for_agent(flags.text("port-file"), static_cast<int>(flags.number("accept-timeout-ms")));
  if (!link.ok()) PtyClient::fail(link.message());
  PtyClient client(*link->ws, *link->peer);
  const int keys = static_cast<int>(flags.number("keys"));

  const std::string opened = client.call("pty.open", "{\"shell\":\"sh\"}");
  const std::string marker = "\"result\":{\"id\":\"";
  const size_t at = opened.find(marker);
  if (at == std::string::npos) PtyClient::fail("pty.open answer without id: " + opened.substr(0, 200));
  const size_t from = at + marker.size();
  const std::string sid = opened.substr(from, opened.find('"', from) - from);
  const std::string sid_params = "{\"id\":\"" + sid + "\"}";

  client.send_with_bytes("pty.write", sid_params, "stty -icanon; exec cat\n");
  int64_t next = 0;
  for (;;) {  // the shell's echo of the command, until the terminal is quiet
    const int64_t was = next;
    next = next_of(client.call("pty.read", read_params(sid, next, 300)));
    if (next == was) break;
  }

  std::vector<double> times;
  times.reserve(keys);
  const double load_before = load_average();
  for (int i = 0; i < keys; ++i) {
    uint64_t read_id = client.send_text("pty.read", read_params(sid, next, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the read waits in the agent first
    const auto start = BenchClock::now();
    const uint64_t write_id = client.send_with_bytes("pty.write", sid_params, "k");
    bool write_answered = false;
    for (;;) {
      auto [got, text] = client.answer();
      if (got == write_id) {
        write_answered = true;
        continue;
      }
      if (got != read_id) continue;
      const int64_t now_next = next_of(text);
      if (now_next == next) {  // a wait that ended early: read again
        read_id = client.send_text("pty.read", read_params(sid, next, 5000));
        continue;
      }
      times.push_back(micros_between(start, BenchClock::now()));
      next = now_next;
      break;
    }
    while (!write_answered) write_answered = client.answer().first == write_id;
  }
  client.call("pty.close", sid_params);

  LatencySummary summary = summarize(times, 1.0);
  const double load_after = load_average();
  std::printf("pty_echo_bench: %zu keys, p50 %.1f us, p99 %.1f us (load %.2f -> %.2f)\n", summary.count,
              summary.p50_us, summary.p99_us, load_before, load_after);
  char line[128];
  std::snprintf(line, sizeof line, "%.1f %.1f %zu %.2f\n", summary.p50_us, summary.p99_us, summary.count,
                load_after);
  if (Status s = write_file_atomic(flags.text("result-file"), line); !s.ok()) PtyClient::fail(s.message());
  return 0;
}

}  // namespace
}  // namespace tolvex::bench

int main(int argc, char** argv) {
  tolvex::bench::Flags flags(argc, argv,
                             {{"port-file", "pty_echo.port"},
                              {"result-file", "pty_echo.txt"},
                              {"accept-timeout-ms", "60000"},
                              {"keys", "300"}});
  return tolvex::bench::run_main(flags);
}

// Holds an idle session with the agent for bench/idle_agent.sh: writes its
// port to --port-file, waits for the agent, answers hello, writes
// --ready-file, and then only answers pings and the agent's own calls until
// --hold-seconds have passed. It sends no request, so every wake-up the
// script counts in the agent is the agent's own.
#include <cstdio>

#include "base/clock.h"
#include "bench/common_flags.h"
#include "bench/common_measure.h"
#include "bench/common_rpc_peer.h"

int main(int argc, char** argv) {
  using namespace tolvex::bench;
  Flags flags(argc, argv,
              {{"port-file", "idle.port"}, {"ready-file", "idle.ready"}, {"accept-timeout-ms", "60000"},
               {"hold-seconds", "90"}});
  auto link = wait_for_agent(flags.text("port-file"), static_cast<int>(flags.number("accept-timeout-ms")));
  if (!link.ok()) {
    std::fprintf(stderr, "idle_hold: %s\n", link.message().c_str());
    return 1;
  }
  if (auto s = write_file_atomic(flags.text("ready-file"), "connected\n"); !s.ok()) {
    std::fprintf(stderr, "idle_hold: %s\n", s.message().c_str());
    return 1;
  }
  const int64_t end = tolvex::monotonic_ms() + flags.number("hold-seconds") * 1000;
  while (tolvex::monotonic_ms() < end) {
    auto answer = link->peer->next_answer(1000);
    if (!answer.ok()) {
      std::fprintf(stderr, "idle_hold: %s\n", answer.message().c_str());
      return 1;
    }
  }
  std::printf("idle_hold: agent calls %llu, notifications %llu\n",
              static_cast<unsigned long long>(link->peer->agent_calls()),
              static_cast<unsigned long long>(link->peer->notifications()));
  return 0;
}

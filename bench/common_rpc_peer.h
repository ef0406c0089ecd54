// The server's side of the JSON-RPC session, as much as the benchmarks need.
//
// It answers the agent's `hello` and any later call of the agent with an
// empty object, ignores notifications, and hands back answers to the
// requests that the benchmark sends. Answers are recognised from their first
// bytes ({"id":N,"result" or {"id":N,"error"), so the timed path never
// builds a JSON tree; anything else goes through the JSON reader.
//
// Threads: one thread owns an instance (and its LoopbackWsServer).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "bench/common_ws_server.h"

namespace tolvex::bench {

struct RpcAnswer {
  uint64_t id = 0;
  bool is_error = false;
  std::string_view text;  // the whole JSON text; valid until the next read
  size_t frame_payload = 0;
};

class AgentRpcPeer {
 public:
  explicit AgentRpcPeer(LoopbackWsServer& ws) : ws_(ws) {}

  // Waits for the agent's `hello` call and answers it with `result_json`.
  Status serve_hello(std::string_view result_json, int timeout_ms);
  const std::string& hello_params() const { return hello_params_; }

  // Sends {"id":id,"method":method[,"params":params_json]} as a text frame.
  Status send_request(uint64_t id, std::string_view method, std::string_view params_json = {});
  // The text send_request would send.
  static std::string request_text(uint64_t id, std::string_view method, std::string_view params_json);

  // The next answer to one of our requests; nullopt when a wait for bytes
  // lasted timeout_ms. Calls and notifications of the agent are served on
  // the way.
  Result<std::optional<RpcAnswer>> next_answer(int timeout_ms);

  uint64_t agent_calls() const { return agent_calls_; }
  uint64_t notifications() const { return notifications_; }

 private:
  // 1: answer taken into *answer, 0: an agent message that was served.
  Result<int> classify(const WsMessage& message, RpcAnswer* answer);
  Status serve_agent_message(std::string_view json);

  LoopbackWsServer& ws_;
  std::string hello_params_;
  std::string hello_result_;
  bool hello_seen_ = false;
  uint64_t agent_calls_ = 0;
  uint64_t notifications_ = 0;
  std::string scratch_;
};

// What the benchmark server answers to `hello`: a plain session with the
// session-events thread on, as the real server runs it.
inline constexpr std::string_view kBenchHelloResult = "{\"server_version\":\"bench\",\"settings\":true}";

// A connected agent: the WebSocket and the session on it.
struct AgentLink {
  std::unique_ptr<LoopbackWsServer> ws;
  std::unique_ptr<AgentRpcPeer> peer;
};

// Listens on a free loopback port, writes the port number to port_file (for
// the script that signs the agent's server marker), waits for the agent's
// connection and answers its hello.
Result<AgentLink> wait_for_agent(const std::string& port_file, int timeout_ms,
                                 std::string_view hello_result = kBenchHelloResult);

// Extracts an integer member `"name":N` by text search (first occurrence);
// for the fixed-order results the agent writes.
std::optional<int64_t> find_int_member(std::string_view json, std::string_view name);
// True when `"name":true` appears.
bool find_true_member(std::string_view json, std::string_view name);

}  // namespace tolvex::bench

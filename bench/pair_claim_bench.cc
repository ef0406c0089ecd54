// Claim round trips through the agent's pairing client: each claim opens
// its own connection (TLS handshake included), posts the code and checks
// the answer, exactly as the agent does when a technician's code is typed.
// bench/scripts/pair_bench.py runs it against nginx beside curl.
//
//   pair_claim_bench HOST PORT COUNT     over TLS (the system CA bundle)
//
// Prints one "seconds S" line per claim, timed inside the process from
// before the connection to the checked answer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "net/http.h"
#include "net/tls.h"
#include "pairing/pair_client.h"

using namespace tolvex;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pair_claim_bench HOST PORT COUNT\n");
    return 2;
  }
  // Once per process, as at the agent's start: the roots are not part of
  // a claim.
  if (Status tls = tls_global_init(); !tls.ok()) {
    std::fprintf(stderr, "tls: %s\n", tls.message().c_str());
    return 1;
  }
  http_endpoint endpoint;
  endpoint.tls = true;
  endpoint.host = argv[1];
  endpoint.port = argv[2];
  endpoint.host_header = endpoint.host + ":" + endpoint.port;
  // The agent's own transport: one API call per fresh connection.
  PairTransport transport = [endpoint](const ApiRequest& request) -> Result<ApiReply> {
    http_endpoint e = endpoint;
    e.cancel = request.cancel;
    std::optional<std::string_view> body;
    if (request.body != nullptr) body = *request.body;
    Result<http_response> response =
        http_request(e, request.method, request.path, body, request.body_limit, request.timeout_ms);
    if (!response.ok()) return Error{response.message()};
    ApiReply reply;
    reply.status = response->status;
    reply.body.assign(std::move(response->body));
    return reply;
  };
  PairClient client(transport, system_clock(), nullptr);
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    PairResult result;
    const auto start = std::chrono::steady_clock::now();
    const PairAnswer answer = client.claim("123456789", "987654321", "bench-pc", result);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!answer.ok()) {
      std::fprintf(stderr, "claim failed: %s\n", answer.message.c_str());
      return 1;
    }
    std::printf("seconds %.6f\n", seconds);
  }
  tls_global_free();
  return 0;
}

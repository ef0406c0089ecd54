// Network throughput of the agent's WebSocket client over TLS on loopback,
// side by side with bare mbedTLS records over the same suite (the ceiling).
//
//   ws_tls_bench --chain F --key F --ca F --host NAME --suite NAME [--suite NAME ...]
//                [--rounds N] [--batch N] [--message-size BYTES]
//
// The agent side is the product's code path: tls_global_init (system CA
// bundle), ws_dial (TCP, TLS handshake with the host name checked, upgrade),
// ws_send and ws_read. It has no trust switch, so run this inside a mount
// namespace where the test CA bundle is bound over the system bundle and a
// test /etc/hosts names --host (bench/net_tls_compare.sh does). The peer is
// the in-process mbedTLS server of tls_bench_server.h, which imposes --suite;
// the bare client offers only that suite.
//
// Cases, each one batch of --batch messages of --message-size bytes:
//   send  client -> sink, which acknowledges the batch with a tiny message
//   recv  the client asks with a tiny message; the source sends the batch
//   echo  each message goes to the peer and comes back before the next
// One connection per case and side stays open for the whole run. Before any
// timing, a warm-up batch of every case checks the bytes: the source's
// pattern arrives intact, and an echoed pattern comes back equal (which
// proves the client's masking). Rounds then time one batch of every case,
// agent and bare interleaved (ABBA order) so that load from other processes
// hits both alike.
//
// Output: one JSON object per line: {"kind":"suite",...} with the suites the
// server negotiated, {"kind":"sample","suite":S,"case":C,"round":R,
// "bytes":N,"seconds":T,"cpu_seconds":C} (C: CPU time of the client's
// thread), {"kind":"micro",...} for masking and copying one message in memory
// and for the suite's record cipher alone, {"kind":"early_empty_reads",...}
// and {"kind":"load","loadavg":...} at start and end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "tls_bench_bare.h"
#include "tls_bench_server.h"
#include "ws_tls_bench_timing.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;

constexpr int64_t kReadTimeoutMs = 60000;

struct Options {
  std::string chain, key, ca, host;
  std::vector<std::string> suites;
  int rounds = 7;
  size_t batch = 16;
  size_t message_size = size_t(1) << 20;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ws_tls_bench: %s\n", what.c_str());
  std::exit(1);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) fail("missing value after " + flag);
    const std::string value = argv[++i];
    if (flag == "--chain") o.chain = value;
    else if (flag == "--key") o.key = value;
    else if (flag == "--ca") o.ca = value;
    else if (flag == "--host") o.host = value;
    else if (flag == "--suite") o.suites.push_back(value);
    else if (flag == "--rounds") o.rounds = std::atoi(value.c_str());
    else if (flag == "--batch") o.batch = size_t(std::atol(value.c_str()));
    else if (flag == "--message-size") o.message_size = size_t(std::atol(value.c_str()));
    else fail("unknown option " + flag);
  }
  if (o.chain.empty() || o.key.empty() || o.ca.empty() || o.host.empty() || o.suites.empty()) {
    fail("--chain, --key, --ca, --host and --suite are required");
  }
  if (o.rounds < 1 || o.batch < 1 || o.message_size < 1) fail("rounds, batch and size must be positive");
  return o;
}

void emit_load(const char* when) {
  std::ifstream in("/proc/loadavg");
  std::string load;
  std::getline(in, load);
  std::printf("{\"kind\":\"load\",\"when\":\"%s\",\"loadavg\":\"%s\"}\n", when, load.c_str());
  std::fflush(stdout);
}

// --- the agent's side ---

WebSocketPtr dial_agent(const Options& o, uint16_t port, const char* mode) {
  WsDialTarget target;
  target.use_tls = true;
  target.connect_host = o.host;
  target.port = std::to_string(port);
  target.host_header = o.host + ":" + target.port;
  target.path = std::string(kWsDefaultPath) + "?mode=" + mode;
  WsDialOutcome outcome;
  auto ws = ws_dial(target, "bench-token", &outcome);
  if (!ws.ok()) fail(std::string("ws_dial (") + mode + "): " + ws.error().message);
  return std::move(ws).value();
}

// ws_read can come back empty before its time-out when TLS had only part of
// a record (the session reader loops on that too); such returns are counted
// and reported, and only a real wait of kReadTimeoutMs fails the run.
uint64_t early_empty_reads = 0;

WsMessage agent_read(WebSocket& ws, uint8_t opcode, size_t size) {
  const int64_t deadline = monotonic_ms() + kReadTimeoutMs;
  Result<std::optional<WsMessage>> got = ws_read(ws, kReadTimeoutMs);
  for (;;) {
    if (!got.ok()) fail("ws_read: " + got.error().message);
    if (got->has_value()) break;
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) fail("ws_read: time-out");
    ++early_empty_reads;
    got = ws_read(ws, left);
  }
  const WsMessage m = **got;
  if (m.opcode != opcode || m.payload.size() != size) {
    fail("ws_read: unexpected message (opcode " + std::to_string(m.opcode) + ", " +
         std::to_string(m.payload.size()) + " bytes)");
  }
  return m;
}

void agent_send(WebSocket& ws, std::span<uint8_t> message, size_t batch) {
  for (size_t i = 0; i < batch; ++i) {
    if (Status s = ws_send(ws, kWsBinary, message); !s.ok()) fail("ws_send: " + s.error().message);
  }
  agent_read(ws, kWsText, 2);  // the sink's "ok"
}

void agent_receive(WebSocket& ws, size_t message_size, size_t batch, bool check) {
  uint8_t go[2] = {'g', 'o'};
  if (Status s = ws_send(ws, kWsText, std::span<uint8_t>(go, 2)); !s.ok()) fail("ws_send: " + s.error().message);
  for (size_t i = 0; i < batch; ++i) {
    WsMessage m = agent_read(ws, kWsBinary, message_size);
    for (size_t j = 0; check && j < m.payload.size(); ++j) {
      if (m.payload[j] != pattern_byte(j)) fail("received payload differs at byte " + std::to_string(j));
    }
  }
}

// ws_send masks in place, so a checked echo sends a fresh copy of the pattern.
void agent_echo(WebSocket& ws, std::vector<uint8_t>& message, size_t batch, bool check) {
  for (size_t i = 0; i < batch; ++i) {
    if (check) {
      for (size_t j = 0; j < message.size(); ++j) message[j] = pattern_byte(j);
    }
    if (Status s = ws_send(ws, kWsBinary, std::span<uint8_t>(message)); !s.ok()) {
      fail("ws_send: " + s.error().message);
    }
    WsMessage m = agent_read(ws, kWsBinary, message.size());
    for (size_t j = 0; check && j < m.payload.size(); ++j) {
      if (m.payload[j] != pattern_byte(j)) fail("echoed payload differs at byte " + std::to_string(j));
    }
  }
}

// --- the bare side ---

std::unique_ptr<BareTlsClient> dial_bare(const Options& o, uint16_t port, const std::string& suite, char mode) {
  auto c = std::make_unique<BareTlsClient>();
  if (std::string err = c->connect(o.host, port, o.ca, suite, mode); !err.empty()) fail("bare: " + err);
  return c;
}

void bare_send(BareTlsClient& c, const std::vector<uint8_t>& message, size_t batch) {
  for (size_t i = 0; i < batch; ++i) {
    if (!c.write_all(message.data(), message.size())) fail("bare write failed");
  }
  uint8_t ack;
  if (!c.read_exact(&ack, 1)) fail("bare read failed");
}

void bare_receive(BareTlsClient& c, std::vector<uint8_t>& buf, size_t batch) {
  const uint8_t go = 'g';
  if (!c.write_all(&go, 1)) fail("bare write failed");
  for (size_t i = 0; i < batch; ++i) {
    if (!c.read_exact(buf.data(), buf.size())) fail("bare read failed");
  }
}

void bare_echo(BareTlsClient& c, std::vector<uint8_t>& message, size_t batch) {
  for (size_t i = 0; i < batch; ++i) {
    if (!c.write_all(message.data(), message.size()) || !c.read_exact(message.data(), message.size())) {
      fail("bare echo failed");
    }
  }
}

// --- one suite ---

struct Case {
  std::string name;
  std::function<void()> run;
};

void print_sample(const std::string& suite, const std::string& name, int round, uint64_t bytes, Timing t) {
  std::printf("{\"kind\":\"sample\",\"suite\":\"%s\",\"case\":\"%s\",\"round\":%d,\"bytes\":%llu,"
              "\"seconds\":%.6f,\"cpu_seconds\":%.6f}\n",
              suite.c_str(), name.c_str(), round, static_cast<unsigned long long>(bytes), t.wall, t.cpu);
  std::fflush(stdout);
}

// Pairs of (agent, bare) cases; each round runs every pair, alternating which
// side of a pair goes first.
void run_rounds(const Options& o, const std::string& suite, const std::vector<std::pair<Case, Case>>& pairs) {
  const uint64_t bytes = uint64_t(o.batch) * o.message_size;
  for (int round = 0; round < o.rounds; ++round) {
    for (const auto& [agent, bare] : pairs) {
      const Case* order[2] = {&agent, &bare};
      if (round % 2 == 1) std::swap(order[0], order[1]);
      for (const Case* c : order) print_sample(suite, c->name, round, bytes, time_of(c->run));
    }
  }
}

void bench_suite(const Options& o, const std::string& suite) {
  if (!print_aead_micro(suite)) fail("no record cipher for " + suite);
  BenchServer server;
  ServerOptions so{o.chain, o.key, suite, o.message_size, o.batch};
  if (std::string err = server.start(so); !err.empty()) fail("server: " + err);
  const uint16_t port = server.port();

  WebSocketPtr sink = dial_agent(o, port, "sink");
  WebSocketPtr source = dial_agent(o, port, "source");
  WebSocketPtr echo = dial_agent(o, port, "echo");
  auto bare_sink = dial_bare(o, port, suite, 'S');
  auto bare_source = dial_bare(o, port, suite, 'R');
  auto bare_echoer = dial_bare(o, port, suite, 'E');

  std::vector<uint8_t> agent_buf(o.message_size), agent_echo_buf(o.message_size);
  std::vector<uint8_t> bare_buf(o.message_size), bare_echo_buf(o.message_size);
  for (size_t j = 0; j < o.message_size; ++j) agent_buf[j] = bare_buf[j] = pattern_byte(j);

  // Warm-up with the checks: buffers reach their working size, bytes verified.
  agent_send(*sink, agent_buf, o.batch);
  agent_receive(*source, o.message_size, o.batch, true);
  agent_echo(*echo, agent_echo_buf, o.batch, true);
  bare_send(*bare_sink, bare_buf, o.batch);
  bare_receive(*bare_source, bare_buf, o.batch);
  bare_echo(*bare_echoer, bare_echo_buf, o.batch);

  std::string negotiated;
  for (const std::string& s : server.negotiated_suites()) {
    if (s != suite) fail("the server negotiated " + s + " instead of " + suite);
    if (!negotiated.empty()) negotiated += ',';
    negotiated += '"';
    negotiated += s;
    negotiated += '"';
  }
  std::printf("{\"kind\":\"suite\",\"suite\":\"%s\",\"negotiated\":[%s],\"checked\":true}\n", suite.c_str(),
              negotiated.c_str());

  std::vector<std::pair<Case, Case>> pairs = {
      {{"agent_send", [&] { agent_send(*sink, agent_buf, o.batch); }},
       {"bare_send", [&] { bare_send(*bare_sink, bare_buf, o.batch); }}},
      {{"agent_recv", [&] { agent_receive(*source, o.message_size, o.batch, false); }},
       {"bare_recv", [&] { bare_receive(*bare_source, bare_buf, o.batch); }}},
      {{"agent_echo", [&] { agent_echo(*echo, agent_echo_buf, o.batch, false); }},
       {"bare_echo", [&] { bare_echo(*bare_echoer, bare_echo_buf, o.batch); }}},
  };
  run_rounds(o, suite, pairs);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  if (Status s = tls_global_init(); !s.ok()) fail("tls_global_init: " + s.error().message);
  emit_load("start");
  print_micro(o.message_size);
  for (const std::string& suite : o.suites) bench_suite(o, suite);
  std::printf("{\"kind\":\"early_empty_reads\",\"count\":%llu}\n",
              static_cast<unsigned long long>(early_empty_reads));
  emit_load("end");
  return 0;
}

// The receiving side of the fs.read benchmark (driven by fs_read_bench.py):
// a wss:// server on mbedTLS that imposes one suite, waits for the agent,
// answers its hello, then on each "round" line of standard input reads the
// whole file through fs.read in 1 MiB chunks with `depth` requests in
// flight, and prints one JSON line: wall seconds, its own CPU seconds, the
// bytes and the SHA-256 of what arrived (hashed after the clock stops).
//
// Written in C++ on the same TLS library as the bare ceiling so that the
// figure measures the agent, not a slower receiving peer.
//
//   fs_read_peer --port-file F --chain PEM --key PEM --suite NAME
//                --path FILE --size BYTES [--depth N]
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/common_measure.h"
#include "bench/common_rpc_peer.h"
#include "bench/common_tls_layer.h"
#include "bench/common_ws_server.h"
#include "crypto/sha256_stream.h"
#include "json/json.h"

namespace tolvex::bench {
namespace {

constexpr size_t kChunk = size_t(1) << 20;
constexpr int kAnswerWaitMs = 120'000;

struct Options {
  std::string port_file, chain, key, suite, path;
  size_t size = 0;
  size_t depth = 4;
};

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--port-file") o->port_file = value;
    else if (flag == "--chain") o->chain = value;
    else if (flag == "--key") o->key = value;
    else if (flag == "--suite") o->suite = value;
    else if (flag == "--path") o->path = value;
    else if (flag == "--size") o->size = std::stoull(value);
    else if (flag == "--depth") o->depth = std::stoull(value);
    else return false;
  }
  return !o->port_file.empty() && !o->chain.empty() && !o->key.empty() && !o->suite.empty() &&
         !o->path.empty() && o->size > 0 && o->size % kChunk == 0 && o->depth > 0;
}

// One fs.read stream of the whole file into `into` (placed by offset, since
// the agent answers concurrent requests in any order).
class Stream {
 public:
  Stream(AgentRpcPeer& peer, const Options& options, std::vector<uint8_t>& into)
      : peer_(peer), options_(options), into_(into) {
    strbuf path;
    json_write_string(path, options.path);
    path_json_ = std::string(path.view());
  }

  Status run() {
    const size_t chunks = options_.size / kChunk;
    while (next_ < chunks && in_flight_.size() < options_.depth) {
      if (Status s = send_next(); !s.ok()) return s;
    }
    while (!in_flight_.empty()) {
      auto answer = peer_.next_answer(kAnswerWaitMs);
      if (!answer.ok()) return answer.status();
      if (!answer->has_value()) return Status::Fail("no fs.read answer within 120 s");
      if (Status s = take(**answer); !s.ok()) return s;
      if (next_ < chunks) {
        if (Status s = send_next(); !s.ok()) return s;
      }
    }
    return Status::Ok();
  }

  size_t received() const { return received_; }

 private:
  Status send_next() {
    const uint64_t id = ++last_id_;
    const size_t offset = next_++ * kChunk;
    in_flight_[id] = offset;
    char params[64];
    std::snprintf(params, sizeof params, ",\"offset\":%zu,\"length\":%zu}", offset, kChunk);
    return peer_.send_request(id, "fs.read", "{\"path\":" + path_json_ + params);
  }

  Status take(const RpcAnswer& answer) {
    auto found = in_flight_.find(answer.id);
    if (found == in_flight_.end()) return Status::Fail("an answer to no request of ours");
    if (answer.is_error) return Status::Fail("fs.read failed: " + std::string(answer.text));
    const size_t offset = found->second;
    in_flight_.erase(found);
    // Binary frame: 4-byte length, the JSON text, then the chunk.
    const size_t bytes = answer.frame_payload - 4 - answer.text.size();
    if (bytes != kChunk) return Status::Fail("fs.read gave " + std::to_string(bytes) + " bytes");
    std::memcpy(into_.data() + offset, answer.text.data() + answer.text.size(), bytes);
    received_ += bytes;
    return Status::Ok();
  }

  AgentRpcPeer& peer_;
  const Options& options_;
  std::vector<uint8_t>& into_;
  std::string path_json_;
  std::unordered_map<uint64_t, size_t> in_flight_;
  uint64_t last_id_ = 1'000;
  size_t next_ = 0;
  size_t received_ = 0;
};

// The next line of standard input ("" at its end). Between rounds the
// script measures scp and the ceiling for a minute or more: the agent's
// pings are answered meanwhile, or it would take the silence for a dead
// server and reconnect.
Result<std::string> next_command(AgentRpcPeer& peer) {
  std::string line;
  for (;;) {
    pollfd input{0, POLLIN, 0};
    const int ready = ::poll(&input, 1, 200);
    if (ready < 0 && errno != EINTR) return Error{std::string("poll: ") + std::strerror(errno)};
    if (ready > 0) {
      char c;
      const ssize_t n = ::read(0, &c, 1);
      if (n <= 0) return line;
      if (c == '\n') return line;
      line.push_back(c);
      continue;
    }
    auto answer = peer.next_answer(50);
    if (!answer.ok()) return answer.error();
    if (answer->has_value()) return Error{"an answer arrived between rounds"};
  }
}

int run(const Options& options) {
  auto tls = BenchTlsLayer::create({options.chain, options.key, options.suite});
  if (!tls.ok()) return std::fprintf(stderr, "fs_read_peer: %s\n", tls.message().c_str()), 1;
  auto ws = LoopbackWsServer::listen(0);
  if (!ws.ok()) return std::fprintf(stderr, "fs_read_peer: %s\n", ws.message().c_str()), 1;
  (*ws)->use_tls(std::move(tls).value());
  if (Status s = write_file_atomic(options.port_file, std::to_string((*ws)->port()) + "\n"); !s.ok()) {
    return std::fprintf(stderr, "fs_read_peer: %s\n", s.message().c_str()), 1;
  }
  AgentRpcPeer peer(**ws);
  Status s = (*ws)->accept_client(60'000);
  if (s.ok()) s = peer.serve_hello(kBenchHelloResult, 60'000);
  if (!s.ok()) return std::fprintf(stderr, "fs_read_peer: %s\n", s.message().c_str()), 1;
  std::printf("{\"kind\":\"ready\",\"suite\":\"%s\"}\n", (*ws)->tls()->suite().c_str());
  std::fflush(stdout);

  std::vector<uint8_t> data(options.size);
  for (;;) {
    auto line = next_command(peer);
    if (!line.ok()) return std::fprintf(stderr, "fs_read_peer: %s\n", line.message().c_str()), 1;
    if (*line != "round") break;
    Stream stream(peer, options, data);
    const double cpu_before = own_cpu_seconds();
    const auto start = BenchClock::now();
    s = stream.run();
    const double seconds = micros_between(start, BenchClock::now()) / 1e6;
    const double cpu = own_cpu_seconds() - cpu_before;
    if (!s.ok()) return std::fprintf(stderr, "fs_read_peer: %s\n", s.message().c_str()), 1;
    Sha256Stream hash;
    hash.update(ByteView(data.data(), data.size()));
    std::printf("{\"kind\":\"round\",\"seconds\":%.6f,\"cpu_seconds\":%.6f,\"bytes\":%zu,\"sha256\":\"%s\"}\n",
                seconds, cpu, stream.received(), hash.finish_hex().c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace tolvex::bench

int main(int argc, char** argv) {
  tolvex::bench::Options options;
  if (!tolvex::bench::parse_options(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: fs_read_peer --port-file F --chain PEM --key PEM --suite NAME --path FILE "
                 "--size BYTES [--depth N]\n");
    return 2;
  }
  return tolvex::bench::run(options);
}

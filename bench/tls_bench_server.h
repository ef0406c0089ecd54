// Benchmark-only TLS peer on 127.0.0.1, built on mbedTLS's server API.
//
// It is the far end of the network throughput benchmark and must not be the
// slower side: it never unmasks what it only throws away, reads into one
// scratch buffer and writes whole prepared messages. Every connection is
// served by its own thread and starts with a TLS handshake in which the
// server imposes one cipher suite. Then the first bytes decide the protocol:
//
//  - "GET ": a WebSocket upgrade (RFC 6455 server side, just enough for the
//    agent's client). The path's query names the mode: "?mode=sink" answers
//    every `batch` data messages with a text frame "ok"; "?mode=source"
//    answers every data message with `batch` unmasked binary messages of
//    `message_size` pattern bytes; "?mode=echo" unmasks each data message and
//    sends it back.
//  - 'S', 'R' or 'E' (one byte): the same three modes over bare TLS records:
//    sink reads batch * message_size bytes and answers one byte, source
//    answers one byte of request with batch * message_size pattern bytes,
//    echo sends back each message_size bytes it reads.
//
// Threads: start() on one thread; the accept thread and the connection
// threads are the server's own; the destructor stops and joins them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvex::bench {

struct ServerOptions {
  std::string chain_file;  // PEM, leaf first
  std::string key_file;    // PEM private key of the leaf
  std::string suite;       // an mbedTLS suite name, e.g. "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"
  size_t message_size = size_t(1) << 20;
  size_t batch = 16;
};

// The byte at offset i of every message the source sends.
inline uint8_t pattern_byte(size_t i) { return uint8_t((i * 7 + 3) % 251); }

class BenchServer {
 public:
  BenchServer();
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  // Loads the certificate and key, listens on 127.0.0.1 (any port) and starts
  // accepting. An empty string on success, else what failed.
  std::string start(const ServerOptions& options);
  uint16_t port() const;

  // Suite names negotiated so far, one per finished handshake, in order.
  std::vector<std::string> negotiated_suites() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvex::bench

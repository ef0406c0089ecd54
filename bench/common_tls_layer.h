// Benchmark-only TLS server side for LoopbackWsServer, on mbedTLS: the peer
// that receives what the agent encrypts decrypts with the same library the
// bare-records ceiling uses, so a throughput ratio compares the agent with
// that ceiling rather than with a faster or slower TLS stack.
//
// The server imposes one cipher suite. Threads: one thread owns an instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"

namespace tolvex::bench {

struct TlsServerFiles {
  std::string chain_file;  // PEM, leaf first
  std::string key_file;    // PEM private key of the leaf
  std::string suite;       // an mbedTLS suite name
};

class BenchTlsLayer {
 public:
  static Result<std::unique_ptr<BenchTlsLayer>> create(const TlsServerFiles& files);
  ~BenchTlsLayer();
  BenchTlsLayer(const BenchTlsLayer&) = delete;
  BenchTlsLayer& operator=(const BenchTlsLayer&) = delete;

  // The server handshake on a connected blocking socket whose receive
  // time-out bounds each wait.
  Status handshake(int fd);
  // The suite negotiated by the last handshake.
  std::string suite() const;

  // Up to len bytes of one record's plaintext; *timed_out when the
  // socket's receive time-out passed first.
  Result<size_t> recv(uint8_t* out, size_t len, bool* timed_out);
  Status send_all(const uint8_t* data, size_t len);

 private:
  BenchTlsLayer();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvex::bench

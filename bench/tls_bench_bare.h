// Benchmark-only bare mbedTLS client: the ceiling the agent's WebSocket path
// is measured against. Blocking socket, the library's own socket callbacks,
// the library's default client preset restricted to one suite, and nothing
// between the caller and mbedtls_ssl_write / mbedtls_ssl_read.
//
// Threads: one thread uses a client at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvex::bench {

class BareTlsClient {
 public:
  BareTlsClient();
  ~BareTlsClient();
  BareTlsClient(const BareTlsClient&) = delete;
  BareTlsClient& operator=(const BareTlsClient&) = delete;

  // Connects to host:port, verifies the server against ca_file and the host
  // name, runs the handshake offering only `suite`, and sends the one-byte
  // mode ('S', 'R' or 'E'). An empty string on success, else what failed.
  std::string connect(const std::string& host, uint16_t port, const std::string& ca_file,
                      const std::string& suite, char mode);

  // mbedtls_ssl_write until all of data is taken.
  bool write_all(const uint8_t* data, size_t len);
  // mbedtls_ssl_read until len bytes arrived.
  bool read_exact(uint8_t* out, size_t len);

  std::string suite() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvex::bench

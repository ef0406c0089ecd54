// Benchmark-only WebSocket server for one agent on loopback (plain ws://,
// or wss:// with a BenchTlsLayer).
//
// The far end of the whole-program benchmarks: it accepts the agent's
// connection, answers the upgrade, and then exchanges frames on one blocking
// socket. It must never be the slower side of a round trip, so it reads into
// one growing buffer, unmasks in place, and sends each frame with one write.
// Only what the agent sends is understood: unfragmented data frames, pings,
// pongs and close frames.
//
// Threads: one thread owns an instance and makes every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"

namespace tolvex::bench {

class BenchTlsLayer;

inline constexpr uint8_t kOpText = 1;
inline constexpr uint8_t kOpBinary = 2;
inline constexpr uint8_t kOpClose = 8;
inline constexpr uint8_t kOpPing = 9;
inline constexpr uint8_t kOpPong = 10;

// Larger than anything the agent sends (its own limit is 64 MiB).
inline constexpr size_t kMaxIncomingFrame = size_t{64} << 20;

struct WsMessage {
  uint8_t opcode = 0;
  std::string_view payload;  // valid until the next read
};

class LoopbackWsServer {
 public:
  // Listens on 127.0.0.1:port (0 picks a free port).
  static Result<std::unique_ptr<LoopbackWsServer>> listen(uint16_t port);
  ~LoopbackWsServer();

  // Speak TLS on the next accepted connection (set before accept_client).
  void use_tls(std::unique_ptr<BenchTlsLayer> tls);
  BenchTlsLayer* tls() const { return tls_.get(); }

  uint16_t port() const { return port_; }
  int client_fd() const { return client_.get(); }

  // Accepts one TCP connection and completes the WebSocket upgrade.
  Status accept_client(int timeout_ms);

  // Sends one unmasked frame with FIN set, in one write.
  Status send(uint8_t opcode, std::string_view payload);
  Status send_text(std::string_view payload) { return send(kOpText, payload); }

  // Returns the next data message, answering pings and skipping pongs on the
  // way; nullopt when a wait for bytes lasted timeout_ms. A close frame or
  // end of stream is an error. Keep timeout_ms the same from call to call in
  // timed loops: a change costs one more system call.
  Result<std::optional<WsMessage>> read(int timeout_ms);

  // Bytes of a frame the server would send for a payload of this size.
  static size_t server_frame_size(size_t payload);
  // Bytes of a masked client frame with a payload of this size.
  static size_t client_frame_size(size_t payload);

 private:
  LoopbackWsServer(UniqueFd listener, uint16_t port);
  Status fill(int timeout_ms, bool* timed_out);
  Status complete_upgrade(int timeout_ms);
  void set_receive_timeout(int timeout_ms);
  Status write_all(const uint8_t* data, size_t length);
  struct FrameSize {
    size_t header;   // bytes before the payload, masking key included
    size_t payload;  // SIZE_MAX: above kMaxIncomingFrame
  };
  // The sizes of the frame at the read position once it is all buffered.
  std::optional<FrameSize> complete_frame() const;

  UniqueFd listener_;
  UniqueFd client_;
  std::unique_ptr<BenchTlsLayer> tls_;  // declared after client_: goes first
  uint16_t port_ = 0;
  std::vector<uint8_t> in_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last received byte
  std::vector<uint8_t> out_;
  int receive_timeout_ms_ = 0;  // as last set on the socket; 0 = never set
};

}  // namespace tolvex::bench

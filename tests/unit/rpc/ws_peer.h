// A tiny in-process WebSocket server for the session tests: it accepts the
// agent's real client (ws_dial over loopback), answers the upgrade, writes
// unmasked frames and reads the client's masked frames. Test thread only,
// except that the accept and upgrade run on a helper thread during connect().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "net/websocket.h"

namespace tolvex::testing {

struct PeerFrame {
  uint8_t opcode = 0;
  std::string payload;
};

class WsPeer {
 public:
  WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // Dials the listener with the agent's client and completes the upgrade.
  WebSocketPtr connect();

  void send_frame(uint8_t opcode, std::string_view payload);
  void send_text(std::string_view text) { send_frame(kWsText, text); }
  // A binary message: 4-byte big-endian JSON length, JSON, payload.
  void send_binary(std::string_view json, std::string_view payload);
  void send_close(int code);
  void close_connection();

  // The next frame from the client; pings and pongs are skipped unless
  // want_control. nullopt on time-out or end of stream.
  std::optional<PeerFrame> read(int64_t timeout_ms, bool want_control = false);
  // The JSON text of the next data message (the JSON part of a binary one);
  // "" on time-out.
  std::string read_json(int64_t timeout_ms = 5000);

 private:
  std::optional<PeerFrame> take_frame();

  UniqueFd listener_;
  std::string port_;
  UniqueFd conn_;
  std::string input_;
};

// The JSON of a binary frame as the agent writes it.
std::string binary_json(const PeerFrame& frame);
std::string binary_payload(const PeerFrame& frame);

}  // namespace tolvex::testing

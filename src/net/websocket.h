// The agent's WebSocket client (RFC 6455) over a net_stream, normally TLS.
//
// ws_dial opens it with an HTTP/1.1 upgrade carrying the device key as a
// bearer token and says whether the server refused that key. Messages go out
// as single masked frames; ws_read returns data messages and answers pings
// and close frames itself. The agent never starts a close handshake.
//
// Threads:
//  - ws_read: one reader thread only.
//  - ws_send, ws_ping: any thread; each frame is written whole under the
//    stream's write lock, so the reader's pong and close answers never
//    interleave with other messages.
//  - ws_shutdown, ws_interrupt_read, ws_last_received, ws_close_code: any
//    thread.
//  - ws_release_buffers: the reader thread, or any thread once no thread
//    reads any more.
//  - Destruction (the close): by the owner, after every other thread is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "net/stream.h"
#include "net/websocket_frame.h"

namespace tolvex {

inline constexpr int64_t kWsHandshakeTimeoutMs = 15000;
inline constexpr int64_t kWsRejectionBodyWaitMs = 2000;
inline constexpr std::string_view kWsDefaultPath = "/ws/agent";

struct WsMessage {
  uint8_t opcode = 0;  // kWsText or kWsBinary
  // Valid until the next ws_read or ws_release_buffers: it points into the
  // stream's input buffer or the fragment buffer.
  std::span<const uint8_t> payload;
};

class WebSocket {
 public:
  explicit WebSocket(net_stream_ptr stream);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

 private:
  friend struct WsAccess;  // the ws_* functions, in websocket.cc

  const net_stream_ptr stream_;  // constant after construction
  WsFrameReader reader_;         // reader thread only
  std::atomic<int> close_code_{0};
  Clock* clock_;                        // set before reading starts
  std::atomic<int64_t> last_received_;  // on clock_
};

using WebSocketPtr = std::unique_ptr<WebSocket>;

// Where to dial, as parse_server_url gives it.
struct WsDialTarget {
  bool use_tls = false;
  std::string connect_host;  // bare host name or address
  std::string host_header;   // the authority as written, without user information
  std::string port;
  std::string path;          // path and query; "/ws/agent" for an address without a path
};

enum class WsDialOutcome : int {
  kConnected = 0,
  kKeyRejected = 1,    // the server refused the device key
  kOtherFailure = 2,
  kDeviceDeleted = 3,  // the server refused the key because the device was deleted
};

// Connects, tunnels, runs TLS and the upgrade, all within 15000 ms. *outcome
// is set to kOtherFailure first, so every early failure reports that.
Result<WebSocketPtr> ws_dial(const WsDialTarget& target, std::string_view bearer_token,
                             WsDialOutcome* outcome);

// Sends the spans as one message in one final frame. At most 64 MiB in all
// ("websocket: message too large"). The payload is masked in place: the
// spans hold masked bytes afterwards.
Status ws_send(WebSocket& ws, uint8_t opcode, std::span<const std::span<uint8_t>> spans);
Status ws_send(WebSocket& ws, uint8_t opcode, std::span<uint8_t> payload);

// A ping with an empty payload.
Status ws_ping(WebSocket& ws);

// A complete data message; nullopt when timeout_ms (negative counts as 0)
// passed without one; an error on failure, end of stream or a close frame
// ("websocket: close %d..." after answering it).
Result<std::optional<WsMessage>> ws_read(WebSocket& ws, int64_t timeout_ms);

// Monotonic ms of the last bytes received (the creation time until then),
// on the WebSocket's clock.
int64_t ws_last_received(const WebSocket* ws);

// Times received bytes on `clock` from now on (the system clock until then);
// the time since the last bytes carries over. Before reading starts.
void ws_use_clock(WebSocket& ws, Clock& clock);

// The code of the close frame received: 1005 when it had none, 0 when none
// came or there is no WebSocket.
int ws_close_code(const WebSocket* ws);

// Sets closed and shuts the socket down: a blocked ws_read returns an error
// and later sends fail with "use of closed network connection". No close
// frame is sent.
void ws_shutdown(WebSocket& ws);

// A ws_read in progress, or the next one, returns no message at once, as at
// its time-out; a message half read stays for the next ws_read. Allocates
// nothing.
void ws_interrupt_read(WebSocket& ws);

// Frees the input and fragment buffers and forgets a message in progress.
void ws_release_buffers(WebSocket& ws);

}  // namespace tolvex

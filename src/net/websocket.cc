/*
 * Implements the client side of a WebSocket over a net_stream: dialling with an HTTP upgrade,
 * sending masked frames, and reading messages while answering pings and closes. ws_dial connects,
 * sends the upgrade request with a fresh key and the bearer token, and returns either a WebSocket
 * or a WsDialOutcome that separates a rejected or deleted key from other failures. Reading hands
 * the stream's unread bytes to the frame reader and refills the stream only when the reader needs
 * more. Sending builds a header, masks the payload and writes under the stream's write lock, so
 * the reader's pongs and close answers never interleave with other writers' frames.
 */
#include "net/websocket.h"

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "base/random.h"
#include "base/wipe.h"
#include "net/websocket_handshake.h"

namespace tolvex {

// Gives the free functions in this file access to WebSocket's members.
struct WsAccess {
  static net_stream& stream(WebSocket& ws) { return *ws.stream_; }
  static const net_stream& stream(const WebSocket& ws) { return *ws.stream_; }
  static WsFrameReader& reader(WebSocket& ws) { return ws.reader_; }
  static std::atomic<int>& close_code(WebSocket& ws) { return ws.close_code_; }
  static int close_code(const WebSocket& ws) { return ws.close_code_.load(); }
  static void received(WebSocket& ws) { ws.last_received_.store(ws.clock_->monotonic_ms()); }
  static int64_t last_received(const WebSocket& ws) { return ws.last_received_.load(); }
  // Changes clocks but keeps the age of the last receipt: a receipt 5000 ms old on the old clock
  // is stored as now minus 5000 on the new one. A negative age counts as 0.
  static void use_clock(WebSocket& ws, Clock& clock) {
    const int64_t age = std::max<int64_t>(0, ws.clock_->monotonic_ms() - ws.last_received_.load());
    ws.clock_ = &clock;
    ws.last_received_.store(clock.monotonic_ms() - age);
  }
};

// Starts last_received_ from the stream's own record, so bytes received while dialling count as
// received.
WebSocket::WebSocket(net_stream_ptr stream)
    : stream_(std::move(stream)),
      clock_(&system_clock()),
      last_received_(stream_->last_received()) {}

namespace {

constexpr std::string_view kRandomFailed = "websocket: random source failed";
// Messages up to this size go out in one write together with their header:
// one TLS record instead of two for the many small JSON-RPC messages.
constexpr size_t kCoalesceLimit = 4096;

int64_t time_left(int64_t deadline) { return std::max<int64_t>(0, deadline - monotonic_ms()); }

// Holds the write lock for the whole frame so concurrent senders cannot interleave frames.
// Payloads of up to 4096 bytes are copied with the header into one stack buffer and written once;
// larger ones go out as the header, then each non-empty span.
Status write_frame(net_stream& stream, const uint8_t* header, size_t header_length,
                   std::span<const std::span<uint8_t>> spans, uint64_t total) {
  MutexLock lock(stream.write_lock());
  // Checked under the lock, so no frame starts once this sees the stream shut down.
  if (stream.closed()) return Status::Fail(kClosedConnText);
  if (total <= kCoalesceLimit) {
    uint8_t frame[kWsMaxFrameHeader + kCoalesceLimit];
    std::memcpy(frame, header, header_length);
    size_t length = header_length;
    for (auto span : spans) {
      if (!span.empty()) std::memcpy(frame + length, span.data(), span.size());
      length += span.size();
    }
    return stream_write(stream, frame, length);
  }
  if (Status s = stream_write(stream, header, header_length); !s.ok()) return s;
  for (auto span : spans) {
    if (span.empty()) continue;
    if (Status s = stream_write(stream, span.data(), span.size()); !s.ok()) return s;
  }
  return Status::Ok();
}

// --- dialling ---

struct UpgradeAnswer {
  int status = 0;
  std::string header;
};

// Removes only the header block from the stream. Body bytes read with it stay unread for
// body_shows_rejection.
Result<UpgradeAnswer> read_upgrade_answer(net_stream& stream, int64_t deadline) {
  auto length = stream_read_header(stream, deadline);
  if (!length.ok()) return length.error();
  UpgradeAnswer answer;
  answer.header.assign(reinterpret_cast<const char*>(stream.unread_data()), *length);
  stream.consume(*length);
  answer.status = header_status_code(answer.header);
  return answer;
}

std::string_view unread_text(net_stream& stream) {
  return {reinterpret_cast<const char*>(stream.unread_data()), stream.unread_size()};
}

// After a 401 or 403 whose header does not decide: waits for body bytes until
// the body shows a refusal, 4096 bytes are there, or the wait is over.
bool body_shows_rejection(net_stream& stream, const UpgradeAnswer& answer, int64_t deadline) {
  // The body wait ends at kWsRejectionBodyWaitMs from now or at the dial deadline, whichever comes
  // first. Any fill error counts as no rejection shown.
  const int64_t body_deadline = std::min(monotonic_ms() + kWsRejectionBodyWaitMs, deadline);
  for (;;) {
    if (ws_key_rejected(answer.status, answer.header, unread_text(stream))) return true;
    if (stream.unread_size() >= kWsRejectionBodyMax) return false;
    int64_t left = body_deadline - monotonic_ms();
    if (left <= 0) return false;
    auto filled = stream_fill(stream, left);
    if (!filled.ok()) return false;
  }
}

// Only 401 and 403 can mean a rejection. A header that decides settles it: deleted device when its
// reason says so, otherwise rejected key. Without one, only the body can show a rejected key,
// never a deletion.
WsDialOutcome rejection_outcome(net_stream& stream, const UpgradeAnswer& answer, int64_t deadline) {
  if (answer.status != 401 && answer.status != 403) return WsDialOutcome::kOtherFailure;
  if (auto by_header = ws_key_rejected_by_header(answer.header)) {
    if (!*by_header) return WsDialOutcome::kOtherFailure;
    return ws_key_reason_deleted(answer.header) ? WsDialOutcome::kDeviceDeleted
                                                : WsDialOutcome::kKeyRejected;
  }
  return body_shows_rejection(stream, answer, deadline) ? WsDialOutcome::kKeyRejected
                                                        : WsDialOutcome::kOtherFailure;
}

std::string bad_handshake_text(int status, WsDialOutcome rejection) {
  // A 401 or 403 that was not judged a key refusal gets its own text; other statuses except 0 and
  // 101 show the number, and 0 and 101 get the bare text.
  if ((status == 401 || status == 403) && rejection == WsDialOutcome::kOtherFailure) {
    return "websocket: bad handshake (HTTP " + std::to_string(status) +
           "，不是服务器判的密钥无效，多半是 CDN 或中间的机器回的)";
  }
  if (status != 0 && status != 101) {
    return "websocket: bad handshake (HTTP " + std::to_string(status) + ")";
  }
  return "websocket: bad handshake";
}

// Each dial sends a fresh random key. The request holding the token is wiped after the write
// whether or not the write succeeded, and the expected accept value comes from the same key.
Status send_upgrade(net_stream& stream, const WsDialTarget& target, std::string_view token,
                    std::string* expected_accept) {
  uint8_t random[kWsKeyRandomBytes];
  if (!random_bytes(random, sizeof random)) return Status::Fail(std::string(kRandomFailed));
  const std::string key = ws_handshake_key(random);
  std::string request = ws_upgrade_request(target.path, target.host_header, key, token);
  Status sent = stream_write(stream, request.data(), request.size());
  secure_wipe(request);
  *expected_accept = ws_expected_accept(key);
  return sent;
}

// --- reading ---

Status answer_control(WebSocket& ws, uint8_t opcode, std::span<const uint8_t> payload) {
  // Copies first because ws_send masks its buffer in place and the event payload is read-only.
  uint8_t copy[kWsMaxControlPayload];
  std::copy(payload.begin(), payload.end(), copy);
  return ws_send(ws, opcode, std::span<uint8_t>(copy, payload.size()));
}

// Records the peer's code for ws_close_code, echoes close_answer_code as two big-endian bytes
// (1000 goes out as 0x03 0xE8), and always fails with the reader's error text.
Status answer_close(WebSocket& ws, const WsEvent& event) {
  WsAccess::close_code(ws).store(event.close_code);
  uint8_t code[2] = {uint8_t(event.close_answer_code >> 8), uint8_t(event.close_answer_code)};
  // The peer is going away either way; a failed answer changes nothing.
  (void)ws_send(ws, kWsClose, std::span<uint8_t>(code));
  return Status::Fail(event.error);
}

}  // namespace

Result<WebSocketPtr> ws_dial(const WsDialTarget& target, std::string_view bearer_token,
                             WsDialOutcome* outcome) {
  *outcome = WsDialOutcome::kOtherFailure;
  // One deadline of kWsHandshakeTimeoutMs covers connecting, the request and the answer, including
  // any wait for the body.
  const int64_t deadline = monotonic_ms() + kWsHandshakeTimeoutMs;
  auto stream = std::make_unique<net_stream>();
  if (Status s = stream_connect(*stream, target.use_tls, target.connect_host, target.port, deadline);
      !s.ok()) {
    return s.error();
  }
  std::string expected_accept;
  if (Status s = send_upgrade(*stream, target, bearer_token, &expected_accept); !s.ok()) {
    return s.error();
  }
  auto answer = read_upgrade_answer(*stream, deadline);
  if (!answer.ok()) return answer.error();
  // Runs before the 101 check; for a 101 it gives kOtherFailure at once, since only 401 and 403
  // are examined.
  WsDialOutcome rejection = rejection_outcome(*stream, *answer, deadline);
  // A 101 whose headers fail the accept check is reported as a bad handshake with the outcome
  // computed above.
  if (answer->status == 101 && ws_upgrade_headers_ok(answer->header, expected_accept)) {
    *outcome = WsDialOutcome::kConnected;
    return std::make_unique<WebSocket>(std::move(stream));
  }
  *outcome = rejection;
  return Error{bad_handshake_text(answer->status, rejection)};
}

// Masks the caller's spans in place, so their bytes stay masked afterwards. Each frame gets a
// fresh 4-byte mask, and offset carries the mask position across spans so they are masked as one
// payload. The size check runs before any random bytes are drawn.
Status ws_send(WebSocket& ws, uint8_t opcode, std::span<const std::span<uint8_t>> spans) {
  uint64_t total = 0;
  for (auto span : spans) total += span.size();
  if (total > kWsMaxOutgoingMessage) return Status::Fail("websocket: message too large");
  uint8_t mask[4];
  if (!random_bytes(mask, sizeof mask)) return Status::Fail(std::string(kRandomFailed));
  uint8_t header[kWsMaxFrameHeader];
  size_t header_length = ws_build_frame_header(opcode, total, mask, header);
  uint64_t offset = 0;
  for (auto span : spans) {
    ws_mask(span.data(), span.size(), mask, offset);
    offset += span.size();
  }
  return write_frame(WsAccess::stream(ws), header, header_length, spans, total);
}

Status ws_send(WebSocket& ws, uint8_t opcode, std::span<uint8_t> payload) {
  return ws_send(ws, opcode, std::span<const std::span<uint8_t>>(&payload, 1));
}

Status ws_ping(WebSocket& ws) { return ws_send(ws, kWsPing, std::span<uint8_t>()); }

Result<std::optional<WsMessage>> ws_read(WebSocket& ws, int64_t timeout_ms) {
  net_stream& stream = WsAccess::stream(ws);
  if (stream.closed()) return Error{kClosedConnText};
  // A negative timeout counts as 0, so only buffered bytes and one immediate fill are tried.
  const int64_t deadline = monotonic_ms() + std::max<int64_t>(0, timeout_ms);
  for (;;) {
    size_t consumed = 0;
    WsEvent event = WsAccess::reader(ws).next(
        std::span<uint8_t>(stream.unread_data(), stream.unread_size()), &consumed);
    // Consumed bytes leave the stream even when the event ends the read.
    stream.consume(consumed);
    switch (event.kind) {
      case WsEvent::kMessage:
        return std::optional<WsMessage>(WsMessage{event.opcode, event.payload});
      case WsEvent::kError:
        return Error{std::move(event.error)};
      case WsEvent::kClose:
        return answer_close(ws, event).error();
      case WsEvent::kPing:
        if (Status s = answer_control(ws, kWsPong, event.payload); !s.ok()) return s.error();
        [[fallthrough]];
      // No event yet, or an answered ping, goes back to parsing without a refill, unless the
      // stream was shut down in the meantime.
      case WsEvent::kNothing:
        if (stream.closed()) return Error{kClosedConnText};
        continue;
      case WsEvent::kNeedMore:
        break;
    }
    // Waits only for the time left before the deadline, which is 0 once the deadline has passed.
    auto filled = stream_fill(stream, time_left(deadline));
    // Checked before the fill result, so a shutdown from another thread reports the
    // closed-connection text rather than the fill's own error.
    if (stream.closed()) return Error{kClosedConnText};
    if (!filled.ok()) return filled.error();
    // False means nothing arrived before the deadline and gives an empty optional. A successful
    // fill marks the time of the last receipt.
    if (!*filled) return std::optional<WsMessage>();
    WsAccess::received(ws);
  }
}

// A missing socket reads as 0, and so does ws_close_code below.
int64_t ws_last_received(const WebSocket* ws) {
  return ws == nullptr ? 0 : WsAccess::last_received(*ws);
}

void ws_use_clock(WebSocket& ws, Clock& clock) { WsAccess::use_clock(ws, clock); }

int ws_close_code(const WebSocket* ws) { return ws == nullptr ? 0 : WsAccess::close_code(*ws); }

void ws_shutdown(WebSocket& ws) { stream_shutdown(WsAccess::stream(ws)); }

void ws_interrupt_read(WebSocket& ws) { stream_interrupt_read(WsAccess::stream(ws)); }

void ws_release_buffers(WebSocket& ws) {
  WsAccess::reader(ws).release();
  WsAccess::stream(ws).release_buffer();
}

}  // namespace tolvex

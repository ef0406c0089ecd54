/*
 * Turns outgoing client frames into bytes and incoming server bytes into events.
 * ws_build_frame_header and ws_mask produce an outgoing frame. WsFrameReader::next parses one
 * header with parse_header, waits until the whole payload is buffered, unmasks it, then sends
 * control opcodes to control_frame and data opcodes to data_frame. Fragments collect in a malloc'd
 * buffer grown by reserve_fragments, so a fragmented message's payload lives there, while a
 * single-frame message points into the caller's buffer. The reader's only state is that buffer and
 * whether a message is in progress, and release clears both.
 */
#include "net/websocket_frame.h"

#include <cstdio>
#include <cstring>

namespace tolvex {

namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;

WsEvent error_event(std::string text) {
  WsEvent e;
  e.kind = WsEvent::kError;
  e.error = std::move(text);
  return e;
}

// The parts of a frame header, once enough bytes are there to know them.
struct FrameHeader {
  bool fin = false;
  uint8_t reserved = 0;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {};
  size_t header_length = 0;
  uint64_t payload_length = 0;
};

enum class HeaderParse { kNeedMore, kDone, kTooLarge };

// Reads the 2-byte base, then 2 or 8 big-endian length bytes when the 7-bit length is 126 or 127,
// then the 4-byte key when the mask bit is set. Example: 0x82 0x7E 0x01 0x00 is a final binary
// frame of 256 bytes with a 4-byte header. On kNeedMore, *h is left partly filled and must not be
// used.
HeaderParse parse_header(std::span<const uint8_t> in, FrameHeader* h) {
  if (in.size() < 2) return HeaderParse::kNeedMore;
  h->fin = (in[0] & kFin) != 0;
  h->reserved = in[0] & kReservedBits;
  h->opcode = in[0] & 0x0F;
  h->masked = (in[1] & kMaskBit) != 0;
  uint64_t length = in[1] & 0x7F;
  size_t pos = 2;
  size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (in.size() < pos + extra) return HeaderParse::kNeedMore;
  if (extra > 0) {
    length = 0;
    for (size_t i = 0; i < extra; ++i) length = (length << 8) | in[pos + i];
    pos += extra;
  }
  // Refused before waiting for a payload that would never fit.
  if (length > kWsMaxIncomingMessage) return HeaderParse::kTooLarge;
  h->payload_length = length;
  if (h->masked) {
    if (in.size() < pos + 4) return HeaderParse::kNeedMore;
    std::memcpy(h->mask, in.data() + pos, 4);
    pos += 4;
  }
  h->header_length = pos;
  return HeaderParse::kDone;
}

// 1005 (no code), 1006 (no close frame) and 1015 (TLS failure) describe what
// an endpoint saw; RFC 6455 forbids putting them in a close frame.
bool close_code_is_local_only(int code) { return code == 1005 || code == 1006 || code == 1015; }

// A payload under 2 bytes has no code: close_code becomes 1005 and the answer 1000. Otherwise the
// first two bytes are the code, big-endian, and the rest is the reason. Example: 0x0F 0xAA gives
// 4010, which is echoed, and the text "websocket: close 4010 (device deleted)".
WsEvent close_event(std::span<const uint8_t> payload) {
  WsEvent e;
  e.kind = WsEvent::kClose;
  e.close_answer_code = kWsCloseNormal;
  if (payload.size() < 2) {
    e.close_code = kWsCloseNoStatus;
    e.error = ws_close_message(kWsCloseNoStatus, {});
    return e;
  }
  e.close_code = (int(payload[0]) << 8) | payload[1];
  e.close_had_code = true;
  // A received 1005, 1006 or 1015 is still reported in close_code but is answered with 1000.
  if (!close_code_is_local_only(e.close_code)) e.close_answer_code = e.close_code;
  std::string_view reason(reinterpret_cast<const char*>(payload.data()) + 2, payload.size() - 2);
  e.error = ws_close_message(e.close_code, reason);
  return e;
}

// Reached for opcodes 8 to 15. A control frame that is not final or carries more than 125 bytes
// makes the connection unusable.
WsEvent control_frame(bool fin, uint8_t opcode, std::span<const uint8_t> payload) {
  if (!fin || payload.size() > kWsMaxControlPayload) {
    return error_event("websocket: bad control frame");
  }
  WsEvent e;
  switch (opcode) {
    case kWsPing:
      e.kind = WsEvent::kPing;
      e.opcode = opcode;
      e.payload = payload;
      return e;
    case kWsClose:
      return close_event(payload);
    default:  // pong and the reserved control opcodes
      e.kind = WsEvent::kNothing;
      e.opcode = opcode;
      return e;
  }
}

}  // namespace

size_t ws_build_frame_header(uint8_t opcode, uint64_t payload_length, const uint8_t mask[4],
                             uint8_t out[kWsMaxFrameHeader]) {
  // FIN is always set and the opcode is cut to 4 bits; every frame built here carries the mask
  // bit.
  out[0] = kFin | (opcode & 0x0F);
  size_t pos = 2;
  // Example: 300 bytes needs the 16-bit form: out[1]=0xFE, out[2]=0x01, out[3]=0x2C, and 8 is
  // returned once the key follows.
  if (payload_length < 126) {
    out[1] = kMaskBit | uint8_t(payload_length);
  } else if (payload_length < 65536) {
    out[1] = kMaskBit | 126;
    out[2] = uint8_t(payload_length >> 8);
    out[3] = uint8_t(payload_length);
    pos = 4;
  } else {
    out[1] = kMaskBit | 127;
    // The 64-bit length goes most significant byte first.
    for (int i = 0; i < 8; ++i) out[2 + i] = uint8_t(payload_length >> (56 - 8 * i));
    pos = 10;
  }
  std::memcpy(out + pos, mask, 4);
  return pos + 4;
}

void ws_mask(uint8_t* data, size_t length, const uint8_t mask[4], uint64_t offset) {
  // The key as it lines up with data[0], repeated over a machine word.
  uint8_t rotated[8];
  // Example: offset 3 gives mask[3], mask[0], mask[1], mask[2] and so on, so the key carries on
  // where the previous buffer stopped.
  for (size_t i = 0; i < 8; ++i) rotated[i] = mask[(offset + i) % 4];
  uint64_t word_key;
  // Copying the rotated bytes into the word keeps their memory order, so the XOR matches byte for
  // byte whatever the machine's byte order.
  std::memcpy(&word_key, rotated, 8);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= word_key;
    std::memcpy(data + i, &word, 8);
  }
  // i is a multiple of 8 where this loop starts, and 8 is a multiple of 4, so rotated[i % 8] is
  // still mask[(offset + i) % 4].
  for (; i < length; ++i) data[i] ^= rotated[i % 8];
}

std::string_view ws_close_code_name(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1011: return " (internal server error)";
    case 1012: return " (service restart)";
    case 1013: return " (try again later)";
    case 4010: return " (device deleted)";
    default: return {};
  }
}

// Example: 1000 with reason "bye" gives "websocket: close 1000 (normal): bye"; an unnamed code
// such as 3000 with no reason gives just "websocket: close 3000".
std::string ws_close_message(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  text += ws_close_code_name(code);
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

WsEvent WsFrameReader::next(std::span<uint8_t> unread, size_t* consumed) {
  *consumed = 0;
  FrameHeader h;
  switch (parse_header(unread, &h)) {
    case HeaderParse::kNeedMore: return WsEvent{};
    case HeaderParse::kTooLarge: return error_event("websocket: read limit exceeded");
    case HeaderParse::kDone: break;
  }
  // header_length never exceeds unread.size() here, so the subtraction cannot wrap. A partial
  // payload waits for more bytes.
  if (unread.size() - h.header_length < h.payload_length) return WsEvent{};
  *consumed = h.header_length + size_t(h.payload_length);
  std::span<uint8_t> payload = unread.subspan(h.header_length, size_t(h.payload_length));
  // A masked server frame is accepted and unmasked in the caller's buffer.
  if (h.masked) ws_mask(payload.data(), payload.size(), h.mask, 0);
  if (h.reserved != 0) return error_event("websocket: unexpected reserved bits");
  // Opcodes 8 to 15 are control frames, and 0 to 7 are data frames.
  if (h.opcode >= kWsClose) return control_frame(h.fin, h.opcode, payload);
  return data_frame(h.fin, h.opcode, payload);
}

WsEvent WsFrameReader::data_frame(bool fin, uint8_t opcode, std::span<uint8_t> payload) {
  if (opcode == kWsText || opcode == kWsBinary) {
    // A new text or binary frame is refused while a fragmented message is still open.
    if (in_message_) return error_event("websocket: bad fragmentation");
    if (fin) {
      WsEvent e;
      e.kind = WsEvent::kMessage;
      e.opcode = opcode;
      // A single final frame is delivered without copying: the payload points into the caller's
      // buffer.
      e.payload = payload;
      return e;
    }
    in_message_ = true;
    fragment_opcode_ = opcode;
    // fragment_length_ is reset only here, when a fragmented message starts. After delivery it
    // keeps the last message's length.
    fragment_length_ = 0;
    return append_fragment(false, payload);
  }
  if (opcode == kWsContinuation) {
    if (!in_message_) return error_event("websocket: bad fragmentation");
    return append_fragment(fin, payload);
  }
  // Opcodes 3 to 7 are reserved.
  return error_event("websocket: unknown opcode");
}

WsEvent WsFrameReader::append_fragment(bool fin, std::span<const uint8_t> payload) {
  // The frame and the total so far are each bounded by 4 MiB, so this sum cannot overflow.
  size_t total = fragment_length_ + payload.size();
  if (total > kWsMaxIncomingMessage) return error_event("websocket: read limit exceeded");
  if (!reserve_fragments(total)) {
    return error_event("websocket: out of memory for a fragmented message");
  }
  if (!payload.empty()) std::memcpy(fragments_.get() + fragment_length_, payload.data(), payload.size());
  fragment_length_ = total;
  WsEvent e;
  if (!fin) {
    e.kind = WsEvent::kNothing;
    return e;
  }
  // Cleared only on the final fragment, after which a new data message may begin.
  in_message_ = false;
  e.kind = WsEvent::kMessage;
  e.opcode = fragment_opcode_;
  // The message lives in the fragment buffer, which the next fragmented message overwrites or
  // moves.
  e.payload = std::span<const uint8_t>(fragments_.get(), fragment_length_);
  return e;
}

bool WsFrameReader::reserve_fragments(size_t needed) {
  if (fragments_ && needed <= fragment_capacity_) return true;
  // Starts at 64 KiB and doubles. Since 4 MiB is 64 KiB times 64, doubling reaches the cap
  // exactly, and the cap never falls below needed because append_fragment refuses totals over 4
  // MiB. Example: needed 100000 gives 131072.
  size_t capacity = fragment_capacity_ == 0 ? kWsFragmentFirstCapacity : fragment_capacity_;
  while (capacity < needed) capacity *= 2;
  if (capacity > kWsMaxIncomingMessage) capacity = kWsMaxIncomingMessage;
  // realloc on a null pointer allocates. On failure it leaves the old block alone, and fragments_
  // still owns it.
  void* grown = std::realloc(fragments_.get(), capacity);
  if (grown == nullptr) return false;
  (void)fragments_.release();
  fragments_.reset(static_cast<uint8_t*>(grown));
  fragment_capacity_ = capacity;
  return true;
}

// The next fragmented message then starts again from a 64 KiB buffer.
void WsFrameReader::release() {
  fragments_.reset();
  fragment_length_ = 0;
  fragment_capacity_ = 0;
  fragment_opcode_ = 0;
  in_message_ = false;
}

}  // namespace tolvex

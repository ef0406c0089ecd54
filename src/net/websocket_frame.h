// WebSocket framing for the client end of RFC 6455, as pure functions over
// byte buffers: the header of a masked client frame, masking, and a reader
// that takes frames off the front of an input buffer and reassembles
// fragmented data messages. No I/O, no locks.
//
// Threads: the free functions are safe from any thread. A WsFrameReader
// belongs to the single thread that reads its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tolvex {

enum WsOpcode : uint8_t {
  kWsContinuation = 0,
  kWsText = 1,
  kWsBinary = 2,
  kWsClose = 8,
  kWsPing = 9,
  kWsPong = 10,
};

inline constexpr uint64_t kWsMaxOutgoingMessage = 67108864;  // 64 MiB
inline constexpr uint64_t kWsMaxIncomingMessage = 4194304;   // 4 MiB, frame and whole message
inline constexpr size_t kWsFragmentFirstCapacity = 65536;
inline constexpr size_t kWsMaxControlPayload = 125;
inline constexpr size_t kWsMaxFrameHeader = 14;
inline constexpr int kWsCloseNormal = 1000;
inline constexpr int kWsCloseNoStatus = 1005;
inline constexpr int kWsCloseDeviceDeleted = 4010;

// Writes the header of one final, masked client frame carrying payload_length
// bytes into out and returns its size: 6, 8 or 14 bytes.
size_t ws_build_frame_header(uint8_t opcode, uint64_t payload_length, const uint8_t mask[4],
                             uint8_t out[kWsMaxFrameHeader]);

// XORs length bytes in place with the masking key, as if they were the bytes
// of a message starting at message offset `offset` (so a message spread over
// several buffers is masked by calling this once per buffer).
void ws_mask(uint8_t* data, size_t length, const uint8_t mask[4], uint64_t offset);

// " (normal)" and the other names of close codes, with their leading space;
// empty for codes without a name.
std::string_view ws_close_code_name(int code);

// "websocket: close <code><name>[: <reason>]".
std::string ws_close_message(int code, std::string_view reason);

// What one step of the reader found.
struct WsEvent {
  enum Kind {
    kNeedMore,  // the buffer does not hold a whole frame yet
    kMessage,   // a complete data message: opcode and payload
    kPing,      // answer with a pong carrying payload
    kClose,     // answer with a close frame (see close_had_code); error holds the text
    kNothing,   // nothing to do: a pong, a reserved control frame, a non-final fragment
    kError,     // the connection is unusable; error holds the text
  };
  Kind kind = kNeedMore;
  uint8_t opcode = 0;
  // kMessage and kPing: unmasked payload, valid until the next call to next()
  // or release(), and as long as the caller's buffer is not changed.
  std::span<const uint8_t> payload;
  int close_code = 0;           // kClose: the code, kWsCloseNoStatus when none came
  bool close_had_code = false;  // kClose: the frame carried a code
  // kClose: the code the answer carries: the received one echoed, or
  // kWsCloseNormal when none came or it was one that only stands for a
  // local condition (1005, 1006, 1015) and must never be sent.
  int close_answer_code = 0;
  std::string error;
};

class WsFrameReader {
 public:
  WsFrameReader() = default;
  WsFrameReader(const WsFrameReader&) = delete;
  WsFrameReader& operator=(const WsFrameReader&) = delete;

  // Looks at the unread bytes of the input buffer. When they begin with a
  // whole frame, sets *consumed to its size (the caller drops those bytes) and
  // interprets it; masked payloads are unmasked in place. Otherwise *consumed
  // is 0 and the event says whether more bytes are needed or the frame is
  // refused already by its header.
  WsEvent next(std::span<uint8_t> unread, size_t* consumed);

  // Frees the fragment buffer and forgets a message in progress.
  void release();

  bool in_message() const { return in_message_; }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  WsEvent data_frame(bool fin, uint8_t opcode, std::span<uint8_t> payload);
  WsEvent append_fragment(bool fin, std::span<const uint8_t> payload);
  bool reserve_fragments(size_t needed);

  std::unique_ptr<uint8_t, FreeDeleter> fragments_;
  size_t fragment_length_ = 0;
  size_t fragment_capacity_ = 0;
  uint8_t fragment_opcode_ = 0;
  bool in_message_ = false;
};

}  // namespace tolvex

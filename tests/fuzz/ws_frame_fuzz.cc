// Fuzzes the WebSocket frame reader: bytes arrive in pieces of fuzzer-chosen
// sizes, the way stream_fill hands them over, and every event is checked
// against the reader's promises.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "net/websocket_frame.h"

using namespace tolvex;

namespace {

void check(const WsEvent& e) {
  switch (e.kind) {
    case WsEvent::kMessage:
      if (e.opcode != kWsText && e.opcode != kWsBinary) std::abort();
      if (e.payload.size() > kWsMaxIncomingMessage) std::abort();
      break;
    case WsEvent::kPing:
      if (e.payload.size() > kWsMaxControlPayload) std::abort();
      break;
    case WsEvent::kClose:
    case WsEvent::kError:
      if (e.error.empty()) std::abort();
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  WsFrameReader reader;
  std::vector<uint8_t> buffer;
  size_t pos = 0;
  while (in.remaining_bytes() > 0) {
    size_t piece = in.ConsumeIntegralInRange<size_t>(1, 4096);
    std::vector<uint8_t> more = in.ConsumeBytes<uint8_t>(piece);
    buffer.erase(buffer.begin(), buffer.begin() + long(pos));
    pos = 0;
    buffer.insert(buffer.end(), more.begin(), more.end());
    for (;;) {
      size_t consumed = 0;
      WsEvent e = reader.next(std::span<uint8_t>(buffer.data() + pos, buffer.size() - pos), &consumed);
      if (consumed > buffer.size() - pos) std::abort();
      pos += consumed;
      check(e);
      if (e.kind == WsEvent::kError || e.kind == WsEvent::kClose) return 0;
      if (e.kind == WsEvent::kNeedMore) break;
      if (consumed == 0) std::abort();  // anything else takes a whole frame
    }
  }
  return 0;
}

// Fuzzes the signed marker reader (the tail of a program file and a stored
// copy, checked against a real P-256 key so the signature path runs) and the
// server address parser that its "server" member feeds.
#include <cstdlib>
#include <string>
#include <string_view>

#include "state/marker.h"
#include "state/origin.h"

using namespace tolvex;

namespace {

// The public half of the TEST marker key (tests/data/marker-test-key.pem).
constexpr uint8_t kKey[kMarkerKeySize] = {
    0x04, 0xb9, 0x06, 0xe0, 0x7b, 0xf7, 0x34, 0x5c, 0x13, 0xfa, 0x92, 0xa8, 0x47, 0x54,
    0x7c, 0xee, 0xba, 0xd2, 0x6e, 0x23, 0x21, 0x49, 0x5a, 0x21, 0x7f, 0x25, 0xb8, 0x63,
    0x72, 0x17, 0xf5, 0x8b, 0x02, 0x99, 0x3e, 0x8f, 0xa1, 0xa5, 0x53, 0x26, 0x13, 0x05,
    0x69, 0xa0, 0x1a, 0x48, 0x43, 0xb1, 0x37, 0x38, 0xe5, 0xfa, 0x0a, 0xce, 0xf6, 0xef,
    0x04, 0xb1, 0x4f, 0xf1, 0x83, 0x3f, 0xf6, 0x64, 0xba};

void check_marker(MarkerStatus status, const Marker& m) {
  if (status != MarkerStatus::kFound) return;
  if (m.server.empty() || m.server.size() > kMarkerMaxServer) std::abort();
  if (!m.code.empty() && m.code.size() != 9) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Marker m;
  check_marker(parse_marker_tail(bytes, size, MarkerKey(kKey), &m), m);
  check_marker(parse_stored_marker(bytes, MarkerKey(kKey), &m), m);
  if (size <= 1024) {
    auto url = parse_server_url(bytes);
    if (url.ok() && (url->host.empty() || url->port.empty() || url->path.empty())) std::abort();
    (void)same_origin(bytes, "https://example.test");
  }
  return 0;
}

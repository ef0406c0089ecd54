// Fuzzes the reading of the server's upgrade answer: header lookups, the
// upgrade checks and the key-refusal rules over a header and a body.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "net/stream.h"
#include "net/websocket_handshake.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(32);
  const std::string header = in.ConsumeRandomLengthString(8192);
  const std::string body = in.ConsumeRandomLengthString(size);
  auto value = ws_header_value(header, name);
  if (value && value->size() > kWsHeaderValueMax) std::abort();
  (void)ws_upgrade_headers_ok(header, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const int status = header_status_code(header);
  const bool rejected = ws_key_rejected(status, header, body);
  if (rejected && status != 401 && status != 403) std::abort();
  (void)ws_key_rejected(401, header, body);
  (void)ws_key_reason_deleted(header);
  return 0;
}

// Fuzzes the decoder of the instance socket's request, which any process of
// the same user can reach: whatever it accepts must hold its limits and
// encode back to the same bytes.
#include <cstdlib>
#include <string_view>

#include "instance/live_request.h"
#include "pairing/pair_ids.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const IdRules rules{normalize_assist_code, normalize_binding_id};
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<LiveRequest> decoded = decode_live_request(bytes, rules);
  if (!decoded.ok()) return 0;
  const LiveRequest& r = *decoded;
  if (size < kLiveRequestMin || size > kLiveRequestMax) std::abort();
  if (r.name && r.name->size() > kLiveNameMax) std::abort();
  if (r.code && r.code->size() != 9) std::abort();
  if (r.key && (r.key->empty() || r.key->size() > kLiveKeyMax)) std::abort();
  if ((r.key && r.code) || (r.bind && (r.key || r.code))) std::abort();
  if (r.code_from_link && (!r.code || r.auto_consent)) std::abort();
  std::optional<SecretString> again = encode_live_request(r, rules);
  if (!again || again->str() != bytes) std::abort();
  return 0;
}

// Fuzzes the decoding of an "admin_auth" object and the reader's structural
// check before it: whatever the decoder accepts must satisfy its table.
#include <cstdlib>
#include <string_view>

#include "consent/admin_auth.h"
#include "json/json.h"
#include "rpc/message.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<json_document> doc = json_parse(text);
  if (!doc.ok()) return 0;
  const json_value* auth = &doc->root();
  if (std::optional<AdminCheckInput> input = rpc_admin_check_input(doc->root(), text)) auth = input->admin_auth;
  std::optional<AdminAuth> decoded = admin_auth_decode(*auth, text);
  if (!decoded) return 0;
  if (decoded->seq == 0 || decoded->actor.size() > 128) std::abort();
  if (decoded->actor.find_first_of("\r\n") != std::string::npos) std::abort();
  return 0;
}

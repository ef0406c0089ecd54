// Fuzzes the decoding and checking of "input" parameters.
//
// For every input that parses as JSON: decoding must not crash and must end
// in exactly one of two ways, a batch of at most 256 events that each pass
// their check, or a 400 with one of the known texts. Text events that pass
// must convert into at most 1,024 strokes, and every stored coordinate must
// lie in the clamped range.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "input/input_decode.h"
#include "input/keys.h"
#include "json/json.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool known_error(std::string_view text) {
  return text.starts_with("bad params: json: cannot unmarshal ") ||
         text == "input: too many events (max 256)" ||
         (text.starts_with("input: event ") &&
          (text.ends_with(": bad type") || text.ends_with(": bad button") ||
           text.ends_with(": bad wheel delta") || text.ends_with(": bad key code") ||
           text.ends_with(": bad text")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;
  Result<json_document> doc =
      json_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) return 0;
  Reply reply;
  std::unique_ptr<InputBatch> batch = input_decode(&doc->root(), "InputParams", reply);
  if (!batch) {
    require(reply.has_error && reply.error_code == 400 && known_error(reply.error_message));
    return 0;
  }
  require(!reply.has_error && batch->count <= kInputMaxEvents);
  require(batch->display != INT32_MIN);
  for (size_t i = 0; i < batch->count; ++i) {
    const InputEvent& e = batch->events[i];
    require(!input_event_problem(e).has_value());
    require(e.x != INT32_MIN && e.y != INT32_MIN);
    if (e.type == InputType::kText) {
      std::array<KeyStroke, kInputMaxStrokes> strokes;
      require(text_to_keystrokes(e.text.value_or(""), strokes).has_value());
    }
  }
  return 0;
}

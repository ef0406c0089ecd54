#include "input/input_decode.h"

#include <algorithm>

#include "input/keys.h"
#include "rpc/params.h"

namespace tolvex {

namespace {

constexpr int kBadRequest = 400;
constexpr std::string_view kElementType = "InputEvent";

struct TypeName {
  std::string_view name;
  InputType type;
};
constexpr TypeName kTypes[] = {
    {"move", InputType::kMove},  {"down", InputType::kDown},   {"up", InputType::kUp},
    {"wheel", InputType::kWheel}, {"kd", InputType::kKeyDown}, {"ku", InputType::kKeyUp},
    {"text", InputType::kText},  {"sas", InputType::kSas},
};

InputType type_of(std::string_view name) {
  for (const TypeName& t : kTypes)
    if (t.name == name) return t.type;
  return InputType::kNone;
}

// Members in the order the server's decoder reads them: t, x, y, b, d, c, s.
InputEvent decode_event(ParamsDecoder& element) {
  InputEvent event;
  if (const json_value* t = element.field("t", json_kind::string, "string"))
    event.type = t->had_nul() ? InputType::kNone : type_of(t->text());
  if (auto x = element.integer("x")) event.x = input_clamp_coordinate(*x);
  if (auto y = element.integer("y")) event.y = input_clamp_coordinate(*y);
  if (auto b = element.integer("b")) event.button = *b;
  if (auto d = element.integer("d")) event.wheel_delta = *d;
  if (const json_value* c = element.field("c", json_kind::string, "string")) {
    event.key = c->text();
    event.key_had_nul = c->had_nul();
  }
  if (const json_value* s = element.field("s", json_kind::string, "string")) {
    event.text = s->text();
    event.text_had_nul = s->had_nul();
  }
  return event;
}

bool key_name_ok(const InputEvent& e) {
  if (!e.key || e.key_had_nul || e.key->empty() || e.key->size() > kKeyNameMax) return false;
  return std::all_of(e.key->begin(), e.key->end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  });
}

bool text_ok(const InputEvent& e) {
  if (!e.text || e.text->size() > kTextMaxBytes) return false;
  // A text made only of escaped NULs reads as empty and types nothing.
  if (e.text->empty()) return e.text_had_nul;
  std::array<KeyStroke, kInputMaxStrokes> strokes;
  return text_to_keystrokes(*e.text, strokes).has_value();
}

}  // namespace

int32_t input_clamp_coordinate(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, -2'147'483'647, 2'147'483'647));
}

std::optional<std::string_view> input_event_problem(const InputEvent& e) {
  switch (e.type) {
    case InputType::kNone:
      return "bad type";
    case InputType::kDown:
    case InputType::kUp:
      // Compared as the 64-bit number sent, so 2^32 + 1 is no button 1.
      if (e.button < 0 || e.button > 2) return "bad button";
      return std::nullopt;
    case InputType::kWheel:
      if (e.wheel_delta < -kWheelDeltaLimit || e.wheel_delta > kWheelDeltaLimit)
        return "bad wheel delta";
      return std::nullopt;
    case InputType::kKeyDown:
    case InputType::kKeyUp:
      if (!key_name_ok(e)) return "bad key code";
      return std::nullopt;
    case InputType::kText:
      if (!text_ok(e)) return "bad text";
      return std::nullopt;
    case InputType::kMove:
    case InputType::kSas:
      return std::nullopt;
  }
  return "bad type";
}

std::unique_ptr<InputBatch> input_decode(const json_value* params, std::string_view type_name,
                                         Reply& reply) {
  auto batch = std::make_unique<InputBatch>();
  ParamsDecoder decoder(params, type_name, reply);
  if (auto display = decoder.integer("display")) batch->display = input_clamp_coordinate(*display);
  const json_value* events = decoder.field("events", json_kind::array, "[]proto.InputEvent");
  size_t total = 0;
  if (events != nullptr) {
    for (const json_value& item : events->items()) {
      ParamsDecoder element = decoder.element(item, "events", kElementType);
      InputEvent event = decode_event(element);
      if (decoder.failed()) return nullptr;
      if (total < kInputMaxEvents) batch->events[total] = event;
      ++total;
    }
  }
  if (decoder.failed()) return nullptr;
  if (total > kInputMaxEvents) {
    reply_error(reply, kBadRequest, "input: too many events (max %d)", int(kInputMaxEvents));
    return nullptr;
  }
  batch->count = total;
  for (size_t i = 0; i < total; ++i) {
    if (auto problem = input_event_problem(batch->events[i])) {
      reply_error(reply, kBadRequest, "input: event %lu: %.*s", static_cast<unsigned long>(i),
                  int(problem->size()), problem->data());
      return nullptr;
    }
  }
  return batch;
}

}  // namespace tolvex

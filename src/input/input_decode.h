// Decoding and checking of an "input" call's parameters: bytes of a parsed
// JSON document to a batch of events, with the exact error texts the server
// knows. Pure functions of their arguments (the reply aside); any thread.
//
// Every element of "events" is decoded, so a member of the wrong kind
// anywhere fails the call, but only the first 256 are stored: a longer batch
// is refused by its count right after decoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "input/input_types.h"
#include "json/json.h"
#include "rpc/request.h"

namespace tolvex {

enum class InputType : uint8_t { kNone, kMove, kDown, kUp, kWheel, kKeyDown, kKeyUp, kText, kSas };

inline bool is_mouse(InputType t) {
  return t == InputType::kMove || t == InputType::kDown || t == InputType::kUp ||
         t == InputType::kWheel;
}

inline constexpr int64_t kWheelDeltaLimit = 12'000;
inline constexpr size_t kKeyNameMax = 32;
inline constexpr size_t kTextMaxBytes = 512;

// One element; views point into the parsed params.
struct InputEvent {
  InputType type = InputType::kNone;
  int32_t x = 0;
  int32_t y = 0;
  int64_t button = 0;
  int64_t wheel_delta = 0;
  std::optional<std::string_view> key;
  bool key_had_nul = false;
  std::optional<std::string_view> text;
  bool text_had_nul = false;
};

struct InputBatch {
  int32_t display = 0;
  size_t count = 0;  // events stored (at most kInputMaxEvents)
  std::array<InputEvent, kInputMaxEvents> events;
};

// Decodes params as "InputParams" (type_name). Null with a 400 in the reply
// on a decoding error, on more than 256 events, or on the first event that
// fails its check.
std::unique_ptr<InputBatch> input_decode(const json_value* params, std::string_view type_name,
                                         Reply& reply);

// The check of one event: nullopt when it passes, else "bad type", "bad
// button", "bad wheel delta", "bad key code" or "bad text".
std::optional<std::string_view> input_event_problem(const InputEvent& event);

// Clamps into −2,147,483,647 … 2,147,483,647 (never INT32_MIN).
int32_t input_clamp_coordinate(int64_t v);

}  // namespace tolvex

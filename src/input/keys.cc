#include "input/keys.h"

#include "base/utf8.h"

namespace tolvex {

namespace {

struct KeyRow {
  std::string_view name;
  uint16_t code;
  bool extended;
};

constexpr KeyRow kKeyCodeTable[] = {
    {"Escape", 0x01, false},        {"Digit1", 0x02, false},       {"Digit2", 0x03, false},
    {"Digit3", 0x04, false},        {"Digit4", 0x05, false},       {"Digit5", 0x06, false},
    {"Digit6", 0x07, false},        {"Digit7", 0x08, false},       {"Digit8", 0x09, false},
    {"Digit9", 0x0A, false},        {"Digit0", 0x0B, false},       {"Minus", 0x0C, false},
    {"Equal", 0x0D, false},         {"Backspace", 0x0E, false},    {"Tab", 0x0F, false},
    {"KeyQ", 0x10, false},          {"KeyW", 0x11, false},         {"KeyE", 0x12, false},
    {"KeyR", 0x13, false},          {"KeyT", 0x14, false},         {"KeyY", 0x15, false},
    {"KeyU", 0x16, false},          {"KeyI", 0x17, false},         {"KeyO", 0x18, false},
    {"KeyP", 0x19, false},          {"BracketLeft", 0x1A, false},  {"BracketRight", 0x1B, false},
    {"Enter", 0x1C, false},         {"ControlLeft", 0x1D, false},  {"KeyA", 0x1E, false},
    {"KeyS", 0x1F, false},          {"KeyD", 0x20, false},         {"KeyF", 0x21, false},
    {"KeyG", 0x22, false},          {"KeyH", 0x23, false},         {"KeyJ", 0x24, false},
    {"KeyK", 0x25, false},          {"KeyL", 0x26, false},         {"Semicolon", 0x27, false},
    {"Quote", 0x28, false},         {"Backquote", 0x29, false},    {"ShiftLeft", 0x2A, false},
    {"Backslash", 0x2B, false},     {"KeyZ", 0x2C, false},         {"KeyX", 0x2D, false},
    {"KeyC", 0x2E, false},          {"KeyV", 0x2F, false},         {"KeyB", 0x30, false},
    {"KeyN", 0x31, false},          {"KeyM", 0x32, false},         {"Comma", 0x33, false},
    {"Period", 0x34, false},        {"Slash", 0x35, false},        {"ShiftRight", 0x36, false},
    {"NumpadMultiply", 0x37, false}, {"AltLeft", 0x38, false},     {"Space", 0x39, false},
    {"CapsLock", 0x3A, false},      {"F1", 0x3B, false},           {"F2", 0x3C, false},
    {"F3", 0x3D, false},            {"F4", 0x3E, false},           {"F5", 0x3F, false},
    {"F6", 0x40, false},            {"F7", 0x41, false},           {"F8", 0x42, false},
    {"F9", 0x43, false},            {"F10", 0x44, false},          {"ScrollLock", 0x46, false},
    {"Numpad7", 0x47, false},       {"Numpad8", 0x48, false},      {"Numpad9", 0x49, false},
    {"NumpadSubtract", 0x4A, false}, {"Numpad4", 0x4B, false},     {"Numpad5", 0x4C, false},
    {"Numpad6", 0x4D, false},       {"NumpadAdd", 0x4E, false},    {"Numpad1", 0x4F, false},
    {"Numpad2", 0x50, false},       {"Numpad3", 0x51, false},      {"Numpad0", 0x52, false},
    {"NumpadDecimal", 0x53, false}, {"IntlBackslash", 0x56, false}, {"F11", 0x57, false},
    {"F12", 0x58, false},           {"KanaMode", 0x70, false},     {"IntlRo", 0x73, false},
    {"Convert", 0x79, false},       {"NonConvert", 0x7B, false},   {"IntlYen", 0x7D, false},
    // NumLock carries the E0 prefix here, unlike the scan-code-set convention:
    // the injection layer that consumes these expects it that way.
    {"NumLock", 0x45, true},        {"NumpadEnter", 0x1C, true},   {"ControlRight", 0x1D, true},
    {"NumpadDivide", 0x35, true},   {"PrintScreen", 0x37, true},   {"AltRight", 0x38, true},
    {"Home", 0x47, true},           {"ArrowUp", 0x48, true},       {"PageUp", 0x49, true},
    {"ArrowLeft", 0x4B, true},      {"ArrowRight", 0x4D, true},    {"End", 0x4F, true},
    {"ArrowDown", 0x50, true},      {"PageDown", 0x51, true},      {"Insert", 0x52, true},
    {"Delete", 0x53, true},         {"MetaLeft", 0x5B, true},      {"MetaRight", 0x5C, true},
    {"ContextMenu", 0x5D, true},
};
static_assert(sizeof(kKeyCodeTable) / sizeof(kKeyCodeTable[0]) == 109);

constexpr uint16_t kTabScan = 0x0F;
constexpr uint16_t kEnterScan = 0x1C;

// Appends strokes if all of them fit; false otherwise.
bool append(std::span<KeyStroke> out, size_t& n, std::initializer_list<KeyStroke> strokes) {
  if (out.size() - n < strokes.size()) return false;
  for (const KeyStroke& s : strokes) out[n++] = s;
  return true;
}

bool append_code_point(std::span<KeyStroke> out, size_t& n, char32_t cp) {
  const uint16_t press = kStrokeUnicode;
  const uint16_t release = kStrokeUnicode | kStrokeRelease;
  if (cp <= 0xFFFF) return append(out, n, {{uint16_t(cp), press}, {uint16_t(cp), release}});
  const uint16_t high = uint16_t(0xD7C0 + (cp >> 10));
  const uint16_t low = uint16_t(0xDC00 + (cp & 0x3FF));
  return append(out, n, {{high, press}, {low, press}, {high, release}, {low, release}});
}

}  // namespace

std::optional<ScanCode> key_code_lookup(std::string_view name) {
  for (const KeyRow& row : kKeyCodeTable)
    if (row.name == name) return ScanCode{row.code, row.extended};
  return std::nullopt;
}

std::optional<size_t> text_to_keystrokes(std::string_view text, std::span<KeyStroke> out) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    const Utf8Char c = decode_utf8(text, at);
    if (!c.valid) return std::nullopt;
    at += c.length;
    const char32_t cp = c.code_point;
    bool fits = true;
    if (cp == U'\t') {
      fits = append(out, n, {{kTabScan, 0}, {kTabScan, kStrokeRelease}});
    } else if (cp == U'\n' || cp == U'\r') {
      if (cp == U'\r' && at < text.size() && text[at] == '\n') ++at;
      fits = append(out, n, {{kEnterScan, 0}, {kEnterScan, kStrokeRelease}});
    } else if (cp < 0x20 || cp == 0x7F) {
      continue;
    } else {
      fits = append_code_point(out, n, cp);
    }
    if (!fits) return std::nullopt;
  }
  return n;
}

}  // namespace tolvex

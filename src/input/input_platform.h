// The platform's mouse and keyboard injection. One implementation per
// platform; on Linux there is none behind it and every call reports the
// fixed "not supported" errors.
//
// Called only under the input lock of RemoteInput, so an implementation
// sees one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "input/input_types.h"

namespace tolvex {

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // 0 on success, else an HTTP-like status with the text in *error; *done is
  // how many events were carried out (those before the failing one).
  virtual int inject_mouse(int32_t display, std::span<const MouseEvent> events, size_t* done,
                           std::string* error) = 0;
  virtual int inject_keys(std::span<const KeyStroke> strokes, size_t* done, std::string* error) = 0;
  // Ctrl+Alt+Del.
  virtual int inject_sas(std::string* error) = 0;
};

inline constexpr char kMouseUnsupported[] = "input: mouse control is not supported on this platform yet";
inline constexpr char kKeyboardUnsupported[] =
    "input: keyboard control is not supported on this platform yet";

// This platform's injection.
std::unique_ptr<InputInjector> platform_input_injector();

}  // namespace tolvex

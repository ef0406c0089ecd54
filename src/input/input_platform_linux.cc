// Linux has no injection backend: the protocol around input is complete, the
// injection itself answers with the fixed errors.
#include "input/input_platform.h"

namespace tolvex {

namespace {

class UnsupportedInjector final : public InputInjector {
 public:
  int inject_mouse(int32_t, std::span<const MouseEvent>, size_t* done, std::string* error) override {
    *done = 0;
    *error = kMouseUnsupported;
    return 500;
  }
  int inject_keys(std::span<const KeyStroke>, size_t* done, std::string* error) override {
    *done = 0;
    *error = kKeyboardUnsupported;
    return 501;
  }
  int inject_sas(std::string* error) override {
    *error = kKeyboardUnsupported;
    return 501;
  }
};

}  // namespace

std::unique_ptr<InputInjector> platform_input_injector() {
  return std::make_unique<UnsupportedInjector>();
}

}  // namespace tolvex

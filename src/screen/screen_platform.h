// The platform's screen: capture of a display or a frame, the foreground
// window, the cursor and the display state. One implementation per
// platform; on Linux there is no display behind it and every capture answers
// "no display available on this device (headless session?)" with status 500.
//
// Called under the screen lock of the screen methods, one capture at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen/image.h"

namespace tolvex {

inline constexpr char kNoDisplay[] = "no display available on this device (headless session?)";

struct CaptureFailure {
  int status = 500;
  std::string text;
};

// Backend numbers 1..3 are reported as "gdi", "dxgi", "test"; 0 as nothing.
struct CaptureDetails {
  int backend = 0;
};

enum class WindowKind : int { kFound = 0, kNoWindow = 1, kMinimized = 2, kDesktop = 3, kUnsupported = 4 };

struct ForegroundWindow {
  WindowKind kind = WindowKind::kUnsupported;
  int32_t display = 0;
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::string title;    // at most 1,024 bytes
  std::string process;
};

struct CursorShape {
  int32_t width = 0, height = 0;
  int32_t hot_x = 0, hot_y = 0;
  std::vector<uint8_t> rgba;
};

struct CursorInfo {
  int32_t x = 0, y = 0;
  bool visible = false;
  uint32_t shape_id = 0;
  std::optional<CursorShape> shape;
};

struct DisplayState {
  bool fullscreen = false;  // a full-screen application has the display
};

struct FrameCapture {
  Image image;
  int displays = 0;
  CaptureDetails details;
  bool unchanged = false;  // the platform saw nothing change since `previous`
};

class ScreenPlatform {
 public:
  virtual ~ScreenPlatform() = default;
  virtual std::optional<CaptureFailure> screen_capture(int32_t display, Image* image, int* displays) = 0;
  // previous: the picture the viewer holds, when the platform may answer
  // "unchanged" against it; null otherwise.
  virtual std::optional<CaptureFailure> frame_capture(int32_t display, const Image* previous,
                                                      FrameCapture* out) = 0;
  virtual ForegroundWindow foreground_window() = 0;
  virtual uint64_t capture_begin(bool held) = 0;
  virtual void capture_end(uint64_t token) = 0;
  // None where the platform cannot tell (always on Linux).
  virtual std::optional<CursorInfo> cursor() = 0;
  virtual std::optional<DisplayState> display_state() = 0;
};

std::unique_ptr<ScreenPlatform> platform_screen();

// Ends the platform's capture bracket on every way out.
class CaptureBracket {
 public:
  CaptureBracket(ScreenPlatform& platform, bool held)
      : platform_(platform), token_(platform.capture_begin(held)) {}
  ~CaptureBracket() { platform_.capture_end(token_); }
  CaptureBracket(const CaptureBracket&) = delete;
  CaptureBracket& operator=(const CaptureBracket&) = delete;

 private:
  ScreenPlatform& platform_;
  const uint64_t token_;
};

}  // namespace tolvex

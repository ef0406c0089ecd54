// A screen platform the tests fill: the next captures, the foreground
// window, the display state and the cursor; counts what was asked.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "screen/screen_platform.h"
#include "screen/screen_service.h"
#include "support/fake_clock.h"
#include "support/fake_request.h"

namespace tolvex::testing {

// The test fills these fields before or between calls. FakeScreen reads them on every call and
// writes the counters and last-call details back, so a test can inspect what the service asked
// for.
struct FakeScreenState {
  std::mutex mu;
  std::deque<Image> frames;  // each capture takes the front; the last one stays
  // When set, both capture methods return this failure after counting the call and recording the
  // display. No image is taken from frames in that case.
  std::optional<CaptureFailure> failure;
  ForegroundWindow window;
  std::optional<DisplayState> display_state;
  std::optional<CursorInfo> cursor;
  int displays = 1;
  int captures = 0;
  // begins also numbers the handles from capture_begin, giving 1, 2, 3 and so on. ends counts
  // capture_end calls whatever handle they pass.
  int begins = 0, ends = 0;
  // Set by each frame_capture call to say whether the service passed the image it already had.
  bool had_previous = false;
  // Stays -1 until the first capture of either kind.
  int32_t last_display = -1;
};

// Holds only a reference, so the FakeScreenState must outlive the platform and the service that
// owns it.
class FakeScreen final : public ScreenPlatform {
 public:
  explicit FakeScreen(FakeScreenState& s) : s_(s) {}
  // The display count is written before the failure check, so a failed screen_capture still
  // reports it. The image is written only on success.
  std::optional<CaptureFailure> screen_capture(int32_t display, Image* image, int* displays) override {
    std::lock_guard lock(s_.mu);
    ++s_.captures;
    s_.last_display = display;
    *displays = s_.displays;
    if (s_.failure) return s_.failure;
    *image = next();
    return std::nullopt;
  }
  // Unlike screen_capture, the display count here goes into out only on success.
  std::optional<CaptureFailure> frame_capture(int32_t display, const Image* previous,
                                              FrameCapture* out) override {
    std::lock_guard lock(s_.mu);
    ++s_.captures;
    s_.last_display = display;
    s_.had_previous = previous != nullptr;
    if (s_.failure) return s_.failure;
    out->image = next();
    out->displays = s_.displays;
    out->details.backend = 3;
    return std::nullopt;
  }
  ForegroundWindow foreground_window() override { return s_.window; }
  // The bool is ignored. Handles are the running count of begins, starting at 1.
  uint64_t capture_begin(bool) override {
    std::lock_guard lock(s_.mu);
    return uint64_t(++s_.begins);
  }
  void capture_end(uint64_t) override {
    std::lock_guard lock(s_.mu);
    ++s_.ends;
  }
  std::optional<CursorInfo> cursor() override {
    std::lock_guard lock(s_.mu);
    return s_.cursor;
  }
  std::optional<DisplayState> display_state() override { return s_.display_state; }

 private:
  // Callers hold s_.mu. The front image is copied and popped only while more than one remains.
  // With frames {a, b}, captures yield a, b, b, b and so on. An empty deque yields a default
  // Image.
  Image next() {
    if (s_.frames.empty()) return Image{};
    Image image = s_.frames.front();
    if (s_.frames.size() > 1) s_.frames.pop_front();
    return image;
  }
  FakeScreenState& s_;
};

// The option callbacks capture this, so the harness must outlive the service and must stay where
// it was built. Both notices and log lines land in notices, with log lines prefixed "log: ".
struct ScreenHarness {
  FakeClock clock;
  FakeScreenState state;
  std::vector<std::string> notices;
  // The screen.push notifications sent on a PushContext: params, picture size.
  std::vector<std::pair<std::string, size_t>> pushes;
  std::vector<std::string> push_methods;
  std::mutex pushes_mu;
  bool push_fails = false;
  // shared_ptr, so tests and contexts can share the one service.
  std::shared_ptr<ScreenService> service;

  // fake: a FakeScreen; otherwise this platform's real (headless) screen.
  explicit ScreenHarness(bool fake = true) {
    ScreenOptions options;
    if (fake) options.platform = std::make_unique<FakeScreen>(state);
    options.clock = &clock;
    options.notice = [this](const std::string& text) { notices.push_back(text); };
    options.log = [this](const std::string& text) { notices.push_back("log: " + text); };
    service = std::make_shared<ScreenService>(std::move(options));
  }
};

// A request whose notifications with a payload the harness records; its
// connection "closes" when the harness says sends fail.
class PushContext final : public RequestContext {
 public:
  // Always reports running, always grants reservations and never claims admin. Only payload
  // notifications differ between tests.
  explicit PushContext(ScreenHarness& h) : h_(h) {}
  CancelState cancel_state() const override { return CancelState::kRunning; }
  bool reserve_more(size_t) override { return true; }
  bool admin_verified() const override { return false; }
  std::string admin_name() const override { return {}; }
  // Checks push_fails under the same mutex that guards the records, so a failing send leaves
  // pushes and push_methods untouched. Only the payload's size is kept, not its bytes.
  bool notify_with_payload(std::string_view method, std::string_view params_json,
                           std::span<const uint8_t> payload) override {
    std::lock_guard lock(h_.pushes_mu);
    if (h_.push_fails) return false;
    h_.push_methods.emplace_back(method);
    h_.pushes.emplace_back(std::string(params_json), payload.size());
    return true;
  }

 private:
  ScreenHarness& h_;
};

// An error becomes "code message", for example "400 screen_frame: bad stream id". Otherwise the
// result JSON is returned as is.
inline std::string outcome(const Reply& r) {
  return r.has_error ? std::to_string(r.error_code) + " " + r.error_message : r.result;
}

}  // namespace tolvex::testing

/*
 * Drives the screenshot service through a ScreenHarness whose fake platform state supplies frames,
 * the display count, the foreground window and capture failures. Each test builds its own harness.
 * Within one test, the harness clock, notice list and capture counters carry over from one shot to
 * the next. Judging by the replies, ScreenshotParams are given as display, max width, quality and
 * target.
 */
#include <gtest/gtest.h>

#include "fake_screen.h"
#include "jpeg_segments.h"
#include "test_images.h"

namespace tolvex {
namespace {

using testing::FakeContext;
using testing::outcome;
using testing::ScreenHarness;

// A new context and reply on each call, so one shot's reply cannot carry into the next.
Reply shoot(ScreenHarness& h, ScreenshotParams params) {
  FakeContext request;
  Reply reply;
  h.service->screenshot(request, params, reply);
  return reply;
}

// The luma sampling byte of the frame header: 0x22 subsampled, 0x11 not.
int luma_sampling(const std::vector<uint8_t>& jpeg) {
  // Returns -1 if the stream cannot be split into segments, or if no 0xC0 frame header has at
  // least 8 body bytes; other frame markers are not looked at.
  const auto layout = testing::read_jpeg_layout(jpeg);
  if (!layout) return -1;
  for (const auto& s : layout->segments)
    if (s.marker == 0xC0 && s.body.size() >= 8) return s.body[7];
  return -1;
}

TEST(Screenshot, LinuxAnswersNoDisplayAndNoticesOncePerThirtySeconds) {
  ScreenHarness h(false);
  const std::string no_display = "500 no display available on this device (headless session?)";
  EXPECT_EQ(outcome(shoot(h, {})), no_display);
  // A display, size, quality and foreground target do not change the headless answer.
  EXPECT_EQ(outcome(shoot(h, {3, 800, 50, "foreground"})), no_display);
  h.clock.advance(30'000);
  EXPECT_EQ(outcome(shoot(h, {})), no_display);
  h.clock.advance(30'000);  // continuous use: never more than 30 s between accesses
  EXPECT_EQ(outcome(shoot(h, {})), no_display);
  EXPECT_EQ(h.notices, std::vector<std::string>{"[截屏] 远程正在查看屏幕"});
  // The calls at 0, 0, 30 000 and 60 000 ms are each at most 30 s after the one before, so they
  // share one notice even though the last comes 60 s after that notice. This gap of 30 001 ms
  // gives a second notice.
  h.clock.advance(30'001);
  EXPECT_EQ(outcome(shoot(h, {})), no_display);
  EXPECT_EQ(h.notices.size(), 2u);
}

TEST(Screenshot, UnknownTargetIsRefusedBeforeAnyCapture) {
  ScreenHarness h;
  h.state.frames.push_back(testing::gradient_image(64, 32));
  EXPECT_EQ(outcome(shoot(h, {0, 0, 0, "window"})),
            "400 screenshot: unknown target window (use screen or foreground)");
  // The 100-character target is echoed cut to 64 characters. Neither bad target reaches the
  // capture or raises a notice.
  EXPECT_EQ(outcome(shoot(h, {0, 0, 0, std::string(100, 'w')})),
            "400 screenshot: unknown target " + std::string(64, 'w') + " (use screen or foreground)");
  EXPECT_EQ(h.state.captures, 0);
  EXPECT_TRUE(h.notices.empty());
  // An empty target is answered as screen.
  const Reply reply = shoot(h, {0, 0, 0, ""});
  EXPECT_EQ(outcome(reply),
            R"({"mime":"image/jpeg","width":64,"height":32,"orig_width":64,"orig_height":32,"displays":1,"display":0,"target":"screen"})");
  // Equal counts mean each capture that was begun was ended again.
  EXPECT_EQ(h.state.begins, h.state.ends);
}

TEST(Screenshot, ScalesToMaxWidthAndPicksSampling) {
  ScreenHarness h;
  h.state.frames.push_back(testing::gradient_image(2560, 1440));
  h.state.displays = 2;
  // Capping 2560×1440 at 1280 wide keeps the ratio: 1440 × 1280 / 2560 = 720.
  Reply reply = shoot(h, {1, 1280, 0, "screen"});
  EXPECT_EQ(reply.result,
            R"({"mime":"image/jpeg","width":1280,"height":720,"orig_width":2560,"orig_height":1440,"displays":2,"display":1,"target":"screen"})");
  EXPECT_EQ(luma_sampling(reply.payload), 0x22);  // quality 0 → 75, subsampled
  // A cap wider than the source does not enlarge it. Quality 95 turns subsampling off, while
  // quality 90 on the next line keeps it on.
  reply = shoot(h, {1, 4000, 95, "screen"});
  EXPECT_NE(reply.result.find("\"width\":2560,\"height\":1440"), std::string::npos);
  EXPECT_EQ(luma_sampling(reply.payload), 0x11);
  EXPECT_EQ(luma_sampling(shoot(h, {1, 0, 90, ""}).payload), 0x22);
}

TEST(Screenshot, EmptyCaptureAndPlatformErrors) {
  ScreenHarness h;
  h.state.frames.push_back(Image{});
  EXPECT_EQ(outcome(shoot(h, {})), "500 screen capture returned an empty image");
  // The platform's code and text pass through unchanged, and begin/end stay paired on failure too.
  h.state.failure = CaptureFailure{503, "busy"};
  EXPECT_EQ(outcome(shoot(h, {})), "503 busy");
  EXPECT_EQ(h.state.begins, h.state.ends);
}

TEST(Screenshot, ForegroundWindowCutOrFallback) {
  ScreenHarness h;
  h.state.frames.push_back(testing::gradient_image(200, 100));
  // The four numbers read as left, top, right, bottom. The window spans -10..150 by 20..90, which
  // is 160×70; clipped to the 200×100 frame that gives the crop x 0..150, y 20..90 (150×70).
  h.state.window = ForegroundWindow{WindowKind::kFound, 4, -10, 20, 150, 90, "Ed\"itor", "ed.exe"};
  Reply reply = shoot(h, {0, 0, 0, "foreground"});
  // The capture is taken on the window's display.
  EXPECT_EQ(h.state.last_display, 4);
  EXPECT_EQ(reply.result,
            R"({"mime":"image/jpeg","width":150,"height":70,"orig_width":200,"orig_height":100,"displays":1,"display":4,"target":"foreground","crop":{"x":0,"y":20,"width":150,"height":70},"window":{"title":"Ed\"itor","process":"ed.exe","x":-10,"y":20,"width":160,"height":70}})");
  h.state.window = ForegroundWindow{WindowKind::kFound, 0, 10, 10, 100, 20, "", ""};  // 10 high
  // The whole frame is sent with target screen and fallback off_display, not a cut.
  EXPECT_EQ(shoot(h, {0, 0, 0, "foreground"}).result,
            R"({"mime":"image/jpeg","width":200,"height":100,"orig_width":200,"orig_height":100,"displays":1,"display":0,"target":"screen","fallback":"off_display"})");
  // A minimized window also falls back to the screen; its report has title and process but no
  // geometry.
  h.state.window = ForegroundWindow{WindowKind::kMinimized, 0, 0, 0, 0, 0, "Mail", ""};
  EXPECT_EQ(shoot(h, {0, 0, 0, "foreground"}).result,
            R"({"mime":"image/jpeg","width":200,"height":100,"orig_width":200,"orig_height":100,"displays":1,"display":0,"target":"screen","fallback":"minimized","window":{"title":"Mail","process":""}})");
}

}  // namespace
}  // namespace tolvex

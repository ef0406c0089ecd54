/*
 * Tests three layers of the screen stream. frame_diff turns per-tile pixel changes into rectangles
 * or a key-frame verdict. YieldState moves in and out of slow mode as capture costs are smoothed
 * over time. ScreenService::screen_frame is then driven through ScreenHarness with FakeScreen and
 * the fake clock. Each stream's sequence numbers start at the wall-clock time in milliseconds, and
 * a viewer's "have" decides between a delta and a key frame. Later tests cover batches on a pipe,
 * dropping streams on disconnect and evicting the least recently used of four stream slots.
 */
#include <gtest/gtest.h>

#include "fake_screen.h"
#include "screen/frame_diff.h"
#include "screen/yield_state.h"
#include "test_images.h"

namespace tolvex {
namespace {

using testing::FakeContext;
using testing::outcome;
using testing::ScreenHarness;

// Marks each listed tile as changed by inverting the first byte of its top-left pixel. XOR with
// 0xFF changes the byte for any value. The image is taken by value, so the caller's copy is
// untouched. For tile (1,1) in a 300-wide image, the byte offset is (64·300 + 64)·4 = 77056.
Image with_tiles_changed(Image image, std::initializer_list<std::pair<int, int>> tiles) {
  for (auto [col, row] : tiles) {
    const size_t at = (size_t(row * kFrameTile) * size_t(image.width) + size_t(col * kFrameTile)) * 4;
    image.pixels[at] ^= 0xFF;
  }
  return image;
}

TEST(FrameDiff, TilesToRectangles) {
  // 300 / 64 gives 5 columns, the last 44 wide. 200 / 64 gives 4 rows, the last 8 high. That makes
  // 20 tiles, so 10 changed tiles is exactly half.
  const Image base = testing::solid_image(300, 200, {10, 20, 30});  // 5 × 4 tiles, edges partial
  struct Row {
    const char* name;
    Image next;
    FrameChange change;
    std::vector<FrameRect> rects;
  } rows[] = {
      {"nothing", base, FrameChange::kUnchanged, {}},
      {"one edge tile is smaller", with_tiles_changed(base, {{4, 3}}), FrameChange::kDelta,
       {{256, 192, 44, 8}}},
      {"a run extends the rectangle above", with_tiles_changed(base, {{1, 0}, {2, 0}, {1, 1}, {2, 1}}),
       FrameChange::kDelta, {{64, 0, 128, 128}}},
      {"a different run starts a new one", with_tiles_changed(base, {{1, 0}, {2, 0}, {1, 1}}),
       FrameChange::kDelta, {{64, 0, 128, 64}, {64, 64, 64, 64}}},
      {"more than half the tiles", with_tiles_changed(base, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0},
                                                              {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {0, 2}}),
       FrameChange::kKey, {}},
      {"exactly half is still a delta", with_tiles_changed(base, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0},
                                                                   {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}),
       FrameChange::kDelta, {{0, 0, 300, 128}}},
  };
  // Each row compares both the verdict and the exact rectangles. Edge tiles are clipped to the
  // image, as in {256, 192, 44, 8}. Two full rows of tiles merge into one 300×128 rectangle.
  for (const Row& r : rows) {
    const FrameDiff diff = frame_diff(base, r.next);
    EXPECT_EQ(diff.change, r.change) << r.name;
    EXPECT_EQ(diff.rects, r.rects) << r.name;
  }
}

// 66 tiles across with every other tile changed gives 33 separate one-tile runs, which forces a
// key frame. 64 across gives 32 runs, which still come back as 32 rectangles.
TEST(FrameDiff, ThirtyThreeRectanglesMakeAKeyFrame) {
  const Image base = testing::solid_image(64 * 66, 64, {0, 0, 0});
  Image spread = base;
  for (int col = 0; col < 66; col += 2) spread = with_tiles_changed(std::move(spread), {{col, 0}});
  EXPECT_EQ(frame_diff(base, spread).change, FrameChange::kKey);  // 33 runs
  Image fewer = base;
  for (int col = 0; col < 64; col += 2) fewer = with_tiles_changed(std::move(fewer), {{col, 0}});
  EXPECT_EQ(frame_diff(base, fewer).rects.size(), 32u);
}

// Costs of 400 arrive 100 ms apart. The state is still not slow at t = 2399 and turns slow at t =
// 2400. The fps and interval pairs satisfy interval = 1000 / fps: 8 gives 125 and 2 gives 500.
TEST(YieldState, SlowAfterTwoSecondsOfDearCapturesAndBackAgain) {
  YieldState y;
  EXPECT_EQ(y.compute(false, false, false), std::nullopt);  // no display state: never
  int64_t t = 0;
  for (int i = 0; i < 4; ++i) y.update(400, t += 100);
  EXPECT_FALSE(y.slow());
  y.update(400, t += 1999);
  EXPECT_FALSE(y.slow());
  y.update(400, t += 1);
  ASSERT_TRUE(y.slow());
  auto yield = y.compute(true, false, false);
  ASSERT_TRUE(yield);
  EXPECT_EQ(yield->reason, "slow");
  EXPECT_EQ(yield->fps, 8);
  EXPECT_EQ(yield->min_interval_ms, 125);
  // With the third flag set, the yield is held and no minimum interval applies.
  yield = y.compute(true, false, true);
  EXPECT_EQ(yield->min_interval_ms, 0);
  EXPECT_TRUE(yield->held);
  yield = y.compute(true, true, false);
  EXPECT_EQ(yield->reason, "fullscreen");
  EXPECT_EQ(yield->fps, 2);
  EXPECT_EQ(yield->min_interval_ms, 500);
  // Cheap captures bring the smoothed value under 144 and end slow mode.
  for (int i = 0; i < 10 && y.slow(); ++i) y.update(0, t += 10);
  EXPECT_FALSE(y.slow());
}

// have is the sequence number of the frame the viewer already holds. The default is 0.
FrameParams stream_params(std::string stream, uint64_t have = 0) {
  FrameParams p;
  p.stream = std::move(stream);
  p.have = have;
  return p;
}

// A fresh FakeContext per call, so no request state carries over between frames.
Reply frame(ScreenHarness& h, const FrameParams& p) {
  FakeContext request;
  Reply reply;
  h.service->screen_frame(request, p, reply);
  return reply;
}

// Uses the real headless platform, so every valid request fails for lack of a display. Stream ids
// of 64 characters and "s-1_X" pass validation, while 65 characters, a dot or an empty id do not.
// The cursor-only pipe call burns its whole wait_ms on the fake clock before reporting the dropped
// stream. Only one notice is recorded across all these requests.
TEST(ScreenFrame, LinuxOutcomes) {
  ScreenHarness h(false);
  EXPECT_EQ(outcome(frame(h, stream_params(std::string(65, 'a')))), "400 screen_frame: bad stream id");
  EXPECT_EQ(outcome(frame(h, stream_params("a.b"))), "400 screen_frame: bad stream id");
  EXPECT_EQ(outcome(frame(h, stream_params(""))), "400 screen_frame: bad stream id");
  const std::string no_display = "500 no display available on this device (headless session?)";
  EXPECT_EQ(outcome(frame(h, stream_params(std::string(64, 'a')))), no_display);
  FrameParams pipe = stream_params("s-1_X");
  pipe.pipe = true;
  pipe.wait_ms = 500;
  EXPECT_EQ(outcome(frame(h, pipe)), no_display);
  FrameParams cursor = pipe;
  cursor.cursor = true;
  cursor.cursor_only = true;
  cursor.wait_ms = 1500;
  const int64_t before = h.clock.monotonic_ms();
  EXPECT_EQ(outcome(frame(h, cursor)), "500 screen_frame: stream was dropped, start over");
  EXPECT_EQ(h.clock.monotonic_ms() - before, 1500);  // waited out wait_ms
  EXPECT_EQ(h.notices, std::vector<std::string>{"[截屏] 远程正在查看屏幕"});
}

// The sequence number a new stream starts at: the Unix time in ms.
uint64_t wall_seq(ScreenHarness& h) {
  // The nanoseconds are ignored, so the result is whole seconds times 1000.
  int64_t seconds = 0;
  int32_t nanos = 0;
  h.clock.wall_time(&seconds, &nanos);
  return uint64_t(seconds) * 1000;
}

// key is spliced in raw, so pass "true" or "false". For example, head(5, "true", "") gives
// {"seq":5,"key":true.
std::string head(uint64_t seq, const char* key, const char* rest) {
  return "{\"seq\":" + std::to_string(seq) + ",\"key\":" + key + rest;
}

// Frames a, b, b, b. The first request gets the whole picture as one key rectangle. Holding s0
// then gets only tile (1,1) at 64,64 as s0+1. Holding s0+1 with an unchanged picture keeps the
// number and sends no rectangles or payload. Going back to s0 yields a fresh key frame s0+2.
TEST(ScreenFrame, KeyThenDeltaOnlyForAViewerThatHoldsTheFrame) {
  ScreenHarness h;
  const Image a = testing::gradient_image(300, 200);
  const Image b = with_tiles_changed(a, {{1, 1}});
  h.state.frames = {a, b, b, b};
  const uint64_t s0 = wall_seq(h);
  const char* sizes = R"(,"width":300,"height":200,"orig_width":300,"orig_height":200,"displays":1,"rects":[)";
  Reply first = frame(h, stream_params("v"));
  EXPECT_TRUE(first.result.starts_with(head(s0, "true", sizes) + R"({"x":0,"y":0,"w":300,"h":200,"len":)"))
      << first.result;
  EXPECT_NE(first.result.find(",\"backend\":\"test\",\"capture_ms\":"), std::string::npos);
  EXPECT_FALSE(first.payload.empty());

  Reply delta = frame(h, stream_params("v", s0));
  EXPECT_TRUE(delta.result.starts_with(head(s0 + 1, "false", sizes) + R"({"x":64,"y":64,"w":64,"h":64,"len":)"))
      << delta.result;
  EXPECT_EQ(delta.result.find("\"base\""), std::string::npos);  // not a batch

  Reply unchanged = frame(h, stream_params("v", s0 + 1));
  EXPECT_TRUE(unchanged.result.starts_with(head(s0 + 1, "false", sizes) + "]")) << unchanged.result;
  EXPECT_TRUE(unchanged.payload.empty());

  Reply behind = frame(h, stream_params("v", s0));  // an older frame
  EXPECT_TRUE(behind.result.starts_with(head(s0 + 2, "true", sizes))) << behind.result;
}

// The first request consumes a. Because have is 12345, the batch's first frame is a key frame
// s0+1, and the next is a delta s0+2 whose base is s0+1. The second batch holds s0+2, the stream's
// current frame, so it may open with the delta s0+3.
TEST(ScreenFrame, ABatchStartsWithAKeyFrameUnlessHaveMatches) {
  ScreenHarness h;
  const Image a = testing::gradient_image(128, 128);
  h.state.frames = {a, with_tiles_changed(a, {{0, 0}}), with_tiles_changed(a, {{1, 1}})};
  const uint64_t s0 = wall_seq(h);
  ASSERT_FALSE(frame(h, stream_params("b")).has_error);  // key frame s0
  FrameParams p = stream_params("b", 12345);  // not the stream's frame
  p.pipe = true;
  p.batch_ms = 1000;
  p.fps = 10;
  FakeContext request;
  Reply reply;
  h.service->screen_frame(request, p, reply);
  ASSERT_FALSE(reply.has_error) << reply.error_message;
  EXPECT_NE(reply.result.find("\"frames\":[" + head(s0 + 1, "true", "")), std::string::npos) << reply.result;
  EXPECT_NE(reply.result.find(head(s0 + 2, "false", "")), std::string::npos) << reply.result;
  EXPECT_NE(reply.result.find("\"base\":" + std::to_string(s0 + 1)), std::string::npos) << reply.result;
  EXPECT_TRUE(reply.result.starts_with(R"({"pipe":true,"paced":true,"paced_ms":0,"held_ms":)")) << reply.result;

  // A batch whose "have" is the stream's frame may start with a delta.
  h.state.frames = {a};
  p.have = s0 + 2;
  p.batch_ms = 0;
  Reply next;
  h.service->screen_frame(request, p, next);
  EXPECT_NE(next.result.find("\"frames\":[" + head(s0 + 3, "false", "")), std::string::npos) << next.result;
}

// After disconnected, stream_sequence no longer finds "d". A request carrying the old sequence
// number is then answered with a key frame.
TEST(ScreenFrame, DisconnectDropsTheStreams) {
  ScreenHarness h;
  h.state.frames = {testing::gradient_image(64, 64)};
  ASSERT_FALSE(frame(h, stream_params("d")).has_error);
  ASSERT_TRUE(h.service->stream_sequence("d"));
  const uint64_t seq = *h.service->stream_sequence("d");
  h.service->disconnected("connection closed", 0);
  EXPECT_FALSE(h.service->stream_sequence("d"));
  // A viewer that kept its frame across the disconnect gets a key frame.
  Reply after = frame(h, stream_params("d", seq));
  EXPECT_NE(after.result.find("\"key\":true"), std::string::npos);
}

// The clock advances 10 ms between streams, so s1 is the oldest when s5 arrives. Only s1 loses its
// slot.
TEST(ScreenFrame, AFifthStreamReusesTheLeastRecentlyUsedSlot) {
  ScreenHarness h;
  h.state.frames = {testing::gradient_image(64, 64)};
  for (const char* name : {"s1", "s2", "s3", "s4"}) {
    ASSERT_FALSE(frame(h, stream_params(name)).has_error);
    h.clock.advance(10);
  }
  ASSERT_FALSE(frame(h, stream_params("s5")).has_error);
  EXPECT_FALSE(h.service->stream_sequence("s1"));
  EXPECT_TRUE(h.service->stream_sequence("s2"));
  EXPECT_TRUE(h.service->stream_sequence("s5"));
}

}  // namespace
}  // namespace tolvex

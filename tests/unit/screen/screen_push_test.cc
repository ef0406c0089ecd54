/*
 * Drives screen.start push streams through a harness with a fake clock. Each stream runs
 * screen_start on its own thread via start_async, while the test thread advances the clock with
 * drive_until and sends screen_ack calls. Each test then checks the final reply's reason and
 * counts along with the recorded pushes. The cases are a harness built with false that is expected
 * never to push until stopped, refusals of a bad id, a duplicate and a fifth stream, a full window
 * timing out, acknowledgements reopening the window, and a failed send.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_screen.h"
#include "test_images.h"

namespace tolvex {
namespace {

using testing::FakeContext;
using testing::outcome;
using testing::PushContext;
using testing::ScreenHarness;

PushStartParams start_params(std::string stream) {
  PushStartParams p;
  p.stream = std::move(stream);
  return p;
}

PushAckParams ack_params(std::string stream, uint64_t n) {
  PushAckParams p;
  p.stream = std::move(stream);
  p.n = n;
  return p;
}

// Runs screen.start on its own thread; the test drives the fake clock until
// the stream has ended.
std::future<Reply> start_async(ScreenHarness& h, PushStartParams params) {
  // params is captured by value so the thread owns its copy. h is captured by reference, so the
  // harness must outlive the returned future, whose destructor waits for the thread.
  return std::async(std::launch::async, [&h, params] {
    PushContext request(h);
    Reply reply;
    h.service->screen_start(request, params, reply);
    return reply;
  });
}

template <class Cond>
bool drive_until(ScreenHarness& h, std::future<Reply>& reply, Cond cond, int64_t step_ms = 50) {
  // Twenty seconds of real time caps each wait, so a stuck stream fails the test instead of
  // hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // Once the reply is ready the clock is no longer advanced, and the result is whether cond
    // holds at that moment. The real 1 ms wait also paces the loop.
    if (reply.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return cond();
    // Each step moves the fake clock by step_ms. With the default 50 ms, 3000 ms of fake time
    // takes 60 steps.
    h.clock.advance(step_ms);
  }
  return true;
}

size_t push_count(ScreenHarness& h) {
  // The pushes are appended from the stream's thread, so reading their count needs the same lock.
  std::lock_guard lock(h.pushes_mu);
  return h.pushes.size();
}

TEST(ScreenPush, LinuxRetriesUntilStopped) {
  ScreenHarness h(false);
  std::future<Reply> reply = start_async(h, start_params("p1"));
  // Retries every 200 ms without pushing: drive a few seconds, then stop.
  const int64_t until = h.clock.monotonic_ms() + 3'000;
  ASSERT_TRUE(drive_until(h, reply, [&] { return h.clock.monotonic_ms() >= until; }));
  PushAckParams stop = ack_params("p1", 0);
  stop.tunables.stop = true;
  // An ack with n 0 and the stop flag is expected to end the stream as stopped, with nothing sent.
  h.service->screen_ack(stop);
  ASSERT_TRUE(drive_until(h, reply, [&] {
    return reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(outcome(reply.get()), R"({"reason":"stopped","sent":0,"frames":0})");
  EXPECT_EQ(push_count(h), 0u);
}

TEST(ScreenPush, RefusalsAndTheSlotLimit) {
  ScreenHarness h(false);
  FakeContext request;
  Reply bad;
  h.service->screen_start(request, start_params("no.dots"), bad);
  EXPECT_EQ(outcome(bad), "400 screen.start: bad stream id");
  std::vector<std::future<Reply>> running;
  for (const char* name : {"a", "b", "c", "d"}) running.push_back(start_async(h, start_params(name)));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The streams register on their own threads, so this polls in real time without touching the
  // fake clock.
  while (h.service->push_streams() < 4 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(h.service->push_streams(), 4u);
  Reply dup, fifth;
  // Both refusals are expected while all four streams run: a new name gets 503 and the repeated
  // "a" gets 409.
  h.service->screen_start(request, start_params("e"), fifth);
  h.service->screen_start(request, start_params("a"), dup);
  EXPECT_EQ(outcome(dup), "409 screen.start: stream already pushing");
  EXPECT_EQ(outcome(fifth), "503 screen.start: too many streams");
  // stopping() is expected to end every running stream as cancelled.
  h.service->stopping();
  for (auto& r : running) {
    ASSERT_TRUE(drive_until(h, r, [&] { return r.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(outcome(r.get()), R"({"reason":"cancelled","sent":0,"frames":0})");
  }
}

TEST(ScreenPush, AWindowThatStaysFullEndsWithAckTimeout) {
  ScreenHarness h;
  h.state.frames = {testing::gradient_image(64, 64), testing::noise_image(64, 64, 1),
                    testing::noise_image(64, 64, 2), testing::noise_image(64, 64, 3),
                    testing::noise_image(64, 64, 4), testing::noise_image(64, 64, 5)};
  PushStartParams p = start_params("t");
  // With six frames on offer and a window of 2, only the unacknowledged window keeps a third push
  // from going out.
  p.tunables.win = 2;
  std::future<Reply> reply = start_async(h, p);
  // Steps of 10 ms put full_at within 10 ms of the second push.
  ASSERT_TRUE(drive_until(h, reply, [&] { return push_count(h) >= 2; }, 10));
  const int64_t full_at = h.clock.monotonic_ms();
  ASSERT_TRUE(drive_until(h, reply, [&] {
    return reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  const int64_t waited = h.clock.monotonic_ms() - full_at;
  // The stream must end between 15001 and 15501 fake milliseconds after the window filled.
  EXPECT_GE(waited, 15'001);
  EXPECT_LE(waited, 15'001 + 500);
  EXPECT_EQ(outcome(reply.get()), R"({"reason":"ack timeout","sent":2,"frames":2})");
  std::lock_guard lock(h.pushes_mu);
  // The first push carries the stream, n 1 and t_send, but no rtt_ms, since nothing has been
  // acknowledged yet.
  EXPECT_NE(h.pushes[0].first.find(R"(,"stream":"t","n":1,"t_send":)"), std::string::npos) << h.pushes[0].first;
  EXPECT_EQ(h.pushes[0].first.find("rtt_ms"), std::string::npos);
  EXPECT_GT(h.pushes[0].second, 0u);
  EXPECT_EQ(h.push_methods[0], "screen.push");
}

TEST(ScreenPush, AcknowledgementsOpenTheWindowAndReportTheRoundTrip) {
  ScreenHarness h;
  h.state.frames = {testing::noise_image(64, 64, 1), testing::noise_image(64, 64, 2),
                    testing::noise_image(64, 64, 3), testing::noise_image(64, 64, 4)};
  PushStartParams p = start_params("k");
  p.tunables.win = 1;
  std::future<Reply> reply = start_async(h, p);
  ASSERT_TRUE(drive_until(h, reply, [&] { return push_count(h) >= 1; }, 10));
  h.clock.advance(40);
  h.service->screen_ack(ack_params("k", 0));   // changes nothing
  h.service->screen_ack(ack_params("k", 99));  // beyond the pushes: nothing
  // One more fake second after acks of 0 and 99 must still leave only the first push.
  h.clock.advance(1'000);
  EXPECT_EQ(push_count(h), 1u);
  // Acknowledging push 1 reopens the window. Push 2 is expected to carry rtt_ms, measured from
  // that ack.
  h.service->screen_ack(ack_params("k", 1));
  ASSERT_TRUE(drive_until(h, reply, [&] { return push_count(h) >= 2; }, 10));
  {
    std::lock_guard lock(h.pushes_mu);
    EXPECT_NE(h.pushes[1].first.find(R"("n":2)"), std::string::npos);
    EXPECT_NE(h.pushes[1].first.find(R"("rtt_ms":)"), std::string::npos) << h.pushes[1].first;
  }
  PushAckParams stop = ack_params("k", 2);
  stop.tunables.stop = true;
  h.service->screen_ack(stop);
  ASSERT_TRUE(drive_until(h, reply, [&] {
    return reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(outcome(reply.get()), R"({"reason":"stopped","sent":2,"frames":2})");
}

TEST(ScreenPush, ASendFailureEndsWithConnectionClosed) {
  ScreenHarness h;
  // Every send fails, yet the reply is expected to count the one frame tried as sent.
  h.push_fails = true;
  h.state.frames = {testing::gradient_image(64, 64)};
  std::future<Reply> reply = start_async(h, start_params("c"));
  ASSERT_TRUE(drive_until(h, reply, [&] {
    return reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(outcome(reply.get()), R"({"reason":"connection closed","sent":1,"frames":1})");
  // After the stream ends, stream_sequence for its id is expected to be false.
  EXPECT_FALSE(h.service->stream_sequence("c"));  // the frame slot goes with the push stream
}

}  // namespace
}  // namespace tolvex

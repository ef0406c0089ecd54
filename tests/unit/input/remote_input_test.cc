#include "input/remote_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consent/consent_fixture.h"
#include "input/input_decode.h"
#include "json/json.h"

namespace tolvex {
namespace {

using testing::ConsentFixture;
using testing::FakeRequest;

// Carries out what it is told, or fails at a given call, and records every
// call; the real Linux backend is checked by its own test below.
class FakeInjector final : public InputInjector {
 public:
  struct State {
    std::vector<std::string> calls;
    int fail_mouse_at = -1;  // index in the run where the mouse call fails
    int key_status = 0;
  };
  explicit FakeInjector(State& state) : s_(state) {}
  int inject_mouse(int32_t display, std::span<const MouseEvent> events, size_t* done,
                   std::string* error) override {
    std::string call = "mouse d" + std::to_string(display);
    for (const MouseEvent& e : events)
      call += " " + std::to_string(int(e.action)) + ":" + std::to_string(e.button) + "@" +
              std::to_string(e.x) + "," + std::to_string(e.y);
    s_.calls.push_back(call);
    if (s_.fail_mouse_at >= 0 && size_t(s_.fail_mouse_at) < events.size()) {
      *done = size_t(s_.fail_mouse_at);
      *error = "mouse broke";
      return 502;
    }
    *done = events.size();
    return 0;
  }
  int inject_keys(std::span<const KeyStroke> strokes, size_t* done, std::string* error) override {
    std::string call = "keys";
    for (const KeyStroke& k : strokes) call += " " + std::to_string(k.code) + "/" + std::to_string(k.flags);
    s_.calls.push_back(call);
    *done = s_.key_status == 0 ? strokes.size() : 0;
    if (s_.key_status != 0) *error = "keys broke";
    return s_.key_status;
  }
  int inject_sas(std::string* error) override {
    s_.calls.push_back("sas");
    if (s_.key_status != 0) *error = "keys broke";
    return s_.key_status;
  }

 private:
  State& s_;
};

class RemoteInputTest : public ConsentFixture {
 protected:
  void start(PermissionMode mode) {
    make(mode);
    input_ = std::make_shared<RemoteInput>(RemoteInputOptions{
        consent_, std::make_unique<FakeInjector>(injected_), &gauge_,
        [this](const std::string& text) { notices_.add(text); }});
    lifecycle_->add(input_);
  }

  Reply call(const std::string& params, const RequestContext* request = nullptr) {
    FakeRequest fallback;
    json_document doc = std::move(json_parse(params).value());
    Reply reply;
    std::unique_ptr<InputBatch> batch = input_decode(&doc.root(), "InputParams", reply);
    if (batch) input_->handle(request ? *request : fallback, *batch, reply);
    return reply;
  }

  static std::string outcome(const Reply& r) {
    return r.has_error ? std::to_string(r.error_code) + " " + r.error_message : r.result;
  }

  FakeInjector::State injected_;
  std::shared_ptr<RemoteInput> input_;
};

TEST_F(RemoteInputTest, FullModeWalksRunsAndKeys) {
  start(PermissionMode::kFull);
  EXPECT_EQ(outcome(call(R"({"display":2,"events":[{"t":"move","x":1,"y":2},{"t":"down","b":1,"x":3,"y":4},
      {"t":"kd","c":"KeyA"},{"t":"kd","c":"Unknown7"},{"t":"up","b":1,"x":5,"y":6},
      {"t":"text","s":"a\r\n"},{"t":"sas"}]})")),
            "{\"done\":7}");
  EXPECT_EQ(injected_.calls, (std::vector<std::string>{"mouse d2 0:0@1,2 1:1@3,4", "keys 30/0",
                                                       "mouse d2 2:1@5,6", "keys 97/4 97/5 28/0 28/1",
                                                       "sas"}));
  const HeldInput held = input_->held();
  EXPECT_EQ(held.buttons, 0);
  EXPECT_EQ(held.key_count, 1u);
  EXPECT_EQ(held.x, 5);
  EXPECT_EQ(held.display, 2);
  EXPECT_EQ(notices_.entries(), (std::vector<std::string>{"[鼠标] 远程正在控制鼠标",
                                                          "[键盘] 远程发送了 Ctrl+Alt+Del"}));
}

TEST_F(RemoteInputTest, AFailedRunKeepsWhatWasCarriedOut) {
  start(PermissionMode::kFull);
  injected_.fail_mouse_at = 1;
  EXPECT_EQ(outcome(call(R"({"events":[{"t":"down","b":0,"x":7},{"t":"down","b":2},{"t":"kd","c":"KeyB"}]})")),
            "502 mouse broke");
  EXPECT_EQ(input_->held().buttons, 1);
  EXPECT_EQ(input_->held().x, 7);
  EXPECT_EQ(injected_.calls.size(), 1u);  // the key after the failed run was never tried
}

TEST_F(RemoteInputTest, HoldsAtMostSixteenKeysAndReleasesThemInOrder) {
  start(PermissionMode::kFull);
  const char* names[] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
                         "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ"};
  std::string events;
  for (const char* n : names) events += std::string(events.empty() ? "" : ",") + R"({"t":"kd","c":")" + n + "\"}";
  EXPECT_EQ(outcome(call("{\"events\":[" + events + R"(,{"t":"kd","c":"KeyA"},{"t":"kd","c":"ArrowUp"}]})")),
            "{\"done\":19}");
  EXPECT_EQ(input_->held().key_count, 16u);
  // A release of a key not held changes nothing; the release of KeyA moves
  // the last one (KeyP) into its place.
  EXPECT_EQ(outcome(call(R"({"events":[{"t":"ku","c":"KeyZ"},{"t":"ku","c":"KeyA"}]})")), "{\"done\":2}");
  EXPECT_EQ(input_->held().key_count, 15u);
  EXPECT_EQ(input_->held().keys[0].code, 0x19);
  injected_.calls.clear();
  notices_.clear();
  input_->release_held_input("连接已断开");
  ASSERT_EQ(injected_.calls.size(), 1u);
  EXPECT_TRUE(injected_.calls[0].starts_with("keys 25/1 48/1 46/1")) << injected_.calls[0];
  EXPECT_EQ(notices_.entries(), (std::vector<std::string>{"[鼠标] 连接已断开，已松开还按着的鼠标键 / 键盘键"}));
  EXPECT_EQ(input_->held().key_count, 0u);
  injected_.calls.clear();
  input_->release_held_input("连接已断开");  // nothing held: no call, no notice
  EXPECT_TRUE(injected_.calls.empty());
  EXPECT_EQ(notices_.entries().size(), 1u);
}

TEST_F(RemoteInputTest, ReleaseOrderAndFailureNotice) {
  start(PermissionMode::kFull);
  EXPECT_EQ(outcome(call(R"({"display":1,"events":[{"t":"down","b":2,"x":9,"y":8},{"t":"down","b":0},
      {"t":"kd","c":"ArrowUp"}]})")),
            "{\"done\":3}");
  injected_.calls.clear();
  notices_.clear();
  injected_.key_status = 501;
  lifecycle_->disconnected("whatever", 0);
  EXPECT_EQ(injected_.calls, (std::vector<std::string>{"mouse d1 2:0@0,0 2:2@0,0", "keys 72/3"}));
  EXPECT_EQ(notices_.entries(),
            (std::vector<std::string>{"[鼠标] 连接已断开，但没能松开按着的鼠标键 / 键盘键: keys broke"}));
  const HeldInput held = input_->held();
  EXPECT_EQ(held.buttons, 0);
  EXPECT_EQ(held.key_count, 0u);
}

TEST_F(RemoteInputTest, ReadonlyRefusesEvenAnEmptyCallButBadParamsComeFirst) {
  start(PermissionMode::kReadonly);
  EXPECT_EQ(outcome(call(R"({"events":[]})")),
            "403 this device is in read-only mode: only reading files, listing directories and "
            "screenshots are allowed");
  EXPECT_EQ(outcome(call(R"({"events":[{"t":"x"}]})")), "400 input: event 0: bad type");
}

TEST_F(RemoteInputTest, ConfirmAsksOnceThenTheGrantHoldsForFiveMinutes) {
  start(PermissionMode::kConfirm);
  presenter_.set_immediate(ConfirmAnswer::kAllowed);
  EXPECT_EQ(outcome(call(R"({"events":[]})")), "{\"done\":0}");
  ASSERT_EQ(presenter_.shown().size(), 1u);
  EXPECT_EQ(presenter_.shown()[0].title, "控制鼠标");
  EXPECT_EQ(presenter_.shown()[0].summary, "用鼠标操作这台电脑");
  clock_.advance(299'999);
  EXPECT_EQ(outcome(call(R"({"events":[]})")), "{\"done\":0}");  // refreshes the grant
  clock_.advance(299'999);
  EXPECT_EQ(outcome(call(R"({"events":[]})")), "{\"done\":0}");
  EXPECT_EQ(presenter_.shown().size(), 1u);
  clock_.advance(300'000);
  EXPECT_EQ(outcome(call(R"({"events":[]})")), "{\"done\":0}");
  EXPECT_EQ(presenter_.shown().size(), 2u);
  consent_->grants_revoke();
  presenter_.set_immediate(ConfirmAnswer::kDeclined);
  EXPECT_EQ(outcome(call(R"({"events":[]})")),
            "403 the person at the device declined this operation (or did not answer in time)");
  EXPECT_EQ(presenter_.shown().size(), 3u);
  EXPECT_EQ(notices_.entries().back(), "[已拒绝] 控制鼠标");
}

TEST_F(RemoteInputTest, ARevokeWhileAskingCancelsTheCall) {
  start(PermissionMode::kConfirm);
  std::future<Reply> reply = std::async(std::launch::async, [this] {
    return call(R"({"events":[{"t":"move"}]})");
  });
  ASSERT_TRUE(presenter_.wait_shown(1));
  consent_->grants_revoke();
  presenter_.answer(ConfirmAnswer::kAllowed);
  EXPECT_EQ(outcome(reply.get()), "500 input: the request was cancelled");
  EXPECT_TRUE(injected_.calls.empty());
}

TEST_F(RemoteInputTest, ALocalQuestionPausesInputOncePerEpisode) {
  start(PermissionMode::kFull);
  EXPECT_EQ(outcome(call(R"({"events":[{"t":"down","b":1}]})")), "{\"done\":1}");
  notices_.clear();
  injected_.calls.clear();
  gauge_.begin();
  const std::string paused =
      "423 input: paused while a window on this device is waiting for the person at it to answer "
      "it; remote mouse and keyboard control resumes when that window is closed";
  EXPECT_EQ(outcome(call(R"({"events":[{"t":"move"}]})")), paused);
  EXPECT_EQ(outcome(call(R"({"events":[{"t":"move"}]})")), paused);
  EXPECT_EQ(injected_.calls, (std::vector<std::string>{"mouse d0 2:1@0,0"}));  // the release, once
  EXPECT_EQ(input_->held().buttons, 0);
  gauge_.end();
  EXPECT_EQ(outcome(call(R"({"events":[{"t":"move"}]})")), "{\"done\":1}");
}

TEST_F(RemoteInputTest, ACancelledRequestInjectsNothing) {
  start(PermissionMode::kFull);
  FakeRequest request;
  request.cancel();
  EXPECT_EQ(outcome(call(R"({"events":[{"t":"move"}]})", &request)), "500 input: the request was cancelled");
  EXPECT_TRUE(injected_.calls.empty());
}

TEST(LinuxInjection, AnswersNotSupported) {
  std::unique_ptr<InputInjector> injector = platform_input_injector();
  size_t done = 7;
  std::string error;
  MouseEvent move;
  EXPECT_EQ(injector->inject_mouse(0, std::span(&move, 1), &done, &error), 500);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(error, "input: mouse control is not supported on this platform yet");
  KeyStroke stroke{0x1E, 0};
  EXPECT_EQ(injector->inject_keys(std::span(&stroke, 1), &done, &error), 501);
  EXPECT_EQ(error, "input: keyboard control is not supported on this platform yet");
  EXPECT_EQ(injector->inject_sas(&error), 501);
}

}  // namespace
}  // namespace tolvex

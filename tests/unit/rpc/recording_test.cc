// The recording indicator: recording.state params, the notices of each
// change, and the cleaning of the recorder's name.
#include "rpc/recording.h"

#include <gtest/gtest.h>

#include "support/fake_request.h"

namespace tolvex {
namespace {

using testing::run_method;

class RecordingTest : public ::testing::Test {
 protected:
  // The hooks record every notice text and every title change, so the tests can check both the
  // wording and how often each was shown.
  RecordingTest() {
    RecordingHooks hooks;
    hooks.notice = [this](const std::string& text) { notices_.push_back(text); };
    hooks.title = [this](bool on, std::string_view recorder) {
      titles_.push_back((on ? "on:" : "off:") + std::string(recorder));
    };
    state_ = std::make_shared<RecordingState>(std::move(hooks));
    // The installed method and the fixture share the same state, so its effects can be read back
    // through state_.
    EXPECT_TRUE(install_recording_state(dispatcher_, state_).ok());
  }
  // Returns the notices gathered so far and clears the list, so each step sees only its own
  // notices.
  std::vector<std::string> take_notices() { return std::exchange(notices_, {}); }

  Dispatcher dispatcher_;
  std::shared_ptr<RecordingState> state_;
  std::vector<std::string> notices_;
  std::vector<std::string> titles_;
};

// The method reads only from a nested "params" object, so a top-level "recording" is ignored.
// Wrong-typed members ("true" as a string, an array for params) count as not recording, while a
// wrong-typed count or by is ignored. A count of 0 turns recording off even with recording true.
// Notices and titles appear only when the state or the recorder changes, which is why the ten
// steps yield five titles. Every step answers "{}" without error.
TEST_F(RecordingTest, RecordingStateReadsTheNestedParams) {
  struct Step {
    const char* params;
    bool on;
    const char* recorder;
    std::vector<std::string> notices;
  } steps[] = {
      {R"({"recording":true})", false, "", {}},
      {R"({"params":{"recording":true}})", true, "", {"注意：技术员正在录制本机屏幕"}},
      {R"({"params":{"recording":true,"count":1}})", true, "", {}},
      {R"({"params":{"recording":true,"by":"Ann"}})", true, "Ann", {"注意：技术员 Ann 正在录制本机屏幕"}},
      {R"({"params":{"recording":true,"by":"Ann","count":2}})", true, "Ann", {}},
      {R"({"params":{"recording":true,"by":"Ann","count":0}})", false, "", {"技术员已停止录屏"}},
      {R"({"params":{"recording":"true","by":"Bo"}})", false, "", {}},
      {R"({"params":{"recording":true,"count":"x","by":7}})", true, "", {"注意：技术员正在录制本机屏幕"}},
      {R"({"params":[1]})", false, "", {"技术员已停止录屏"}},
      {"", false, "", {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.params);
    Reply reply = run_method(dispatcher_, "recording.state", s.params);
    EXPECT_FALSE(reply.has_error);
    EXPECT_EQ(reply.result, "{}");
    EXPECT_EQ(state_->recording(), s.on);
    EXPECT_EQ(state_->recorder(), s.recorder);
    EXPECT_EQ(take_notices(), s.notices);
  }
  EXPECT_EQ(titles_, (std::vector<std::string>{"on:", "on:Ann", "off:", "on:", "off:"}));
}

TEST_F(RecordingTest, ConnectionLossResetsWithoutNotice) {
  // The third argument true resets silently: the state goes off with no notice, but the title
  // still changes.
  state_->set(true, "Ann", false);
  take_notices();
  state_->set(false, "", true);
  EXPECT_FALSE(state_->recording());
  EXPECT_TRUE(take_notices().empty());
  state_->set(false, "", true);
  EXPECT_EQ(titles_.size(), 2u) << "an unchanged state is not shown again";
}

// Control characters, U+0085, U+2028, U+FFFD and each invalid byte become "?". In "\xff\xc3(",
// \xc3 starts a sequence that "(" does not continue, so it is replaced alone and "(" is kept. Long
// names are cut (45 x's keep 40), and the 39-x case keeps only one of its two wide characters.
TEST(RecordingName, CleanedForTheTitle) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Ann", "Ann"},
      {"A\nB\x7f" "C", "A?B?C"},
      {"\xc2\x85x", "?x"},                      // U+0085
      {"a\xe2\x80\xa8" "b\xef\xbf\xbd", "a?b?"},  // U+2028, U+FFFD
      {"\xff\xc3(", "?" "?("},                   // bad bytes
      {"技术员", "技术员"},
      {std::string(45, 'x'), std::string(40, 'x')},
      {std::string(39, 'x') + "技技", std::string(39, 'x') + "技"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_title_name(c.in), c.out) << c.in;
  EXPECT_EQ(clean_title_name("ab技", 4), "ab") << "a character that does not fit is left out whole";
}

}  // namespace
}  // namespace tolvex

// The console title: the composed texts, the state behind them, and the
// bytes the terminal presenter writes to a real pseudo-terminal.
#include "diag/title.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "diag/test_pty.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using ::testing::ElementsAre;

// The xterm window-manipulation sequences that save the current title on the terminal's title
// stack (22) and restore it from there (23).
constexpr char kPush[] = "\x1b[22;0t";
constexpr char kPop[] = "\x1b[23;0t";

// OSC 0 sets the icon name and the window title, and BEL ends the sequence.
std::string osc(std::string_view title) { return "\x1b]0;" + std::string(title) + "\x07"; }

// kNone gives an empty title even while recording. Recording adds its marker right after the
// product name. While assisting, the name is shown, or the recorder when the name is empty, or
// nothing. While connected, a recorder name gives a sentence naming that technician as recording.
TEST(TitleCompose, EveryPhaseWithAndWithoutRecording) {
  using P = TitlePhase;
  struct Case {
    P phase;
    std::string name, recorder;
    bool recording;
    std::string expected;
  } cases[] = {
      {P::kNone, "", "", false, ""},
      {P::kWaiting, "", "", false, "Tolvex·等待协助"},
      {P::kRequest, "", "", false, "Tolvex·有人请求协助·请回答"},
      {P::kAssisting, "T1", "", false, "Tolvex·协助中·T1"},
      {P::kAssisting, "", "", false, "Tolvex·协助中"},
      {P::kConnected, "", "", false, "Tolvex·已连接服务器"},
      {P::kAnswerNeeded, "", "", false, "Tolvex·【等待你确认】请回答终端里的提问"},
      {P::kConnecting, "", "", false, "Tolvex·连接中"},
      {P::kReconnecting, "", "", false, "Tolvex·已断开·重连中"},
      {P::kEnded, "", "", false, "Tolvex·协助已结束"},
      {P::kNone, "", "R", true, ""},
      {P::kAssisting, "T1", "R", true, "Tolvex·【正在录屏】协助中·T1"},
      {P::kAssisting, "", "R", true, "Tolvex·【正在录屏】协助中·R"},
      {P::kAssisting, "", "", true, "Tolvex·【正在录屏】协助中"},
      {P::kConnected, "", "R", true, "Tolvex·【正在录屏】技术员 R 正在录屏"},
      {P::kConnected, "", "", true, "Tolvex·【正在录屏】已连接服务器"},
      {P::kAnswerNeeded, "", "R", true, "Tolvex·【正在录屏】【等待你确认】请回答终端里的提问"},
      {P::kWaiting, "", "R", true, "Tolvex·【正在录屏】等待协助"},
      {P::kReconnecting, "", "", true, "Tolvex·【正在录屏】已断开·重连中"},
      {P::kEnded, "", "", true, "Tolvex·【正在录屏】协助已结束"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(title_compose(c.phase, c.name, c.recording, c.recorder), c.expected)
        << int(c.phase) << " " << c.recording;
  }
}

TEST(TitleCompose, ATitleThatDoesNotFitIsEmpty) {
  // "Tolvex·协助中·" is 19 bytes: 300 more fill the 320-byte buffer with
  // its NUL, 301 do not.
  EXPECT_EQ(title_compose(TitlePhase::kAssisting, std::string(300, 'n'), false, "").size(), 319u);
  // A composed title that would overflow comes back empty rather than cut short.
  EXPECT_EQ(title_compose(TitlePhase::kAssisting, std::string(301, 'n'), false, ""), "");
}

// The size includes the NUL. A tab becomes "?", each byte of an overlong, surrogate or
// out-of-range sequence becomes its own "?", and a valid U+2028, U+FFFD or U+0085 becomes one "?".
// The 51-character first row comes out as 40 characters although 161 bytes would allow more. A
// three-byte character is kept only if it still leaves room for the NUL, so with size 6 only one
// of two fits.
TEST(TitleClean, ReplacesAndCuts) {
  const std::string fifty(49, 'a');
  struct Case {
    std::optional<std::string> text;
    size_t size;
    std::string expected;
  } cases[] = {
      {"a\t" + fifty, 161, "a?" + std::string(38, 'a')},
      {std::nullopt, 161, ""},
      {"x", 0, ""},
      {"\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x80\xa8|\xef\xbf\xbd|\xc2\x85", 161, "??|???|????|?|?|?"},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", 6, "\xe4\xbd\xa0"},  // the second character would leave no room for the NUL
      {"\xe4\xbd\xa0\xe5\xa5\xbd", 7, "\xe4\xbd\xa0\xe5\xa5\xbd"},
      {"\xe4\xbd", 161, "??"},  // a character cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(title_clean(c.text, c.size), c.expected) << (c.text ? std::string(*c.text) : "<none>") << " " << c.size;
  }
}

// The rows show the levels: entering a request or an answer prompt gives 3, even when recording
// also starts. Recording starting or assisting starting gives 2. Recording ending, ended to
// waiting, or assisting falling to reconnecting gives 1. Repeats and connecting to connected give
// 0.
TEST(TitleAttention, FirstRuleThatApplies) {
  using P = TitlePhase;
  struct Case {
    P last;
    bool last_rec;
    P now;
    bool rec;
    int level;
  } cases[] = {
      {P::kAssisting, false, P::kAnswerNeeded, false, 3},
      {P::kAnswerNeeded, false, P::kAnswerNeeded, false, 0},
      {P::kWaiting, false, P::kRequest, true, 3},
      {P::kAssisting, false, P::kAssisting, true, 2},
      {P::kConnected, false, P::kAssisting, false, 2},
      {P::kAssisting, true, P::kAssisting, true, 0},
      {P::kAssisting, false, P::kAssisting, false, 0},
      {P::kConnecting, false, P::kConnected, false, 0},
      {P::kNone, false, P::kWaiting, false, 0},
      {P::kEnded, true, P::kWaiting, false, 1},
      {P::kReconnecting, false, P::kReconnecting, false, 0},
      {P::kReconnecting, true, P::kEnded, false, 1},
      {P::kAssisting, false, P::kReconnecting, false, 1},
      {P::kConnected, true, P::kEnded, false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(title_attention(c.last, c.last_rec, c.now, c.rec), c.level)
        << int(c.last) << c.last_rec << " -> " << int(c.now) << c.rec;
  }
}

// A presenter that records each shown title in order and writes "<restore>" for each restore, so
// tests can compare the whole sequence.
class RecordedTitles final : public TitlePresenter {
 public:
  void show(std::string_view title) override { shown.emplace_back(title); }
  void restore() override { shown.emplace_back("<restore>"); }
  std::vector<std::string> shown;
};

// presenter_ and levels_ are declared before title_, so they exist before title_ is built around a
// reference to the presenter and a callback that fills levels_.
class ConsoleTitleTest : public ::testing::Test {
 protected:
  RecordedTitles presenter_;
  std::vector<int> levels_;
  ConsoleTitle title_{presenter_, [this](int level) { levels_.push_back(level); }};
};

// Repeating the same phase does not call show again, and the callback receives only the nonzero
// level, here 3 for the request.
TEST_F(ConsoleTitleTest, TheSameTitleIsShownOnce) {
  title_.set_phase(TitlePhase::kWaiting);
  title_.set_phase(TitlePhase::kWaiting);
  title_.set_phase(TitlePhase::kRequest);
  EXPECT_THAT(presenter_.shown, ElementsAre("Tolvex·等待协助", "Tolvex·有人请求协助·请回答"));
  EXPECT_THAT(levels_, ElementsAre(3));
}

// Open prompts are counted: the answer title stays until as many closes as opens, and an extra
// close does not take the count below zero, so one later open shows it again.
TEST_F(ConsoleTitleTest, OpenPromptsHoldTheAnswerTitle) {
  title_.connection(true, "T1");
  title_.prompt(true);
  title_.prompt(true);
  title_.prompt(false);
  EXPECT_EQ(title_.last_title(), "Tolvex·【等待你确认】请回答终端里的提问");
  title_.prompt(false);
  EXPECT_EQ(title_.last_title(), "Tolvex·协助中·T1");
  title_.prompt(false);  // never below zero: one new prompt shows again
  title_.prompt(true);
  EXPECT_EQ(title_.last_title(), "Tolvex·【等待你确认】请回答终端里的提问");
}

// Losing the connection clears the recording mark, which stays off after reconnecting until
// recording is reported again; a nullopt recorder shows recording without a technician name.
TEST_F(ConsoleTitleTest, RecordingMarksTheTitleUntilTheConnectionIsLost) {
  title_.connection(true, "T1");
  title_.recording(true, "R");
  EXPECT_EQ(title_.last_title(), "Tolvex·【正在录屏】协助中·T1");
  title_.connection(false);
  EXPECT_EQ(title_.last_title(), "Tolvex·已断开·重连中");
  title_.connection(true, std::nullopt);
  title_.recording(true, std::nullopt);
  EXPECT_EQ(title_.last_title(), "Tolvex·【正在录屏】已连接服务器");
}

// A failure before any success reads as connecting and one after a success as reconnecting;
// entering the ended phase forgets the success.
TEST_F(ConsoleTitleTest, ConnectingUntilTheFirstSuccessThenReconnecting) {
  title_.connection(false);
  EXPECT_EQ(title_.last_title(), "Tolvex·连接中");
  title_.connection(true, "");
  title_.connection(false);
  EXPECT_EQ(title_.last_title(), "Tolvex·已断开·重连中");
  title_.set_phase(TitlePhase::kEnded);
  title_.connection(false);  // ended forgets the success
  EXPECT_EQ(title_.last_title(), "Tolvex·连接中");
}

TEST_F(ConsoleTitleTest, WaitingNeverReplacesEnded) {
  title_.set_phase(TitlePhase::kEnded);
  title_.set_phase(TitlePhase::kWaiting);
  EXPECT_EQ(title_.last_title(), "Tolvex·协助已结束");
}

// end() restores through the presenter and forgets the last title, so the same title is shown
// again afterwards; the last reported level is 1.
TEST_F(ConsoleTitleTest, EndRestoresAndForgetsTheLastTitle) {
  title_.set_phase(TitlePhase::kWaiting);
  title_.end();
  title_.set_phase(TitlePhase::kWaiting);
  EXPECT_THAT(presenter_.shown, ElementsAre("Tolvex·等待协助", "<restore>", "Tolvex·等待协助"));
  EXPECT_EQ(levels_.back(), 1);
}

// What reaches the terminal: everything written before a marker that the
// test writes itself, so that "nothing" is seen without waiting.
std::string written_before_marker(testing::TestPty& pty) {
  // The test writes this marker on the slave itself, so everything read before it was written
  // earlier by the code under test, and an empty result means nothing was written without waiting
  // out a time-out.
  constexpr std::string_view kMarker = "<<marker>>";
  EXPECT_EQ(::write(pty.slave(), kMarker.data(), kMarker.size()), ssize_t(kMarker.size()));
  std::string got = pty.read_until(kMarker);
  const size_t at = got.find(kMarker);
  return at == std::string::npos ? "<marker missing>" : got.substr(0, at);
}

// The first title is preceded by one push, and each title is sent as OSC 0. Titles containing ESC
// or DEL are not written. The first restore writes one pop, and the second restore and any later
// show write nothing.
TEST(TerminalTitle, PushOnceTitlesThenOnePopAndThenSilence) {
  testing::TestPty pty(80, 24);
  TerminalTitle terminal(pty.slave(), [] { return std::optional<std::string>("xterm-256color"); });
  terminal.show("Tolvex·等待协助");
  terminal.show("Tolvex·连接中");
  EXPECT_EQ(written_before_marker(pty), kPush + osc("Tolvex·等待协助") + osc("Tolvex·连接中"));
  terminal.show("bad\x1b]0;x");
  terminal.show("bad\x7f");
  EXPECT_EQ(written_before_marker(pty), "");
  terminal.restore();
  terminal.restore();
  terminal.show("Tolvex·协助已结束");  // a late setter
  EXPECT_EQ(written_before_marker(pty), kPop);
}

// A restore with no earlier title writes no pop.
TEST(TerminalTitle, NoPopWithoutAPush) {
  testing::TestPty pty(80, 24);
  TerminalTitle terminal(pty.slave(), [] { return std::optional<std::string>("xterm"); });
  terminal.restore();
  EXPECT_EQ(written_before_marker(pty), "");
}

// TERM unset, empty, "dumb" or "linux" in either case gets no bytes at all, for titles or restore.
TEST(TerminalTitle, TerminalsWithoutTitlesGetNoEscapeByte) {
  const std::optional<std::string> terms[] = {std::nullopt, "", "dumb", "DUMB", "Linux", "linux"};
  for (const std::optional<std::string>& term : terms) {
    testing::TestPty pty(80, 24);
    TerminalTitle terminal(pty.slave(), [term] { return term; });
    terminal.show("Tolvex·等待协助");
    terminal.restore();
    EXPECT_EQ(written_before_marker(pty), "") << term.value_or("<unset>");
  }
}

// A descriptor on a regular file is not a terminal, so even with an xterm TERM nothing is written.
// The inner scope ends the TerminalTitle before the file is closed and read, so its destructor
// writes nothing either.
TEST(TerminalTitle, StandardErrorInAFileGetsNoEscapeByte) {
  testing::TempDir dir;
  const std::string path = dir.file("err");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    TerminalTitle terminal(fd, [] { return std::optional<std::string>("xterm-256color"); });
    terminal.show("Tolvex·等待协助");
    terminal.restore();
  }
  ::close(fd);
  EXPECT_EQ(testing::read_file(path), "");
}

// Support needs a terminal and a usable TERM; "LINUX" is refused while "linux-16color" is
// accepted, so only the whole name is matched, ignoring case, not a prefix.
TEST(TerminalTitleSupported, ByTermAndTerminal) {
  struct Case {
    std::optional<std::string_view> term;
    bool tty, expected;
  } cases[] = {
      {"xterm-256color", true, true}, {"xterm-256color", false, false}, {"xterm", true, true},
      {"screen", true, true},         {"LINUX", true, false},           {"dumb", true, false},
      {"", true, false},              {std::nullopt, true, false},      {"linux-16color", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_title_supported(c.term, c.tty), c.expected) << c.term.value_or("<unset>") << c.tty;
  }
}

}  // namespace
}  // namespace tolvex

// The console question driven through a real pseudo-terminal: the test types
// at the master what the person would type, and reads what they would see.
#include "consent/console_confirm.h"
#include "consent/console_confirm_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "diag/safe_display.h"
#include "diag/console_writer.h"
#include "diag/test_pty.h"
#include "support/fake_clock.h"

namespace tolvex {
namespace {

using testing::FakeClock;
using testing::TestPty;

// Notice written when no terminal input can be read. It is shared by the two end-of-input tests,
// which check that it appears exactly once however many questions are refused afterwards.
constexpr const char* kNoTerminal = "（没有可用的终端输入，按拒绝处理）\n";

// Counts every occurrence of needle. Each search restarts one byte past the previous match, so
// overlapping matches count too: "aaa" holds "aa" twice.
size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// The console writer folds lines too long for the window and starts each continuation with "\n
// ..| ". Removing those 8 bytes lets a test compare a refusal message against one expected string
// whatever width it was folded to.
std::string unfolded(std::string text) {
  // Each search starts again from the beginning, because erasing shifts every later position.
  for (size_t pos; (pos = text.find("\n   ..| ")) != std::string::npos;) text.erase(pos, 8);
  return text;
}

// A terminal, the console on it and the question machinery reading it. The
// acknowledgement number is always 358 (random bytes 0x01 0x02).
class Harness {
 public:
  // A negative input_fd makes the question read answers from the pty slave, as a person would type
  // them. A pipe or /dev/null descriptor replaces only the input, and output still goes to the
  // pty. The members are built in declaration order, so clock_ exists before console_ and confirm_
  // receive its address. Reordering the members would hand them pointers to objects not yet
  // constructed.
  Harness(int cols, int rows, int input_fd = -1)
      : pty_(cols, rows),
        console_(console_options()),
        confirm_(confirm_options(input_fd < 0 ? pty_.slave() : input_fd)) {}

  TestPty& pty() { return pty_; }
  FakeClock& clock() { return clock_; }
  Console& console() { return console_; }
  ConsoleConfirm& confirm() { return confirm_; }

  // confirm blocks while it reads the terminal, so it runs on its own thread while the test thread
  // plays the person. The question and poll are copied into the lambda. The lambda captures this,
  // so each future must be finished before the harness is destroyed.
  std::future<ConfirmAnswer> ask(const ConfirmQuestion& question, PromptPoll poll = {}) {
    return std::async(std::launch::async,
                      [this, question, poll] { return confirm_.confirm(question, poll); });
  }

  // Waits in real time, because the fake clock does not move on its own. ASSERT_TRUE in a void
  // helper returns only from the helper, so a timeout shows up as a failure and the test carries
  // on.
  void wait_listening() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!confirm_.listening_for_answer() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(confirm_.listening_for_answer());
  }

  // Types a line once the question listens and has been read for a second.
  void answer(const std::string& text) {
    wait_listening();
    // The advance comes after the wait, so that a full second has passed since the question began
    // listening. Typing without it is rejected as too fast, as TooFastAnswersDoNotCount shows.
    clock_.advance(1000);
    pty_.type(text + "\n");
  }

 private:
  Console::Options console_options() {
    Console::Options options;
    options.out_fd = pty_.slave();
    options.err_fd = pty_.slave();
    options.clock = &clock_;
    return options;
  }
  ConsoleConfirm::Options confirm_options(int input_fd) {
    ConsoleConfirm::Options options;
    options.console = &console_;
    options.clock = &clock_;
    options.input_fd = input_fd;
    // Fixed bytes make the acknowledgement number the same on every run, so the withdrawal tests
    // can type it. Returning true reports that the bytes were obtained.
    options.random_two_bytes = [](unsigned char out[2]) {
      out[0] = 0x01;
      out[1] = 0x02;
      return true;
    };
    return options;
  }

  TestPty pty_;
  FakeClock clock_;
  Console console_;
  ConsoleConfirm confirm_;
};

// The body is passed through as written. Most tests pass a line that already carries the "    1| "
// prefix, and some build it with render_numbered_block. The default limit is 60 seconds;
// ExpiryTable passes 5000 ms.
ConfirmQuestion question(std::string_view body, bool allow_all = false,
                         int64_t time_limit_ms = 60'000) {
  return ConfirmQuestion{"执行命令", "执行一条命令", body, time_limit_ms, allow_all};
}

// y and yes in any case, around ASCII spaces, a trailing CR, U+3000 or U+00A0, allow. a and all
// allow the whole assistance only when the question offers it. Anything else declines: empty
// input, extra words, or a zero-width space. One harness serves every case, and normal answers
// must never mark the terminal unavailable.
TEST(ConsoleConfirm, AnswersTable) {
  const struct {
    std::string typed;
    bool allow_all;
    ConfirmAnswer expected;
  } cases[] = {
      {"y", false, ConfirmAnswer::kAllowed},
      {"  YES \r", false, ConfirmAnswer::kAllowed},
      {"Yes", true, ConfirmAnswer::kAllowed},
      {"a", true, ConfirmAnswer::kAllowedForAssistance},
      {"ALL", true, ConfirmAnswer::kAllowedForAssistance},
      {"\u3000a\u00A0", true, ConfirmAnswer::kAllowedForAssistance},
      {"a", false, ConfirmAnswer::kDeclined},
      {"n", true, ConfirmAnswer::kDeclined},
      {"", true, ConfirmAnswer::kDeclined},
      {"yes please", false, ConfirmAnswer::kDeclined},
      {"y\u200B", false, ConfirmAnswer::kDeclined},
  };
  Harness h(80, 24);
  for (const auto& c : cases) {
    auto result = h.ask(question("    1| ls", c.allow_all));
    // Reading up to the prompt drains the screen, so the next case's read starts with a fresh
    // question.
    h.pty().read_until("[y/N] ");
    h.answer(c.typed);
    EXPECT_EQ(result.get(), c.expected) << c.typed;
  }
  EXPECT_FALSE(h.confirm().terminal_unavailable());
}

TEST(ConsoleConfirm, PageLayoutOnScreen) {
  Harness h(80, 24);
  std::string body;
  render_numbered_block(body, "echo hi");
  auto result = h.ask(question(body, true));
  const std::string screen = h.pty().read_until("[y/N] ");
  EXPECT_EQ(screen,
            "\n=== 远程协助方请求执行命令 ===\n"
            "    1| echo hi\n"
            "—— 以上是全部内容。开头带“行号|”“>|”“..|”的行是对方给的原文，不带的才是\n"
            "本程序说的话 ——\n"
            "要决定的是：执行一条命令。\n"
            "（输入 a = 本次协助都允许：这次协助剩下的操作不再逐条询问，协助结束后恢复）\n"
            "允许吗？[y/N] ");
  h.answer("y");
  EXPECT_EQ(result.get(), ConfirmAnswer::kAllowed);
}

// At 40 columns the "    1| " prefix leaves 33 columns, so the 50 x's fold into 33 and 50 − 33 =
// 17 under the "   ..| " continuation prefix.
TEST(ConsoleConfirm, RemoteLinesFoldedWithContinuationPrefix) {
  Harness h(40, 24);
  std::string body = "命令：\n";
  render_numbered_block(body, std::string(50, 'x'));
  auto result = h.ask(question(body));
  const std::string screen = h.pty().read_until("[y/N] ");
  EXPECT_NE(screen.find("命令：\n    1| " + std::string(33, 'x') + "\n   ..| " +
                        std::string(17, 'x') + "\n"),
            std::string::npos)
      << screen;
  h.answer("n");
  EXPECT_EQ(result.get(), ConfirmAnswer::kDeclined);
}

// Each page is sized from its folded header and footer, so that the page and
// the question are on screen together: at 36x8 the last footer (without the
// "a" offer) takes 5 rows, which leaves two rows for the last page.
TEST(ConsoleConfirm, SmallestWindowPagesSoTheLastRowsStayWithTheQuestion) {
  Harness h(36, 8);
  std::string body;
  render_numbered_block(body, "l1\nl2\nl3\nl4\nl5\nl6");

  auto result = h.ask(question(body));
  // Reads up to the end of the paging prompt shown under a page that is not the last.
  std::string page = h.pty().read_until("拒绝 —— ");
  EXPECT_NE(page.find("    1| l1\n    2| l2\n    3| l3\n    4| l4\n—— 第 1/2 页"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("    5|"), std::string::npos);
  // An empty line, meaning Enter, turns the page.
  h.answer("");
  page = h.pty().read_until("[y/N] ");
  const std::string last_page =
      "\n=== 远程协助方请求执行命令 ===\n"
      "    5| l5\n"
      "    6| l6\n"
      "—— 以上是全部内容。开头带“行号|”\n"
      "“>|”“..|”的行是对方给的原文，不\n"
      "带的才是本程序说的话 ——\n"
      "要决定的是：执行一条命令。\n"
      "允许吗？[y/N] ";
  h.answer("y");
  EXPECT_EQ(result.get(), ConfirmAnswer::kAllowed);
  EXPECT_NE(page.find(last_page), std::string::npos) << page;
  // From the title to the question: the 8 rows on screen.
  EXPECT_EQ(std::count(last_page.begin(), last_page.end(), '\n'), 8);

  // Anything but Enter before the last page refuses.
  result = h.ask(question(body));
  // Reuses the same harness to show that answering y on a page before the last declines and prints
  // a notice.
  h.pty().read_until("拒绝 —— ");
  h.answer("y");
  EXPECT_EQ(result.get(), ConfirmAnswer::kDeclined);
  EXPECT_NE(h.pty().read_until("（内容没有看完，按拒绝处理）\n").find("内容没有看完"),
            std::string::npos);
}

// With the "a" offer the last footer takes 9 rows at 36 columns: no row of
// the body could be seen together with the question, so the question is
// refused as too small, naming the rows it needs.
TEST(ConsoleConfirm, WindowTooSmallForAPageWithItsQuestionRefuses) {
  Harness h(36, 8);
  auto result = h.ask(question("    1| rm -rf ~/important", true));
  // Reads with a 2000 ms limit, because here the refusal is printed without any prompt to wait
  // for.
  const std::string screen = unfolded(h.pty().read_until("发一次）\n", 2000));
  // If the future is still pending, the question was shown instead of refused. Answering n
  // unblocks its thread, so get() cannot hang.
  if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    ADD_FAILURE() << "the question was asked";
    h.answer("n");
  }
  EXPECT_EQ(result.get(), ConfirmAnswer::kDeclined);
  EXPECT_EQ(screen,
            "\n（终端窗口太小，显示不了远程协助方的请求，按拒绝处理。请把窗口拉大一些（至少 36 "
            "列、10 行），再让对方重新发一次）\n");
  EXPECT_EQ(screen.find("[y/N]"), std::string::npos);
}

TEST(ConsoleConfirm, WindowTooSmallRefuses) {
  const struct {
    int cols, rows;
  } cases[] = {{35, 24}, {80, 7}, {1, 1}};
  for (const auto& c : cases) {
    Harness h(c.cols, c.rows);
    // get() comes before any typing: a refusal returns without reading input.
    EXPECT_EQ(h.ask(question("    1| ls")).get(), ConfirmAnswer::kDeclined);
    // The console writer folds the message to the narrow window.
    const std::string screen = unfolded(h.pty().read_until("发一次）\n", 2000));
    EXPECT_EQ(screen,
              "\n（终端窗口太小，显示不了远程协助方的请求，按拒绝处理。请把窗口拉大一些（至少 36 "
              "列、8 行），再让对方重新发一次）\n")
        << c.cols << "x" << c.rows;
    EXPECT_EQ(screen.find("[y/N]"), std::string::npos);
  }
}

TEST(ConsoleConfirm, UnprintableBytesRefuse) {
  Harness h(80, 24);
  // An escape sequence in the body declines with a message, and so does DEL below.
  EXPECT_EQ(h.ask(question("    1| echo \x1b[2J")).get(), ConfirmAnswer::kDeclined);
  EXPECT_EQ(h.pty().read_until("按拒绝处理）\n", 2000),
            "\n（远程协助方的请求里有不能显示的字符，按拒绝处理）\n");
  EXPECT_EQ(h.ask(question("    1| a\x7f")).get(), ConfirmAnswer::kDeclined);
  h.pty().read_until("按拒绝处理）\n", 2000);

  ConfirmQuestion bad_summary = question("    1| ls");
  // A newline in the summary also declines, but the test expects nothing on screen.
  bad_summary.summary = "执行\n命令";
  EXPECT_EQ(h.ask(bad_summary).get(), ConfirmAnswer::kDeclined);
  EXPECT_EQ(h.pty().read_for(100), "") << "refused without a message";
}

TEST(ConsoleConfirm, TooFastAnswersDoNotCount) {
  Harness h(80, 24);
  const std::string too_fast = "（回答得太快了，这一次不算。请先把上面的内容看清楚，再回答。）\n";
  auto result = h.ask(question("    1| ls"));
  h.pty().read_until("[y/N] ");
  h.wait_listening();
  // No clock advance, so this answer arrives within the first second.
  h.pty().type("y\n");  // within the first second
  // rfind(text, 0) matches only at position 0, so these checks require the too-fast notice to open
  // the output before the repeated prompt.
  EXPECT_NE(h.pty().read_until("[y/N] ").rfind(too_fast, 0), std::string::npos);
  h.answer("y");
  EXPECT_EQ(result.get(), ConfirmAnswer::kAllowed);

  result = h.ask(question("    1| ls"));
  h.pty().read_until("[y/N] ");
  // Two too-fast answers each get the notice and a new prompt. The third declines the question
  // with a different notice.
  for (int i = 0; i < 2; ++i) {
    h.wait_listening();
    h.pty().type("y\n");
    EXPECT_EQ(h.pty().read_until("[y/N] ").rfind(too_fast, 0), 0u);
  }
  h.wait_listening();
  h.pty().type("y\n");
  EXPECT_EQ(result.get(), ConfirmAnswer::kDeclined);
  EXPECT_EQ(h.pty().read_until("按拒绝处理）\n"), "（回答总是来得比提问还快，按拒绝处理）\n");
}

TEST(ConsoleConfirm, LineStartedBeforeTheQuestionDoesNotCount) {
  Harness h(80, 24);
  auto result = h.ask(question("    1| ls"));
  h.pty().read_until("[y/N] ");
  h.answer("n");
  ASSERT_EQ(result.get(), ConfirmAnswer::kDeclined);

  // With no question asking, this whole line is expected to be discarded.
  h.pty().type("y\n");  // nobody is asking: dropped
  h.pty().type("y");    // the start of a line typed before the next question
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  h.clock().advance(10);
  result = h.ask(question("    1| ls"));
  h.pty().read_until("[y/N] ");
  h.wait_listening();
  h.clock().advance(1000);
  // This Enter ends the line begun before the question, and it must not count. If it did, the
  // pre-typed "y" would allow. The pause lets the reader take it before the real answer, n,
  // arrives.
  h.pty().type("\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  h.pty().type("n\n");
  EXPECT_EQ(result.get(), ConfirmAnswer::kDeclined);
}

TEST(ConsoleConfirm, OutputHeldBackWhileAsking) {
  Harness h(80, 24);
  auto result = h.ask(question("    1| ls"));
  h.pty().read_until("[y/N] ");
  // Output written while the prompt waits is held back and appears only after the answer.
  h.console().write(2, "12:00:00 [文件] 写入了 /tmp/x\n");
  EXPECT_EQ(h.pty().read_for(100), "");
  h.answer("y");
  EXPECT_EQ(result.get(), ConfirmAnswer::kAllowed);
  EXPECT_EQ(h.pty().read_until("/tmp/x\n"), "12:00:00 [文件] 写入了 /tmp/x\n");
}

TEST(ConsoleConfirm, WithdrawnQuestionNeedsTheNumber) {
  Harness h(80, 24);
  std::atomic<bool> withdrawn{false};
  // The confirm thread calls this poll while it waits. It reports a withdrawal once the flag
  // flips.
  auto poll = [&] { return withdrawn ? PromptStop::kWithdrawn : PromptStop::kNone; };
  auto result = h.ask(question("    1| ls"), poll);
  h.pty().read_until("[y/N] ");
  h.console().write(1, "held\n");
  h.wait_listening();
  withdrawn = true;
  const std::string number_line =
      "请输入数字 358 再按回车，表示您知道了。在这之前，输入 y、n "
      "或者直接按回车都不算数，后面的请求也都不会显示出来。\n";
  // The question's line is ended before the held-back output.
  EXPECT_EQ(h.pty().read_until(number_line),
            "\nheld\n"
            "\n\n*** 请求已作废 ***\n"
            "对方撤回了上面那个执行命令的请求（或者连接断开了）：它没有被执行，也不用再回答。\n"
            "对方如果再发来请求，会是一个新的请求，内容可能完全不一样，请重新从头看。\n" +
                number_line);

  const std::string reminder =
      "（上面有一个请求已经作废。请输入数字 358 再按回车，表示您知道了；在这之前后面的请求不会显示。）\n";
  h.console().write(2, "later\n");
  EXPECT_EQ(h.pty().read_until(reminder), "later\n" + reminder);

  h.answer("y");
  EXPECT_EQ(h.pty().read_until("再按回车。）\n"),
            "（上面那个请求已经作废，刚才输入的不算数，也不会算到别的请求上。请输入数字 358 "
            "再按回车。）\n");
  // Spaces around the number are accepted. Once acknowledged, the withdrawn question resolves as
  // declined.
  h.answer(" 358 ");
  EXPECT_EQ(result.get(), ConfirmAnswer::kDeclined);

  h.console().write(2, "after\n");
  EXPECT_EQ(h.pty().read_until("after\n"), "after\n") << "no reminder once acknowledged";
  result = h.ask(question("    1| ls"));
  // The question after an acknowledged withdrawal opens with a banner saying it is a new request,
  // ahead of the usual title.
  EXPECT_EQ(h.pty().read_until("[y/N] ").rfind(
                "\n=== 【注意：这是一个新的请求，和刚才作废的那个不是同一个】 ===\n=== "
                "远程协助方请求执行命令 ===\n",
                0),
            0u);
  h.answer("y");
  EXPECT_EQ(result.get(), ConfirmAnswer::kAllowed);
}

TEST(ConsoleConfirm, ExpiryTable) {
  const std::string expired = "上面那个执行命令的请求等了太久没有人回答，已经按拒绝处理：它没有被执行。\n";
  const std::string withdrawn = "对方撤回了上面那个执行命令的请求（或者连接断开了）";
  const struct {
    const char* name;
    int64_t advance_ms;
    bool withdraw;
    std::string expected;
  } cases[] = {
      {"deadline passes", 5000, false, expired},
      {"withdrawn less than 251 ms before the deadline", 4800, true, expired},
      {"withdrawn earlier", 4000, true, withdrawn},
  };
  for (const auto& c : cases) {
    Harness h(80, 24);
    std::atomic<bool> withdraw{false};
    auto poll = [&] { return withdraw ? PromptStop::kWithdrawn : PromptStop::kNone; };
    auto result = h.ask(question("    1| ls", false, 5000), poll);
    h.pty().read_until("[y/N] ");
    h.wait_listening();
    h.clock().advance(c.advance_ms);
    withdraw = c.withdraw;
    EXPECT_NE(h.pty().read_until("不会显示出来。\n").find(c.expected), std::string::npos) << c.name;
    h.answer("358");
    EXPECT_EQ(result.get(), ConfirmAnswer::kDeclined) << c.name;
  }
}

TEST(ConsoleConfirm, TerminalGoneWhileAsking) {
  int fds[2];
  // A pipe as input: closing the write end makes the reader see end of file while it is waiting
  // for an answer.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd input(fds[0]);
  UniqueFd typing(fds[1]);
  Harness h(80, 24, input.get());
  auto result = h.ask(question("    1| ls"));
  h.pty().read_until("[y/N] ");
  h.wait_listening();
  typing.reset();
  EXPECT_EQ(result.get(), ConfirmAnswer::kDeclined);
  EXPECT_EQ(h.pty().read_until(kNoTerminal), kNoTerminal);
  EXPECT_TRUE(h.confirm().terminal_unavailable());

  // Once the terminal is marked unavailable, later questions decline at once and do not print the
  // notice again.
  EXPECT_EQ(h.ask(question("    1| ls")).get(), ConfirmAnswer::kDeclined);
  EXPECT_EQ(h.pty().read_for(100), "") << "refused at once, the notice is not repeated";
}

TEST(ConsoleConfirm, InputAtEndOfFileRefusesEveryQuestionWithOneNotice) {
  // Reads from /dev/null return end of file immediately, so every question is refused. The notice
  // still appears only once.
  UniqueFd null_input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  Harness h(80, 24, null_input.get());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.ask(question("    1| ls")).get(), ConfirmAnswer::kDeclined);
  }
  EXPECT_EQ(count_of(h.pty().read_for(200), kNoTerminal), 1u);
  EXPECT_TRUE(h.confirm().terminal_unavailable());
}

// A waiting read asks its poll again at once when woken, however long its
// slice: a pairing console idles with long slices and relies on this.
TEST(TerminalReaderWake, WakeEndsTheSliceAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  FakeClock clock;
  // The pipe is never written, so only the poll or the wake can end the wait.
  TerminalReader reader(read_end.get(), clock);
  std::atomic<bool> withdrawn{false};
  std::atomic<int> polls{0};
  auto answer = std::async(std::launch::async, [&] {
    return reader.wait_for_answer(std::nullopt, [&] {
      ++polls;
      return withdrawn.load() ? 1 : 0;
    }, /*slice_ms=*/30000);
  });
  while (polls.load() == 0) std::this_thread::yield();
  withdrawn = true;
  reader.wake();
  // Ten seconds is well under the 30-second slice, so a ready result can only come from the wake
  // cutting the slice short.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the wake was lost";
  EXPECT_EQ(answer.get().outcome, TerminalReader::Outcome::kWithdrawn);
}

}  // namespace
}  // namespace tolvex

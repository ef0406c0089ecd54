/*
 * Tests the console that holds back output records while a prompt is on screen and flushes them to
 * their own streams when the prompt ends. It also covers how held records are cut when long, how a
 * writer waits on a full queue, how lines fold on a terminal, how notices are escaped, the
 * reminder after a withdrawn request, and the final goodbye, plus fd_write_all. Output is captured
 * through non-blocking pipes or a test pty. FakeClock, or GatedClock where a writer must be parked
 * mid-wait, makes every wait a measurable number of fake milliseconds.
 */
#include "diag/console.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "diag/console_writer.h"
#include "diag/test_pty.h"
#include "support/fake_clock.h"

namespace tolvex {
namespace {

using testing::FakeClock;
using testing::TestPty;

// A pipe whose read end never blocks, so that drain returns only what has already been written.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // Only the read end is made non-blocking. The write end stays blocking unless fill_pipe
    // changes it.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Room for everything a test holds back and flushes.
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  }
  // Reads until read returns 0 or -1; with the non-blocking read end, -1 means the pipe is empty.
  std::string drain() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(read_end.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

// A fake clock whose 20 ms writer sleeps can be held, so a test can park a
// writer in its wait; every other sleep advances time and yields briefly so
// released writers get the lock.
class GatedClock final : public Clock {
 public:
  int64_t monotonic_ms() const override { return fake_.monotonic_ms(); }
  void wall_time(int64_t* s, int32_t* ns) const override { fake_.wall_time(s, ns); }
  // Writer sleeps (kWriterSleepMs) are counted and may block while writers are held. Any other
  // sleep may release held writers and yields for 1 real ms. Both kinds then advance fake time by
  // the full amount requested.
  void sleep_ms(int64_t ms) override {
    if (ms == Console::kWriterSleepMs) {
      std::unique_lock<std::mutex> lock(mu_);
      ++writers_asleep_;
      cv_.notify_all();
      // Notifying before waiting wakes wait_for_sleeping_writer, which shares this condition
      // variable.
      cv_.wait(lock, [&] { return !hold_writers_; });
      --writers_asleep_;
    } else {
      // The flag is atomic because the test thread sets it while another thread may read it
      // outside mu_. It is never cleared, so once set, every later non-writer sleep releases the
      // writers.
      if (release_on_other_sleep_) release_writers();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fake_.advance(ms);
  }
  void hold_writers() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_writers_ = true;
  }
  void release_writers() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_writers_ = false;
    cv_.notify_all();
  }
  void wait_for_sleeping_writer() {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns once at least one writer is parked in its sleep.
    cv_.wait(lock, [&] { return writers_asleep_ > 0; });
  }
  void release_writers_on_next_other_sleep() { release_on_other_sleep_ = true; }

 private:
  FakeClock fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_writers_ = false;
  int writers_asleep_ = 0;
  std::atomic<bool> release_on_other_sleep_{false};
};

Console::Options options_for(int out_fd, int err_fd, Clock& clock) {
  Console::Options options;
  options.out_fd = out_fd;
  options.err_fd = err_fd;
  options.clock = &clock;
  return options;
}

// The marker that follows a cut record, carrying the number of bytes dropped. For 10000 ASCII
// bytes kept to 4096, it reports 5904.
std::string marker_for(size_t left_out) {
  return "【……这一行太长，后面还有 " + std::to_string(left_out) + " 个字节没有显示】\n";
}

// 16 records of 4000 bytes: 64032 of the 65536 bytes the queue holds.
void fill_queue_nearly(Console& console) {
  // Each queued record takes 2 bytes more than its text: 16 × 4002 = 64032.
  for (int i = 0; i < 16; ++i) console.write(2, std::string(4000, char('a' + i)));
}

TEST(ConsoleHoldBack, QueuesWhilePromptActiveThenFlushesEachToItsStream) {
  FakeClock clock;
  Pipe out, err;
  Console console(options_for(out.write_end.get(), err.write_end.get(), clock));
  EXPECT_TRUE(console.begin_prompt("Q?"));
  // The prompt itself is written at once, to the error stream.
  EXPECT_EQ(err.drain(), "Q?");
  console.write(1, "one\n");
  console.write(2, "two\n");
  console.write(1, "three\n");
  // Records written during the prompt are held back from both streams.
  EXPECT_EQ(out.drain(), "");
  EXPECT_EQ(err.drain(), "");
  console.end_prompt();
  EXPECT_EQ(out.drain(), "one\nthree\n");
  EXPECT_EQ(err.drain(), "two\n");
  console.write(1, "after\n");
  EXPECT_EQ(out.drain(), "after\n");
}

TEST(ConsoleHoldBack, KeepsOrderAcrossStreams) {
  FakeClock clock;
  Pipe both;
  // Both streams share one pipe, so the order of the flushed records is visible. The third record
  // is 3 bytes including a NUL, which must survive being held.
  Console console(options_for(both.write_end.get(), both.write_end.get(), clock));
  console.begin_prompt("Q?");
  console.write(1, "1");
  console.write(2, "2");
  console.write(1, std::string("3\0x", 3));
  console.write(2, "4");
  console.end_prompt();
  EXPECT_EQ(both.drain(), std::string("Q?123\0x4", 8));
}

TEST(ConsoleHoldBack, LongTextCutAtCharacterBoundary) {
  // "ab" is 2 bytes and each "中" is 3, so characters start at 2 + 3k. Byte 4094 = 2 + 3 × 1364
  // starts a character, which puts byte 4096 inside it. The cut therefore backs up to 4094 and
  // drops 10000 − 4094 = 5906 bytes.
  const std::string cjk = [] {
    std::string s = "ab";
    for (int i = 0; i < 3332; ++i) s += "中";
    return s + "xy";  // 10000 bytes; byte 4096 is inside a character
  }();
  ASSERT_EQ(cjk.size(), 10000u);
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"ascii", std::string(10000, 'a'), std::string(4096, 'a') + marker_for(5904)},
      {"cut before a split character", cjk, cjk.substr(0, 4094) + marker_for(5906)},
      {"exactly the limit", std::string(4096, 'b'), std::string(4096, 'b')},
      {"one byte over", std::string(4097, 'c'), std::string(4096, 'c') + marker_for(1)},
  };
  // The limit is 4096 bytes: a record of exactly that length is kept whole without a marker, and
  // one byte more is cut.
  for (const auto& c : cases) EXPECT_EQ(cut_held_text(c.text), c.expected) << c.name;

  FakeClock clock;
  Pipe out, err;
  Console console(options_for(out.write_end.get(), err.write_end.get(), clock));
  // Cutting applies only to held records; a record written while no prompt is up goes out whole.
  console.write(1, cjk);  // no prompt: written whole
  EXPECT_EQ(out.drain(), cjk);
  console.begin_prompt("Q?");
  console.write(1, cjk);
  console.end_prompt();
  EXPECT_EQ(out.drain(), cjk.substr(0, 4094) + marker_for(5906));
}

TEST(ConsoleHoldBack, FullQueueWriterWaits75SecondsThenWritesDirectly) {
  FakeClock clock;
  Pipe err;
  Console console(options_for(err.write_end.get(), err.write_end.get(), clock));
  console.begin_prompt("Q?");
  const int64_t start = clock.monotonic_ms();
  fill_queue_nearly(console);
  // 1502 + 2 = 1504 bytes brings the queue from 64032 to exactly 65536.
  console.write(2, std::string(1502, 'y'));  // exactly fills 65536 bytes
  EXPECT_EQ(clock.monotonic_ms(), start) << "a record that fits must not wait";
  EXPECT_EQ(err.drain(), "Q?");

  // This record no longer fits, so the writer waits kWriterWaitMs of fake time and then writes
  // straight to the stream.
  console.write(2, "late\n");
  EXPECT_EQ(clock.monotonic_ms() - start, Console::kWriterWaitMs);
  EXPECT_EQ(err.drain(), "late\n") << "written directly although the prompt is still on screen";

  console.end_prompt();
  const std::string flushed = err.drain();
  // The queue flushes exactly the 17 records: each is under 4096 bytes, so none gets a marker, and
  // the direct write was already drained.
  EXPECT_EQ(flushed.size(), 16 * 4000 + 1502u);
  EXPECT_EQ(flushed.substr(0, 4000), std::string(4000, 'a'));
  EXPECT_EQ(flushed.substr(flushed.size() - 1502), std::string(1502, 'y'));
}

TEST(ConsoleHoldBack, WaitingWriterWritesOnceThePromptEnds) {
  // Checks that a writer parked in its first 20 ms sleep writes normally once the prompt has
  // ended.
  GatedClock clock;
  Pipe err;
  Console console(options_for(err.write_end.get(), err.write_end.get(), clock));
  console.begin_prompt("Q?");
  fill_queue_nearly(console);
  console.write(2, std::string(1502, 'y'));
  clock.hold_writers();
  const int64_t start = clock.monotonic_ms();
  // The writer runs on its own thread because its write blocks while the queue is full.
  std::thread writer([&] { console.write(2, "late\n"); });
  clock.wait_for_sleeping_writer();
  console.end_prompt();
  clock.release_writers();
  writer.join();
  const std::string all = err.drain();
  EXPECT_EQ(all.substr(all.size() - 5), "late\n");
  // The first 2 bytes are the prompt "Q?".
  EXPECT_EQ(all.size(), 2 + 16 * 4000 + 1502 + 5u);
  // The writer slept only once: on waking it found no prompt and wrote after the flushed queue.
  EXPECT_EQ(clock.monotonic_ms() - start, Console::kWriterSleepMs);
}

// Checks that a new prompt lets a waiting writer out first.
TEST(ConsoleBeginPrompt, LetsWaitingWritersOutFirst) {
  GatedClock clock;
  Pipe err;
  Console console(options_for(err.write_end.get(), err.write_end.get(), clock));
  console.begin_prompt("Q1");
  fill_queue_nearly(console);
  console.write(2, std::string(1502, 'y'));
  clock.hold_writers();
  std::thread writer([&] { console.write(2, "late\n"); });
  clock.wait_for_sleeping_writer();
  console.end_prompt();
  err.drain();
  // The next non-writer sleep, expected to come from begin_prompt, releases the parked writer, so
  // "late\n" lands before the new prompt.
  clock.release_writers_on_next_other_sleep();
  console.begin_prompt("Q2");
  clock.release_writers();  // in case begin_prompt did not wait
  writer.join();
  EXPECT_EQ(err.drain(), "late\nQ2");
  console.end_prompt();
}

// Checks that begin_prompt stops waiting for a writer that stays parked.
TEST(ConsoleBeginPrompt, GivesUpOnWaitingWritersAfter3Seconds) {
  GatedClock clock;
  Pipe err;
  Console console(options_for(err.write_end.get(), err.write_end.get(), clock));
  console.begin_prompt("Q1");
  fill_queue_nearly(console);
  console.write(2, std::string(1502, 'y'));
  clock.hold_writers();
  std::thread writer([&] { console.write(2, "late\n"); });
  clock.wait_for_sleeping_writer();
  console.end_prompt();
  err.drain();
  const int64_t start = clock.monotonic_ms();
  console.begin_prompt("Q2");
  // begin_prompt's own sleeps advance GatedClock's fake time, so the whole wait shows up as
  // exactly kPromptWaitForWritersMs.
  EXPECT_EQ(clock.monotonic_ms() - start, Console::kPromptWaitForWritersMs);
  clock.release_writers();
  writer.join();
  // The released writer finds the new prompt up and its record is queued behind it.
  EXPECT_EQ(err.drain(), "Q2") << "the late writer is held back behind the new prompt";
  console.end_prompt();
  EXPECT_EQ(err.drain(), "late\n");
}

TEST(ConsoleFold, LinesFoldedOnARealTerminal) {
  // Output folds at 20 columns here. The rest of a long line continues on a new line after the "
  // ..| " prefix, so 30 bytes become 20 plus a continuation of 10.
  TestPty pty(20, 24);
  FakeClock clock;
  Console console(options_for(pty.slave(), pty.slave(), clock));
  console.write(1, std::string(30, 'x') + "\n");
  EXPECT_EQ(pty.read_until("\n   ..| " + std::string(10, 'x') + "\n"),
            std::string(20, 'x') + "\n   ..| " + std::string(10, 'x') + "\n");
  console.write(2, "short\n");
  EXPECT_EQ(pty.read_until("short\n"), "short\n");
}

TEST(ConsoleFold, UnknownWidthFoldsAtFortyColumns) {
  // A terminal that reports a width of zero is folded at 40 columns, so 45 bytes become 40 plus a
  // continuation of 5.
  TestPty pty(0, 0);
  FakeClock clock;
  Console console(options_for(pty.slave(), pty.slave(), clock));
  console.write(2, std::string(45, 'x'));
  EXPECT_EQ(pty.read_until("   ..| xxxxx"), std::string(40, 'x') + "\n   ..| xxxxx");
}

TEST(ConsoleFold, OutputThatIsNotATerminalIsUnchanged) {
  FakeClock clock;
  Pipe out;
  Console console(options_for(out.write_end.get(), out.write_end.get(), clock));
  const std::string long_line(300, 'x');
  console.write(1, long_line);
  EXPECT_EQ(out.drain(), long_line);
}

class ConsoleNotice : public ::testing::Test {
 protected:
  // TZ=UTC keeps the notice's clock time independent of the host. The wall time is set so that the
  // notice prefix reads 09:08:07.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // FakeClock's wall time is its base plus its monotonic seconds.
    clock_.set_wall(19000 * 86400 + 9 * 3600 + 8 * 60 + 7 - clock_.monotonic_ms() / 1000);
  }
  FakeClock clock_;
};

TEST_F(ConsoleNotice, ControlCharactersShownInSafeForm) {
  Pipe out, err;
  Console console(options_for(out.write_end.get(), err.write_end.get(), clock_));
  // The escape byte, the zero-width space and the embedded line feed are shown as bracketed
  // markers. The CJK text and the emoji pass through unchanged, and one real newline ends the
  // notice.
  console.notice("[命令] rm\x1b[2J\u200B -rf\n/tmp 中文 \U0001F600");
  EXPECT_EQ(err.drain(),
            "09:08:07 [命令] rm【U+001B】[2J【U+200B】 -rf【LF】/tmp 中文 \U0001F600\n");
  EXPECT_EQ(out.drain(), "") << "notices never go to standard output";
}

TEST_F(ConsoleNotice, HiddenCharactersAndImitatedMarkersShownInSafeForm) {
  Pipe out, err;
  Console console(options_for(out.write_end.get(), err.write_end.get(), clock_));
  // Characters that render blank or as overlays are shown by code point. A literal "【" in the text
  // is itself escaped as U+3010, so the text cannot fake a marker such as 【CR】.
  console.notice("[命令] echo \u3164\u2800\u0336x 【CR】");
  EXPECT_EQ(err.drain(), "09:08:07 [命令] echo 【U+3164】【U+2800】【U+0336】x 【U+3010】CR】\n");
}

// While a withdrawn number is set, the reminder follows every record on the error stream, even a
// record that went to standard output. Setting the number to the empty string stops it.
TEST(ConsoleReminder, FollowsDirectOutputWhileWithdrawnNumberSet) {
  FakeClock clock;
  Pipe out, err;
  Console console(options_for(out.write_end.get(), err.write_end.get(), clock));
  const std::string reminder =
      "（上面有一个请求已经作废。请输入数字 358 再按回车，表示您知道了；在这之前后面的请求不会显示。）\n";
  EXPECT_TRUE(console.write_straight_and_set_withdrawn("*** gone ***\n", "358"));
  EXPECT_EQ(err.drain(), "*** gone ***\n");
  console.write(1, "x\n");
  EXPECT_EQ(out.drain(), "x\n");
  EXPECT_EQ(err.drain(), reminder);
  console.write(2, "y\n");
  EXPECT_EQ(err.drain(), "y\n" + reminder);
  console.set_withdrawn_number("");
  console.write(2, "z\n");
  EXPECT_EQ(err.drain(), "z\n");
}

// A question that ended without an answer leaves the cursor behind it: held
// output must start on a line of its own, not where an answer would be typed.
TEST(ConsoleHoldBack, UnansweredPromptEndsItsLineBeforeHeldOutput) {
  const struct {
    const char* name;
    bool held;
    std::string expected;
  } cases[] = {
      {"output held back", true, "允许吗？[y/N] \n12:55:38 连接已断开\n"},
      {"nothing held back", false, "允许吗？[y/N] "},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Pipe both;
    Console console(options_for(both.write_end.get(), both.write_end.get(), clock));
    console.begin_prompt("允许吗？[y/N] ");
    if (c.held) console.write(2, "12:55:38 连接已断开\n");
    console.end_prompt_unanswered();
    EXPECT_EQ(both.drain(), c.expected) << c.name;
  }
}

// The goodbye is the last thing of the question machinery on screen: no
// withdrawn-request reminder after it, no acknowledgement or page later.
TEST(ConsoleLast, NothingOfAQuestionFollowsTheGoodbye) {
  // After write_last, the straight writes and begin_prompt return false and print nothing, and a
  // withdrawn number set afterwards has no effect.
  FakeClock clock;
  Pipe out, err;
  Console console(options_for(out.write_end.get(), err.write_end.get(), clock));
  EXPECT_TRUE(console.write_straight_and_set_withdrawn("*** gone ***\n", "358"));
  EXPECT_EQ(err.drain(), "*** gone ***\n");
  console.write_last(1, "已断开，再见。\n");
  EXPECT_EQ(out.drain(), "已断开，再见。\n");
  EXPECT_EQ(err.drain(), "") << "no reminder after the goodbye";

  EXPECT_FALSE(console.write_straight_and_set_withdrawn("*** gone ***\n", "421"));
  EXPECT_FALSE(console.write_straight("（上面那个请求已经作废）\n"));
  EXPECT_FALSE(console.begin_prompt("允许吗？[y/N] "));
  console.set_withdrawn_number("555");
  console.end_prompt_unanswered();
  EXPECT_EQ(err.drain(), "");
  // A late activity notice is still a record: written, without reminder.
  console.write(2, "12:00:00 [已拒绝] 执行命令: ls\n");
  EXPECT_EQ(err.drain(), "12:00:00 [已拒绝] 执行命令: ls\n");
}

TEST(ConsoleLast, QuestionStillOnScreenIsEndedAndHeldOutputKept) {
  // A prompt still up when the goodbye is written is ended with a newline, any held record is
  // flushed, and then the goodbye follows. After that, nothing is held back.
  for (const bool held : {true, false}) {
    FakeClock clock;
    Pipe both;
    Console console(options_for(both.write_end.get(), both.write_end.get(), clock));
    console.begin_prompt("允许吗？[y/N] ");
    if (held) console.write(2, "held\n");
    console.write_last(1, "已断开，再见。\n");
    EXPECT_EQ(both.drain(),
              std::string("允许吗？[y/N] \n") + (held ? "held\n" : "") + "已断开，再见。\n")
        << held;
    console.write(2, "late\n");
    EXPECT_EQ(both.drain(), "late\n") << "not held back: no question is on screen";
  }
}

TEST(ProcessConsole, ActivityNoticeGoesToStandardError) {
  Pipe err;
  // Flushing first keeps buffered stderr text from earlier output out of the pipe.
  fflush(stderr);
  UniqueFd saved(dup(2));
  ASSERT_TRUE(saved.valid());
  dup2(err.write_end.get(), 2);
  activity_notice("[文件] %s %d", "a\tb", 7);
  log_line("ignored %d", 1);
  log_register_secret("s3cret");
  // Stderr is restored before any assertion, so failure messages reach the real stream.
  dup2(saved.get(), 2);
  const std::string text = err.drain();
  // The output must be exactly a 9-byte "HH:MM:SS " prefix plus the escaped notice, with nothing
  // written by log_line or log_register_secret. The tab is shown as a marker.
  ASSERT_EQ(text.size(), 9 + std::string("[文件] a【Tab】b 7\n").size()) << text;
  EXPECT_EQ(text.substr(2, 1), ":");
  EXPECT_EQ(text.substr(9), "[文件] a【Tab】b 7\n");
}

// Switches the write end to non-blocking and writes until a write fails, which leaves the pipe
// full; with the 1 MiB size set by Pipe, that takes about 1 MiB.
void fill_pipe(int fd) {
  fcntl(fd, F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'f');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
}

TEST(FdWriteAll, GivesUpAfter3000BlockedWrites) {
  Pipe p;
  fill_pipe(p.write_end.get());
  FakeClock clock;
  const int64_t start = clock.monotonic_ms();
  EXPECT_FALSE(fd_write_all(p.write_end.get(), "x", 1, clock));
  // 3000 retries with a 10 ms fake sleep between them come to 30000 fake ms.
  EXPECT_EQ(clock.monotonic_ms() - start, 3000 * 10);
}

TEST(FdWriteAll, RetriesBlockedWritesUntilDrained) {
  Pipe p;
  // Shrinking the pipe to 4096 bytes before filling it means the 100000-byte payload needs many
  // blocked retries. This call uses no test clock, so its retries take real time.
  fcntl(p.write_end.get(), F_SETPIPE_SZ, 4096);
  fill_pipe(p.write_end.get());
  const std::string payload(100000, 'p');
  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t got = 0;
    // The reader stops once it has counted every payload byte, or after 20 real seconds.
    while (got < payload.size() && std::chrono::steady_clock::now() < give_up) {
      const std::string more = p.drain();
      got += size_t(std::count(more.begin(), more.end(), 'p'));
      received += more;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(fd_write_all(p.write_end.get(), payload.data(), payload.size()));
  reader.join();
  // The received text starts with the 'f' filler from fill_pipe, so the payload must follow from
  // the first 'p' in one unbroken run.
  const size_t first = received.find('p');
  ASSERT_NE(first, std::string::npos);
  EXPECT_TRUE(received.compare(first, std::string::npos, payload) == 0)
      << "received " << received.size() - first << " of " << payload.size() << " bytes";
}

TEST(FdWriteAll, OtherErrorsStop) {
  EXPECT_FALSE(fd_write_all(-1, "x", 1));
  UniqueFd read_only(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(fd_write_all(read_only.get(), "x", 1));
  // A zero-length write succeeds even on a descriptor that cannot be written.
  EXPECT_TRUE(fd_write_all(read_only.get(), "", 0));
}

// SIGPIPE is ignored inside the child, yet the child is expected to die of SIGPIPE, so
// fd_write_all must end the process itself on a broken pipe. Both _exit calls end the child with a
// normal exit, which makes the test fail.
TEST(FdWriteAllDeathTest, BrokenPipeEndsTheProcessWithSigpipe) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);  // as the agent runs
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        close(fds[0]);
        fd_write_all(fds[1], "x", 1);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace tolvex

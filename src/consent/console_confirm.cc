/*
 * Asks the person at the terminal to confirm an operation and reads their typed answer. confirm
 * refuses at once when the terminal reader cannot run or the question holds control bytes. ask
 * lays the body out for the window, shows it page by page, waits on the TerminalReader for each
 * line and rejects answers that come too fast. acknowledge handles a withdrawn or expired question
 * by requiring a typed number before anything else is shown. The banner and no-terminal flags
 * persist across calls, and process_console_confirm supplies the one process-wide instance.
 */
#include "consent/console_confirm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "consent/console_confirm_layout.h"
#include "consent/console_confirm_reader.h"
#include "diag/console_writer.h"

namespace tolvex {
namespace {

constexpr std::string_view kNoTerminal = "（没有可用的终端输入，按拒绝处理）\n";
constexpr std::string_view kUnprintable = "\n（远程协助方的请求里有不能显示的字符，按拒绝处理）\n";
constexpr std::string_view kWriteFailed = "（终端这会儿写不进去，提问没有显示完整，按拒绝处理）\n";
constexpr std::string_view kAlwaysTooFast = "（回答总是来得比提问还快，按拒绝处理）\n";
constexpr std::string_view kTooFast =
    "（回答得太快了，这一次不算。请先把上面的内容看清楚，再回答。）\n";
constexpr std::string_view kNotRead = "（内容没有看完，按拒绝处理）\n";
constexpr int kMaxTooFastAnswers = 3;
constexpr int kDefaultRows = 24;
constexpr int kDefaultColumnsTerminal = 40;
constexpr int kDefaultColumnsOther = 80;

// Bytes below 0x20 and DEL count as unprintable. A line feed is allowed only when
// line_feeds_allowed is set, so the body may span lines but the summary may not.
bool has_unprintable_byte(std::string_view text, bool line_feeds_allowed) {
  return std::any_of(text.begin(), text.end(), [&](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && !(line_feeds_allowed && b == '\n')) || b == 0x7F;
  });
}

// The default source of the acknowledgement number's bytes; it fails when the device cannot be
// opened or yields fewer than two bytes.
bool read_urandom(unsigned char out[2]) {
  UniqueFd fd;
  {
    MutexLock lock(fd_lock());
    fd.reset(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  }
  return fd.valid() && read(fd.get(), out, 2) == 2;
}

struct QuestionSize {
  size_t cols;
  int rows;
};

// The size to lay a question out for, or none when the window is too small.
std::optional<QuestionSize> question_size(const TerminalSize& size) {
  // A known, nonzero dimension below its minimum refuses the question. A 0 in either dimension
  // keeps that dimension's default.
  int cols = size.is_terminal ? kDefaultColumnsTerminal : kDefaultColumnsOther;
  int rows = kDefaultRows;
  if (size.known) {
    if (size.rows > 0 && size.rows < kMinQuestionRows) return std::nullopt;
    if (size.cols > 0 && size.cols < kMinQuestionColumns) return std::nullopt;
    if (size.rows > 0) rows = size.rows;
    if (size.cols > 0) cols = size.cols;
  }
  return QuestionSize{static_cast<size_t>(cols), rows};
}

// Returns the text from the first row's start through the last row's end, inclusive. For example,
// first 2 and count 3 spans rows[2].start to rows[4].end. A page starting at or past the last row
// yields an empty view.
std::string_view page_rows_text(const QuestionRows& rows, size_t first, size_t count) {
  const size_t last = std::min(first + count, rows.rows.size());
  if (first >= last) return {};
  const size_t start = rows.rows[first].start;
  return std::string_view(rows.text).substr(start, rows.rows[last - 1].end + 1 - start);
}

}  // namespace

// Each unset option falls back to the process console, the system clock or /dev/urandom, and the
// reader runs on whichever clock was chosen.
ConsoleConfirm::ConsoleConfirm(Options options)
    : console_(options.console != nullptr ? *options.console : process_console()),
      clock_(options.clock != nullptr ? *options.clock : system_clock()),
      random_two_bytes_(options.random_two_bytes ? std::move(options.random_two_bytes)
                                                 : read_urandom),
      reader_(std::make_unique<TerminalReader>(options.input_fd, clock_, options.process_wide)) {}

ConsoleConfirm::~ConsoleConfirm() = default;

bool ConsoleConfirm::listening_for_answer() const { return reader_->listening(); }

ConfirmAnswer ConsoleConfirm::confirm(const ConfirmQuestion& question, const PromptPoll& poll) {
  // These early refusals never reach end_prompt.
  if (refuse_without_terminal() || refuse_unshowable(question)) return ConfirmAnswer::kDeclined;
  Outcome outcome = ask(question, poll);
  switch (outcome.end) {
    case End::kWithdrawn:
    case End::kExpired:
      acknowledge(question.title, outcome.end);
      return ConfirmAnswer::kDeclined;
    // A reader lost mid-question marks the terminal unavailable for later calls and sets the
    // no-terminal notice as this call's closing message.
    case End::kGone:
      terminal_unavailable_ = true;
      no_terminal_notice_printed_ = true;
      outcome.message = kNoTerminal;
      break;
    case End::kAnswered:
    case End::kRefused:
      break;
  }
  if (!outcome.message.empty()) console_.write_straight(outcome.message);
  console_.end_prompt();
  return outcome.answer;
}

bool ConsoleConfirm::refuse_without_terminal() {
  // The no-terminal notice goes to stream 2 once per instance. Later refusals stay silent but
  // still set terminal_unavailable_.
  if (reader_->ensure_started() && !reader_->gone_without_answer()) return false;
  terminal_unavailable_ = true;
  if (!no_terminal_notice_printed_) {
    no_terminal_notice_printed_ = true;
    console_.write(2, kNoTerminal);
  }
  return true;
}

bool ConsoleConfirm::refuse_unshowable(const ConfirmQuestion& question) {
  if (has_unprintable_byte(question.body, true)) {
    console_.write(2, kUnprintable);
    return true;
  }
  // An unshowable summary declines silently, unlike an unshowable body.
  return has_unprintable_byte(question.summary, false);
}

ConsoleConfirm::Outcome ConsoleConfirm::ask(const ConfirmQuestion& question,
                                            const PromptPoll& poll) {
  // A negative time limit becomes 0, so the deadline has already passed and any line typed is
  // treated as expired.
  const int64_t deadline = clock_.monotonic_ms() + std::max<int64_t>(question.time_limit_ms, 0);
  const std::optional<QuestionSize> size = question_size(console_.terminal_size(2));
  if (!size) {
    console_.write(2, window_too_small_text(kMinQuestionColumns, kMinQuestionRows));
    return {End::kRefused, ConfirmAnswer::kDeclined, {}};
  }
  TerminalReader::Poll reader_poll;
  if (poll) reader_poll = [&poll] { return static_cast<int>(poll()); };

  const QuestionRows rows = fold_question_body(question.body, size->cols);
  const std::string first_header = question_header(question.title, new_request_banner_);
  const std::string header = question_header(question.title, false);
  const std::vector<size_t> pages =
      plan_question_pages(rows.rows.size(), size->cols, size->rows, first_header, header,
                          question.summary, question.allow_all_offered);
  if (pages.empty()) {
    // The last rows would have scrolled away before the question is asked.
    const int needed = question_rows_needed(size->cols, first_header, question.summary,
                                            question.allow_all_offered);
    console_.write(2, window_too_small_text(static_cast<int>(size->cols), needed));
    return {End::kRefused, ConfirmAnswer::kDeclined, {}};
  }
  // The banner is cleared only once a layout fits, so a question refused as too small leaves it
  // for the next question.
  new_request_banner_ = false;
  int too_fast = 0;
  size_t first_row = 0;
  for (size_t page = 0; page < pages.size(); ++page) {
    const std::string footer =
        question_footer(page, pages.size(), question.summary, question.allow_all_offered);
    const std::string_view page_rows_view = page_rows_text(rows, first_row, pages[page]);
    first_row += pages[page];
    if (!show(page_text(page == 0 ? first_header : header, size->cols, page_rows_view, footer))) {
      return {End::kRefused, ConfirmAnswer::kDeclined, std::string(kWriteFailed)};
    }
    TerminalReader::Answer answer;
    // A too-fast line is not an answer: the footer is shown again. The third too-fast line within
    // one question, counted across all its pages, declines it.
    for (;;) {
      answer = reader_->wait_for_answer(deadline, reader_poll);
      if (answer.outcome != TerminalReader::Outcome::kLine || !answer.too_fast) break;
      if (++too_fast >= kMaxTooFastAnswers) {
        return {End::kRefused, ConfirmAnswer::kDeclined, std::string(kAlwaysTooFast)};
      }
      if (!show(fold_program_text(std::string(kTooFast) + footer, size->cols))) {
        return {End::kRefused, ConfirmAnswer::kDeclined, std::string(kWriteFailed)};
      }
    }
    switch (answer.outcome) {
      case TerminalReader::Outcome::kWithdrawn:
        return {End::kWithdrawn, {}, {}};
      case TerminalReader::Outcome::kExpired:
        return {End::kExpired, {}, {}};
      case TerminalReader::Outcome::kGone:
        return {End::kGone, {}, {}};
      case TerminalReader::Outcome::kLine:
        break;
    }
    // The request may have been withdrawn while the person was typing.
    const PromptStop stop = poll ? poll() : PromptStop::kNone;
    if (stop == PromptStop::kWithdrawn) return {End::kWithdrawn, {}, {}};
    // A line returned at or after the deadline is treated as expired, even though the reader
    // delivered it.
    if (stop == PromptStop::kTimedOut || clock_.monotonic_ms() >= deadline) {
      return {End::kExpired, {}, {}};
    }
    const std::string reply = normalize_answer(answer.line);
    // Every page except the last must be passed with an empty line; any other text declines the
    // question as not read.
    if (page + 1 < pages.size()) {
      if (reply.empty()) continue;
      return {End::kRefused, ConfirmAnswer::kDeclined, std::string(kNotRead)};
    }
    // On the last page, y or yes allows the operation. a or all allows it for the whole
    // assistance, but only when that choice was offered. Anything else, including an empty line,
    // declines.
    if (reply == "y" || reply == "yes") return {End::kAnswered, ConfirmAnswer::kAllowed, {}};
    if (question.allow_all_offered && (reply == "a" || reply == "all")) {
      return {End::kAnswered, ConfirmAnswer::kAllowedForAssistance, {}};
    }
    return {End::kAnswered, ConfirmAnswer::kDeclined, {}};
  }
  return {End::kRefused, ConfirmAnswer::kDeclined, {}};  // not reached: pages >= 1
}

bool ConsoleConfirm::show(std::string_view text) {
  const bool written = console_.begin_prompt(text);
  reader_->question_shown();
  return written;
}

std::string ConsoleConfirm::page_text(std::string_view header, size_t width, std::string_view rows,
                                      std::string_view footer) {
  std::string out = fold_program_text(header, width);
  out.append(rows).append(fold_program_text(footer, width));
  return out;
}

std::string ConsoleConfirm::acknowledgement_number() {
  unsigned char bytes[2];
  unsigned value;
  // The number is 100 + value % 900, so it always has three digits, from 100 to 999. For example,
  // bytes 0x12 and 0x34 give 4660, and 4660 % 900 = 160, which yields "260". Without random bytes,
  // the clock's two low bytes are used in swapped order.
  if (random_two_bytes_(bytes)) {
    value = (unsigned(bytes[0]) << 8) | bytes[1];
  } else {
    const auto ms = static_cast<uint64_t>(clock_.monotonic_ms());
    value = unsigned((ms & 0xFF) << 8) | unsigned((ms >> 8) & 0xFF);
  }
  char number[8];
  snprintf(number, sizeof number, "%03u", 100 + value % 900);
  return number;
}

void ConsoleConfirm::acknowledge(std::string_view title, End end) {
  const std::string number = acknowledgement_number();
  console_.end_prompt_unanswered();
  std::string text = "\n\n*** 请求已作废 ***\n";
  if (end == End::kExpired) {
    text.append("上面那个")
        .append(title)
        .append("的请求等了太久没有人回答，已经按拒绝处理：它没有被执行。\n");
  } else {
    text.append("对方撤回了上面那个")
        .append(title)
        .append("的请求（或者连接断开了）：它没有被执行，也不用再回答。\n");
  }
  text += "对方如果再发来请求，会是一个新的请求，内容可能完全不一样，请重新从头看。\n";
  text += "请输入数字 " + number +
          " 再按回车，表示您知道了。在这之前，输入 y、n "
          "或者直接按回车都不算数，后面的请求也都不会显示出来。\n";
  console_.write_straight_and_set_withdrawn(text, number);
  reader_->question_shown();
  // There is no deadline here. Each line other than the number gets a reminder, and only a
  // non-line outcome from the reader ends the wait without the number.
  for (;;) {
    const TerminalReader::Answer answer = reader_->wait_for_answer(std::nullopt, {});
    if (answer.outcome != TerminalReader::Outcome::kLine) break;
    if (normalize_answer(answer.line) == number) break;
    console_.write_straight(
        "（上面那个请求已经作废，刚才输入的不算数，也不会算到别的请求上。请输入数字 " + number +
        " 再按回车。）\n");
  }
  // Clears the withdrawn number and makes the next question show the new-request banner.
  console_.set_withdrawn_number("");
  new_request_banner_ = true;
}

ConsoleConfirm& process_console_confirm() {
  // Never destroyed: its reader thread lives as long as the process.
  static ConsoleConfirm* instance = [] {
    ConsoleConfirm::Options options;
    options.process_wide = true;
    return new ConsoleConfirm(std::move(options));
  }();
  return *instance;
}

ConfirmAnswer console_confirm(std::string_view title, std::string_view summary,
                              std::string_view body, int64_t time_limit_ms, const PromptPoll& poll,
                              bool allow_all_offered) {
  return process_console_confirm().confirm(
      ConfirmQuestion{title, summary, body, time_limit_ms, allow_all_offered}, poll);
}

bool terminal_input_unavailable() { return process_console_confirm().terminal_unavailable(); }

}  // namespace tolvex

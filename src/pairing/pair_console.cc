#include "pairing/pair_console.h"

#include "base/ascii.h"
#include "base/wipe.h"
#include "consent/console_confirm.h"
#include "consent/console_confirm_reader.h"
#include "diag/console.h"

namespace tolvex {
namespace {

constexpr size_t kMaxLineChars = 255;
// The session wakes a waiting read at every change, so the slice is only a
// safety net; a short one would wake an idle agent many times a second.
constexpr int64_t kReadSliceMs = 1000;

class TerminalPairConsole final : public PairConsole {
 public:
  explicit TerminalPairConsole(TerminalReader& reader) : reader_(reader) {}

  void write(int stream, std::string_view text) override { console_write(stream, text); }
  void notice(std::string_view text) override {
    activity_notice("%.*s", static_cast<int>(text.size()), text.data());
  }
  void input_shown() override {
    if (reader_.ensure_started()) reader_.question_shown();
  }
  Read read_line(std::string& line, const std::function<bool()>& stop) override {
    if (!reader_.ensure_started()) return Read::kClosed;
    TerminalReader::Answer answer =
        reader_.wait_for_answer(std::nullopt, [&stop] { return stop() ? 1 : 0; }, kReadSliceMs);
    switch (answer.outcome) {
      case TerminalReader::Outcome::kLine:
        line = clean_console_line(answer.line);
        secure_wipe(answer.line);  // may be a typed assist code
        return Read::kLine;
      case TerminalReader::Outcome::kGone:
        return Read::kClosed;
      default:
        return Read::kStopped;
    }
  }

 private:
  // The reader is the process-wide one, which is never destroyed.
  std::function<void()> waker() override {
    return [&reader = reader_] { reader.wake(); };
  }

  TerminalReader& reader_;
};

}  // namespace

std::string clean_console_line(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c >= 0x20 && c <= 0x7E && out.size() < kMaxLineChars) out.push_back(c);
  }
  return out;
}

bool is_yes_answer(std::string_view line) {
  const size_t first = line.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  line.remove_prefix(first);
  return line == "y" || line == "Y" || equal_fold(line, "yes");
}

std::unique_ptr<PairConsole> make_terminal_pair_console() {
  return std::make_unique<TerminalPairConsole>(process_console_confirm().terminal_reader());
}

}  // namespace tolvex

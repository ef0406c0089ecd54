// The title as escape sequences on standard error. They go straight to the
// descriptor, not through the console writer: a prompt on screen holds
// console output back, and the title must change while it is there.
#include <unistd.h>

#include <cstdlib>

#include "base/ascii.h"
#include "diag/console.h"
#include "diag/title.h"

namespace tolvex {
namespace {

constexpr std::string_view kPush = "\x1b[22;0t";
constexpr std::string_view kPop = "\x1b[23;0t";

std::optional<std::string> term_from_environment() {
  const char* v = std::getenv("TERM");
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool terminal_title_supported(std::optional<std::string_view> term, bool is_terminal) {
  if (!term || term->empty() || !is_terminal) return false;
  if (term->size() > 7) return true;
  return !equal_fold(*term, "dumb") && !equal_fold(*term, "linux");
}

TerminalTitle::TerminalTitle(int fd, std::function<std::optional<std::string>()> term)
    : fd_(fd), term_(term ? std::move(term) : term_from_environment) {}

bool TerminalTitle::supported() const {
  const std::optional<std::string> term = term_();
  if (!term || term->empty()) return false;
  return terminal_title_supported(*term, ::isatty(fd_) == 1);
}

void TerminalTitle::show(std::string_view title) {
  if (!supported()) return;
  for (unsigned char c : title) {
    if (c < 0x20 || c == 0x7f) return;
  }
  std::string sequence = "\x1b]0;";
  sequence.append(title);
  sequence.push_back('\x07');
  MutexLock lock(output_lock_);
  if (restored_) return;
  if (!pushed_) {
    pushed_ = true;
    (void)fd_write_all(fd_, kPush.data(), kPush.size());
  }
  (void)fd_write_all(fd_, sequence.data(), sequence.size());
}

void TerminalTitle::restore() {
  MutexLock lock(output_lock_);
  restored_ = true;
  if (!pushed_) return;
  pushed_ = false;
  if (supported()) (void)fd_write_all(fd_, kPop.data(), kPop.size());
}

}  // namespace tolvex

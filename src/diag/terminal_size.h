// What the window-size query says about a descriptor. The console writer
// folds lines to the width; the console question lays pages out for the
// size. Any thread.
#pragma once

#include <functional>

namespace tolvex {

struct TerminalSize {
  bool is_terminal = false;  // isatty
  bool known = false;        // the window-size query answered
  int rows = 0;
  int cols = 0;
};

// The real query: isatty and TIOCGWINSZ.
TerminalSize query_terminal_size(int fd);

// The seam that tests replace.
using TerminalSizeQuery = std::function<TerminalSize(int fd)>;

}  // namespace tolvex

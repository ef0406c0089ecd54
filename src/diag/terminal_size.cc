#include "diag/terminal_size.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace tolvex {

TerminalSize query_terminal_size(int fd) {
  TerminalSize size;
  size.is_terminal = isatty(fd) == 1;
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0) {
    size.known = true;
    size.rows = ws.ws_row;
    size.cols = ws.ws_col;
  }
  return size;
}

}  // namespace tolvex

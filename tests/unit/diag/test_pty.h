// A real pseudo-terminal for tests: the agent side (slave) is what the code
// under test writes to and reads from; the test plays the person at the
// master. The slave is in raw mode so bytes pass unchanged (no CR added to
// line feeds, no echo). Test-only; one thread drives the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace tolvex::testing {

class TestPty {
 public:
  TestPty(int cols, int rows) {
    int master = -1;
    int slave = -1;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    master_.reset(master);
    slave_.reset(slave);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }

  int master() const { return master_.get(); }
  int slave() const { return slave_.get(); }
  void close_master() { master_.reset(); }

  // The person types bytes.
  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  // Reads from the master until the screen so far contains needle or the
  // time-out passes; returns everything read by this call and keeps it.
  std::string read_until(std::string_view needle, int timeout_ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const size_t from = screen_.size();
    while (screen_.find(needle, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(int(left.count()))) break;
    }
    return screen_.substr(from);
  }

  // Everything that arrives within wait_ms.
  std::string read_for(int wait_ms) {
    const size_t from = screen_.size();
    while (read_some(wait_ms)) {
    }
    return screen_.substr(from);
  }

  const std::string& screen() const { return screen_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{master(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master(), buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, size_t(n));
    return true;
  }

  UniqueFd master_;
  UniqueFd slave_;
  std::string screen_;
};

}  // namespace tolvex::testing

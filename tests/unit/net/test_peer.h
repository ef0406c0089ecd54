// A scripted loopback peer for the network tests: listens on 127.0.0.1,
// accepts one connection on its own thread and runs a script on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace tolvex::testing {

inline bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads until the text contains stop (or the peer closes / 64 KiB).
inline std::string recv_until(int fd, const std::string& stop) {
  std::string got;
  char buf[4096];
  while (got.find(stop) == std::string::npos && got.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A listening socket on 127.0.0.1 with a port the system chose.
struct LoopbackListener {
  explicit LoopbackListener(int backlog = 4) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), backlog);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = std::to_string(ntohs(a.sin_port));
  }
  UniqueFd fd;
  std::string port;
};

// Accepts one connection and runs script(fd) on a thread; joins on
// destruction.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int)> script)
      : thread_([this, script = std::move(script)] {
          UniqueFd conn(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
          if (conn) script(conn.get());
        }) {}
  ~ScriptedPeer() {
    ::shutdown(listener_.fd.get(), SHUT_RDWR);  // releases an accept that never got a client
    thread_.join();
  }
  const std::string& port() const { return listener_.port; }

 private:
  LoopbackListener listener_;
  std::thread thread_;
};

}  // namespace tolvex::testing

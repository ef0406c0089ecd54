// Plain TCP ping-pong on loopback: the floor the agent's round trips are
// measured against. A forked process (like the agent, another process)
// answers every request of `request_size` bytes with `answer_size` bytes, one
// write per answer; the client keeps `depth` requests in flight.
//
// Threads: one thread owns an instance. start() forks, so call it before the
// process starts threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"

namespace tolvex::bench {

class TcpPingPong {
 public:
  static Result<std::unique_ptr<TcpPingPong>> start(size_t request_size, size_t answer_size);
  ~TcpPingPong();
  TcpPingPong(const TcpPingPong&) = delete;
  TcpPingPong& operator=(const TcpPingPong&) = delete;

  // Runs `count` round trips; returns each latency in microseconds and sets
  // *wall_seconds to the time from the first send to the last answer.
  Result<std::vector<double>> run(size_t count, int depth, double* wall_seconds);

  pid_t child() const { return child_; }

 private:
  TcpPingPong(UniqueFd socket, pid_t child, size_t request_size, size_t answer_size);

  UniqueFd socket_;
  pid_t child_ = -1;
  size_t request_size_;
  size_t answer_size_;
  std::vector<char> request_;
  std::vector<char> in_;
};

}  // namespace tolvex::bench

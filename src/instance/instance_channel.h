// The instance lock and the instance socket: the first agent of a state
// file holds an exclusive flock on the lock file and listens on the socket;
// a later start sends its live request there and reads a 4-byte answer.
//
// The lock is flock, not fcntl: an fcntl lock would be dropped as soon as
// any descriptor of the file closed in this process (a technician reading
// the lock file would free it). Both ends check with SO_PEERCRED that the
// other runs as the same user.
//
// Threads: the sender runs on the main thread of the second start; the
// listener has a thread of its own (SIGINT and SIGTERM blocked), which calls
// the handler one connection at a time; start and stop on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/status.h"
#include "base/unique_fd.h"
#include "base/wipe.h"
#include "instance/instance_paths.h"
#include "instance/live_request.h"

namespace tolvex {

struct LockAttempt {
  enum class Outcome { kTaken, kHeldElsewhere, kFailed };
  Outcome outcome = Outcome::kFailed;
  UniqueFd fd;  // open (and locked) only when kTaken
};

// Opens (creating with 0600, never through a symbolic link) the lock file,
// which must be a regular file of the effective user, and tries the
// exclusive lock without waiting.
LockAttempt try_instance_lock(const std::string& path);

struct SendTimes {
  int attempts = 50;
  int64_t retry_ms = 100;  // while the socket is not there (yet)
  int64_t send_ms = 3000;  // for the length, and again for the request
  int64_t answer_ms = 5000;
};

// Sends one encoded request (wiped afterwards) and returns the answer code;
// an error when it could not be delivered or no answer came.
Result<uint32_t> send_live_request(const std::string& socket_path, SecretString frame, Clock& clock,
                                   const SendTimes& times = {});

using LiveHandler = std::function<uint32_t(const LiveRequest&)>;

// The listening side: created only by the lock's holder.
class InstanceListener {
 public:
  static constexpr int64_t kIoMs = 2000;

  // Binds the socket (replacing a stale socket file, never another kind of
  // file), mode 0600, backlog 8, and starts the thread. An empty handler
  // answers 263 (an agent that cannot apply requests).
  static Result<std::unique_ptr<InstanceListener>> start(const std::string& socket_path, IdRules rules,
                                                         LiveHandler handler);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Wakes and joins the thread, closes the socket and removes its file.
  // Idempotent.
  void stop();

 private:
  InstanceListener(std::string path, IdRules rules, LiveHandler handler)
      : path_(std::move(path)), rules_(std::move(rules)), handler_(std::move(handler)) {}
  void run();
  void serve(int fd);

  const std::string path_;
  const IdRules rules_;
  const LiveHandler handler_;
  UniqueFd listen_fd_;
  bool bound_ = false;  // the socket file is this listener's
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The primary instance: the held lock, and the listener once started.
// stop() ends the listener, removes the socket file and releases the lock.
class SingleInstance {
 public:
  SingleInstance(InstancePaths paths, UniqueFd lock) : paths_(std::move(paths)), lock_(std::move(lock)) {}
  ~SingleInstance() { stop(); }
  const InstancePaths& paths() const { return paths_; }
  Status start_listener(IdRules rules, LiveHandler handler);
  void stop();

 private:
  const InstancePaths paths_;
  UniqueFd lock_;
  std::unique_ptr<InstanceListener> listener_;
};

}  // namespace tolvex

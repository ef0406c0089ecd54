#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/wipe.h"

namespace tolvex {

Mutex& fd_lock() {
  static Mutex* mu = new Mutex;  // never destroyed: threads may outlive exit handlers
  return *mu;
}

namespace {

class SystemClock final : public Clock {
 public:
  int64_t monotonic_ms() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  void wall_time(int64_t* seconds, int32_t* nanoseconds) const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *nanoseconds = int32_t(ts.tv_nsec);
  }
  void sleep_ms(int64_t ms) override {
    if (ms <= 0) return;
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

void Clock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       int64_t deadline_ms) {
  const int64_t left = deadline_ms - monotonic_ms();
  if (left <= 0) return;
  cv.wait_for(lock, std::chrono::milliseconds(left));
}

Clock& system_clock() {
  static SystemClock* clock = new SystemClock;
  return *clock;
}

int64_t monotonic_ms() { return system_clock().monotonic_ms(); }

bool random_bytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    len -= size_t(n);
  }
  if (len == 0) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (len > 0) {
    ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    len -= size_t(n);
  }
  close(fd);
  return len == 0;
}

uint64_t random_below(uint64_t bound) {
  // Rejection sampling keeps the distribution uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t v = 0;
  do {
    if (!random_bytes(&v, sizeof v)) v = uint64_t(monotonic_ms()) * 0x9E3779B97F4A7C15ULL;
  } while (v >= limit);
  return v % bound;
}

void secure_wipe(void* p, size_t len) {
  if (p == nullptr || len == 0) return;
  explicit_bzero(p, len);
}

void secure_wipe(std::string& s) {
  if (s.capacity() > 0) secure_wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace tolvex

// New device identities: a uniformly drawn 9-digit device number and a
// 48-digit secret from the system random source.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/format.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "base/wipe.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

// The largest multiple of 900,000,000 below 2^32, minus one: values above
// it would make low device numbers more likely.
inline constexpr uint32_t kUniformLimit = 3599999999u;
inline constexpr size_t kSecretBytes = 24;

bool draw_device_number(const RandomFill& random, std::string* id) {
  uint32_t v = 0;
  do {
    uint8_t b[4];
    if (!random(b, sizeof b)) return false;
    v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  } while (v > kUniformLimit);
  char text[16];
  std::snprintf(text, sizeof text, "%09lu", (unsigned long)(v % 900000000u + 100000000u));
  *id = text;
  return true;
}

}  // namespace

bool urandom_fill(void* buf, size_t len) {
  UniqueFd fd;
  {
    MutexLock lock(fd_lock());
    int raw;
    do {
      raw = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    fd.reset(raw);
  }
  if (!fd.valid()) return false;
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t r = ::read(fd.get(), p, len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= size_t(r);
  }
  return true;
}

Result<DeviceIdentity> new_device_identity(std::string_view old_id, const RandomFill& random) {
  static constexpr char kUnavailable[] = "系统随机数发生器不可用";
  DeviceIdentity identity;
  do {
    if (!draw_device_number(random, &identity.id)) return Status::Fail(kUnavailable);
  } while (identity.id == old_id);
  uint8_t raw[kSecretBytes];
  const bool ok = random(raw, sizeof raw);
  if (ok) identity.secret.assign(lower_hex(std::span<const uint8_t>(raw, sizeof raw)));
  secure_wipe(raw, sizeof raw);
  if (!ok) return Status::Fail(kUnavailable);
  return identity;
}

}  // namespace tolvex

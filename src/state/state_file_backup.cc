// Keeping a state file that could not be used: it may still hold a device key,
// the marker copy or the hand-over to a system service, which a new identity
// would otherwise overwrite without a trace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "state/state_file.h"
#include "sys/errors.h"
#include "sys/fs.h"
#include "sys/paths.h"

namespace tolvex {
namespace {

inline constexpr std::string_view kBadInfix = ".bad-";
inline constexpr size_t kBackupScanMax = 10000;
inline constexpr int kSameSecondTries = 100;  // suffixes -01 to -99 keep the names in time order

std::string utc_stamp(int64_t seconds) {
  const time_t t = time_t(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

template <class F>
auto retry_interrupted(F call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

// Creates path exclusively with mode 0600 and writes text to disk;
// *name_taken tells a name already in use from other failures.
Status write_new_private_file(const std::string& path, std::string_view text, bool* name_taken) {
  UniqueFd fd;
  {
    MutexLock lock(fd_lock());
    fd.reset(retry_interrupted([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
  }
  if (!fd.valid()) {
    *name_taken = errno == EEXIST;
    return path_error_status("open", path, errno);
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = retry_interrupted(
        [&] { return ::write(fd.get(), text.data() + done, text.size() - done); });
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::unlink(path.c_str());
      return path_error_status("write", path, err);
    }
    done += size_t(n);
  }
  // The umask may have narrowed the mode further than 0600.
  const char* failed = ::fchmod(fd.get(), 0600) != 0                               ? "chmod"
                       : retry_interrupted([&] { return ::fsync(fd.get()); }) != 0 ? "fsync"
                                                                                   : nullptr;
  if (failed != nullptr) {
    const int err = errno;
    ::unlink(path.c_str());
    return path_error_status(failed, path, err);
  }
  return Status::Ok();
}

// The state file's kept copies, oldest first (their names sort by time).
std::vector<std::string> kept_copies(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  (void)fs_read_dir(
      dir,
      [&](const std::string& entry, bool is_dir, const FileInfo*) {
        if (!is_dir && entry.compare(0, prefix.size(), prefix) == 0) names.push_back(entry);
      },
      kBackupScanMax);
  std::sort(names.begin(), names.end());
  return names;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_bad_state_copy(std::string_view entry, std::string_view state_name) {
  return entry.size() > state_name.size() + kBadInfix.size() &&
         entry.substr(0, state_name.size()) == state_name &&
         entry.substr(state_name.size(), kBadInfix.size()) == kBadInfix;
}

Result<std::string> keep_bad_state_file(const std::string& path, std::string_view text,
                                        int64_t utc_seconds) {
  const std::string stem = path + std::string(kBadInfix) + utc_stamp(utc_seconds);
  std::string copy;
  Status written;
  for (int i = 0; i < kSameSecondTries; ++i) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "-%02d", i);
    copy = i == 0 ? stem : stem + suffix;
    bool name_taken = false;
    written = write_new_private_file(copy, text, &name_taken);
    if (written.ok() || !name_taken) break;
  }
  if (!written.ok()) return written;
  const std::string dir = path_dir(path);
  const std::string prefix = base_name(path) + std::string(kBadInfix);
  std::vector<std::string> names = kept_copies(dir, prefix);
  for (size_t i = 0; i + kBadStateCopiesKept < names.size(); ++i) {
    (void)fs_remove_file(path_join(dir, names[i]));
  }
  return copy;
}

}  // namespace tolvex

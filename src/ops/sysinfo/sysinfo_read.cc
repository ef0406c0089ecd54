// Capped reads of pseudo-files and file-system space.
#include "ops/sysinfo/sysinfo_read.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/fs.h"

namespace tolvex::sysinfo {

std::optional<std::string> read_text_file(const std::string& path, size_t max_bytes) {
  constexpr size_t kChunk = 65536;  // most pseudo-files are far smaller than their cap
  auto file = fs_open(path, 0);
  if (!file.ok()) return std::nullopt;
  std::string text;
  bool eof = false;
  while (!eof && text.size() < max_bytes) {
    const size_t want = std::min(kChunk, max_bytes - text.size());
    const size_t old_size = text.size();
    text.resize(old_size + want);
    size_t count = 0;
    if (!fs_pread_full(*file, text.data() + old_size, want, int64_t(old_size), &count, &eof).ok()) {
      return std::nullopt;
    }
    text.resize(old_size + count);
  }
  return text;
}

std::optional<std::string> read_first_line(const std::string& path, size_t max_bytes) {
  // One read: a sysfs attribute comes whole from its first read, and so
  // does the head of a regular file, so the read that would only meet the
  // end of the file is left out.
  auto file = fs_open(path, 0);
  if (!file.ok()) return std::nullopt;
  char buffer[256];
  ssize_t got;
  do {
    got = ::pread(file->fd(), buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  const std::string_view text(buffer, size_t(got));
  std::string line(text.substr(0, text.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.substr(0, max_bytes);
}

int online_cpu_count(long online_cpus) {
  return online_cpus >= 1 && online_cpus <= 99999 ? int(online_cpus) : 0;
}

long system_online_cpus() { return sysconf(_SC_NPROCESSORS_ONLN); }

std::optional<DiskSpace> disk_space(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  struct statfs fs {};
  int r;
  do {
    r = ::statfs(path.c_str(), &fs);
  } while (r != 0 && errno == EINTR);
  if (r != 0 || fs.f_blocks == 0) return std::nullopt;
  const uint64_t block = uint64_t(fs.f_bsize);
  return DiskSpace{uint64_t(fs.f_blocks) * block, uint64_t(fs.f_bavail) * block};
}

}  // namespace tolvex::sysinfo

/*
 * Turns stat results into the FileInfo that listings and stat calls report, with the mode written
 * as letters, and joins child names onto directory paths for the tree walks.
 */
#include <sys/stat.h>

#include "sys/fs.h"
#include "sys/fs_internal.h"

namespace tolvex {
namespace {

char type_letter(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return 'd';
    case S_IFLNK:
      return 'L';
    case S_IFIFO:
      return 'p';
    case S_IFSOCK:
      return 'S';
    case S_IFBLK:
      return 'D';
    default:
      return 0;
  }
}

}  // namespace

// A character device gets a leading D, no type letter (the switch has no case for it) and a
// trailing c: mode 020666 gives "Dcrw-rw-rw-", while a plain 0644 file gives "-rw-r--r--".
std::string mode_string(mode_t mode) {
  std::string out;
  const bool char_device = S_ISCHR(mode);
  if (char_device) out += 'D';
  if (char letter = type_letter(mode)) out += letter;
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (char_device) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) out += (mode & (0400 >> i)) ? kRwx[i] : '-';
  return out;
}

namespace fs_internal {

FileInfo info_from_stat(const struct stat& st) {
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.size = int64_t(st.st_size);
  info.mtime_sec = int64_t(st.st_mtim.tv_sec);
  const long nsec = st.st_mtim.tv_nsec;
  // Out-of-range nanoseconds become 0, which keeps the field within 0..999,999,999.
  info.mtime_nsec = (nsec >= 0 && nsec < 1000000000L) ? int32_t(nsec) : 0;
  info.mode = mode_string(st.st_mode);
  return info;
}

std::string join_child(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace fs_internal
}  // namespace tolvex

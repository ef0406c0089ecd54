/*
 * Opens the local page in the desktop browser without the tokened URL ever reaching a command
 * line. The URL is written into a redirect file in a fresh private directory, and xdg-open is
 * started on that file's path. The spawned child is reaped by a detached thread. The RedirectFile
 * is handed to the caller only after a successful start, so every failure path deletes the file
 * through the local object's destructor.
 */
#include "localweb/open_browser.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "base/wipe.h"
#include "localweb/html_escape.h"
#include "sys/proc.h"
#include "sys/proc_spawn.h"
#include "sys/shell.h"

// The process environment, from which proc_child_environment builds the child's environment in
// open_browser.
extern char** environ;

namespace tolvex {
namespace {

bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Keeps writing until every byte is out, retrying on EINTR and resuming after short writes. It
// returns false on any other error or when a write reports zero bytes.
bool write_whole(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The JavaScript string form of a URL made of our own address and
// hexadecimal token: nothing in it needs escaping beyond what html_escape
// does for the attribute.
std::string attribute(const std::string& url) {
  std::string out;
  html_escape(out, url);
  return out;
}

// The child must be waited on or it stays a zombie. A detached thread blocks in waitpid, retrying
// only on EINTR, so the caller does not wait.
void reap_later(pid_t pid) {
  auto reap = [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // Left as a zombie until the agent exits: harmless, and rarer than the
    // thread shortage that caused it.
  }
}

}  // namespace

RedirectFile::RedirectFile(RedirectFile&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), file_(std::exchange(other.file_, {})) {}

// The directory and file already held are deleted before ownership is taken from other. The
// moved-from object is left empty, so its destructor removes nothing.
RedirectFile& RedirectFile::operator=(RedirectFile&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

std::string redirect_document(const std::string& url) {
  const std::string target = attribute(url);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">"
         "<title>Tolvex</title></head><body><a href=\"" + target + "\">Tolvex</a></body></html>\n";
}

std::string redirect_parent() {
  // Only absolute values are used. A relative or empty variable falls through to the next
  // candidate.
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] == '/') return value;
  }
  return "/tmp";
}

bool RedirectFile::create(const std::string& parent, const std::string& url) {
  // Clears any earlier directory first, so one object never owns two directories.
  remove();
  std::string templ = parent + "/tolvex-page-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return false;  // made 0700
  dir_ = templ;
  file_ = dir_ + "/open.html";
  int fd;
  {
    // The open is done under fd_lock, the same lock open_browser takes for its /dev/null
    // descriptor.
    MutexLock lock(fd_lock());
    // O_EXCL together with O_NOFOLLOW refuses an existing name or a symlink in place of the file.
    fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    remove();
    return false;
  }
  UniqueFd owned(fd);
  std::string document = redirect_document(url);
  // fchmod sets exactly 0600 whatever the umask did to the mode given to open.
  const bool written = write_whole(fd, document) && ::fchmod(fd, 0600) == 0;
  // The document carries the URL with its token, so the heap copy is wiped once it is in the file.
  secure_wipe(document);
  if (!written) remove();
  return written;
}

void RedirectFile::remove() {
  if (!file_.empty()) ::unlink(file_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  file_.clear();
  dir_.clear();
}

int open_browser(const std::string& url, RedirectFile* file) {
  // With neither display variable set, there is no graphical session to open a browser in.
  if (!set_and_not_empty("DISPLAY") && !set_and_not_empty("WAYLAND_DISPLAY")) return -1;
  const std::optional<std::string> program = path_lookup("xdg-open");
  if (!program) return -1;
  // Kept local until the spawn succeeds. An early return destroys it and so deletes the file and
  // directory.
  RedirectFile redirect;
  if (!redirect.create(redirect_parent(), url)) return -1;
  UniqueFd dev_null;
  {
    MutexLock lock(fd_lock());
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    dev_null.reset(fd);
    // The lock is held from the open through proc_raise_above_stdio.
    if (proc_raise_above_stdio(dev_null) != 0) return -1;
  }
  const std::vector<std::string> env = proc_child_environment(environ, "");
  // All three standard streams of the child are /dev/null.
  ChildStdio stdio{dev_null.get(), dev_null.get(), dev_null.get(), {}};
  pid_t pid = -1;
  // The arguments are only the program and the file path, so the URL stays out of the process
  // list.
  if (spawn_in_session(*program, {*program, redirect.path()}, env, "", stdio, &pid) != 0) return -1;
  reap_later(pid);
  *file = std::move(redirect);
  return 0;
}

}  // namespace tolvex

// Opening the page in the desktop's browser without putting its secret
// token on any command line (every user can read every process's
// arguments): xdg-open is handed a redirect file, readable by this user
// alone, in a private directory of its own; the file goes away with its
// RedirectFile, which its owner drops once the page was loaded or shortly
// after the start.
//
// Threads: any thread; a RedirectFile belongs to its owner.
#pragma once

#include <string>
#include <vector>

namespace tolvex {

// A private directory with one redirect file; both removed on destruction.
class RedirectFile {
 public:
  RedirectFile() = default;
  ~RedirectFile() { remove(); }
  RedirectFile(RedirectFile&& other) noexcept;
  RedirectFile& operator=(RedirectFile&& other) noexcept;
  RedirectFile(const RedirectFile&) = delete;
  RedirectFile& operator=(const RedirectFile&) = delete;

  // Creates the directory (0700) under parent and the file (0600) in it.
  // false when any step fails (nothing is left behind then).
  bool create(const std::string& parent, const std::string& url);
  const std::string& path() const { return file_; }
  void remove();

 private:
  std::string dir_;
  std::string file_;
};

// The redirect document: it sends the browser on to url.
std::string redirect_document(const std::string& url);

// The directory the redirect file is made in: $XDG_RUNTIME_DIR when it is
// an absolute path, else $TMPDIR when absolute, else "/tmp".
std::string redirect_parent();

// 0 when xdg-open was started on a redirect file to url (kept in *file),
// -1 when there is no graphical session, no xdg-open on the search path,
// or the file or the start failed. xdg-open runs in a session of its own
// with /dev/null as its standard streams, default signal actions, the
// cleaned environment the process runner gives children, and is reaped by
// a thread of its own.
int open_browser(const std::string& url, RedirectFile* file);

}  // namespace tolvex

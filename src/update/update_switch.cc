// The switch: the verified download takes the program's place (the old one
// kept as P.old) and replaces the running process image. A failure puts
// the old program back and leaves the agent running as it was.
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/mutex.h"
#include "sys/errors.h"
#include "sys/proc.h"
#include "update/updater.h"

namespace tolvex {
namespace {

constexpr size_t kCopyBlock = 65536;
constexpr int kDescriptorScanMax = 65536;

Status copy_file(const std::string& from, const std::string& to) {
  UniqueFd in, out;
  struct stat st;
  {
    MutexLock lock(fd_lock());
    in.reset(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!in.valid()) return path_error_status("open", from, errno);
    if (::fstat(in.get(), &st) != 0) return path_error_status("stat", from, errno);
    out.reset(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
    if (!out.valid()) return path_error_status("open", to, errno);
  }
  std::string block(kCopyBlock, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return path_error_status("read", from, errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), block.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return path_error_status("write", to, w < 0 ? errno : EIO);
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return path_error_status("fsync", to, errno);
  if (::close(out.release()) != 0) return path_error_status("close", to, errno);
  return Status::Ok();
}

// Every descriptor from 3 up closes at exec, whoever opened it without
// close-on-exec.
void mark_descriptors_cloexec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit lim;
  int max = kDescriptorScanMax;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < rlim_t(max))
    max = int(lim.rlim_cur);
  for (int fd = 3; fd < max; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

UpdateOutcome Updater::update_switch(const UpdateOffer& offer, int fd, std::string* reason) {
  GuardedRequests& guard = *options_.guard;
  Result<std::string> again = fd_sha256_hex(fd);
  if (!again.ok() || *again != offer.sha256 || !same_file(fd, paths_.fresh)) {
    guard.reopen();
    *reason = "下载好的文件在等待期间被改动了";
    return UpdateOutcome::kPermanent;
  }
  // The program lock sits on the file P names; from the rename on that is
  // the download, so it is locked too until the exec or the way back.
  // Another agent from this program file thus never deletes the backup
  // below while this switch may still need it.
  std::string failure;
  if (Status locked = lock_download_for_switch(fd); !locked.ok()) {
    guard.reopen();
    *reason = "换文件失败（" + locked.message() + "）";
    return UpdateOutcome::kPermanent;
  }
  (void)::unlink(paths_.oldmeta.c_str());
  (void)::unlink(paths_.old.c_str());
  if (::link(paths_.program.c_str(), paths_.old.c_str()) != 0) {
    if (Status copied = copy_file(paths_.program, paths_.old); !copied.ok()) {
      (void)::unlink(paths_.old.c_str());
      failure = "备份旧版本到 " + paths_.old + ": " + copied.message();
    }
  }
  if (failure.empty() && ::rename(paths_.fresh.c_str(), paths_.program.c_str()) != 0) {
    failure = "rename: " + errno_text(errno);
    (void)::unlink(paths_.old.c_str());
  }
  if (!failure.empty()) {
    guard.reopen();
    *reason = "换文件失败（" + failure + "）";
    return UpdateOutcome::kPermanent;
  }
  sync_parent_dir(paths_.program);
  // A stop that came while the files were being switched is honoured: the
  // person asked this program to end, not to start another one.
  if (stopping()) {
    put_old_back();
    guard.reopen();
    return UpdateOutcome::kClosing;
  }
  notice("正在换成新版本……");
  return exec_new(reason);
}

void Updater::put_old_back() {
  if (::rename(paths_.old.c_str(), paths_.program.c_str()) != 0) {
    notice(string_printf("注意：没能把旧版本换回原来的文件名（%s）；旧版本留在 %s",
                         ("rename: " + errno_text(errno)).c_str(), paths_.old.c_str()));
  }
}

UpdateOutcome Updater::exec_new(std::string* reason) {
  const UpdaterHooks& hooks = options_.hooks;
  LaunchPlan plan = hooks.launch_plan ? hooks.launch_plan(paths_.old) : LaunchPlan{};
  if (plan.argv.empty()) plan.argv.push_back(paths_.program);
  std::vector<char*> argv = pointers(plan.argv);
  std::vector<char*> envp = pointers(plan.env);

  if (hooks.before_start) hooks.before_start();
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, nullptr, &saved);
  if (hooks.restore_console) hooks.restore_console();
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t child_mask;
  if (proc_child_signal_mask(&child_mask)) pthread_sigmask(SIG_SETMASK, &child_mask, nullptr);
  const ExecFunction exec = hooks.exec ? hooks.exec : ExecFunction(::execve);
  int err;
  {
    // Other threads go on running until the exec: every descriptor is
    // created under fd_lock, so holding it from the marking to the exec
    // keeps one opened meanwhile from reaching the new program.
    MutexLock fds(fd_lock());
    mark_descriptors_cloexec();
    exec(paths_.program.c_str(), argv.data(), envp.data());
    err = errno;
  }

  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  *reason = "起不了新版本（exec: " + errno_text(err) + "）";
  put_old_back();
  if (hooks.after_failed_start) hooks.after_failed_start();
  options_.guard->reopen();
  return stopping() ? UpdateOutcome::kClosing : UpdateOutcome::kPermanent;
}

}  // namespace tolvex

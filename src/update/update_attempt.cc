// One attempt of the worker: the download into P.new, hashed as it is
// written; the checks; the mode bits; the trial run; the wait for a moment
// when nobody is being helped. The same descriptor of P.new carries the
// file from the download to the switch, so what was verified is what gets
// installed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/format.h"
#include "base/mutex.h"
#include "net/http.h"
#include "sys/errors.h"
#include "sys/proc.h"
#include "crypto/sha256_stream.h"
#include "update/updater.h"

namespace tolvex {
namespace {

int write_all(int fd, const uint8_t* data, size_t len, int64_t offset) {
  size_t done = 0;
  while (done < len) {
    const ssize_t w = ::pwrite(fd, data + done, len - done, off_t(offset + int64_t(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    done += size_t(w);
  }
  return 0;
}

bool only_white_space(const std::string& text) {
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

// The written file read-only from here on: a descriptor open for writing
// would make running it fail (text file busy). Under fd_lock, so that no
// child forked meanwhile still holds the writable one.
Status reopen_read_only(const std::string& path, UniqueFd& fd) {
  MutexLock lock(fd_lock());
  const int ro = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (ro < 0) return path_error_status("open", path, errno);
  UniqueFd reopened(ro);
  struct stat a, b;
  if (::fstat(fd.get(), &a) != 0 || ::fstat(ro, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
    return Status::Fail("下载好的文件在等待期间被改动了");
  fd = std::move(reopened);
  return Status::Ok();
}

}  // namespace

UpdateOutcome Updater::attempt(const UpdateOffer& offer, std::string* reason) {
  if (Status dir = check_program_dir(paths_.program); !dir.ok()) {
    *reason = dir.message();
    return UpdateOutcome::kPermanent;
  }
  Result<ProgramLock> lock = ProgramLock::try_take(paths_.program);
  if (!lock.ok()) {
    *reason = lock.message();
    return lock.code() == kProgramLockBusy ? UpdateOutcome::kTemporary : UpdateOutcome::kPermanent;
  }
  Result<UniqueFd> created = create_fresh_file(paths_.fresh);
  if (!created.ok()) {
    *reason = "程序所在的目录不可写（" + created.message() + "）";
    return UpdateOutcome::kPermanent;
  }
  UniqueFd fd = std::move(created.value());
  UpdateOutcome outcome = download(offer, fd.get(), reason);
  if (outcome == UpdateOutcome::kSuccess) outcome = prepare(offer, fd.get(), reason);
  if (outcome == UpdateOutcome::kSuccess) {
    if (Status ro = reopen_read_only(paths_.fresh, fd); !ro.ok()) {
      *reason = ro.message();
      outcome = UpdateOutcome::kPermanent;
    }
  }
  if (outcome == UpdateOutcome::kSuccess) outcome = probe(reason);
  if (outcome == UpdateOutcome::kSuccess) outcome = wait_and_switch(offer, fd.get(), reason);
  // Only our own download is removed, never a file someone put there since.
  if (same_file(fd.get(), paths_.fresh)) (void)::unlink(paths_.fresh.c_str());
  return outcome;
}

UpdateOutcome Updater::download(const UpdateOffer& offer, int fd, std::string* reason) {
  Sha256Stream hash;
  int64_t received = 0;
  std::string write_error;
  UpdateOutcome write_outcome = UpdateOutcome::kSuccess;
  const http_sink sink = [&](const uint8_t* data, size_t len) {
    if (received + int64_t(len) > offer.size) {
      write_error = "文件比服务器说的大";
      write_outcome = UpdateOutcome::kBadFile;
      return false;
    }
    if (write_all(fd, data, len, received) != 0) {
      write_error = "写文件出错";
      write_outcome = UpdateOutcome::kPermanent;
      return false;
    }
    hash.update(ByteView(data, len));
    received += int64_t(len);
    return true;
  };
  const int64_t deadline = clock_.monotonic_ms() + kUpdateDownloadTimeoutMs;
  bool timed_out = false;
  http_transfer_options options;
  options.clock = &clock_;
  options.cancel = [&] {
    timed_out = clock_.monotonic_ms() >= deadline;
    return timed_out || stopping();
  };
  transfer_result result;
  const std::string url = options_.download_origin + "/download/" + offer.file;
  const Status got = http_get(url, "", kUpdateSizeMax, options, sink, result);
  if (!got.ok()) {
    const std::string client = timed_out ? std::string("等服务器回答超时") : got.message();
    *reason = "下载失败: " + client + (write_error.empty() ? "" : "（" + write_error + "）");
    if (write_outcome != UpdateOutcome::kSuccess) return write_outcome;
    return stopping() ? UpdateOutcome::kClosing : UpdateOutcome::kTemporary;
  }
  if (result.status != 200) {
    *reason = string_printf("下载失败: 服务器回答 %d", result.status);
    const int s = result.status;
    return s == 408 || s == 429 || s >= 500 ? UpdateOutcome::kTemporary : UpdateOutcome::kRefused;
  }
  if (received != offer.size) {
    *reason = "下载到的文件大小和服务器说的不一样";
    return UpdateOutcome::kBadFile;
  }
  if (hash.finish_hex() != offer.sha256) {
    *reason = "下载到的文件校验不对";
    return UpdateOutcome::kBadFile;
  }
  return UpdateOutcome::kSuccess;
}

// On disk before anything refers to it, and executable with the program's
// own permission bits (never set-ID or sticky).
UpdateOutcome Updater::prepare(const UpdateOffer&, int fd, std::string* reason) {
  if (::fsync(fd) != 0) {
    *reason = "写文件出错: " + path_error_status("fsync", paths_.fresh, errno).message();
    return UpdateOutcome::kPermanent;
  }
  struct stat st;
  if (::stat(paths_.program.c_str(), &st) != 0) {
    *reason = path_error_status("stat", paths_.program, errno).message();
    return UpdateOutcome::kPermanent;
  }
  if (::fchmod(fd, (st.st_mode & 0777) | S_IXUSR) != 0) {
    *reason = path_error_status("chmod", paths_.fresh, errno).message();
    return UpdateOutcome::kPermanent;
  }
  return UpdateOutcome::kSuccess;
}

UpdateOutcome Updater::probe(std::string* reason) {
  std::string output;
  Mutex output_lock;
  ProcOutputFn on_output = [&](int, std::string_view bytes) {
    MutexLock lock(output_lock);
    const size_t room = kUpdateProbeOutputMax - std::min(output.size(), kUpdateProbeOutputMax);
    output.append(bytes.substr(0, room));
  };
  Result<std::unique_ptr<Proc>> started =
      proc_spawn(paths_.fresh, {paths_.fresh, kUpdateVersionFlag}, "", on_output, clock_);
  if (!started.ok()) {
    *reason = "新版本试跑没有通过（" + (started.message().empty() ? std::string("起不来") : started.message()) + "）";
    return UpdateOutcome::kPermanent;
  }
  std::unique_ptr<Proc> proc = std::move(started.value());
  const std::optional<int> code = proc->wait(kUpdateProbeTimeoutMs);
  if (!code) {
    proc->kill();
    (void)proc->wait(-1);
    *reason = string_printf("新版本试跑没有通过（%d 秒内没有跑完）", int(kUpdateProbeTimeoutMs / 1000));
    return UpdateOutcome::kPermanent;
  }
  proc.reset();  // the output has ended: nothing writes to it any more
  const bool silent = only_white_space(output);
  if (*code != 0 || silent) {
    *reason = string_printf("新版本试跑没有通过（退出码 %d%s）", *code, silent ? "，没有输出" : "");
    return UpdateOutcome::kPermanent;
  }
  return UpdateOutcome::kSuccess;
}

UpdateOutcome Updater::wait_and_switch(const UpdateOffer& offer, int fd, std::string* reason) {
  notice("新版本下载完成并校验通过，等没有人在操作时再替换");
  GuardedRequests& guard = *options_.guard;
  for (;;) {
    if (stopping()) return UpdateOutcome::kClosing;
    if (!options_.hooks.is_idle || options_.hooks.is_idle()) {
      // Requests that change something are held back first, and those
      // already running may finish: nothing is cut off by the switch.
      if (guard.close_and_drain(options_.drain_ms) && (!options_.hooks.is_idle || options_.hooks.is_idle()))
        return update_switch(offer, fd, reason);
      guard.reopen();
    }
    MutexLock lock(lock_);
    if (closed_) return UpdateOutcome::kClosing;
    clock_.wait_until(wake_, lock.native(), clock_.monotonic_ms() + kUpdateIdlePollMs);
  }
}

}  // namespace tolvex

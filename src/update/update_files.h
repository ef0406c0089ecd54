// The files of the self-update: the program path and its side files, the
// descriptor-based steps that keep a verified download the very file that
// is installed (hash, mode, identity through one descriptor), the lock that
// keeps two agents started from one program file out of each other's
// download, the start-up clean-up, and the new process's acknowledgement.
//
// Any thread; nothing here keeps state between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "base/unique_fd.h"

namespace tolvex {

struct UpdatePaths {
  explicit UpdatePaths(std::string program_path);
  std::string program;  // P
  std::string fresh;    // P.new: the download
  std::string old;      // P.old: the backup of the running version
  std::string oldmeta;  // P.oldmeta: only read and removed by this build
  std::string ack;      // P.ack
  std::string probe;    // P.probe
};

// The running program's path from /proc/self/exe, " (deleted)" removed.
Result<std::string> own_program_path();

// SHA-256 of everything fd holds, read from offset 0, as lower-case hex.
Result<std::string> fd_sha256_hex(int fd);
// The same for a file opened read-only by path (without following a link).
Result<std::string> file_sha256_hex(const std::string& path);
// The same for the file this process runs, through /proc/self/exe: the
// program path may already name another agent's newer download, while
// this process still runs the file that was there when it started.
Result<std::string> running_program_sha256();

// Refuses a program directory that group or others may write to: anyone
// who can write there could swap the verified file before it is started.
Status check_program_dir(const std::string& program);

// An exclusive, non-blocking flock on the program file itself, held from
// the download until the switch (closed by exec: the descriptor is
// close-on-exec). Checked to be on the file the path names now, so a
// replaced program is locked anew.
class ProgramLock {
 public:
  static Result<ProgramLock> try_take(const std::string& program);
  ProgramLock() = default;
  ProgramLock(ProgramLock&&) = default;
  ProgramLock& operator=(ProgramLock&&) = default;
  bool held() const { return fd_.valid(); }

 private:
  explicit ProgramLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};
// Code of a try_take failure when another process holds the lock.
inline constexpr int kProgramLockBusy = 1;

// Takes the program lock on the verified download's own descriptor just
// before it is renamed to P: from the rename on, P names this file, and a
// process that looks for a switch under way must still find P locked until
// the exec (which closes the descriptor) or until the old program is back.
Status lock_download_for_switch(int fd);

// Deletes the backup at old_path (P.old, of the program P) unless another
// agent started from P is between its download and its exec, holding the
// program lock: the backup may then be that agent's own, the only way back
// when its exec fails. True when the backup is gone (deleted now, or not
// there); false when it was kept.
bool remove_backup_unless_switching(const std::string& old_path);

// Creates P.new anew: a stale one removed, then created exclusively without
// following links, mode 0600, read-write.
Result<UniqueFd> create_fresh_file(const std::string& path);

// Whether path still names the file open at fd (device and inode, no link).
bool same_file(int fd, const std::string& path);

// fsync of the directory holding path; failures are ignored (nothing to undo).
void sync_parent_dir(const std::string& path);

// Removes path when it is a regular file (no link followed).
void remove_if_regular(const std::string& path);

// Start-up clean-up of a process that was not started by an update: P.new
// and P.old (unless another agent's download or switch holds the program
// lock), P.ack and P.probe when regular files; P.oldmeta.
void update_start_cleanup(const UpdatePaths& paths);

// The new process's acknowledgement file: "ok", mode 0600.
Status write_update_ack(const std::string& path);

// The new process's clean-up after its acknowledgement, on a detached
// thread: deletes old_path as remove_backup_unless_switching does (up to
// 30 tries a second apart, until it is gone) and, at least 3000 ms after
// the start, ack_path. Either may be empty. False when no thread could be
// started.
bool start_update_child_cleanup(std::string old_path, std::string ack_path, Clock& clock = system_clock());

}  // namespace tolvex

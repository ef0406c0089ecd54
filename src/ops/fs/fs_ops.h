// The remote file-system operations: fs.read, fs.write, fs.list, fs.stat,
// fs.mkdir, fs.move, fs.copy and fs.delete, without their RPC glue (see
// fs_install.h). Each takes its decoded parameters and fills the reply:
// the result object in its fixed form (and, for fs.read, the bytes as the
// binary payload), or the error code and text.
//
// Every path from the server is hostile input: it is resolved against the
// home directory, refused when it carried a NUL, never opened when it leads
// into the agent's own process, and, for a move, copy or delete, refused
// when it names a root of the system or of the person's files. A change
// the person confirmed acts only on the file that was there when they were
// asked.
//
// Threads: one FileOps per agent, shared by every request thread; the
// operations block the calling request thread (a question waits up to about
// a minute). The standing records are in FsRecords.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "consent/consent.h"
#include "ops/fs/fs_chunk_pool.h"
#include "ops/fs/fs_records.h"
#include "rpc/request.h"

namespace tolvex {

// The upload parts' tracking (kept by the uploads module): a write or stat
// of a part file keeps it alive; every successful write gives the stale
// parts' clean-up a turn. Empty: uploads are not tracked.
struct PartTracking {
  std::function<void(const std::string& path)> track;
  std::function<void()> cleanup_due;
};

struct FsOptions {
  std::string home_dir;                                 // absolute
  Clock* clock = nullptr;                               // system_clock() when null
  std::function<void(const std::string& text)> notice;  // activity_notice when empty
  PartTracking parts;
};

// A string parameter and whether the JSON reader dropped a NUL from it.
struct PathParam {
  std::string text;
  bool had_nul = false;
};

struct FsReadParams {
  PathParam path;
  int64_t offset = 0;
  int64_t length = 0;
};
struct FsWriteParams {
  PathParam path;
  int64_t offset = 0;
  bool truncate = false;
  bool append = false;
  bool mkdir_all = false;
};
struct FsStatParams {
  PathParam path;
  bool sha256 = false;
};
struct FsTransferParams {  // fs.move and fs.copy
  PathParam src;
  PathParam dst;
  bool overwrite = false;
};
struct FsDeleteParams {
  PathParam path;
  bool recursive = false;
};

inline constexpr size_t kFsChunkMax = 1'048'576;
inline constexpr size_t kFsListMax = 5'000;
// Large enough that the per-read cost vanishes beside the hashing itself
// (several hundred MiB/s with the SHA extensions), small enough that a
// cancelled digest stops within a millisecond or so.
// Spare fs.read buffers kept: as many as a transfer client keeps requests in
// flight.
inline constexpr size_t kFsReadBuffersKept = 4;
inline constexpr size_t kFsHashPiece = 1'048'576;

class FileOps {
 public:
  FileOps(std::shared_ptr<Consent> consent, FsOptions options);
  FileOps(const FileOps&) = delete;
  FileOps& operator=(const FileOps&) = delete;

  void read(RequestContext& request, const FsReadParams& params, Reply& reply);
  void write(RequestContext& request, const FsWriteParams& params,
             std::span<const uint8_t> data, Reply& reply);
  void list(RequestContext& request, const PathParam& path, Reply& reply);
  void stat(RequestContext& request, const FsStatParams& params, Reply& reply);
  void mkdir(RequestContext& request, const PathParam& path, Reply& reply);
  void move(RequestContext& request, const FsTransferParams& params, Reply& reply);
  void copy(RequestContext& request, const FsTransferParams& params, Reply& reply);
  void remove(RequestContext& request, const FsDeleteParams& params, Reply& reply);

  FsRecords& records() { return records_; }

 private:
  struct WriteRun;
  std::string resolve(const PathParam& path) const;
  void notice(const std::string& text) const;
  bool gate(RequestContext& request, std::string_view title, std::string_view kind,
            std::string_view summary, const std::string& first, const std::string* second,
            Reply& reply) const;
  bool ask_for_write(RequestContext& request, const FsWriteParams& params, const std::string& path,
                     size_t length, WriteRun& run, Reply& reply);
  bool ride_grant(RequestContext& request, const std::string& path, WriteRun& run, Reply& reply);
  void finish_write(RequestContext& request, const FsWriteParams& params, const std::string& path,
                    std::span<const uint8_t> data, WriteRun& run, Reply& reply);
  void transfer(RequestContext& request, const FsTransferParams& params, bool is_copy, Reply& reply);

  const std::shared_ptr<Consent> consent_;
  const FsOptions options_;
  Clock& clock_;
  FsRecords records_;
  FsChunkPool read_buffers_{kFsReadBuffersKept};
};

}  // namespace tolvex

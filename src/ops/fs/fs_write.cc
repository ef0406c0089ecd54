// fs.write: one chunk of at most 1 MiB, written at an offset (or appended),
// behind the permission gate. In confirm mode the person approves a write
// once; the chunks that follow it exactly ride the write grant it made.
#include <optional>

#include "base/format.h"
#include "json/json.h"
#include "json/strbuf.h"
#include "ops/fs/fs_ops.h"
#include "ops/fs/fs_reply.h"
#include "ops/fs/fs_write_text.h"
#include "sys/fs.h"
#include "sys/part_name.h"
#include "sys/paths.h"

namespace tolvex {

// One fs.write on its way through the grant checks.
struct FileOps::WriteRun {
  GrantWrite grant;
  bool asked_grants = false;  // confirm mode without a bypass
  GrantKind kind = GrantKind::kNone;
  uint64_t token = 0;
  bool confirmed = false;     // the person said yes to this very write
  unsigned extra_open_bits = 0;
  WriteTarget target = WriteTarget::kAbsent;
  std::optional<FileIdentity> confirmed_identity;  // the file the person saw
  std::optional<FileIdentity> identity;            // the file opened
  FsFile file;
  bool part = false;
};

namespace {

constexpr char kWriteTitle[] = "写入文件";

bool may_start_grant(const FsWriteParams& p, size_t n, WriteTarget target, bool part) {
  if (n == 0 || p.append || target == WriteTarget::kDirectory) return false;
  return part ? (!p.truncate || p.offset == 0) : (p.truncate && p.offset == 0);
}

// An upload's part file holds bytes the person has not placed anywhere yet:
// only the agent's user may read it, a link planted at its name is never
// followed, and a new part is created, never one that appeared meanwhile
// taken over by accident. bits may already demand a new or an existing file.
Result<FsFile> open_part(const std::string& path, unsigned bits) {
  bits |= kFsNoFollow | kFsPrivate;
  if (bits & (kFsExclusive | kFsMustExist)) return fs_open(path, bits);
  // The name may change between the look and the open; each open refuses
  // what it did not expect, and the next turn looks again.
  for (int attempt = 0;; attempt++) {
    const bool existed = fs_lstat(path).ok();
    Result<FsFile> file = fs_open(path, bits | (existed ? kFsMustExist : kFsExclusive));
    if (file.ok() || attempt == 2) return file;
    const bool changed = existed ? error_class(file.status()) == kErrNotFound : fs_lstat(path).ok();
    if (!changed) return file;
  }
}

}  // namespace

// A chunk that follows a confirmed one exactly: opened without creation and
// checked to be the very file the grant was made for.
bool FileOps::ride_grant(RequestContext& request, const std::string& path, WriteRun& run,
                         Reply& reply) {
  const unsigned bits = kFsWrite | kFsMustExist;
  Result<FsFile> file = run.part ? open_part(path, bits) : fs_open(path, bits);
  if (!file.ok()) {
    reply_failure(reply, file.status(), path);
    return false;
  }
  run.token = records_.grant_take(request, run.grant, fs_file_identity(*file));
  if (run.token == 0) return false;  // the file closes; the person is asked
  run.kind = GrantKind::kContinuation;
  run.file = std::move(*file);
  return true;
}

bool FileOps::ask_for_write(RequestContext& request, const FsWriteParams& params,
                            const std::string& path, size_t length, WriteRun& run, Reply& reply) {
  if (params.offset < 0) {
    reply.set_error(400, "negative offset");
    return false;
  }
  if (params.path.had_nul) {
    set_error(reply, invalid_argument_error("open", path));
    return false;
  }
  Result<FileInfo> info = fs_stat(path);
  if (!info.ok() && error_class(info.status()) != kErrNotFound) {
    reply_failure(reply, info.status(), path);
    return false;
  }
  run.target = !info.ok() ? WriteTarget::kAbsent
                          : (info->is_dir ? WriteTarget::kDirectory : WriteTarget::kFile);
  if (run.target == WriteTarget::kFile) run.confirmed_identity = fs_stat_identity(path);
  const bool create_parent =
      run.target == WriteTarget::kAbsent && params.mkdir_all && !fs_stat(path_dir(path)).ok();
  const WriteQuestion q = write_confirm_text(WriteConfirmInput{
      path, run.target, params.truncate, params.append, params.offset, length, create_parent});
  if (!consent_->confirm_operation(request, kWriteTitle, "file write", q.summary, q.body, reply)) {
    notice("[已拒绝] 写入文件: " + path);
    return false;
  }
  records_.drop_grants(path);
  // A file that appeared or vanished since the question makes the open fail.
  run.extra_open_bits = run.target == WriteTarget::kAbsent ? kFsExclusive : kFsMustExist;
  run.confirmed = true;
  run.kind = may_start_grant(params, length, run.target, run.part) ? GrantKind::kMayStart
                                                                  : GrantKind::kNone;
  return true;
}

void FileOps::write(RequestContext& request, const FsWriteParams& params,
                    std::span<const uint8_t> data, Reply& reply) {
  if (data.size() > kFsChunkMax) {
    return reply.set_error(400, string_printf("chunk too large (max %d bytes)", int(kFsChunkMax)));
  }
  const std::string path = resolve(params.path);
  const PermissionMode mode = consent_->permission_mode();
  if (mode == PermissionMode::kReadonly) {
    reply.set_error(403, kReadonlyRefusal);
    return notice("[已拒绝] 写入文件: " + path);
  }
  WriteRun run;
  run.part = is_upload_part_file(path);
  run.grant = GrantWrite{0, path, params.truncate, params.append, params.offset, data.size()};
  if (mode == PermissionMode::kConfirm && !consent_->admin_bypass_check(request, kWriteTitle, false)) {
    run.asked_grants = true;
    run.grant.generation = consent_->grant_generation();
    const bool rides = !params.path.had_nul && records_.grant_check(request, run.grant);
    if (rides && !ride_grant(request, path, run, reply) && reply.has_error) return;
    if (run.kind != GrantKind::kContinuation &&
        !ask_for_write(request, params, path, data.size(), run, reply)) {
      return;
    }
  }
  finish_write(request, params, path, data, run, reply);
}

void FileOps::finish_write(RequestContext& request, const FsWriteParams& params,
                           const std::string& path, std::span<const uint8_t> data, WriteRun& run,
                           Reply& reply) {
  // Whatever happens from here on, the grants learn how it ended.
  auto fail = [&](auto&& set) {
    set();
    (void)run.file.close();
    if (run.asked_grants && run.kind == GrantKind::kContinuation) {
      records_.grant_update(request, run.grant, run.kind, run.identity, run.token, 0, run.part);
    }
    if (run.confirmed && !run.identity) records_.drop_all_grants();
  };
  if (run.kind != GrantKind::kContinuation) {
    const bool continues = records_.access_begin(path, AccessKind::kWrite, params.offset);
    if (params.truncate || params.append || params.offset == 0) {
      notice("[写入] " + path);
    } else if (params.offset > 0 && !continues) {
      notice(string_printf("[写入] %s（改写第 %lld 字节起的内容）", path.c_str(),
                           static_cast<long long>(params.offset)));
    }
    if (params.offset < 0) return fail([&] { reply.set_error(400, "negative offset"); });
    const std::string dir = path_dir(path);
    if (params.mkdir_all) {
      if (params.path.had_nul) {
        return fail([&] { set_error(reply, invalid_argument_error("mkdir", dir)); });
      }
      if (Status s = fs_mkdir_all(dir, 0755); !s.ok()) {
        return fail([&] { reply_failure(reply, s, path); });
      }
    } else if (params.path.had_nul) {
      return fail([&] { set_error(reply, invalid_argument_error("open", path)); });
    }
    // Opened without truncation: nothing of the file is lost before it has
    // been checked to be one the technician may, and the person did, agree to.
    unsigned bits = kFsWrite | run.extra_open_bits;
    if (params.append) bits |= kFsAppend;
    Result<FsFile> file = run.part ? open_part(path, bits) : fs_open(path, bits);
    if (!file.ok()) {
      if (error_class(file.status()) == kErrNotFound && !fs_stat(dir).ok()) {
        return fail([&] { reply.set_error(404, "目标目录不存在：" + dir); });
      }
      return fail([&] { reply_failure(reply, file.status(), path); });
    }
    run.file = std::move(*file);
    if (Status own = fs_refuse_own_process(run.file, "open"); !own.ok()) {
      return fail([&] { reply_failure(reply, own, path); });
    }
    if (run.confirmed) {
      run.identity = fs_file_identity(run.file);
      records_.drop_grants(path, run.identity);
      // The person approved changing the file they were shown, not one
      // swapped in under its name while they read the question.
      if (run.target == WriteTarget::kFile && fs_fd_identity(run.file) != run.confirmed_identity) {
        return fail([&] { reply_failure(reply, changed_error_status("open", path), path); });
      }
    }
    if (params.truncate) {
      if (Status s = fs_truncate(run.file, 0); !s.ok()) {
        return fail([&] { reply_failure(reply, s, path); });
      }
    }
  }
  size_t written = 0;
  if (Status s = fs_pwrite_full(run.file, data.data(), data.size(), params.offset, &written);
      !s.ok()) {
    return fail([&] { reply_failure(reply, s, path); });
  }
  Result<FileInfo> info = fs_fstat(run.file);
  if (Status s = run.file.close(); !s.ok()) return fail([&] { reply_failure(reply, s, path); });
  strbuf out;
  out.append("{\"path\":");
  json_write_string(out, path);
  out.appendf(",\"written\":%lu,\"size\":%lld}", static_cast<unsigned long>(written),
              static_cast<long long>(info.ok() ? info->size : 0));
  reply.result = std::string(out.view());
  if (run.asked_grants) {
    records_.grant_update(request, run.grant, run.kind, run.identity, run.token, written, run.part);
  }
  if (run.confirmed && !run.identity) records_.drop_all_grants();
  records_.access_end(path, AccessKind::kWrite,
                      params.append ? -1 : params.offset + int64_t(written));
  if (run.part && options_.parts.track) options_.parts.track(path);
  if (options_.parts.cleanup_due) options_.parts.cleanup_due();
}

}  // namespace tolvex

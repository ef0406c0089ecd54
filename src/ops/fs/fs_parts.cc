/*
 * Finishes or abandons an upload written to a part file. commit resolves the part and its final
 * name, opens the part without following links, and notes the identity of whatever is already at
 * the final name. It refuses in read-only mode or when a target exists without overwrite, checks
 * the digest (removing the part on a mismatch) and asks the person before replacing a file in
 * confirm mode. It then carries over the old file's attributes, syncs, renames only if both
 * identities still hold, and syncs the directory. discard removes a part file. Both forget the
 * part's grants in the shared FileOps records and its tracker entry.
 */
#include "ops/fs/fs_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/format.h"
#include "base/unique_fd.h"
#include "diag/console.h"
#include "diag/safe_display.h"
#include "json/json.h"
#include "json/strbuf.h"
#include "ops/fs/fs_hash.h"
#include "ops/fs/fs_reply.h"
#include "rpc/params.h"
#include "sys/errors.h"
#include "sys/fs.h"
#include "sys/part_name.h"
#include "sys/paths.h"
#include "sys/timefmt.h"

namespace tolvex {
namespace {

constexpr char kReplaceTitle[] = "替换文件";
constexpr char kReplaceKind[] = "file replacement";
constexpr char kReplaceSummary[] = "用上传好的文件替换上面带“>|”的那个已有的文件";

// Upper-case hex is refused.
bool valid_digest(std::string_view digest) {
  return digest.size() == 64 && is_lower_hex(digest);
}

// The part, opened without following a link: its bytes and its identity
// are those of the regular file that lstat saw.
struct OpenedPart {
  FsFile file;
  FileIdentity identity;
};

Result<OpenedPart> open_part(const std::string& path, const FileInfo& seen) {
  // O_NOFOLLOW fails with ELOOP on a link as the final component, and O_NONBLOCK keeps a FIFO from
  // blocking the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ELOOP) return Error{"not a regular file: " + path, 400};
    return reply_path_error(errno_class(errno), path, path_error_status("open", path, errno).message());
  }
  OpenedPart part{FsFile(std::move(fd), path, false), {}};
  std::optional<FileIdentity> identity = fs_file_identity(part.file);
  // seen is the caller's lstat result; the identity comes from the open descriptor.
  if (!identity || !seen.is_regular()) return Error{"not a regular file: " + path, 400};
  part.identity = *identity;
  return part;
}

// A replaced file's permission bits, and its owner when the agent can give
// it away, pass to the file that replaces it.
void take_over_attributes(const FsFile& part, const std::string& final_path) {
  struct stat st {};
  // With nothing at the final name, nothing is carried over.
  if (::stat(final_path.c_str(), &st) != 0) return;
  (void)::fchmod(part.fd(), st.st_mode & 07777);
  // Ownership is only given away when running as root.
  if (::geteuid() == 0) (void)::fchown(part.fd(), st.st_uid, st.st_gid);
}

// The rename is durable only once its directory reached the disk.
void sync_directory(const std::string& path) {
  // A directory that cannot be opened or synced is passed over silently.
  UniqueFd dir(::open(path_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

std::string commit_result(const std::string& final_path, const std::string& digest) {
  strbuf out;
  out.append("{\"path\":");
  json_write_string(out, final_path);
  // Stat after the rename; on failure the result reports size 0 and the zero time.
  Result<FileInfo> info = fs_stat(final_path);
  if (info.ok()) {
    out.appendf(",\"size\":%lld,\"mod_time\":", static_cast<long long>(info->size));
    json_write_string(out, time_rfc3339(info->mtime_sec, info->mtime_nsec));
  } else {
    out.append(",\"size\":0,\"mod_time\":\"0001-01-01T00:00:00Z\"");
  }
  if (!digest.empty()) {
    out.append(",\"sha256\":");
    json_write_string(out, digest);
  }
  out.append("}");
  return std::string(out.view());
}

}  // namespace

PartOps::PartOps(std::shared_ptr<Consent> consent, std::shared_ptr<FileOps> files,
                 std::shared_ptr<PartTracker> parts, FsOptions options)
    : consent_(std::move(consent)), files_(std::move(files)), parts_(std::move(parts)), options_(std::move(options)) {}

void PartOps::notice(const std::string& text) const {
  if (options_.notice) {
    options_.notice(text);
  } else {
    activity_notice("%s", text.c_str());
  }
}

// Drops the standing grants for the part and, when tracking is set up, its tracker entry.
void PartOps::forget(const std::string& part) {
  files_->records().drop_grants(part);
  if (parts_) parts_->forget(part);
}

void PartOps::commit(RequestContext& request, const FsCommitParams& params, Reply& reply) {
  // An empty sha256 means no check; a malformed one is refused before any file is touched.
  if (!params.sha256.empty() && !valid_digest(params.sha256)) {
    return reply.set_error(400, "bad sha256: expected 64 lowercase hex characters");
  }
  const std::string part = resolve_remote_path(params.path.text, options_.home_dir);
  const std::optional<std::string> final_name = part_final_name(part);
  if (!final_name) return reply.set_error(400, "not an upload part file: " + part);
  // The NUL check comes after the part-name check, so a non-part name is refused first.
  if (params.path.had_nul) return set_error(reply, invalid_argument_error("stat", part));
  const std::string& final_path = *final_name;

  Result<FileInfo> part_info = fs_lstat(part);
  if (!part_info.ok()) return reply_failure(reply, part_info.status(), part);
  if (!part_info->is_regular()) return reply.set_error(400, "not a regular file: " + part);
  Result<OpenedPart> opened = open_part(part, *part_info);
  if (!opened.ok()) return set_error(reply, opened.error());

  // What is at the final name now; the person is asked about this file.
  std::optional<FileIdentity> existing;
  // Absent is fine; a directory is refused. For a regular file, a trial open for writing turns a
  // permission failure into 403 before any hashing or question. Any stat error other than
  // not-found fails the commit.
  if (Result<FileInfo> target = fs_stat(final_path); target.ok()) {
    if (target->is_dir) return reply.set_error(400, "is a directory: " + final_path);
    if (target->is_regular()) {
      Result<FsFile> writable = fs_open(final_path, kFsWrite | kFsMustExist);
      if (!writable.ok() && error_class(writable.status()) == kErrPermission) {
        return reply.set_error(403, "permission denied: " + final_path);
      }
    }
    existing = fs_lstat_identity(final_path);
    if (!existing) existing = FileIdentity{};  // there, but not to be had: never matches
  } else if (error_class(target.status()) != kErrNotFound) {
    return reply_failure(reply, target.status(), final_path);
  }

  const PermissionMode mode = consent_->permission_mode();
  if (mode == PermissionMode::kReadonly) {
    notice("[已拒绝] 替换文件: " + final_path);
    return reply.set_error(403, kReadonlyRefusal);
  }
  if (existing && !params.overwrite) return reply.set_error(400, "target already exists: " + final_path);

  // Hashed after the read-only and exists checks but before the question, so the person is never
  // asked about content that does not match.
  if (!params.sha256.empty()) {
    Result<std::string> digest = sha256_of_open_file(request, opened->file, part);
    if (!digest.ok()) return reply.set_error(digest.code(), digest.message());
    if (*digest != params.sha256) {
      (void)fs_remove_file(part);
      forget(part);
      notice("[校验失败] 临时文件 sha256 不一致，已删除 " + part);
      return reply.set_error(422, string_printf("sha256 mismatch: expected %s, got %s (part file removed)",
                                                params.sha256.c_str(), digest->c_str()));
    }
  }

  // A question only for replacing an existing file in confirm mode without an admin bypass; a new
  // name, or full mode, needs none.
  if (existing && mode == PermissionMode::kConfirm && !consent_->admin_bypass_check(request, kReplaceTitle, false)) {
    std::string body = "文件（下面带“>|”的一行是对方给的路径，“..|”是太长折下来的续行）：\n";
    render_path_line(body, final_path);
    body += "\n操作：对方已经把新内容传完了，现在要用它替换上面这个已有的文件（原来的内容会丢失）。";
    Status answer = consent_->confirm_operation(request, kReplaceTitle, kReplaceKind, kReplaceSummary, body);
    if (!answer.ok()) {
      notice("[已拒绝] 替换文件: " + final_path);
      return reply.set_error(answer.code(), answer.message());
    }
  }

  // Attributes are set before the fsync, so the sync covers them as well.
  if (existing) take_over_attributes(opened->file, final_path);
  if (::fsync(opened->file.fd()) != 0) {
    return reply_failure(reply, path_error_status("sync", part, errno), final_path);
  }
  // The identities seen at open and before the question go to the rename, so it acts only on those
  // same files.
  const ConfirmedTarget from{opened->identity};
  const ConfirmedTarget to{existing};
  if (Status renamed = fs_rename_confirmed(part, final_path, params.overwrite, &from, &to); !renamed.ok()) {
    return reply_failure(reply, renamed, final_path);
  }
  // Forgotten only after the rename succeeded; a failed commit leaves the part and its grants in
  // place.
  sync_directory(final_path);
  forget(part);
  notice("[写入完成] " + final_path);
  reply.result = commit_result(final_path, params.sha256);
}

void PartOps::discard(RequestContext&, const PathParam& param, Reply& reply) {
  const std::string path = resolve_remote_path(param.text, options_.home_dir);
  if (!part_final_name(path)) return reply.set_error(400, "not an upload part file: " + path);
  // Read-only mode refuses before the NUL check and before any file is looked at.
  if (consent_->permission_mode() == PermissionMode::kReadonly) return reply.set_error(403, kReadonlyRefusal);
  if (param.had_nul) return set_error(reply, invalid_argument_error("stat", path));
  auto answer = [&reply, &path](bool removed) {
    strbuf out;
    out.append("{\"path\":");
    json_write_string(out, path);
    out.append(removed ? ",\"removed\":true}" : ",\"removed\":false}");
    reply.result = std::string(out.view());
  };
  Result<FileInfo> info = fs_lstat(path);
  if (!info.ok()) {
    // A part already gone answers removed false and leaves the tracker clear, but its grants are
    // not dropped.
    if (error_class(info.status()) != kErrNotFound) return reply_failure(reply, info.status(), path);
    if (parts_) parts_->forget(path);
    return answer(false);
  }
  // A link, directory or other non-regular entry is refused and never removed.
  if (!info->is_regular()) return reply.set_error(400, "not a regular file: " + path);
  Status removed = fs_remove_file(path);
  // A file that vanished between lstat and remove still counts as removed.
  if (!removed.ok() && error_class(removed) != kErrNotFound) return reply_failure(reply, removed, path);
  forget(path);
  notice("[已取消] 删除没传完的临时文件 " + path);
  answer(true);
}

Status install_part_methods(Dispatcher& dispatcher, std::shared_ptr<Consent> consent, std::shared_ptr<FileOps> files,
                            std::shared_ptr<PartTracker> parts, std::string home_dir) {
  FsOptions options;
  options.home_dir = std::move(home_dir);
  auto ops = std::make_shared<PartOps>(std::move(consent), std::move(files), std::move(parts), std::move(options));
  // Reads only "path", flagging a dropped NUL from the raw JSON value.
  auto path_param = [](ParamsDecoder& decoder) {
    PathParam p;
    if (auto v = decoder.string("path")) {
      p.text = std::string(*v);
      const json_value* value = json_get(decoder.object(), "path");
      p.had_nul = value != nullptr && value->had_nul();
    }
    return p;
  };
  Status installed = dispatcher.install("fs.commit", [ops, path_param](const MethodCall& call, Reply& reply) {
    ParamsDecoder decoder(call.params, call.params_type, reply);
    FsCommitParams params;
    params.path = path_param(decoder);
    params.overwrite = decoder.boolean("overwrite").value_or(false);
    // A missing sha256 leaves it empty, which skips the digest check.
    if (auto v = decoder.string("sha256")) params.sha256 = std::string(*v);
    if (!decoder.failed()) ops->commit(call.context, params, reply);
  });
  if (!installed.ok()) return installed;
  // fs.discard is installed only after fs.commit succeeded; its own result is what the caller
  // gets.
  return dispatcher.install("fs.discard", [ops, path_param](const MethodCall& call, Reply& reply) {
    ParamsDecoder decoder(call.params, call.params_type, reply);
    PathParam path = path_param(decoder);
    if (!decoder.failed()) ops->discard(call.context, path, reply);
  });
}

}  // namespace tolvex

// What the file operations share, and the three that only look: fs.read,
// fs.list and fs.stat.
#include "ops/fs/fs_ops.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "diag/console.h"
#include "diag/safe_display.h"
#include "json/json.h"
#include "json/strbuf.h"
#include "ops/fs/fs_hash.h"
#include "ops/fs/fs_lower.h"
#include "ops/fs/fs_reply.h"
#include "sys/fs.h"
#include "sys/part_name.h"
#include "sys/paths.h"
#include "sys/timefmt.h"

namespace tolvex {

// Members initialise in declaration order: options_ is already moved in when clock_ reads it, and
// records_ gets the consent and clock declared before it.
FileOps::FileOps(std::shared_ptr<Consent> consent, FsOptions options)
    : consent_(std::move(consent)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()),
      records_(*consent_, clock_) {}

// Relative paths are taken against the configured home directory.
std::string FileOps::resolve(const PathParam& path) const {
  return resolve_remote_path(path.text, options_.home_dir);
}

void FileOps::notice(const std::string& text) const {
  if (options_.notice) {
    options_.notice(text);
  } else {
    activity_notice("%s", text.c_str());
  }
}

// Returns whether the change may go ahead. Read-only mode sets 403 and stops; full mode proceeds
// without asking; confirm mode proceeds on an admin bypass, and otherwise the person's answer
// decides, with the reply handed to confirm_operation.
bool FileOps::gate(RequestContext& request, std::string_view title, std::string_view kind,
                   std::string_view summary, const std::string& first, const std::string* second,
                   Reply& reply) const {
  switch (consent_->permission_mode()) {
    case PermissionMode::kReadonly:
      reply.set_error(403, kReadonlyRefusal);
      return false;
    case PermissionMode::kFull:
      return true;
    case PermissionMode::kConfirm:
      break;
  }
  if (consent_->admin_bypass_check(request, title, false)) return true;
  std::string body = "目标路径（下面带“>|”的一行是对方给的路径，“..|”是太长折下来的续行）：\n";
  render_path_line(body, first);
  // The second path (a move or copy destination) is shown only when given and non-empty.
  if (second != nullptr && !second->empty()) {
    body += "\n目标位置：\n";
    render_path_line(body, *second);
  }
  return consent_->confirm_operation(request, title, kind, summary, body, reply);
}

// --- fs.read ---------------------------------------------------------------

void FileOps::read(RequestContext& request, const FsReadParams& params, Reply& reply) {
  const std::string path = resolve(params.path);
  // Recorded before any check, so even a refused read marks chunked activity; continues tells
  // whether this offset picks up a recorded run.
  const bool continues = records_.access_begin(path, AccessKind::kRead, params.offset);
  // The notice is given for a read from the start, or for a later offset that does not continue a
  // run, so a stream of chunks gives one notice.
  if (params.offset == 0) {
    notice("[读取] " + path);
  } else if (params.offset > 0 && !continues) {
    notice(string_printf("[读取] %s（从第 %lld 字节读起）", path.c_str(),
                         static_cast<long long>(params.offset)));
  }
  // Checked only after recording and the notice.
  if (params.offset < 0) return reply.set_error(400, "negative offset");
  if (params.path.had_nul) return set_error(reply, invalid_argument_error("open", path));
  Result<FsFile> file = fs_open(path, 0);
  if (!file.ok()) return reply_failure(reply, file.status(), path);
  if (Status own = fs_refuse_own_process(*file, "open"); !own.ok()) {
    return reply_failure(reply, own, path);
  }
  Result<FileInfo> info = fs_fstat(*file);
  if (!info.ok()) return reply_failure(reply, info.status(), path);
  if (info->is_dir) return reply.set_error(400, "is a directory: " + path);
  // A length of 1 to 1,048,576 is used as is; 0, a negative value or anything larger reads a whole
  // 1,048,576-byte chunk.
  const size_t want = params.length >= 1 && params.length <= int64_t(kFsChunkMax)
                          ? size_t(params.length)
                          : kFsChunkMax;
  // The budget is reserved before a buffer is taken, so a refused request allocates nothing.
  if (!request.reserve_more(want)) return reply.set_error(500, "too many concurrent requests");
  std::vector<uint8_t> bytes = read_buffers_.take(want);
  size_t count = 0;
  bool met_eof = false;
  if (Status s = fs_pread_full(*file, bytes.data(), want, params.offset, &count, &met_eof);
      !s.ok()) {
    // The buffer goes back to the pool on a failed read too.
    read_buffers_.give_back(std::move(bytes));
    return reply_failure(reply, s, path);
  }
  const int64_t end = params.offset + int64_t(count);
  // -1 when the end of file was met, otherwise the offset the next chunk would start at.
  records_.access_end(path, AccessKind::kRead, met_eof ? -1 : end);
  // eof is false only when the read stopped short of the size seen by fstat without meeting the
  // end. For a 3 MiB file read from 0, end is 1 MiB, so eof is false.
  const bool eof = !(end < info->size && !met_eof);
  // Shrinking keeps the capacity, so the buffer returns to the pool as a whole chunk.
  bytes.resize(count);
  strbuf out;
  out.append("{\"path\":");
  json_write_string(out, path);
  out.appendf(",\"size\":%lld,\"eof\":%s,\"mod_time\":", static_cast<long long>(info->size),
              eof ? "true" : "false");
  json_write_string(out, time_rfc3339(info->mtime_sec, info->mtime_nsec));
  out.append("}");
  reply.result = std::string(out.view());
  reply.payload = std::move(bytes);
  // The reply outlives its on_sent call; the bytes are spent by then.
  reply.on_sent = [this, &reply] { read_buffers_.give_back(std::move(reply.payload)); };
}

// --- fs.list ---------------------------------------------------------------

namespace {

// has_info is false when the directory reader gave no info; the entry then shows size 0, the zero
// time and an empty mode.
struct Listed {
  std::string name;
  bool is_dir = false;
  bool has_info = false;
  FileInfo info;
};

void write_entry(strbuf& out, const Listed& e) {
  out.append("{\"name\":");
  json_write_string(out, e.name);
  // Directories always report size 0.
  const int64_t size = e.has_info && !e.is_dir ? e.info.size : 0;
  out.appendf(",\"is_dir\":%s,\"size\":%lld,\"mod_time\":", e.is_dir ? "true" : "false",
              static_cast<long long>(size));
  json_write_string(out, e.has_info ? time_rfc3339(e.info.mtime_sec, e.info.mtime_nsec)
                                    : std::string(kZeroTimeText));
  out.append(",\"mode\":");
  json_write_string(out, e.has_info ? e.info.mode : std::string());
  out.append("}");
}

}  // namespace

void FileOps::list(RequestContext& request, const PathParam& param, Reply& reply) {
  const std::string path = resolve(param);
  if (param.had_nul) return set_error(reply, invalid_argument_error("open", path));
  notice("[列目录] " + path);
  if (Status own = fs_refuse_own_process_path(path, "open"); !own.ok()) {
    return reply_failure(reply, own, path);
  }
  std::vector<Listed> entries;
  bool out_of_budget = false;
  Status s = fs_read_dir(
      path,
      [&](const std::string& name, bool is_dir, const FileInfo* info) {
        if (out_of_budget) return;
        // Each entry reserves budget from its name length: a 10-byte name reserves 326 bytes. Once
        // refused, later entries are skipped and the whole listing fails.
        if (!request.reserve_more(7 * name.size() + 256)) {
          out_of_budget = true;
          return;
        }
        entries.push_back(Listed{name, is_dir, info != nullptr, info ? *info : FileInfo{}});
      },
      kFsListMax + 1);
  if (out_of_budget) return reply.set_error(500, "too many concurrent requests");
  if (!s.ok()) {
    if (error_class(s) == kErrNotDir) return reply.set_error(400, "not a directory: " + path);
    return reply_failure(reply, s, path);
  }
  const bool truncated = entries.size() > kFsListMax;
  // Cut before sorting: the kept 5,000 are the first ones the system gave, then sorted.
  if (truncated) entries.resize(kFsListMax);
  std::stable_sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) {
    return listing_before({a.is_dir, a.name}, {b.is_dir, b.name});
  });
  std::string parent = path_dir(path);
  // At the root path_dir returns the path itself, and the parent is sent as empty.
  if (parent == path) parent.clear();
  strbuf out;
  out.append("{\"path\":");
  json_write_string(out, path);
  out.append(",\"parent\":");
  json_write_string(out, parent);
  out.append(",\"sep\":");
  json_write_string(out, kPathSeparator);
  out.append(",\"entries\":[");
  for (size_t i = 0; i < entries.size(); i++) {
    if (i > 0) out.append(",");
    write_entry(out, entries[i]);
  }
  out.append("]");
  if (truncated) out.append(",\"truncated\":true");
  out.append("}");
  reply.result = std::string(out.view());
}

// --- fs.stat ---------------------------------------------------------------

namespace {

// The digest of a whole file, opened by name.
Result<std::string> file_sha256(const RequestContext& request, const std::string& path) {
  // Opened by name again, after the stat, for the digest.
  Result<FsFile> file = fs_open(path, 0);
  if (!file.ok()) return sha256_failure(path, file.status(), "打不开文件");
  if (Status own = fs_refuse_own_process(*file, "open"); !own.ok()) {
    return sha256_failure(path, own, "打不开文件");
  }
  return sha256_of_open_file(request, *file, path);
}

}  // namespace

void FileOps::stat(RequestContext& request, const FsStatParams& params, Reply& reply) {
  const std::string path = resolve(params.path);
  if (params.path.had_nul) return set_error(reply, invalid_argument_error("stat", path));
  notice("[查看文件信息] " + path);
  Result<FileInfo> info = fs_stat(path);
  if (!info.ok()) return reply_failure(reply, info.status(), path);
  std::string digest;
  // Only regular files are hashed; for anything else the sha256 field is left out.
  if (params.sha256 && info->is_regular()) {
    Result<std::string> hashed = file_sha256(request, path);
    if (!hashed.ok()) return reply.set_error(hashed.code(), hashed.message());
    digest = std::move(*hashed);
  }
  // A stat of an upload part file keeps it tracked, as a write does.
  if (is_upload_part_file(path) && options_.parts.track) options_.parts.track(path);
  strbuf out;
  out.append("{\"path\":");
  json_write_string(out, path);
  out.appendf(",\"is_dir\":%s,\"size\":%lld,\"mod_time\":", info->is_dir ? "true" : "false",
              static_cast<long long>(info->size));
  json_write_string(out, time_rfc3339(info->mtime_sec, info->mtime_nsec));
  out.append(",\"mode\":");
  json_write_string(out, info->mode);
  if (!digest.empty()) {
    out.append(",\"sha256\":");
    json_write_string(out, digest);
  }
  out.append("}");
  reply.result = std::string(out.view());
}

}  // namespace tolvex

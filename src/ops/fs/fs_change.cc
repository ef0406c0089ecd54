// The operations that rearrange files: fs.mkdir, fs.move, fs.copy and
// fs.delete. Each passes the permission gate; move, copy and delete also
// keep away from the roots of the system and of the person's files, and a
// move or delete acts only on the file that was there when the person was
// asked.
#include "base/format.h"
#include "json/json.h"
#include "json/strbuf.h"
#include "ops/fs/fs_dangerous.h"
#include "ops/fs/fs_ops.h"
#include "ops/fs/fs_reply.h"
#include "sys/fs.h"
#include "sys/paths.h"

namespace tolvex {
namespace {

std::string path_result(std::string_view key, const std::string& path) {
  strbuf out;
  out.append("{\"");
  out.append(key);
  out.append("\":");
  json_write_string(out, path);
  out.append("}");
  return std::string(out.view());
}

std::string pair_result(const std::string& src, const std::string& dst) {
  strbuf out;
  out.append("{\"src\":");
  json_write_string(out, src);
  out.append(",\"dst\":");
  json_write_string(out, dst);
  out.append("}");
  return std::string(out.view());
}

}  // namespace

void FileOps::mkdir(RequestContext& request, const PathParam& param, Reply& reply) {
  if (param.text.empty()) return reply.set_error(400, "path is required");
  const std::string path = resolve(param);
  if (param.had_nul) return set_error(reply, invalid_argument_error("mkdir", path));
  if (!gate(request, "创建目录", "directory creation", "创建上面带“>|”的目录", path, nullptr,
            reply)) {
    return notice("[已拒绝] 创建目录: " + path);
  }
  notice("[创建目录] " + path);
  if (Status s = fs_mkdir_all(path, 0755); !s.ok()) return reply_failure(reply, s, path);
  reply.result = path_result("path", path);
}

void FileOps::move(RequestContext& request, const FsTransferParams& params, Reply& reply) {
  transfer(request, params, false, reply);
}

void FileOps::copy(RequestContext& request, const FsTransferParams& params, Reply& reply) {
  transfer(request, params, true, reply);
}

void FileOps::transfer(RequestContext& request, const FsTransferParams& params, bool is_copy,
                       Reply& reply) {
  if (params.src.text.empty() || params.dst.text.empty()) {
    return reply.set_error(400, "src and dst are required");
  }
  const std::string src = resolve(params.src);
  const std::string dst = resolve(params.dst);
  if (params.src.had_nul || params.dst.had_nul) {
    return set_error(reply, invalid_argument_error(is_copy ? "copy" : "move", src));
  }
  const std::string& home = options_.home_dir;
  if (is_copy && dangerous_target(params.dst.text, dst, home)) {
    return reply.set_error(403, "refusing to copy onto dangerous system or root path");
  }
  if (!is_copy && (dangerous_target(params.src.text, src, home) ||
                   dangerous_target(params.dst.text, dst, home))) {
    return reply.set_error(403, "refusing to move dangerous system or root path");
  }
  // What the names hold while the person reads the question.
  const ConfirmedTarget src_seen{fs_lstat_identity(src)};
  const ConfirmedTarget dst_seen{fs_lstat_identity(dst)};
  const bool allowed =
      is_copy ? gate(request, "复制文件", "file copy", "复制上面带“>|”的文件", src, &dst, reply)
              : gate(request, "移动文件", "file move", "移动上面带“>|”的文件或目录", src, &dst,
                     reply);
  if (!allowed) {
    return notice(string_printf(is_copy ? "[已拒绝] 复制文件: %s -> %s" : "[已拒绝] 移动文件: %s -> %s",
                                src.c_str(), dst.c_str()));
  }
  Result<FileInfo> src_info = fs_stat(src);
  if (!src_info.ok()) return reply_failure(reply, src_info.status(), src);
  if (is_copy && src_info->is_dir) return reply.set_error(400, "source is a directory: " + src);
  if (is_copy && !src_info->is_regular()) {
    return reply.set_error(400, "source is not a regular file: " + src);
  }
  Result<FileInfo> dst_info = fs_stat(dst);
  if (dst_info.ok()) {
    if (!params.overwrite) return reply.set_error(400, "destination already exists: " + dst);
    if (dst_info->is_dir) return reply.set_error(400, "destination is a directory: " + dst);
  } else if (error_class(dst_info.status()) != kErrNotFound) {
    return reply_failure(reply, dst_info.status(), dst);
  }
  const std::string dir = path_dir(dst);
  if (!dir.empty() && dir != dst) (void)fs_mkdir_all(dir, 0755);
  if (!is_copy) {
    Status s = fs_rename_confirmed(src, dst, params.overwrite, &src_seen, &dst_seen);
    if (!s.ok()) return reply_failure(reply, s, dst);
    notice(string_printf("[移动] %s -> %s", src.c_str(), dst.c_str()));
    reply.result = pair_result(src, dst);
    return;
  }
  Result<int64_t> copied = fs_copy_file(src, dst, params.overwrite, [](const FsFile& file) {
    return fs_refuse_own_process(file, "open");
  });
  if (!copied.ok()) return reply_failure(reply, copied.status(), dst);
  notice(string_printf("[复制] %s -> %s (%lld bytes)", src.c_str(), dst.c_str(),
                       static_cast<long long>(*copied)));
  std::string result = pair_result(src, dst);
  result.insert(result.size() - 1, string_printf(",\"size\":%lld", static_cast<long long>(*copied)));
  reply.result = std::move(result);
}

void FileOps::remove(RequestContext& request, const FsDeleteParams& params, Reply& reply) {
  if (params.path.text.empty()) return reply.set_error(400, "path is required");
  const std::string path = resolve(params.path);
  if (params.path.had_nul) return set_error(reply, invalid_argument_error("delete", path));
  if (dangerous_target(params.path.text, path, options_.home_dir)) {
    return reply.set_error(403, "refusing to delete dangerous system or root path: " + path);
  }
  const ConfirmedTarget seen{fs_lstat_identity(path)};
  const bool allowed =
      params.recursive
          ? gate(request, "递归删除目录", "file deletion",
                 "递归删除上面带“>|”的目录及其全部内容", path, nullptr, reply)
          : gate(request, "删除文件", "file deletion", "删除上面带“>|”的文件或空目录", path,
                 nullptr, reply);
  if (!allowed) return notice("[已拒绝] 删除: " + path);
  Status s = fs_remove(path, params.recursive, &seen);
  bool removed = true;
  if (!s.ok()) {
    if (error_class(s) != kErrNotFound) return reply_failure(reply, s, path);
    removed = false;
  } else {
    notice("[删除] " + path);
  }
  std::string result = path_result("path", path);
  result.insert(result.size() - 1, removed ? ",\"removed\":true" : ",\"removed\":false");
  reply.result = std::move(result);
}

}  // namespace tolvex

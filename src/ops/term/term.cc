#include "ops/term/term.h"

#include <cstdio>

#include "diag/console.h"
#include "diag/safe_display.h"
#include "json/json.h"
#include "json/strbuf.h"
#include "sys/errors.h"
#include "sys/fs.h"
#include "sys/paths.h"
#include "sys/proc.h"
#include "sys/shell.h"

namespace tolvex {

namespace {

constexpr char kTitle[] = "打开交互式终端";
constexpr char kKindWord[] = "terminal";
constexpr char kSummary[] = "打开一个交互式终端（之后在里面输入的命令不再逐条询问）";
constexpr char kRefusedNotice[] = "[终端] 已拒绝：打开交互式终端";
constexpr char kReadonlyText[] =
    "this device is in read-only mode: only reading files, listing directories and screenshots are allowed";

void give(const TermContext& context, const std::string& text) {
  if (context.notice) {
    context.notice(text);
  } else {
    activity_notice("%s", text.c_str());
  }
}

// An empty cwd is the home directory as it is; anything else is resolved and
// must be an existing directory.
Result<std::string> working_directory(const std::string& cwd, const std::string& home_dir) {
  if (cwd.empty()) return home_dir;
  std::string path = resolve_remote_path(cwd, home_dir);
  Result<FileInfo> info = fs_stat(path);
  if (!info.ok()) return reply_path_error(error_class(info.status()), path, info.message());
  if (!info->is_dir) return Error{"cwd is not a directory: " + path, 400};
  return path;
}

// What the start of a shell whose name lost a NUL answers.
Error shell_refused(const std::string& shell) {
  Error error = proc_start_invalid_argument(shell);
  if (error.code == kProcRefused) return Error{error.message, 400};
  return Error{"failed to start terminal: " + error.message, 500};
}

}  // namespace

std::string term_confirm_text(std::string_view shell, std::string_view cwd, PtySize size) {
  std::string d = "运行方式：";
  d.append(shell);
  d += "\n工作目录（下面带“>|”的一行）：\n";
  render_path_line(d, cwd);
  char line[96];
  std::snprintf(line, sizeof line, "\n终端大小：%d 列 × %d 行。\n", size.cols, size.rows);
  d += line;
  d += "同意后，对方在这个终端里输入的命令不再逐条询问。";
  return d;
}

Result<std::string> term_open(PtyManager& manager, const PtyOpenParams& params, const TermContext& context) {
  const std::string mode = context.gate->mode();
  if (mode != "full" && mode != "confirm") {
    give(context, kRefusedNotice);
    return Error{kReadonlyText, 403};
  }
  Result<std::string> shell = shell_resolve(params.shell);
  if (!shell.ok()) return Error{fit_text(shell.message(), kProcessErrorTextSize), 400};
  Result<std::string> cwd = working_directory(params.cwd, context.home_dir);
  if (!cwd.ok()) return cwd.error();
  const PtySize size = pty_window_size(params.cols, params.rows);
  if (mode == "confirm" && !context.gate->admin_bypass(kTitle)) {
    if (params.shell_had_nul || params.cwd_had_nul) {
      return Error{"the shell or directory contains a NUL character and cannot be shown for confirmation", 400};
    }
    Status answer = context.gate->confirm(kTitle, kKindWord, kSummary, term_confirm_text(*shell, *cwd, size));
    if (!answer.ok()) {
      give(context, kRefusedNotice);
      return answer.error();
    }
  }
  // A directory or shell name that lost a NUL is not what the server sent:
  // it fails as a stat or a program given such an argument would.
  if (params.cwd_had_nul) return invalid_argument_error("stat", *cwd);
  Result<PtyOpened> opened = params.shell_had_nul ? shell_refused(*shell) : manager.open(*shell, *cwd, size);
  if (!opened.ok()) {
    give(context, "[终端] 没能打开（" + opened.message() + "）");
    return opened.error();
  }
  char text[160];
  std::snprintf(text, sizeof text, "（%s 模式），会话 %.8s，目录 ", opened->mode.c_str(), opened->id.c_str());
  give(context, "[终端] 打开 " + opened->shell + text + *cwd);
  return pty_open_json(*opened);
}

std::string pty_open_json(const PtyOpened& opened) {
  strbuf out;
  out.append("{\"id\":");
  json_write_string(out, opened.id);
  out.append(",\"mode\":");
  json_write_string(out, opened.mode);
  out.append(",\"shell\":");
  json_write_string(out, opened.shell);
  out.appendf(",\"cols\":%d,\"rows\":%d}", opened.cols, opened.rows);
  return out.detach();
}

std::string pty_write_json(size_t written) {
  char text[48];
  std::snprintf(text, sizeof text, "{\"written\":%lu}", static_cast<unsigned long>(written));
  return text;
}

std::string pty_read_json(const PtyReadResult& result) {
  char text[160];
  std::snprintf(text, sizeof text, "{\"offset\":%llu,\"next\":%llu,\"exited\":%s,\"exit_code\":%lld}",
                static_cast<unsigned long long>(result.offset), static_cast<unsigned long long>(result.next),
                result.exited ? "true" : "false", static_cast<long long>(result.exit_code));
  return text;
}

std::string pty_size_json(PtySize size) {
  char text[48];
  std::snprintf(text, sizeof text, "{\"cols\":%d,\"rows\":%d}", size.cols, size.rows);
  return text;
}

std::string pty_close_json(bool closed) { return closed ? "{\"closed\":true}" : "{\"closed\":false}"; }

}  // namespace tolvex

// The texts of the exec operation: summary, confirmation question, result.
#include <algorithm>
#include <cstdio>

#include "diag/safe_display.h"
#include "json/json.h"
#include "json/strbuf.h"
#include "ops/exec/exec.h"
#include "sys/paths.h"
#include "sys/proc_text.h"

namespace tolvex {

namespace {

constexpr size_t kSummaryChars = 200;

size_t line_count(std::string_view text) {
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

std::string format_counts(const char* format, size_t a, size_t b) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned long>(a), static_cast<unsigned long>(b));
  return buf;
}

}  // namespace

std::string exec_summary(std::string_view command) {
  std::string_view text = trim_unicode_space(command);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    if (chars == kSummaryChars) return out + "…";
    if (unicode_space_length(text, i) > 0) {
      while (size_t len = unicode_space_length(text, i)) i += len;
      out += ' ';
      continue;
    }
    const size_t len = std::max<size_t>(utf8_sequence_length(text, i), 1);
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

ExecConfirmText exec_confirm_text(std::string_view shell, std::string_view cwd, std::string_view command) {
  const size_t lines = line_count(command);
  const size_t chars = utf8_char_count(command);
  ExecConfirmText text;
  std::string& d = text.description;
  d = "运行方式：";
  d.append(shell);
  d += "\n工作目录（下面带“>|”的一行）：\n";
  render_path_line(d, cwd);
  d += format_counts(
      "\n命令共 %lu 行、%lu 个字符。开头带“行号|”的行是对方发来的命令原文（“..|”是太长折下来的续行）；"
      "不带的行才是本程序说的话：\n",
      lines, chars);
  render_numbered_block(d, command);
  char tail[128];
  std::snprintf(tail, sizeof tail, "\n（命令原文到此结束，共 %lu 行。）", static_cast<unsigned long>(lines));
  d += tail;
  text.summary = format_counts("执行一条共 %lu 行、%lu 个字符的命令", lines, chars);
  return text;
}

std::string exec_result_json(int64_t exit_code, std::string_view stdout_text, std::string_view stderr_text,
                             int64_t duration_ms, bool timed_out, bool truncated) {
  strbuf out;
  out.appendf("{\"exit_code\":%lld,\"stdout\":", static_cast<long long>(exit_code));
  json_write_string(out, stdout_text);
  out.append(",\"stderr\":");
  json_write_string(out, stderr_text);
  out.appendf(",\"duration_ms\":%lld,\"timed_out\":%s,\"truncated\":%s}", static_cast<long long>(duration_ms),
              timed_out ? "true" : "false", truncated ? "true" : "false");
  return out.detach();
}

}  // namespace tolvex

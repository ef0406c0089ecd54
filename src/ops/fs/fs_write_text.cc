#include "ops/fs/fs_write_text.h"

#include "base/format.h"
#include "diag/safe_display.h"
#include "sys/part_name.h"

namespace tolvex {
namespace {

constexpr char kFileHeader[] =
    "文件（下面带“>|”的一行是对方给的路径，“..|”是太长折下来的续行）：\n";
constexpr char kOnlyThisWrite[] = "\n这次同意只管上面这一次写入；对方再写这个文件，会重新来问。";
constexpr char kPartChunks[] =
    "\n如果文件比较大，对方会分成几块接着往下写，同意之后那些后续分块不再询问（文件最后有多大，现在还不知道）。";
constexpr char kWholeFileChunks[] =
    "\n这是从头写入整个文件：如果文件比较大，对方会分成几块接着往下写，同意之后那些后续分块不再询问（文件最后有多大，现在还不知道）。";

std::string operation_text(const WriteConfirmInput& in, bool part) {
  const long long offset = in.offset;
  if (part && in.target != WriteTarget::kDirectory && !in.append) {
    std::string text =
        "上传这个文件：内容先写进同一个文件夹里的一个临时文件（名字以 .tolvex-part "
        "结尾），全部传完才会改成上面这个名字";
    if (in.offset != 0) text += string_printf("；这次是接着上次没传完的部分，从第 %lld 字节处开始写", offset);
    return text;
  }
  switch (in.target) {
    case WriteTarget::kFile:
      if (!in.append && in.truncate && in.offset != 0) {
        return string_printf(
            "覆盖：先清空已有的文件（原来的内容会丢失），再从第 %lld 字节处开始写入（前面的部分是空白）",
            offset);
      }
      if (in.truncate) return "覆盖：先清空已有的文件，再写入新内容（原来的内容会丢失）";
      if (!in.append) {
        return string_printf("改写已有文件的一部分：从第 %lld 字节处开始覆盖，不清空文件", offset);
      }
      return "追加：写在已有文件的末尾，原来的内容保留";
    case WriteTarget::kDirectory:
      return "这个位置现在是一个文件夹，不是文件（写入会失败）";
    case WriteTarget::kAbsent:
      break;
  }
  std::string text = "新建这个文件（现在还没有）";
  if (!in.append && in.offset != 0) {
    text += string_printf("，从第 %lld 字节处开始写（前面的部分是空白）", offset);
  }
  return text;
}

const char* closing_text(const WriteConfirmInput& in, bool part) {
  if (in.target != WriteTarget::kDirectory && !in.append && in.length != 0) {
    if (part && !(in.truncate && in.offset != 0)) return kPartChunks;
    if (!part && in.truncate && in.offset == 0) return kWholeFileChunks;
  }
  return kOnlyThisWrite;
}

}  // namespace

WriteQuestion write_confirm_text(const WriteConfirmInput& in) {
  const std::optional<std::string> final_name = part_final_name(in.path);
  const bool part = final_name.has_value();
  WriteQuestion q;
  q.body = kFileHeader;
  render_path_line(q.body, part ? *final_name : in.path);
  q.body += "\n操作：";
  q.body += operation_text(in, part);
  q.body += string_printf("\n本次写入：%lu 字节", static_cast<unsigned long>(in.length));
  if (in.create_parent) q.body += "\n它所在的文件夹还不存在，会一并新建。";
  q.body += closing_text(in, part);
  q.summary = string_printf("往上面带“>|”的那个文件里写入 %lu 字节", static_cast<unsigned long>(in.length));
  return q;
}

}  // namespace tolvex

// The question of a remote write: each combination of target, mode and
// offset gives its own operation text and closing line.
#include "ops/fs/fs_write_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

// These are the fixed pieces the expected body is built from: a header, then one of three closings
// chosen per case.
constexpr char kHeader[] = "文件（下面带“>|”的一行是对方给的路径，“..|”是太长折下来的续行）：\n";
constexpr char kOnce[] = "\n这次同意只管上面这一次写入；对方再写这个文件，会重新来问。";
constexpr char kPartChunks[] =
    "\n如果文件比较大，对方会分成几块接着往下写，同意之后那些后续分块不再询问（文件最后有多大，现在还不知道）。";
// kWhole closes only writes that truncate at offset 0 with a non-zero length. A zero-length
// overwrite or a truncation at an offset gets kOnce instead.
constexpr char kWhole[] =
    "\n这是从头写入整个文件：如果文件比较大，对方会分成几块接着往下写，同意之后那些后续分块不再询问（文件最后有多大，现在还不知道）。";
// A part path: the question shows /d/r.pdf, with the leading dot, the tag and the part suffix
// dropped.
constexpr char kPart[] = "/d/.r.pdf.0a1b2c3d.tolvex-part";
constexpr char kUpload[] =
    "上传这个文件：内容先写进同一个文件夹里的一个临时文件（名字以 .tolvex-part 结尾），全部传完才会改成上面这个名字";

TEST(WriteConfirmText, Table) {
  struct Case {
    const char* name;
    WriteConfirmInput in;
    std::string shown_path;
    std::string operation;
    std::string closing;
  } cases[] = {
      {"new file from the start", {"/d/f", WriteTarget::kAbsent, true, false, 0, 10, false}, "/d/f",
       "新建这个文件（现在还没有）", kWhole},
      {"new file at an offset", {"/d/f", WriteTarget::kAbsent, false, false, 7, 10, false}, "/d/f",
       "新建这个文件（现在还没有），从第 7 字节处开始写（前面的部分是空白）", kOnce},
      {"new file appended", {"/d/f", WriteTarget::kAbsent, false, true, 7, 10, false}, "/d/f",
       "新建这个文件（现在还没有）", kOnce},
      {"overwrite with offset", {"/d/f", WriteTarget::kFile, true, false, 9, 1, false}, "/d/f",
       "覆盖：先清空已有的文件（原来的内容会丢失），再从第 9 字节处开始写入（前面的部分是空白）", kOnce},
      {"overwrite", {"/d/f", WriteTarget::kFile, true, false, 0, 1, false}, "/d/f",
       "覆盖：先清空已有的文件，再写入新内容（原来的内容会丢失）", kWhole},
      {"overwrite empty", {"/d/f", WriteTarget::kFile, true, false, 0, 0, false}, "/d/f",
       "覆盖：先清空已有的文件，再写入新内容（原来的内容会丢失）", kOnce},
      {"part of a file", {"/d/f", WriteTarget::kFile, false, false, 0, 3, false}, "/d/f",
       "改写已有文件的一部分：从第 0 字节处开始覆盖，不清空文件", kOnce},
      {"append", {"/d/f", WriteTarget::kFile, false, true, 0, 3, false}, "/d/f",
       "追加：写在已有文件的末尾，原来的内容保留", kOnce},
      {"directory", {"/d/f", WriteTarget::kDirectory, true, false, 0, 3, false}, "/d/f",
       "这个位置现在是一个文件夹，不是文件（写入会失败）", kOnce},
      {"upload", {kPart, WriteTarget::kAbsent, false, false, 0, 5, false}, "/d/r.pdf", kUpload,
       kPartChunks},
      {"upload resumed", {kPart, WriteTarget::kFile, false, false, 4096, 5, false}, "/d/r.pdf",
       std::string(kUpload) + "；这次是接着上次没传完的部分，从第 4096 字节处开始写", kPartChunks},
      {"upload truncated at an offset", {kPart, WriteTarget::kFile, true, false, 4, 5, false},
       "/d/r.pdf", std::string(kUpload) + "；这次是接着上次没传完的部分，从第 4 字节处开始写", kOnce},
      {"upload appended", {kPart, WriteTarget::kFile, false, true, 0, 5, false}, "/d/r.pdf",
       "追加：写在已有文件的末尾，原来的内容保留", kOnce},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WriteQuestion q = write_confirm_text(c.in);
    // The body is the header, the path line prefixed with "    >| ", the operation, the byte
    // count, then the closing.
    const std::string expected = std::string(kHeader) + "    >| " + c.shown_path + "\n操作：" +
                                 c.operation + "\n本次写入：" + std::to_string(c.in.length) +
                                 " 字节" + c.closing;
    EXPECT_EQ(q.body, expected);
    // The summary depends only on the length, never on the path or mode.
    EXPECT_EQ(q.summary, "往上面带“>|”的那个文件里写入 " + std::to_string(c.in.length) + " 字节");
  }
}

// A true last field adds a line between the byte count and the kOnce closing.
TEST(WriteConfirmText, MissingParentIsAnnounced) {
  const WriteQuestion q =
      write_confirm_text({"/d/e/f", WriteTarget::kAbsent, false, false, 0, 2, true});
  EXPECT_NE(q.body.find("本次写入：2 字节\n它所在的文件夹还不存在，会一并新建。\n这次同意只管"),
            std::string::npos)
      << q.body;
}

}  // namespace
}  // namespace tolvex

/*
 * Tests the error helpers. It covers errno_text's fixed texts and fallbacks, path_error's "op
 * path: text" form and classes, the codes and messages reply_path_error builds per class, and
 * fit_text's byte-limited cut that keeps UTF-8 characters whole.
 */
#include "sys/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/utf8.h"

namespace tolvex {
namespace {

TEST(ErrnoText, TableAndEdges) {
  struct Case {
    int number;
    const char* text;
  } cases[] = {
      {0, "errno 0"},
      {1, "operation not permitted"},
      {2, "no such file or directory"},
      {13, "permission denied"},
      {28, "no space left on device"},
      {40, "too many levels of symbolic links"},
      {41, "errno 41"},
      {42, "no message of desired type"},
      {58, "errno 58"},
      {59, "bad font file format"},
      {81, ".lib section in a.out corrupted"},
      {109, "too many references: cannot splice"},
      {133, "memory page has hardware error"},
      {134, "errno 134"},
      {-5, "errno -5"},
  };
  // Numbers without a text, including 0, negatives and numbers past the table, come out as "errno
  // N".
  for (const Case& c : cases) EXPECT_EQ(errno_text(c.number), c.text) << c.number;
}

TEST(ErrnoText, EveryOtherNumberHasItsOwnText) {
  std::set<std::string> seen;
  // 41 and 58 are skipped because they fall back to "errno N". Every other number up to 133 must
  // give a text that no other number shares.
  for (int n = 1; n <= 133; n++) {
    if (n == 41 || n == 58) continue;
    std::string t = errno_text(n);
    EXPECT_EQ(t.find("errno"), std::string::npos) << n;
    EXPECT_TRUE(seen.insert(t).second) << n << " repeats " << t;
  }
}

TEST(PathError, TextAndClass) {
  std::string text;
  EXPECT_EQ(path_error(&text, "open", "/home/user/x.txt", 2), kErrNotFound);
  EXPECT_EQ(text, "open /home/user/x.txt: no such file or directory");
  EXPECT_EQ(path_error(&text, "remove", "/a", 1), kErrPermission);
  EXPECT_EQ(text, "remove /a: operation not permitted");
  EXPECT_EQ(path_error(&text, "read", "/a", 13), kErrPermission);
  EXPECT_EQ(path_error(&text, "write", "/a", 28), kErrOther);
  EXPECT_EQ(text, "write /a: no space left on device");
  // A null text pointer is accepted, and only the class comes back.
  EXPECT_EQ(path_error(nullptr, "stat", "/a", 20), kErrOther);

  Status s = path_error_status("stat", "/x", 2);
  EXPECT_EQ(error_class(s), kErrNotFound);
  EXPECT_EQ(s.message(), "stat /x: no such file or directory");
  EXPECT_EQ(error_class(Status::Ok()), kErrNone);
}

TEST(ReplyPathError, CodesAndMessages) {
  struct Case {
    ErrClass cls;
    const char* text;
    int code;
    const char* message;
  } cases[] = {
      {kErrNotFound, "open /p: no such file or directory", 404, "not found: /p"},
      {kErrPermission, "open /p: permission denied", 403, "permission denied: /p"},
      {kErrOther, "write /p: no space left on device", 500, "write /p: no space left on device"},
      {kErrNotDir, "", 500, "unknown error"},
      {kErrOther, "", 500, "unknown error"},
  };
  for (const Case& c : cases) {
    // Not-found and permission classes get a short message built from the path, with codes 404 and
    // 403. Other classes pass the text through with 500, and an empty text becomes "unknown
    // error".
    Error e = reply_path_error(c.cls, "/p", c.text);
    EXPECT_EQ(e.code, c.code) << c.cls;
    EXPECT_EQ(e.message, c.message) << c.cls;
  }
}

TEST(FixedForms, InvalidArgumentForkExecAndFit) {
  Error e = invalid_argument_error("stat", "/a/b");
  EXPECT_EQ(e.code, 500);
  EXPECT_EQ(e.message, "stat /a/b: invalid argument");
  EXPECT_EQ(fork_exec_error("/bin/nope", 2), "fork/exec /bin/nope: no such file or directory");
  // The size is an area that must also hold a terminating byte, so at most size - 1 bytes are
  // kept: 4 keeps "abc", and 0 keeps nothing.
  EXPECT_EQ(fit_text("abcdef", 4), "abc");
  EXPECT_EQ(fit_text("abc", 4), "abc");
  EXPECT_EQ(fit_text("abc", 0), "");
}

TEST(FixedForms, FitTextNeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t size;
    std::string fitted;
  } cases[] = {
      {"a中b", 2, "a"},  // cut one byte into 中
      {"a中b", 3, "a"},  // two bytes into it
      {"a中b", 4, "a"},  // the whole of 中 needs 4 bytes of area
      {"a中b", 5, "a中"},
      {"\xF0\x9F\x98\x80x", 4, ""},  // a 4-byte character cut after 3
      {"\xF0\x9F\x98\x80x", 5, "\xF0\x9F\x98\x80"},
      {"ab\xFF\xFE\x63\x64", 4, "ab\xFF"},  // invalid bytes count one by one
      {"ab\x80\x80\x80\x80", 5, "ab\x80\x80"},
      {"é", 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_text(c.text, c.size), c.fitted) << c.text << " in " << c.size;
  }
  // The unknown-shell text of a long name fits the process start's area.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "中";
  for (size_t pad = 0; pad < 3; ++pad) {
    std::string fitted = fit_text(std::string(pad, 'x') + wide, kProcessErrorTextSize);
    EXPECT_TRUE(utf8_valid(fitted)) << pad;
    // Each 中 is three bytes, so after pad one-byte x's the kept length is pad plus the largest
    // multiple of three within size - 1 - pad. Pads 0 to 2 move the cut across each position
    // inside a character.
    EXPECT_EQ(fitted.size(), pad + (kProcessErrorTextSize - 1 - pad) / 3 * 3) << pad;
  }
}

}  // namespace
}  // namespace tolvex

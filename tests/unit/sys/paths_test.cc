/*
 * Table tests for the path helpers path_clean, path_join, path_dir, path_is_absolute and
 * resolve_remote_path, the last against the home "/home/u" and then against the length cap
 * kRemotePathAreaSize. Each row pairs an input with its expected result, and the input goes into
 * the failure message.
 */
#include "sys/paths.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

struct Pair {
  const char* in;
  const char* want;
};

TEST(PathClean, Table) {
  // Cleaning is lexical: ".." removes the part before it, stays when a relative path has nothing
  // left to remove ("a/../.." gives "..") and is dropped at the root ("/../a" gives "/a"); names
  // that merely start or end in dots are ordinary parts.
  const Pair cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/a/b/", "/a/b"},
      {"./", "."},
      {"a/b/c/../../d", "a/d"},
      {"/./a/.//b/", "/a/b"},
      {"..a/b..", "..a/b.."},
  };
  for (const Pair& c : cases) EXPECT_EQ(path_clean(c.in), c.want) << "'" << c.in << "'";
}

// The joined result is cleaned, yet two empty parts give "" rather than "."; a leading slash on
// the second part does not restart at the root ("a/" + "/b" gives "a/b").
TEST(PathJoin, Table) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"", "", ""},         {"a", "", "a"},    {"", "b", "b"},
      {"/", "x", "/x"},     {"a", "b", "a/b"}, {"a/", "/b", "a/b"},
      {"/a", "../..", "/"}, {"", "/", "/"},    {"a", ".", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_join(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(PathDir, Table) {
  // What precedes the last '/' is kept and cleaned, so a trailing slash removes only itself
  // ("a/b/" gives "a/b") and "/a/../b" gives "/".
  const Pair cases[] = {
      {"/a", "/"},     {"/a/b", "/a"}, {"a", "."},    {"", "."},
      {"a/b/", "a/b"}, {"/", "/"},     {"a//b", "a"}, {"/a/../b", "/"},
  };
  for (const Pair& c : cases) EXPECT_EQ(path_dir(c.in), c.want) << "'" << c.in << "'";
  EXPECT_TRUE(path_is_absolute("/x"));
  EXPECT_FALSE(path_is_absolute("x/"));
  EXPECT_FALSE(path_is_absolute(""));
}

TEST(ResolveRemotePath, Table) {
  const std::string home = "/home/u";
  // "~" alone or followed by '/' or '\\' stands for the home, while "~x" is an ordinary name
  // joined to it; relative text is joined to the home and cleaned, so "../v" gives "/home/v".
  const Pair cases[] = {
      {"", "/home/u"},
      {"   ", "/home/u"},
      {"~", "/home/u"},
      {" ~ ", "/home/u"},
      {"~/x", "/home/u/x"},
      {"~\\x", "/home/u/x"},
      {"~x", "/home/u/~x"},
      {"~/../../etc", "/etc"},
      {"docs/a.txt", "/home/u/docs/a.txt"},
      {"../v", "/home/v"},
      {"/etc//passwd/", "/etc/passwd"},
      {"\t/tmp/x \n", "/tmp/x"},
      {"\xC2\xA0/tmp/y\xE3\x80\x80", "/tmp/y"},          // U+00A0 ... U+3000
      {"\xE2\x80\xAF/a\xE2\x80\x8B", "/a\xE2\x80\x8B"},  // U+202F trimmed, U+200B is not space
      {"/a\xC2\x85", "/a"},                              // U+0085
      {"/a\xE2\x80\xA8\xE2\x81\x9F", "/a"},              // U+2028 U+205F
      {"/a\x80", "/a\x80"},                              // a stray byte is not space
  };
  for (const Pair& c : cases) EXPECT_EQ(resolve_remote_path(c.in, home), c.want) << c.in;
}

TEST(ResolveRemotePath, VeryLongTextIsCutToTheArea) {
  // At or above the area size the leading blanks go first, then the rest is
  // cut to 32,767 bytes.
  std::string name(40000, 'a');
  std::string text = "\n\n /" + name;
  std::string got = resolve_remote_path(text, "/h");
  // The kept result is kRemotePathAreaSize - 1 bytes: the slash and kRemotePathAreaSize - 2
  // letters.
  EXPECT_EQ(got, "/" + std::string(kRemotePathAreaSize - 2, 'a'));

  // Below the area size nothing is cut.
  std::string shorter = "/" + std::string(kRemotePathAreaSize - 2, 'b');
  // At kRemotePathAreaSize - 1 bytes this is one byte under the area, so it comes back unchanged.
  EXPECT_EQ(resolve_remote_path(shorter, "/h"), shorter);

  // A relative result longer than the area is cut after joining.
  std::string relative(kRemotePathAreaSize - 10, 'c');
  std::string joined = resolve_remote_path(relative, "/home/user");
  // "/home/user/" (11 bytes) plus kRemotePathAreaSize - 10 letters would be kRemotePathAreaSize +
  // 1 bytes; the cut leaves kRemotePathAreaSize - 1.
  EXPECT_EQ(joined.size(), kRemotePathAreaSize - 1);
  EXPECT_EQ(joined.substr(0, 12), "/home/user/c");
}

}  // namespace
}  // namespace tolvex

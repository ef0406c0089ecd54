// The dangerous-path rule: the fixed lists, their spellings, and the safe
// form that also judges the cleaned home and the path with its directory
// resolved through links.
#include "ops/fs/fs_dangerous.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tolvex {
namespace {

TEST(IsDangerousPath, Table) {
  struct Case {
    std::optional<std::string> path;
    const char* home;
    bool dangerous;
  } cases[] = {
      {std::nullopt, "", true},
      {"", "", true},
      {" \t\r\n", "", true},
      {"/", "", true},
      {"/etc/", "", true},
      {"//usr", "", true},
      {"/HOME", "", true},
      {"\\usr\\", "", true},
      {"/usr/ ", "", true},
      {".", "", true},
      {"..", "", true},
      {"~", "", true},
      {"~/", "", true},
      {"/home/u", "/home/u", true},
      {"  /home/u", "/home/u", true},
      {"/home/u", "", false},
      {"/home/u/x", "/home/u", false},
      {"/etc/hosts", "", false},
      {"/usr/bin", "", false},
      {"/opt", "", true},
      {"/Library", "", true},
      {"/private/", "", true},
      {"C:", "", true},
      {"c:/", "", true},
      {"C:\\Windows\\System32\\", "", true},
      {"/d:/PROGRAM FILES (X86)", "", true},
      {"C:/$Recycle.Bin", "", true},
      {"C:/Windows/Temp", "", false},
      {"1:/windows", "", false},
      {"/etcetera", "", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> p;
    if (c.path) p = *c.path;
    EXPECT_EQ(is_dangerous_path(p, c.home), c.dangerous) << c.path.value_or("<absent>");
  }
}

TEST(DangerousTarget, HomeWithATrailingSlashStillProtectsHome) {
  // "~" and "." resolve to the home directory, and HOME may be written
  // with a trailing slash: the plain rule would then see no match.
  EXPECT_FALSE(is_dangerous_path("/home/u", "/home/u/"));
  for (const char* sent : {"~", ".", "", "/home/u", "/home/u/"}) {
    EXPECT_TRUE(dangerous_target(sent, "/home/u", "/home/u/")) << sent;
  }
  EXPECT_FALSE(dangerous_target("~/x", "/home/u/x", "/home/u/"));
}

TEST(DangerousTarget, ALinkInTheDirectoryDoesNotHideARoot) {
  testing::TempDir tmp;
  ASSERT_EQ(::symlink("/", tmp.file("link").c_str()), 0);
  ASSERT_EQ(::symlink("/usr", tmp.file("usr-link").c_str()), 0);
  EXPECT_TRUE(dangerous_target(tmp.file("link/etc"), tmp.file("link/etc"), "/home/u"));
  EXPECT_TRUE(dangerous_target(tmp.file("link/usr/"), tmp.file("link/usr"), "/home/u"));
  EXPECT_FALSE(dangerous_target(tmp.file("link/etc/hosts"), tmp.file("link/etc/hosts"), "/home/u"));
  // The link itself is not what it points at: removing it removes a link.
  EXPECT_FALSE(dangerous_target(tmp.file("usr-link"), tmp.file("usr-link"), "/home/u"));
  // A home reached through a link is still the home.
  ASSERT_EQ(::mkdir(tmp.file("realhome").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(tmp.file("realhome").c_str(), tmp.file("home").c_str()), 0);
  EXPECT_TRUE(dangerous_target(tmp.file("realhome"), tmp.file("realhome"), tmp.file("home")));
}

}  // namespace
}  // namespace tolvex

/*
 * Checks the identity helpers against the running system: host_name against the kernel's hostname
 * file, short_user_name against a table of account texts, and user_name and find_home_dir inside
 * children started by run_as_user, so that changes to the environment and current directory stay
 * out of the test process. The user_name test is skipped unless users can be switched.
 */
#include "sys/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/child_run.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

TEST(Identity, HostNameMatchesKernel) {
  std::string kernel = testing::read_file("/proc/sys/kernel/hostname");
  while (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
  EXPECT_EQ(host_name(), kernel);
}

TEST(Identity, ShortUserName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"alice", "alice"}, {"DOMAIN\\bob", "bob"}, {"a/b\\c", "c"}, {"a\\b/c", "c"}, {"x/", ""},
      {"", ""},
  };
  // Only the text after the last separator is kept, whichever of '/' or '\\' comes last, so
  // "a/b\\c" and "a\\b/c" both give "c", and a trailing separator as in "x/" leaves "".
  for (const auto& c : cases) EXPECT_EQ(short_user_name(c.in), c.want) << c.in;
}

TEST(Identity, UserNameFromPasswordDatabaseThenEnvironment) {
  if (!testing::can_switch_user()) GTEST_SKIP() << "switching users needs root";
  EXPECT_EQ(testing::run_as_user([] { return user_name(); }, 0, 0), "root");
  // A user ID that the password database does not know falls back to USER,
  // but only with HOME set as well.
  const uid_t unknown = 54321;
  auto with_env = [&](const char* user, const char* home) {
    return testing::run_as_user(
        [&] {
          user ? setenv("USER", user, 1) : unsetenv("USER");
          home ? setenv("HOME", home, 1) : unsetenv("HOME");
          // The brackets make an empty name show as "[]" in a failure message.
          return "[" + user_name() + "]";
        },
        unknown, unknown);
  };
  EXPECT_EQ(with_env("carol", "/home/carol"), "[carol]");
  // An empty HOME counts as unset, so USER alone gives an empty name.
  EXPECT_EQ(with_env("carol", ""), "[]");
  EXPECT_EQ(with_env("carol", nullptr), "[]");
  // An empty USER also gives an empty name even with HOME set.
  EXPECT_EQ(with_env("", "/home/carol"), "[]");
}

TEST(Identity, HomeDirFromHomePwdOrCurrentDirectory) {
  testing::TempDir tmp;
  const std::string real = tmp.file("real");
  const std::string other = tmp.file("other");
  const std::string link = tmp.file("link");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto home_with = [&](const char* home, const char* pwd) {
    // A child, so the test process keeps its directory and environment.
    return testing::run_as_user(
        [&] {
          if (::chdir(real.c_str()) != 0) return std::string("chdir failed");
          home ? setenv("HOME", home, 1) : unsetenv("HOME");
          pwd ? setenv("PWD", pwd, 1) : unsetenv("PWD");
          return find_home_dir().value_or("<none>");
        },
        ::getuid(), ::getgid());
  };
  EXPECT_EQ(home_with("/home/h", link.c_str()), "/home/h");
  EXPECT_EQ(home_with("", link.c_str()), link);  // PWD names the same directory
  // A PWD naming another directory, a relative PWD and no PWD all fall back to the current
  // directory itself, real.
  EXPECT_EQ(home_with(nullptr, other.c_str()), real);
  EXPECT_EQ(home_with(nullptr, "relative"), real);
  EXPECT_EQ(home_with(nullptr, nullptr), real);
}

}  // namespace
}  // namespace tolvex

/*
 * Tests how the lock and socket paths of an instance are derived from its state file path. The
 * path is made absolute, normalised and hashed into three numbers. The lock and socket then go
 * either beside the state file or into a private runtime directory, under names built from those
 * numbers. The fixture builds an InstanceEnv whose runtime and temporary directories sit inside a
 * test directory, so permissions and links can be set up for each case.
 */
#include "instance/instance_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace tolvex {
namespace {

using testing::TempDir;

TEST(InstancePathsTest, AbsoluteStatePath) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* absolute;
  };
  // Relative paths are joined onto the working directory, "." components and doubled slashes are
  // dropped and a trailing slash on the directory is not doubled, but ".." is kept as written;
  // absolute paths ignore the working directory.
  const Case cases[] = {
      {"/a/b/agent.json", "/x", "/a/b/agent.json"},
      {"agent.json", "/home/u", "/home/u/agent.json"},
      {"./s//agent.json", "/home/u/", "/home/u/s/agent.json"},
      {"../agent.json", "/home/u", "/home/u/../agent.json"},
      {"/", "/x", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(absolute_state_path(c.path, c.cwd), c.absolute) << c.path;
}

TEST(InstancePathsTest, NameNormalisation) {
  // Forward and back slashes both count as separators: each run becomes one backslash, a trailing
  // one is dropped, and A to Z are lowered, so "/Home/ANA//x\\y/" becomes "\home\ana\x\y".
  EXPECT_EQ(normalize_name_path("/Home/ANA//x\\\\y/"), "\\home\\ana\\x\\y");
  EXPECT_EQ(normalize_name_path("ÄB"), "Äb");  // only A-Z are lowered
}

TEST(InstancePathsTest, NameNumbersFollowTheVersion5Layout) {
  // Reference from Python's hashlib over the same 19-byte prefix and path.
  const std::array<uint32_t, 3> n = instance_name_numbers("/home/Ana/.config/tolvex/agent.json");
  // The first number is a full 32-bit value and the other two fit in 16 bits, matching the 8 and 4
  // hex digits used for file names below.
  EXPECT_EQ(n[0], 0xc6754851u);
  EXPECT_EQ(n[1], 0xf2cdu);
  EXPECT_EQ(n[2], 0x50a3u);
  // Letter case and separators do not make another instance.
  EXPECT_EQ(instance_name_numbers("/HOME/ana//.config/tolvex/agent.json/"), n);
}

class InstancePathsDirTest : public ::testing::Test {
 protected:
  // The runtime directory is created 0700 and the temporary directory 0777 in SetUp, and the
  // working directory is the test directory, so relative state paths resolve inside it.
  InstanceEnv env() const {
    InstanceEnv e;
    e.xdg_runtime_dir = runtime_;
    e.tmp_dir = tmp_.file("tmp");
    e.cwd = tmp_.path();
    e.euid = ::geteuid();
    return e;
  }
  void SetUp() override {
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.file("tmp").c_str(), 0777), 0);
  }
  // Rebuilds the expected file name from the three numbers: with the reference numbers above, the
  // lock would be "tolvex-c6754851f2cd50a3.lock" inside dir.
  std::string hashed(const std::string& dir, const std::string& state, const char* suffix) const {
    const std::array<uint32_t, 3> n = instance_name_numbers(state);
    char name[64];
    std::snprintf(name, sizeof name, "/tolvex-%08x%04x%04x.%s", n[0], n[1], n[2], suffix);
    return dir + name;
  }

  TempDir tmp_;
  // Members are initialised in declaration order, so runtime_ is built only after tmp_ exists.
  const std::string runtime_ = tmp_.file("run");
};

TEST_F(InstancePathsDirTest, PrivateStateDirectoryKeepsBoth) {
  Result<InstancePaths> p = instance_paths("state/dev.json", env());
  ASSERT_TRUE(p.ok()) << p.message();
  // The ".json" ending is swapped for ".lock" and ".sock" in the same directory, and the missing
  // "state" directory is created owner-only.
  EXPECT_EQ(p->lock, tmp_.file("state/dev.lock"));
  EXPECT_EQ(p->socket, tmp_.file("state/dev.sock"));
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstancePathsDirTest, BaseNameRules) {
  struct Case {
    std::string state;
    std::string base;
  };
  // Only the last ".json" is stripped, a name without it gets the suffix appended, and a base name
  // of 128 characters is replaced by "agent" while 127 is kept.
  const Case cases[] = {
      {"a/.json", "a/.json"},        // 5 characters: kept whole
      {"a/x.json.json", "a/x.json"},
      {"a/agent", "a/agent"},
      {"a/" + std::string(128, 'n'), "a/agent"},
      {"a/" + std::string(127, 'n'), "a/" + std::string(127, 'n')},
  };
  for (const Case& c : cases) {
    Result<InstancePaths> p = instance_paths(c.state, env());
    ASSERT_TRUE(p.ok()) << c.state;
    EXPECT_EQ(p->lock, tmp_.file(c.base + ".lock")) << c.state;
  }
}

TEST_F(InstancePathsDirTest, GroupWritableStateDirectoryMovesBothToRuntime) {
  const std::string dir = tmp_.file("shared");
  ASSERT_EQ(::mkdir(dir.c_str(), 0770), 0);
  // The chmod is needed because mkdir's mode is reduced by the umask, which could leave the
  // directory not group-writable.
  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  const std::string state = dir + "/agent.json";
  Result<InstancePaths> p = instance_paths(state, env());
  ASSERT_TRUE(p.ok()) << p.message();
  // A group-writable state directory moves both files into a "tolvex" subdirectory of the runtime
  // directory under hashed names, and that subdirectory must be private.
  EXPECT_EQ(p->lock, hashed(runtime_ + "/tolvex", state, "lock"));
  EXPECT_EQ(p->socket, hashed(runtime_ + "/tolvex", state, "sock"));
  EXPECT_TRUE(is_private_directory(runtime_ + "/tolvex", ::geteuid()));
}

TEST_F(InstancePathsDirTest, LongSocketPathMovesOnlyTheSocket) {
  std::string dir = tmp_.path();
  while (dir.size() < 100) dir += "/dddddddddd";
  const std::string state = dir + "/agent.json";
  Result<InstancePaths> p = instance_paths(state, env());
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->lock, dir + "/agent.lock");
  EXPECT_EQ(p->socket, hashed(runtime_ + "/tolvex", state, "sock"));
}

TEST_F(InstancePathsDirTest, RuntimeDirectoryFallsBackAndRefusesLinks) {
  InstanceEnv e = env();
  const std::string fallback = e.tmp_dir + "/tolvex-run-" + std::to_string(e.euid);
  struct Case {
    const char* what;
    std::string xdg;
  };
  ASSERT_EQ(::mkdir(tmp_.file("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp_.file("open").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(runtime_.c_str(), tmp_.file("link").c_str()), 0);
  // Each case falls back to "tolvex-run-<euid>" under the temporary directory; the first case
  // creates it and later cases reuse it, which is why the rmdir below succeeds.
  const Case cases[] = {
      {"unset", ""},
      {"relative", "run"},
      {"not private", tmp_.file("open")},
      {"a symbolic link", tmp_.file("link")},
  };
  for (const Case& c : cases) {
    e.xdg_runtime_dir = c.xdg;
    Result<std::string> dir = instance_runtime_dir(e);
    ASSERT_TRUE(dir.ok()) << c.what;
    EXPECT_EQ(*dir, fallback) << c.what;
  }
  // A fallback directory that is a link to a private one is refused too.
  ASSERT_EQ(::rmdir(fallback.c_str()), 0);
  // Swapping the fallback directory for a link to the private runtime directory must make the
  // lookup fail rather than follow the link.
  ASSERT_EQ(::symlink(runtime_.c_str(), fallback.c_str()), 0);
  EXPECT_FALSE(instance_runtime_dir(e).ok());
}

}  // namespace
}  // namespace tolvex

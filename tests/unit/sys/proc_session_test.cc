// The kill of a whole session: the session ID read from /proc/<pid>/stat
// whatever the command name holds, and every process of a session ended,
// also those in process groups of their own.
#include "sys/proc_session.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sys/proc_spawn.h"

namespace tolvex {
namespace {

TEST(ProcSession, SessionIdIsCountedFromTheLastParenthesis) {
  struct Case {
    const char* stat;
    std::optional<pid_t> sid;
  };
  const Case cases[] = {
      {"123 (bash) S 1 123 123 34816 123 4194560 1 2\n", 123},
      {"77 (a) b) 1 2 3) R 1 2 999 0 0", 999},  // a name that looks like fields
      {"5 (x y) S 1 2 3", 3},
      {"5 (x) S 1 2 42\n", 42},
      {"5 ()) S 1 2 8 9", 8},
      {"5 (x", std::nullopt},
      {"5 (x) S 1 2", std::nullopt},
      {"5 (x) S 1 2 abc 4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(proc_stat_session_id(c.stat), c.sid);
  }
  EXPECT_EQ(proc_session_of(getpid()), getsid(0));
  std::optional<ProcStat> parsed = proc_stat_parse("77 (a) b) 1 2 3) R 41 2 999 0 0");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->parent, 41);
  EXPECT_EQ(parsed->state, 'R');
  EXPECT_FALSE(proc_stat_parse("5 (x) S -").has_value());
}

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const char state = stat[stat.rfind(')') + 2];
  return state == 'Z' || state == 'X';
}

// A shell with job control puts each job in a group of its own (a kill
// of the leader's group misses them); all of
// them are found by their session.
TEST(ProcSession, EveryProcessOfTheSessionIsKilled) {
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  pid_t leader = -1;
  ASSERT_EQ(spawn_in_session("/bin/bash", {"/bin/bash", "-c", "set -m; sleep 300 & sleep 301 & wait"}, {}, "",
                             ChildStdio{devnull, devnull, devnull, {}}, &leader),
            0);
  ::close(devnull);
  std::vector<pid_t> jobs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto in_own_groups = [&] {
    jobs = children_of(leader);
    return jobs.size() == 2 && getpgid(jobs[0]) == jobs[0] && getpgid(jobs[1]) == jobs[1];
  };
  while (!in_own_groups() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(in_own_groups());  // not reachable through the leader's group
  for (pid_t job : jobs) EXPECT_EQ(getsid(job), leader);
  // A killed process may still look alive to the next pass.
  EXPECT_GE(proc_kill_session(leader), 3);
  int status = 0;
  ASSERT_EQ(waitpid(leader, &status, 0), leader);
  EXPECT_TRUE(WIFSIGNALED(status));
  for (pid_t job : jobs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended(job) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended(job)) << job;
  }
  EXPECT_EQ(proc_kill_session(leader), 0);
}

}  // namespace
}  // namespace tolvex

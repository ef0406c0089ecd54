// Agent creation on a real state file, and the record following the state
// file's own changes (identity reset, a refused key cleared).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/agent.h"
#include "sys/child_run.h"
#include "sys/identity.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using testing::read_file;
using testing::write_file;

// A 32-character secret, which the loader accepts; new identities get 48 characters.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kKey = "k3y-Of.16_chars~";

// Extra fields are spliced in after the secret, just before the closing brace.
std::string doc(const std::string& extra = "") {
  return R"({"id":"123456789","secret":")" + kSecret + "\"" + extra + "}";
}
std::string long_term_doc() {
  return doc(R"(,"key":")" + kKey + R"(","key_user":"Tech Wang","kept":true,"mode":"confirm","name":"Front desk")");
}

// Only the permission bits; a failed stat gives 0, so a missing path never matches an expected
// mode.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using testing::StderrCapture;

class AgentSetupTest : public ::testing::Test {
 protected:
  // With umask 022, new files would be readable by others by default, so any owner-only mode seen
  // later was set by the code under test.
  void SetUp() override {
    ::umask(022);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  }

  // Each sub gets its own cfg tree, so the cases inside one test never share a state file.
  std::string dir(const std::string& sub = "") const { return tmp_.file("cfg" + sub + "/tolvex"); }
  std::string path(const std::string& sub = "") const { return dir(sub) + "/agent.json"; }

  // Both mkdir calls fail if the directory already exists, so each sub can be used only once. The
  // chmod after the write sets the mode whatever the file was created with.
  void put(const std::string& text, mode_t mode = 0600, const std::string& sub = "") {
    ASSERT_EQ(::mkdir(tmp_.file("cfg" + sub).c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir(sub).c_str(), 0700), 0);
    write_file(path(sub), text);
    ASSERT_EQ(::chmod(path(sub).c_str(), mode), 0);
  }

  static AgentOptions options(const std::string& state, const std::string& name = "") {
    AgentOptions o;
    o.server = "wss://127.0.0.1:9";
    o.key.assign("key-in-use");
    o.name = name;
    o.state_option = state;
    return o;
  }

  // Uses the real setup, so locating and loading go through actual files.
  std::shared_ptr<Agent> create(const AgentOptions& o) {
    Result<std::shared_ptr<Agent>> made = agent_create(o, default_agent_setup());
    EXPECT_TRUE(made.ok()) << made.message();
    return made.ok() ? *made : nullptr;
  }

  testing::TempDir tmp_;
};

TEST_F(AgentSetupTest, NewIdentityIsWrittenOwnerOnly) {
  std::shared_ptr<Agent> agent = create(options(path()));
  ASSERT_NE(agent, nullptr);
  // Creation made the missing directories as well as the file, and made them owner-only.
  EXPECT_EQ(mode_of(tmp_.file("cfg")), 0700u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(agent->state_path, path());
  ASSERT_NE(agent->state_file, nullptr);
  EXPECT_EQ(agent->state_file->path(), path());

  // Takes the state file's lock before the agent's lock, the same order used in
  // IdentityResetReachesTheRecord.
  MutexLock file_lock(agent->state_file->lock());
  MutexLock lock(agent->agent_lock);
  ASSERT_EQ(agent->device_id.size(), 9u);
  EXPECT_EQ(agent->device_id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(agent->secret.size(), 48u);
  EXPECT_EQ(agent->state_file->record().id, agent->device_id);
  const std::string text = read_file(path());
  // rfind with position 0 only matches at the start, so this checks that the file opens with the
  // id and then the secret, each indented by two spaces.
  EXPECT_EQ(text.rfind("{\n  \"id\": \"" + agent->device_id + "\",\n  \"secret\": \"" + agent->secret.str() + "\"", 0),
            0u)
      << text;
  // A new identity has no stored key; the key in use is the one from the options.
  EXPECT_EQ(agent->stored_key.str(), "");
  EXPECT_EQ(agent->key.str(), "key-in-use");
}

TEST_F(AgentSetupTest, AcceptedFileIsTakenAndTightened) {
  put(long_term_doc(), 0644);
  StderrCapture err;
  std::shared_ptr<Agent> agent = create(options(path()));
  const std::string notices = err.text();
  ASSERT_NE(agent, nullptr);
  // Loading only tightens the mode and prints a notice; the text of the file stays byte for byte
  // the same.
  EXPECT_EQ(read_file(path()), long_term_doc());  // loading does not rewrite it
  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_NE(notices.find("保存设备号和密钥的文件 " + path() +
                         " 原来别的用户也能访问（权限 0644），已经收紧为只有当前用户能读写"),
            std::string::npos)
      << notices;
  MutexLock lock(agent->agent_lock);
  EXPECT_EQ(agent->device_id, "123456789");
  EXPECT_EQ(agent->secret.str(), kSecret);
  EXPECT_EQ(agent->stored_key.str(), kKey);
  EXPECT_EQ(agent->technician, "Tech Wang");
  EXPECT_TRUE(agent->long_term);
  EXPECT_EQ(agent->stored_mode, "confirm");
  EXPECT_EQ(agent->stored_name, "Front desk");
  EXPECT_EQ(agent->display_name, "Front desk");
  EXPECT_EQ(agent->key.str(), "key-in-use");  // the stored key is taken into use by start-up, not here
}

TEST_F(AgentSetupTest, UnacceptableFileIsReplaced) {
  // An id of 8 and of 10 digits, a secret one character short, text that is not JSON, and an array
  // instead of an object. Each is replaced with a new identity.
  const std::string bad[] = {
      R"({"id":"12345678","secret":")" + kSecret + "\"}",
      R"({"id":"1234567890","secret":")" + kSecret + "\"}",
      R"({"id":"123456789","secret":")" + kSecret.substr(1) + "\"}",
      "not json",
      "[]",
  };
  int n = 0;
  for (const std::string& text : bad) {
    const std::string sub = std::to_string(n++);
    put(text, 0600, sub);
    std::shared_ptr<Agent> agent = create(options(path(sub)));
    ASSERT_NE(agent, nullptr) << text;
    MutexLock lock(agent->agent_lock);
    EXPECT_NE(agent->device_id, "123456789") << text;
    // The replacement identity is written back to the same path.
    EXPECT_NE(read_file(path(sub)).find("\"id\": \"" + agent->device_id + "\""), std::string::npos) << text;
  }
}

TEST_F(AgentSetupTest, UnreadableFileStopsCreationAndIsKept) {
  // The file is 0600 and created by root, so an unprivileged user cannot open it. Creation must
  // fail rather than replace the file.
  if (!testing::can_switch_user()) GTEST_SKIP() << "reading as an unprivileged user needs root";
  put(doc());
  const std::string answer = testing::run_as_user([&] {
    Result<std::shared_ptr<Agent>> made = agent_create(options(path()), default_agent_setup());
    return made.ok() ? std::string("created") : made.message();
  });
  EXPECT_EQ(answer, "读取设备身份失败: open " + path() + ": permission denied");
  EXPECT_EQ(read_file(path()), doc());
}

TEST_F(AgentSetupTest, LocationFailureIsTheCreationFailure) {
  // The variable is restored before any assertion, so a failure here cannot leave it changed for
  // later tests.
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  // An empty state option makes the real locator derive the path from XDG_CONFIG_HOME, which here
  // is relative and rejected.
  Result<std::shared_ptr<Agent>> made = agent_create(options(""), default_agent_setup());
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.message(), "找不到用户配置目录: path in $XDG_CONFIG_HOME is relative");
}

TEST_F(AgentSetupTest, DisplayNameFromOptionStoredNameOrHost) {
  struct Case {
    std::string option, stored, expected;
  };
  // The host name follows the same 64-character cut as any other name.
  const std::string host = host_name();
  const Case cases[] = {
      {"  Desk 2 ", "Front desk", "Desk 2"},
      {"   ", "Front desk", "Front desk"},
      {"", "", host.size() > 64 ? host.substr(0, 64) + "…" : host},
      {std::string(70, 'a'), "", std::string(64, 'a') + "…"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = std::to_string(n++);
    // The name field is written only when the case has a stored name.
    put(c.stored.empty() ? doc() : doc(R"(,"name":")" + c.stored + "\""), 0600, sub);
    std::shared_ptr<Agent> agent = create(options(path(sub), c.option));
    ASSERT_NE(agent, nullptr);
    MutexLock lock(agent->agent_lock);
    EXPECT_EQ(agent->display_name, c.expected) << "option=" << c.option;
  }
}

// Records the remote work that the state file's changes end, through the
// agent's lifecycle.
class RemoteWork final : public LifecycleObserver {
 public:
  // Records each reason, and whether the whole of the remote work was ended or only part of it.
  void end_remote_work(std::string_view reason, unsigned what) override {
    calls.push_back(std::string(reason) + (what == kAllRemoteWork ? " (all)" : " (some)"));
  }
  std::vector<std::string> calls;
};

std::shared_ptr<RemoteWork> watch_remote_work(Agent& agent) {
  auto work = std::make_shared<RemoteWork>();
  agent.lifecycle->add(work);
  return work;
}

// Acts out start-up taking the stored key into use, naming an owner and reaching a long-term
// verdict, so the tests can see which of these each change to the state file clears.
void set_values_in_use(Agent& agent) {
  {
    MutexLock lock(agent.agent_lock);
    agent.key = agent.stored_key;
    agent.key_from_state = true;
    agent.owner_name = "Owner";
  }
  agent.long_term_verdict.store(LongTermVerdict::kLongTerm);
}

LongTermVerdict verdict_of(Agent& agent) { return agent.long_term_verdict.load(); }

TEST_F(AgentSetupTest, IdentityResetReachesTheRecord) {
  put(long_term_doc());
  std::shared_ptr<Agent> agent = create(options(path()));
  ASSERT_NE(agent, nullptr);
  auto work = watch_remote_work(*agent);
  set_values_in_use(*agent);

  StderrCapture err;
  // The reset ends all remote work, sets the verdict back to unknown, writes a new id and secret
  // to both record and file, and clears the key values. The stored name survives.
  agent->state_file->reset_identity();
  EXPECT_EQ(work->calls, (std::vector<std::string>{"设备已重置身份 (all)"}));
  EXPECT_EQ(verdict_of(*agent), LongTermVerdict::kUnknown);
  MutexLock file_lock(agent->state_file->lock());
  MutexLock lock(agent->agent_lock);
  EXPECT_NE(agent->device_id, "123456789");
  EXPECT_EQ(agent->device_id, agent->state_file->record().id);
  EXPECT_EQ(agent->secret.str(), agent->state_file->record().secret.str());
  EXPECT_NE(read_file(path()).find("\"id\": \"" + agent->device_id + "\""), std::string::npos);
  EXPECT_EQ(agent->stored_key.str(), "");
  EXPECT_EQ(agent->technician, "");
  EXPECT_FALSE(agent->long_term);
  EXPECT_EQ(agent->stored_mode, "");
  EXPECT_EQ(agent->key.str(), "");
  EXPECT_FALSE(agent->key_from_state);
  EXPECT_EQ(agent->owner_name, "");
  EXPECT_EQ(agent->stored_name, "Front desk");  // the name is not part of the identity
}

// When writing the new identity fails, every value set by set_values_in_use is put back, including
// the verdict and the key in use.
TEST_F(AgentSetupTest, FailedIdentityResetPutsTheRecordBack) {
  put(long_term_doc());
  std::shared_ptr<Agent> agent = create(options(path()));
  ASSERT_NE(agent, nullptr);
  set_values_in_use(*agent);
  // A non-empty directory in the file's place: the rename of the new file fails.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  write_file(path() + "/x", "x");

  StderrCapture err;
  agent->state_file->reset_identity();
  const std::string notices = err.text();
  EXPECT_NE(notices.find("[身份重置] 写入新设备身份到 " + path() + " 失败（已回滚）"), std::string::npos) << notices;
  EXPECT_EQ(verdict_of(*agent), LongTermVerdict::kLongTerm);
  MutexLock lock(agent->agent_lock);
  EXPECT_EQ(agent->device_id, "123456789");
  EXPECT_EQ(agent->secret.str(), kSecret);
  EXPECT_EQ(agent->stored_key.str(), kKey);
  EXPECT_EQ(agent->key.str(), kKey);
  EXPECT_TRUE(agent->key_from_state);
  EXPECT_EQ(agent->owner_name, "Owner");
  EXPECT_EQ(agent->technician, "Tech Wang");
  EXPECT_TRUE(agent->long_term);
  EXPECT_EQ(agent->stored_mode, "confirm");
}

TEST_F(AgentSetupTest, ClearedStoredKeyReachesTheRecord) {
  put(long_term_doc());
  std::shared_ptr<Agent> agent = create(options(path()));
  ASSERT_NE(agent, nullptr);
  auto work = watch_remote_work(*agent);
  set_values_in_use(*agent);

  StderrCapture err;
  // The device id is kept; the key leaves the file, and the technician, long-term flag, mode and
  // verdict are cleared with it.
  EXPECT_TRUE(agent->state_file->clear_stored_key().ok());
  EXPECT_EQ(work->calls, (std::vector<std::string>{"密钥被服务器拒绝 (all)"}));
  EXPECT_EQ(read_file(path()).find("\"key\""), std::string::npos);
  EXPECT_EQ(verdict_of(*agent), LongTermVerdict::kUnknown);
  MutexLock lock(agent->agent_lock);
  EXPECT_EQ(agent->device_id, "123456789");
  EXPECT_EQ(agent->stored_key.str(), "");
  EXPECT_EQ(agent->technician, "");
  EXPECT_FALSE(agent->long_term);
  EXPECT_EQ(agent->stored_mode, "");
}

TEST_F(AgentSetupTest, SharedStateFileKeepsTheRecordAlive) {
  std::shared_ptr<Agent> agent = create(options(path()));
  ASSERT_NE(agent, nullptr);
  // The StateFile returned is the agent's own, not a copy.
  std::shared_ptr<StateFile> state = agent_state_file(agent);
  ASSERT_EQ(state.get(), agent->state_file.get());
  std::weak_ptr<Agent> watch = agent;
  // Destruction succeeds, yet the Agent stays alive while the shared StateFile is held, and its
  // record can still be read under the file's lock.
  ASSERT_TRUE(agent_destroy(agent));
  ASSERT_FALSE(watch.expired());
  MutexLock lock(state->lock());
  EXPECT_EQ(state->record().id.size(), 9u);
  // No agent gives no state file.
  EXPECT_EQ(agent_state_file(nullptr), nullptr);
}

}  // namespace
}  // namespace tolvex

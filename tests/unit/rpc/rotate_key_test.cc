// agent.rotate_key against a fake agent record and state file.
#include "rpc/rotate_key.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_request.h"
#include "support/fake_clock.h"

namespace tolvex {
namespace {

using testing::run_method;

// Both keys are 18 bytes, inside the accepted range. The last four characters of the new key are
// the hint the method answers with.
constexpr const char* kOldKey = "old-key-0123456789";
constexpr const char* kNewKey = "new-key-ABCDEFWXYZ";

// The agent record and its file. It checks that the agent lock is held
// whenever the method looks at or changes the stored values.
class FakeStore final : public KeyRotationStore {
 public:
  // The lock the method under test must hold while it touches the store; checked() probes it.
  Mutex& agent_lock() override { return lock_; }
  bool has_state_file() override { return checked(has_file); }
  bool key_from_state() override { return checked(from_state); }
  bool service_handover() override { return checked(handover); }
  SecretString key_in_use() override { return checked(key); }
  std::string device_id() override { return checked(id); }
  SecretString stored_key() override { return checked(stored); }
  void set_stored_key(const SecretString& k) override { checked(stored) = k; }
  // Records the stored key on every attempt. Once the number of attempts exceeds fail_writes_from,
  // the write fails with write_error and file_key is left as it was. With -1, writes never fail.
  Status write_state() override {
    writes.push_back(checked(stored).str());
    if (fail_writes_from >= 0 && int(writes.size()) > fail_writes_from) return Status::Fail(write_error);
    file_key = stored.str();
    return Status::Ok();
  }
  // The file's device number is file_id when set, otherwise the record's id. corrupt_read makes
  // the key read back differ from what was written.
  std::optional<StoredIdentity> read_back() override {
    checked(id);
    if (!readable) return std::nullopt;
    return StoredIdentity{file_id.empty() ? id : file_id, SecretString(corrupt_read ? "garbage" : file_key)};
  }
  // Switching the key in use also marks the revoked state cleared, which the successful rotation
  // checks.
  void adopt_key(const SecretString& k) override {
    checked(key) = k;
    revoked_cleared = true;
  }

  // Another thread cannot take the lock: the caller holds it.
  template <class T>
  T& checked(T& value) {
    // The probe runs on a separate thread, so a successful try_lock means no thread held the lock
    // at that moment. Each such access is counted.
    bool free = false;
    std::thread([&] {
      if (lock_.try_lock()) {
        free = true;
        lock_.unlock();
      }
    }).join();
    if (free) ++unlocked_access;
    return value;
  }

  Mutex lock_;
  bool has_file = true, from_state = true, handover = false, readable = true, corrupt_read = false;
  SecretString key{kOldKey};
  SecretString stored{kOldKey};
  std::string id = "123456789";
  std::string file_id;
  std::string file_key = kOldKey;
  int fail_writes_from = -1;  // writes after this many fail
  std::string write_error = "open agent.json: permission denied";
  std::vector<std::string> writes;
  bool revoked_cleared = false;
  int unlocked_access = 0;
};

class RotateKeyTest : public ::testing::Test {
 public:
  RotateKeyTest() { install(dispatcher); }

  // Installs the method with hooks reading this fixture's values.
  void install(Dispatcher& d) {
    // The hooks read the fixture's members through this, so a test can change them after install
    // and the method sees the new values.
    KeyRotationHooks hooks;
    hooks.uninstalling_or_updated = [this] { return updating; };
    hooks.stop_requested = [this] { return stopping; };
    hooks.grant_generation = [this] {
      ++generation_reads;
      // Returns generation + 1 once the number of reads exceeds bump_generation_after. With the
      // default of 1 << 30, it never does within a test.
      return generation_reads > bump_generation_after ? generation + 1 : generation;
    };
    hooks.session_count = [this] { return sessions; };
    hooks.reconnect = [this] { ++reconnects; };
    ASSERT_TRUE(install_rotate_key(d, store, std::move(hooks), clock).ok());
  }

  Reply rotate(const std::string& params) { return run_method(dispatcher, "agent.rotate_key", params); }
  Reply rotate_to(const std::string& key) { return rotate(R"({"key":")" + key + R"("})"); }

  // The key in use, the stored key and the key in the file must all still be the old one.
  void expect_unchanged() {
    EXPECT_EQ(store->key.str(), kOldKey);
    EXPECT_EQ(store->stored.str(), kOldKey);
    EXPECT_EQ(store->file_key, kOldKey);
  }

  Dispatcher dispatcher;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  tolvex::testing::FakeClock clock;
  bool updating = false, stopping = false;
  uint64_t generation = 4;
  int generation_reads = 0;
  int bump_generation_after = 1 << 30;
  uint64_t sessions = 2;
  int reconnects = 0;
};

// Each case resets the four refusal switches and then applies only its own. Key checks cover
// length (an absent key counts as too short), whitespace, control, non-ASCII and NUL characters,
// and reuse of the current key. Store and state refusals give 409, 501 and 503. No refusal may
// write, schedule a reconnect or change a key. Every store access must have happened under the
// lock.
TEST_F(RotateKeyTest, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    std::function<void(RotateKeyTest&)> setup;
    std::string params;
    int code;
    std::string message;
  } cases[] = {
      {"15 bytes", {}, R"({"key":"abcdefghijklmno"})", 400, "新密钥长度非法（须为 16..128 字节）"},
      {"129 bytes", {}, R"({"key":")" + std::string(129, 'k') + R"("})", 400, "新密钥长度非法（须为 16..128 字节）"},
      {"absent", {}, "{}", 400, "新密钥长度非法（须为 16..128 字节）"},
      {"a space", {}, R"({"key":"abcdefgh ijklmnop"})", 400, "新密钥包含非法空白或控制字符"},
      {"a tab", {}, R"({"key":"abcdefgh\tijklmnop"})", 400, "新密钥包含非法空白或控制字符"},
      {"non-ASCII", {}, R"({"key":"abcdefghijklmnop\u00e9"})", 400, "新密钥包含非法空白或控制字符"},
      {"escaped NUL", {}, R"({"key":"abcdefghijklmnop\u0000"})", 400, "新密钥包含非法空白或控制字符"},
      {"params a string", {}, R"("k")", 400,
       "bad params: json: cannot unmarshal string into Go value of type proto.AgentRotateKeyParams"},
      {"key a number", {}, R"({"key":5})", 400,
       "bad params: json: cannot unmarshal number into Go struct field AgentRotateKeyParams.key of type string"},
      {"same key", {}, std::string(R"({"key":")") + kOldKey + R"("})", 400, "新密钥与当前密钥相同"},
      {"-key agent", [](RotateKeyTest& t) { t.store->from_state = false; }, R"({"key":"new-key-ABCDEFWXYZ"})", 409,
       "当前设备由命令行参数指定密钥，无法通过远程自动换新覆写"},
      {"no state file", [](RotateKeyTest& t) { t.store->has_file = false; }, R"({"key":"new-key-ABCDEFWXYZ"})", 501,
       "当前运行方式没有持久化状态文件，无法远程自动换新密钥"},
      {"service hand-over", [](RotateKeyTest& t) { t.store->handover = true; }, R"({"key":"new-key-ABCDEFWXYZ"})",
       409, "设备状态正在或已交接给系统服务，暂不支持远程换新密钥"},
      {"updating", [](RotateKeyTest& t) { t.updating = true; }, R"({"key":"new-key-ABCDEFWXYZ"})", 503,
       "设备正在卸载或自更新中，暂不支持远程换新密钥"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->from_state = true;
    store->has_file = true;
    store->handover = false;
    updating = false;
    if (c.setup) c.setup(*this);
    Reply reply = rotate(c.params);
    EXPECT_EQ(reply.error_code, c.code);
    EXPECT_EQ(reply.error_message, c.message);
    EXPECT_FALSE(reply.on_sent);
    EXPECT_TRUE(store->writes.empty());
    expect_unchanged();
  }
  EXPECT_EQ(store->unlocked_access, 0);
}

TEST_F(RotateKeyTest, VerifiedRotationAnswersTheHintAndReconnects) {
  (void)store->has_state_file();  // outside the lock: the fake notices
  ASSERT_EQ(store->unlocked_access, 1);
  store->unlocked_access = 0;
  Reply reply = rotate_to(kNewKey);
  ASSERT_FALSE(reply.has_error) << reply.error_message;
  EXPECT_EQ(reply.result, R"({"ok":true,"hint":"WXYZ"})");
  EXPECT_EQ(store->key.str(), kNewKey);
  EXPECT_EQ(store->stored.str(), kNewKey);
  EXPECT_EQ(store->writes, (std::vector<std::string>{kNewKey}));
  EXPECT_TRUE(store->revoked_cleared);
  EXPECT_EQ(store->unlocked_access, 0);
  EXPECT_EQ(reconnects, 0) << "only after the answer went out";
  const int64_t before = clock.monotonic_ms();
  // The reconnect runs only from on_sent. Its wait uses the injected clock, which is why the fake
  // clock moves by exactly 150 ms.
  ASSERT_TRUE(reply.on_sent);
  reply.on_sent();
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(clock.monotonic_ms() - before, 150) << "15 checks 10 ms apart";
}

TEST_F(RotateKeyTest, NoReconnectWhenTheConnectionOrPermissionsChanged) {
  struct Case {
    const char* name;
    std::function<void(RotateKeyTest&)> after_answer;
  } cases[] = {
      {"grant generation raised during the checks", [](RotateKeyTest& t) { t.bump_generation_after = t.generation_reads + 3; }},
      {"another session ended", [](RotateKeyTest& t) { ++t.sessions; }},
      {"stop requested", [](RotateKeyTest& t) { t.stopping = true; }},
      {"self-update handed over", [](RotateKeyTest& t) { t.updating = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and dispatcher for each case, because the previous case's rotation already
    // replaced the old key. The store is replaced before install() so the method gets the new one.
    store = std::make_shared<FakeStore>();
    Dispatcher fresh;
    install(fresh);
    updating = stopping = false;
    generation_reads = 0;
    bump_generation_after = 1 << 30;
    reconnects = 0;
    Reply reply = run_method(fresh, "agent.rotate_key", R"({"key":"new-key-ABCDEFWXYZ"})");
    ASSERT_TRUE(reply.on_sent);
    // Changes one condition between the answer and on_sent. Each such change must stop the
    // reconnect while the new key stays in place.
    c.after_answer(*this);
    reply.on_sent();
    EXPECT_EQ(reconnects, 0);
    EXPECT_EQ(store->key.str(), kNewKey) << "the rotation itself stands";
  }
}

TEST_F(RotateKeyTest, FailedWriteKeepsTheOldKey) {
  // 0 makes the very first write fail.
  store->fail_writes_from = 0;
  Reply reply = rotate_to(kNewKey);
  EXPECT_EQ(reply.error_code, 500);
  EXPECT_EQ(reply.error_message, "open agent.json: permission denied");
  // Only one write attempt is made: when the first write fails, there is no second write back to
  // the old key.
  EXPECT_EQ(store->writes, (std::vector<std::string>{kNewKey})) << "the file never held the new key: no rewrite";
  expect_unchanged();
  EXPECT_FALSE(reply.on_sent);

  store->writes.clear();
  store->write_error.clear();
  // fail_writes_from is still 0 and the writes were cleared, so this write fails again, now with
  // an empty error text, and a fixed message is used instead.
  Reply quiet = rotate_to(kNewKey);
  EXPECT_EQ(quiet.error_message, "写入新密钥到状态文件失败");
}

TEST_F(RotateKeyTest, UnverifiedWriteIsRolledBackInTheFile) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> setup;
  } cases[] = {
      {"key differs", [](FakeStore& s) { s.corrupt_read = true; }},
      {"device number differs", [](FakeStore& s) { s.file_id = "987654321"; }},
      {"unreadable", [](FakeStore& s) { s.readable = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FakeStore>();
    Dispatcher fresh;
    // Installed with default-constructed hooks, since these cases never call on_sent.
    ASSERT_TRUE(install_rotate_key(fresh, store, {}, clock).ok());
    c.setup(*store);
    Reply reply = run_method(fresh, "agent.rotate_key", R"({"key":"new-key-ABCDEFWXYZ"})");
    EXPECT_EQ(reply.error_code, 500);
    EXPECT_EQ(reply.error_message, "新密钥落盘回读校验失败，已保留原密钥");
    // After a failed read-back, the method writes the old key back, so the file is rewritten once
    // with the new key and once with the old.
    EXPECT_EQ(store->writes, (std::vector<std::string>{kNewKey, kOldKey}));
    expect_unchanged();
    EXPECT_EQ(store->unlocked_access, 0);
  }
}

}  // namespace
}  // namespace tolvex

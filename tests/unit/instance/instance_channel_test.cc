/*
 * Tests the single-instance machinery end to end over real files in a temporary directory. It
 * covers a lock file that only one holder can take, and a Unix socket listener that decodes each
 * live request, passes it to a handler and sends the handler's 32-bit answer back to
 * send_live_request. It also covers the sender's retry and ownership checks, and hand_over, which
 * turns command-line arguments into a request and maps the answer to an exit code and a message on
 * standard error.
 */
#include "instance/instance_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "instance/instance_args.h"
#include "instance/instance_check.h"
#include "pairing/pair_ids.h"
#include "support/fake_clock.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using testing::FakeClock;
using testing::TempDir;

// Both encoding and decoding take these rules, so the tests pair the assist-code and binding-ID
// normalisers exactly as the listener is given them.
IdRules rules() { return IdRules{normalize_assist_code, normalize_binding_id}; }

// Builds a frame carrying only a name; the optional is dereferenced without a check, which holds
// because encoding refuses only long names (300 characters) or forbidden combinations, and the
// names used here are short.
SecretString name_frame(const std::string& name) {
  LiveRequest r;
  r.name = name;
  return *encode_live_request(r, rules());
}

TEST(InstanceLockTest, SecondHolderIsRefusedAndClosingAnotherDescriptorKeepsTheLock) {
  TempDir dir;
  const std::string path = dir.file("agent.lock");
  LockAttempt first = try_instance_lock(path);
  ASSERT_EQ(first.outcome, LockAttempt::Outcome::kTaken);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A fresh lock file is created readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another descriptor of the same file opened and closed (as a read of the
  // file would) must not free the lock.
  ::close(::open(path.c_str(), O_RDONLY));
  // The first attempt still holds its descriptor open, so a second attempt on the same path is
  // told the lock is held rather than failing outright.
  EXPECT_EQ(try_instance_lock(path).outcome, LockAttempt::Outcome::kHeldElsewhere);
  // Closing the holder's descriptor is what releases the lock, so the next attempt takes it again.
  first.fd.reset();
  EXPECT_EQ(try_instance_lock(path).outcome, LockAttempt::Outcome::kTaken);
}

// A symbolic link to a regular file and a directory both end in kFailed; neither is taken as a
// lock nor reported as held elsewhere.
TEST(InstanceLockTest, RefusesLinksAndOtherFiles) {
  TempDir dir;
  const std::string target = dir.file("target");
  testing::write_file(target, "x");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link.lock").c_str()), 0);
  EXPECT_EQ(try_instance_lock(dir.file("link.lock")).outcome, LockAttempt::Outcome::kFailed);
  ASSERT_EQ(::mkdir(dir.file("dir.lock").c_str(), 0700), 0);
  EXPECT_EQ(try_instance_lock(dir.file("dir.lock")).outcome, LockAttempt::Outcome::kFailed);
}

TEST(InstanceSocketTest, RequestReachesTheHandlerAndTheAnswerComesBack) {
  TempDir dir;
  const std::string path = dir.file("agent.sock");
  testing::write_file(path, "");  // not a socket: never removed
  // start must refuse a path that exists but is not a socket, and the unlink below succeeds only
  // because the regular file was left in place.
  EXPECT_FALSE(InstanceListener::start(path, rules(), nullptr).ok());
  ASSERT_EQ(::unlink(path.c_str()), 0);

  std::string seen;
  Result<std::unique_ptr<InstanceListener>> listener =
      InstanceListener::start(path, rules(), [&seen](const LiveRequest& r) {
        seen = *r.name;
        return uint32_t{257};
      });
  ASSERT_TRUE(listener.ok()) << listener.message();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A listener is already bound here, so the real clock is used and the first attempt is expected
  // to connect.
  Result<uint32_t> answer = send_live_request(path, name_frame("Tisch"), system_clock());
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(*answer, 257u);
  EXPECT_EQ(seen, "Tisch");

  (*listener)->stop();
  EXPECT_NE(::lstat(path.c_str(), &st), 0);  // removed
  (*listener)->stop();                         // and stopping again is harmless
}

TEST(InstanceSocketTest, WithoutHandlerTheAgentIsTooOld) {
  TempDir dir;
  const std::string path = dir.file("agent.sock");
  auto listener = InstanceListener::start(path, rules(), nullptr);
  ASSERT_TRUE(listener.ok());
  // With a null handler the listener still answers, always with kAnswerTooOld, whatever the
  // request holds.
  EXPECT_EQ(*send_live_request(path, name_frame("x"), system_clock()), uint32_t{kAnswerTooOld});
}

TEST(InstanceSocketTest, StaleSocketIsReplaced) {
  TempDir dir;
  const std::string path = dir.file("agent.sock");
  // What a killed agent leaves behind: a socket file nobody listens on.
  ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0600, 0), 0);
  // Start removes the socket file nobody listens on and binds a new one; getting 258 back proves
  // the new listener served the request.
  auto listener = InstanceListener::start(path, rules(), [](const LiveRequest&) { return uint32_t{258}; });
  ASSERT_TRUE(listener.ok()) << listener.message();
  EXPECT_EQ(*send_live_request(path, name_frame("x"), system_clock()), 258u);
}

TEST(InstanceSocketTest, MissingSocketIsTriedFiftyTimesAHundredMillisecondsApart) {
  TempDir dir;
  FakeClock clock;
  const int64_t start = clock.monotonic_ms();
  Result<uint32_t> answer = send_live_request(dir.file("none.sock"), name_frame("x"), clock);
  EXPECT_FALSE(answer.ok());
  // Fifty attempts with 100 ms between them make 49 waits, so 4900 ms pass on the fake clock with
  // no wait after the last failure.
  EXPECT_EQ(clock.monotonic_ms() - start, 49 * 100);
}

TEST(InstanceSocketTest, SenderRefusesASocketOthersMayUse) {
  TempDir dir;
  const std::string path = dir.file("agent.sock");
  auto listener = InstanceListener::start(path, rules(), [](const LiveRequest&) { return uint32_t{257}; });
  ASSERT_TRUE(listener.ok());
  // First the socket itself is opened to the group (0660), then the directory holding it (0750);
  // the sender refuses both, and succeeds only once socket and directory are owner-only again.
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  FakeClock clock;
  EXPECT_FALSE(send_live_request(path, name_frame("x"), clock).ok());
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0750), 0);
  EXPECT_FALSE(send_live_request(path, name_frame("x"), clock).ok());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_TRUE(send_live_request(path, name_frame("x"), clock).ok());
}

}  // namespace
}  // namespace tolvex

namespace tolvex {
namespace {

// The link parser always yields an empty LinkParse, and only the exact words "true" and "false"
// count as booleans.
ArgumentRules argument_rules() {
  ArgumentRules r;
  r.ids = IdRules{normalize_assist_code, normalize_binding_id};
  r.link = [](std::string_view) { return LinkParse{}; };
  r.boolean = [](std::string_view v) -> std::optional<bool> {
    if (v == "true") return true;
    if (v == "false") return false;
    return std::nullopt;
  };
  return r;
}

TEST(HandOverTest, ExitCodesAndWhatGoesToStandardError) {
  TempDir dir;
  const std::string path = dir.file("agent.sock");
  std::atomic<int> handled{0};
  // Answers Busy to any request that carries a mode and Updated otherwise, counting each call so
  // the cases can tell whether anything was sent.
  auto listener = InstanceListener::start(path, rules(), [&handled](const LiveRequest& r) {
    ++handled;
    return uint32_t{r.mode ? kAnswerBusy : kAnswerUpdated};
  });
  ASSERT_TRUE(listener.ok());
  struct Case {
    std::vector<std::string> args;
    std::string socket;
    int exit_code;
    std::string error;
    int handled;
  };
  // Per case: no options sends nothing and exits 0; a name is sent and Updated gives 0; a mode is
  // sent and Busy gives 1 with its message; an unknown mode is rejected before sending with exit
  // 2; an unreachable socket gives 3 after the retries.
  const Case cases[] = {
      {{"a"}, path, 0, "", 0},
      {{"a", "-name", "x"}, path, 0, "", 1},
      {{"a", "-mode", "confirm"}, path, 1, "Tolvex 当前正在协助或验证中，无法应用该参数；请先断开当前协助后再试\n", 1},
      {{"a", "-mode", "root"}, path, 2, "-mode 只支持 full、confirm 或 readonly\n", 0},
      {{"a", "-name", "x"}, dir.file("none.sock"), 3, "Tolvex 已在运行，但暂时无法联系到主进程，请稍后再试\n", 0},
  };
  for (const Case& c : cases) {
    handled = 0;
    // A fresh fake clock per case, so the retries against the missing socket run on fake time.
    FakeClock clock;
    // Captures everything hand_over writes to standard error; the comparison is exact, trailing
    // newline included.
    testing::StderrCapture err;
    EXPECT_EQ(hand_over(c.args, argument_rules(), c.socket, clock), c.exit_code) << c.args.back();
    EXPECT_EQ(err.text(), c.error) << c.args.back();
    EXPECT_EQ(handled.load(), c.handled) << c.args.back();
  }
}

}  // namespace
}  // namespace tolvex

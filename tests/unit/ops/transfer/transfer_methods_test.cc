// The oss.* methods behind the real consent gate: read-only refusals, the
// question and the approvals of chunked downloads in confirm mode, the
// notices, oss.cancel with and without a path, and the lifecycle.
#include "ops/transfer/transfer_methods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "consent/consent_fixture.h"
#include "fake_transfer.h"
#include "support/temp_dir.h"

namespace tolvex::testing {
namespace {

class TransferMethodsTest : public ConsentFixture {
 protected:
  // Each call builds a new TransferMethods. Approvals in registry_ and tracked parts in parts_ are
  // shared pointers, so they outlive it and carry over to the next one.
  TransferMethods methods() {
    TransferOptions options;
    options.consent = consent_;
    options.parts = parts_;
    options.home_dir = dir_.path();
    options.registry = registry_;
    options.notice = [this](const std::string& text) { notices_.add(text); };
    options.clock = &clock_;
    options.http = store_.http();
    return TransferMethods(std::move(options));
  }

  // value() assumes valid JSON. The document stays alive through the handler because MethodCall
  // holds a pointer to its root. The handler is called by member pointer.
  Reply call(const TransferMethods& m, void (TransferMethods::*handler)(const MethodCall&, Reply&) const,
             std::string_view params_json, std::string_view type) {
    json_document params = std::move(json_parse(params_json).value());
    Reply reply;
    MethodCall call{request_, "oss", &params.root(), {}, type};
    (m.*handler)(call, reply);
    return reply;
  }
  Reply get(const TransferMethods& m, const std::string& params) {
    return call(m, &TransferMethods::get, params, "OSSGetParams");
  }

  TempDir dir_;
  std::shared_ptr<TransferRegistry> registry_ = std::make_shared<TransferRegistry>();
  // Empty strings and a no-op callback; the tests only use track and tracked.
  std::shared_ptr<PartTracker> parts_ = std::make_shared<PartTracker>(PartTracker::Options{"", "", &clock_, [](const std::string&) {}});
  FakeStore store_;
  TestRequest request_;
};

const char kReadonly[] =
    "this device is in read-only mode: only reading files, listing directories and screenshots are allowed";

TEST_F(TransferMethodsTest, GetParameterChecksInOrder) {
  make(PermissionMode::kFull);
  TransferMethods m = methods();
  struct Case {
    std::string params;
    std::string message;
  };
  // Each case adds just enough to pass the previous check, so the list pins the order: task_id,
  // its length, path, the four negatives, the exclusive flags, url, scheme, then the resolved
  // path.
  const Case cases[] = {
      {R"({})", "task_id is required"},
      {R"({"task_id":")" + std::string(128, 'a') + R"(","path":"x"})", "task_id too long"},
      {R"({"task_id":"t"})", "path is required"},
      {R"({"task_id":"t","path":"x","expected_size":-1})", "negative expected_size"},
      {R"({"task_id":"t","path":"x","write_offset":-1})", "negative write_offset"},
      {R"({"task_id":"t","path":"x","total_size":-1})", "negative total_size"},
      {R"({"task_id":"t","path":"x","base_offset":-1})", "negative base_offset"},
      {R"({"task_id":"t","path":"x","keep_part":true,"commit_part":true})",
       "keep_part and commit_part are mutually exclusive"},
      {R"({"task_id":"t","path":"x"})", "url is required"},
      {R"({"task_id":"t","path":"x","url":"ftp://h/x"})", "仅支持 http:// 或 https:// 协议"},
      {R"({"task_id":"t","path":"/","url":"http://h/x"})", "invalid target path"},
      {R"({"task_id":"t","path":"dir/..","url":"http://h/x"})", "is a directory: " + dir_.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Reply reply = get(m, c.params);
    EXPECT_EQ(reply.error_code, 400);
    EXPECT_EQ(reply.error_message, c.message);
  }
  // An embedded NUL passes the checks and fails at open, with 500 and a message whose path shows
  // no NUL.
  Reply nul = get(m, R"({"task_id":"t","path":"a\u0000b","url":"http://h/x"})");
  EXPECT_EQ(nul.error_code, 500);
  EXPECT_EQ(nul.error_message, "open " + dir_.path() + "/ab: invalid argument");
}

TEST_F(TransferMethodsTest, ReadonlyRefusesDownloadsButNotUploads) {
  make(PermissionMode::kReadonly);
  TransferMethods m = methods();
  Reply refused = get(m, R"({"task_id":"t","path":"f","url":"http://h/x"})");
  EXPECT_EQ(refused.error_code, 403);
  EXPECT_EQ(refused.error_message, kReadonly);
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[已拒绝] OSS下载: " + dir_.file("f")});

  notices_.clear();
  write_file(dir_.file("up"), "payload");
  Reply put = call(m, &TransferMethods::put, R"({"task_id":"t","path":"up","url":"http://h/o"})", "OSSPutParams");
  ASSERT_FALSE(put.has_error) << put.error_message;
  // The store's default status 200 and empty etag come back as the reply JSON.
  EXPECT_EQ(put.result, R"({"status":200,"etag":"","bytes":7,"error":""})");
  EXPECT_EQ(store_.uploaded, "payload");
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[OSS上传] " + dir_.file("up")});
}

// Allowed at once: the first keep_part piece asks once and names the target in the body.
TEST_F(TransferMethodsTest, ConfirmAsksForTheFirstPieceOnlyAndRefusesPiecesNobodyApproved) {
  make(PermissionMode::kConfirm);
  presenter_.set_immediate(ConfirmAnswer::kAllowed);
  TransferMethods m = methods();
  store_.body = "0123456789";
  const std::string first = R"({"task_id":"0a1b2c3d","path":"c.bin","url":"http://h/1","keep_part":true})";
  Reply r1 = get(m, first);
  ASSERT_FALSE(r1.has_error) << r1.error_message;
  ASSERT_EQ(presenter_.shown().size(), 1u);
  EXPECT_EQ(presenter_.shown()[0].title, "写入文件");
  EXPECT_EQ(presenter_.shown()[0].summary, "下载并写入上面带“>|”的文件");
  EXPECT_NE(presenter_.shown()[0].body.find(dir_.file("c.bin")), std::string::npos);

  // Same task and path, so the approval from the first call covers this piece without a second
  // question; 10 + 10 bytes give bytes and size 20.
  Reply r2 = get(m, R"({"task_id":"0a1b2c3d","path":"c.bin","url":"http://h/2","write_offset":10,"commit_part":true})");
  ASSERT_FALSE(r2.has_error) << r2.error_message;
  EXPECT_EQ(r2.result, R"({"path":")" + dir_.file("c.bin") + R"(","bytes":20,"size":20,"status":200,"error":""})");
  EXPECT_EQ(presenter_.shown().size(), 1u);
  EXPECT_EQ(read_file(dir_.file("c.bin")), "01234567890123456789");

  notices_.clear();
  // An unknown task at a nonzero offset is refused without any question.
  Reply other = get(m, R"({"task_id":"other","path":"c.bin","url":"http://h/3","write_offset":500})");
  EXPECT_EQ(other.error_code, 403);
  EXPECT_EQ(other.error_message, "oss.get chunk requires prior confirmation");
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[已拒绝] OSS下载: " + dir_.file("c.bin")});
  // The finished download used its approval up.
  Reply again = get(m, R"({"task_id":"0a1b2c3d","path":"c.bin","url":"http://h/2","write_offset":10})");
  EXPECT_EQ(again.error_code, 403);
}

// A single-shot download asks every time: one declined and two allowed make three questions.
TEST_F(TransferMethodsTest, ConfirmRefusalAndSingleShotAlwaysAsks) {
  make(PermissionMode::kConfirm);
  presenter_.set_immediate(ConfirmAnswer::kDeclined);
  TransferMethods m = methods();
  Reply refused = get(m, R"({"task_id":"t1","path":"s","url":"http://h/1"})");
  EXPECT_EQ(refused.error_code, 403);
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[已拒绝] OSS下载: " + dir_.file("s")});
  presenter_.set_immediate(ConfirmAnswer::kAllowed);
  store_.body = "abc";
  ASSERT_FALSE(get(m, R"({"task_id":"t1","path":"s","url":"http://h/1"})").has_error);
  ASSERT_FALSE(get(m, R"({"task_id":"t1","path":"s","url":"http://h/1"})").has_error);
  EXPECT_EQ(presenter_.shown().size(), 3u);
}

TEST_F(TransferMethodsTest, DownloadNoticesAndTracking) {
  make(PermissionMode::kFull);
  TransferMethods m = methods();
  store_.body = "abc";
  Reply kept = get(m, R"({"task_id":"0a1b2c3d","path":"k","url":"http://h/1","keep_part":true})");
  ASSERT_FALSE(kept.has_error);
  const std::string part = dir_.path() + "/.k.0a1b2c3d.tolvex-part";
  // A kept piece's part is tracked until the commit untracks it.
  EXPECT_EQ(parts_->tracked(), std::vector<std::string>{part});
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[OSS下载] " + dir_.file("k")});
  Reply done = get(m, R"({"task_id":"0a1b2c3d","path":"k","url":"","commit_part":true})");
  ASSERT_FALSE(done.has_error) << done.error_message;
  EXPECT_TRUE(parts_->tracked().empty());
  EXPECT_EQ(notices_.entries(),
            (std::vector<std::string>{"[OSS下载] " + dir_.file("k"), "[OSS下载完成] " + dir_.file("k")}));
  // Progress went out as notifications of the request.
  ASSERT_FALSE(request_.sent().empty());
  // The first oss.progress notification carries the 3-byte piece.
  EXPECT_EQ(request_.sent().front(), R"(oss.progress {"task_id":"0a1b2c3d","transferred":3,"total":3})");
}

TEST_F(TransferMethodsTest, CancelWithAndWithoutPath) {
  make(PermissionMode::kFull);
  TransferMethods m = methods();
  auto cancel = [&](const std::string& params) {
    return call(m, &TransferMethods::cancel, params, "OSSCancelParams");
  };
  // cancel checks task_id like get. An unknown id answers canceled false, and a registered one
  // answers true and turns its slot kCanceled.
  EXPECT_EQ(cancel(R"({})").error_message, "task_id is required");
  EXPECT_EQ(cancel(R"({"task_id":")" + std::string(128, 'a') + R"("})").error_message, "task_id too long");
  EXPECT_EQ(cancel(R"({"task_id":"nobody"})").result, R"({"canceled":false})");
  const int slot = *registry_->register_task("run");
  EXPECT_EQ(cancel(R"({"task_id":"run"})").result, R"({"canceled":true})");
  EXPECT_EQ(registry_->state(slot), SlotState::kCanceled);

  const std::string part = dir_.path() + "/.f.0a1b2c3d.tolvex-part";
  write_file(part, "partial");
  parts_->track(part);
  // With a path, the tracked part of that task and path is deleted, untracked and announced. A
  // second cancel finds nothing and answers false.
  EXPECT_EQ(cancel(R"({"task_id":"0a1b2c3d","path":"f"})").result, R"({"canceled":true})");
  struct stat st {};
  EXPECT_NE(::lstat(part.c_str(), &st), 0);
  EXPECT_TRUE(parts_->tracked().empty());
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[已取消] 删除分块下载临时文件 " + part});
  EXPECT_EQ(cancel(R"({"task_id":"0a1b2c3d","path":"f"})").result, R"({"canceled":false})");
  // A NUL in the path fails at remove with 500.
  Reply nul = cancel(R"({"task_id":"x","path":"a\u0000"})");
  EXPECT_EQ(nul.error_code, 500);
  EXPECT_EQ(nul.error_message, "remove " + dir_.path() + "/a: invalid argument");
}

TEST_F(TransferMethodsTest, LifecycleCancelsAbortsAndDropsApprovals) {
  make(PermissionMode::kFull);
  std::shared_ptr<LifecycleObserver> observer = transfer_lifecycle(registry_);
  // A disconnect aborts; ending remote work touches transfers only for kRemoteTransfers; shutdown
  // cancels.
  const int a = *registry_->register_task("a");
  observer->disconnected("connection closed", 0);
  EXPECT_EQ(registry_->state(a), SlotState::kAborted);
  const int b = *registry_->register_task("b");
  observer->end_remote_work("权限模式变了", kRemoteJobs);
  EXPECT_EQ(registry_->state(b), SlotState::kRunning);
  observer->end_remote_work("权限模式变了", kRemoteTransfers);
  EXPECT_EQ(registry_->state(b), SlotState::kCanceled);
  // b's slot is freed before c registers.
  registry_->release(b);
  const int c = *registry_->register_task("c");
  observer->shutting_down("bye");
  EXPECT_EQ(registry_->state(c), SlotState::kCanceled);
  // Revoking grants drops recorded approvals too.
  registry_->record_approval("d", "/p");
  observer->grants_revoked();
  EXPECT_FALSE(registry_->has_approval("d", "/p"));
}

// The self-update waits while a transfer holds a slot, also one that was
// canceled and is still ending.
TEST_F(TransferMethodsTest, ATransferHelpsSomeoneUntilItsSlotIsFreed) {
  make(PermissionMode::kFull);
  // helping stays true after stop, while the canceled slot is still held, and turns false only on
  // release.
  std::shared_ptr<LifecycleObserver> observer = transfer_lifecycle(registry_);
  EXPECT_FALSE(observer->helping());
  const int a = *registry_->register_task("a");
  EXPECT_TRUE(observer->helping());
  registry_->stop(a, SlotState::kCanceled);
  EXPECT_TRUE(observer->helping());
  registry_->release(a);
  EXPECT_FALSE(observer->helping());
}

}  // namespace
}  // namespace tolvex::testing

// The file operations behind the real consent gate, on real files in a
// private directory and a fake clock: the replies, the notices, the
// questions of confirm mode, and what a confirmed change does when the file
// changed while the person was reading.
#include "ops/fs/fs_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "consent/consent_fixture.h"
#include "ops/fs/fs_install.h"
#include "support/fake_request.h"
#include "support/temp_dir.h"

namespace tolvex::testing {
namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A request whose memory reservations start failing after a number of them.
class BudgetRequest final : public RequestContext {
 public:
  explicit BudgetRequest(int grants) : grants_(grants) {}
  CancelState cancel_state() const override { return CancelState::kRunning; }
  bool reserve_more(size_t) override { return grants_-- > 0; }
  bool admin_verified() const override { return false; }
  std::string admin_name() const override { return {}; }

 private:
  int grants_;
};

class FileOpsTest : public ConsentFixture {
 protected:
  void start(PermissionMode mode) {
    make(mode);
    FsOptions options;
    options.home_dir = dir_.path();
    options.clock = &clock_;
    options.notice = [this](const std::string& text) { notices_.add(text); };
    ops_ = std::make_unique<FileOps>(consent_, options);
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  PathParam param(const std::string& name) const { return PathParam{path(name), false}; }

  Reply write(const std::string& name, const std::string& data, int64_t offset = 0,
              bool truncate = false, RequestContext* request = nullptr) {
    FsWriteParams p;
    p.path = param(name);
    p.offset = offset;
    p.truncate = truncate;
    Reply reply;
    ops_->write(request ? *request : request_, p, bytes(data), reply);
    return reply;
  }
  Reply read(const std::string& name, int64_t offset, int64_t length) {
    Reply reply;
    ops_->read(request_, FsReadParams{param(name), offset, length}, reply);
    return reply;
  }
  size_t asked() const { return presenter_.shown().size(); }

  TempDir dir_;
  FakeRequest request_;
  std::unique_ptr<FileOps> ops_;
};

TEST_F(FileOpsTest, ConfirmedWriteStreamAsksOnceAndAgainWhenAnythingChanged) {
  start(PermissionMode::kConfirm);
  presenter_.set_immediate(ConfirmAnswer::kAllowed);
  const std::string p = path("doc");
  Reply r = write("doc", std::string(10, 'a'), 0, true);
  EXPECT_EQ(r.result, "{\"path\":\"" + p + "\",\"written\":10,\"size\":10}");
  ASSERT_EQ(asked(), 1u);
  EXPECT_EQ(presenter_.shown()[0].title, "写入文件");
  EXPECT_EQ(presenter_.shown()[0].summary, "往上面带“>|”的那个文件里写入 10 字节");

  for (int i = 1; i <= 3; i++) {
    clock_.advance(100'000);
    EXPECT_FALSE(write("doc", std::string(10, 'b'), 10 * i).has_error) << i;
  }
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[写入] " + p});

  clock_.advance(120'001);  // too late: asked again
  EXPECT_FALSE(write("doc", "c", 40).has_error);
  EXPECT_EQ(asked(), 2u);

  // Only an overwrite from the start makes a grant; this one did not.
  EXPECT_FALSE(write("doc", "d", 41).has_error);
  EXPECT_EQ(asked(), 3u);

  EXPECT_FALSE(write("doc", "e", 0, true).has_error);
  EXPECT_FALSE(write("doc", "f", 1).has_error);
  EXPECT_EQ(asked(), 4u);
  consent_->grants_revoke();  // a mode change, a lost connection
  EXPECT_FALSE(write("doc", "g", 2).has_error);
  EXPECT_EQ(asked(), 5u);

  EXPECT_FALSE(write("doc", "h", 0, true).has_error);
  // Renamed away rather than removed, so its inode number stays taken.
  ASSERT_EQ(::rename(p.c_str(), path("doc.old").c_str()), 0);
  write_file(p, "a new file at the name");
  EXPECT_FALSE(write("doc", "i", 1).has_error);
  EXPECT_EQ(asked(), 7u);
  EXPECT_EQ(read_file(p), "ainew file at the name");
}

TEST_F(FileOpsTest, ConfirmedWriteLeavesAFileSwappedDuringTheQuestionAlone) {
  start(PermissionMode::kConfirm);
  const std::string p = path("victim");
  write_file(p, "original");
  auto reply = std::async(std::launch::async, [&] { return write("victim", "new", 0, true); });
  ASSERT_TRUE(presenter_.wait_shown(1));
  ASSERT_EQ(::rename(p.c_str(), path("victim.orig").c_str()), 0);
  write_file(p, "swapped in");
  presenter_.answer(ConfirmAnswer::kAllowed);
  const Reply r = reply.get();
  EXPECT_EQ(r.error_code, 409);
  EXPECT_EQ(r.error_message, "open " + p + ": changed since it was confirmed");
  EXPECT_EQ(read_file(p), "swapped in");
  EXPECT_EQ(read_file(path("victim.orig")), "original");

  // A new file that appears while the person reads is not overwritten.
  auto fresh = std::async(std::launch::async, [&] { return write("fresh", "new"); });
  ASSERT_TRUE(presenter_.wait_shown(2));
  write_file(path("fresh"), "appeared");
  presenter_.answer(ConfirmAnswer::kAllowed);
  const Reply f = fresh.get();
  EXPECT_EQ(f.error_code, 500);
  EXPECT_EQ(f.error_message, "open " + path("fresh") + ": file exists");
  EXPECT_EQ(read_file(path("fresh")), "appeared");
}

TEST_F(FileOpsTest, ConfirmedMoveAndDeleteActOnlyOnWhatWasShown) {
  start(PermissionMode::kConfirm);
  write_file(path("src"), "to move");
  auto moved = std::async(std::launch::async, [&] {
    Reply reply;
    ops_->move(request_, FsTransferParams{param("src"), param("dst"), true}, reply);
    return reply;
  });
  ASSERT_TRUE(presenter_.wait_shown(1));
  EXPECT_EQ(presenter_.shown()[0].title, "移动文件");
  EXPECT_EQ(presenter_.shown()[0].body,
            "目标路径（下面带“>|”的一行是对方给的路径，“..|”是太长折下来的续行）：\n    >| " +
                path("src") + "\n目标位置：\n    >| " + path("dst"));
  write_file(path("dst"), "precious");
  presenter_.answer(ConfirmAnswer::kAllowed);
  EXPECT_EQ(moved.get().error_code, 409);
  EXPECT_EQ(read_file(path("dst")), "precious");

  ASSERT_EQ(::mkdir(path("keep").c_str(), 0755), 0);
  write_file(path("keep/x"), "keep me");
  ASSERT_EQ(::mkdir(path("doomed").c_str(), 0755), 0);
  auto removed = std::async(std::launch::async, [&] {
    Reply reply;
    ops_->remove(request_, FsDeleteParams{param("doomed"), true}, reply);
    return reply;
  });
  ASSERT_TRUE(presenter_.wait_shown(2));
  EXPECT_EQ(presenter_.shown()[1].title, "递归删除目录");
  EXPECT_EQ(presenter_.shown()[1].summary, "递归删除上面带“>|”的目录及其全部内容");
  ASSERT_EQ(::rmdir(path("doomed").c_str()), 0);
  ASSERT_EQ(::symlink(path("keep").c_str(), path("doomed").c_str()), 0);
  presenter_.answer(ConfirmAnswer::kAllowed);
  const Reply r = removed.get();
  EXPECT_EQ(r.error_code, 409);
  EXPECT_EQ(r.error_message, "remove " + path("doomed") + ": changed since it was confirmed");
  EXPECT_EQ(read_file(path("keep/x")), "keep me");
}

TEST_F(FileOpsTest, ReadonlyRefusesEveryChangeWithItsNotice) {
  start(PermissionMode::kReadonly);
  write_file(path("a"), "a");
  const std::string kRefusal =
      "this device is in read-only mode: only reading files, listing directories and screenshots "
      "are allowed";
  std::vector<Reply> replies(5);
  ops_->write(request_, FsWriteParams{param("w"), 0, false, false, false}, bytes("x"), replies[0]);
  ops_->mkdir(request_, param("d"), replies[1]);
  ops_->move(request_, FsTransferParams{param("a"), param("b"), false}, replies[2]);
  ops_->copy(request_, FsTransferParams{param("a"), param("c"), false}, replies[3]);
  ops_->remove(request_, FsDeleteParams{param("a"), false}, replies[4]);
  for (const Reply& r : replies) {
    EXPECT_EQ(r.error_code, 403);
    EXPECT_EQ(r.error_message, kRefusal);
  }
  const std::string a = path("a");
  EXPECT_EQ(notices_.entries(),
            (std::vector<std::string>{"[已拒绝] 写入文件: " + path("w"), "[已拒绝] 创建目录: " + path("d"),
                                      "[已拒绝] 移动文件: " + a + " -> " + path("b"),
                                      "[已拒绝] 复制文件: " + a + " -> " + path("c"),
                                      "[已拒绝] 删除: " + a}));
  EXPECT_EQ(read_file(a), "a");
  EXPECT_EQ(asked(), 0u);
  // A chunk too large is refused before anything else.
  Reply big;
  ops_->write(request_, FsWriteParams{param("w"), 0, false, false, false},
              bytes(std::string(kFsChunkMax + 1, 'x')), big);
  EXPECT_EQ(big.error_code, 400);
  EXPECT_EQ(big.error_message, "chunk too large (max 1048576 bytes)");
}

// An upload's part file is private from its first byte, whatever the
// mode that let the write through; a link planted at a part's name is never
// written through; an existing part is continued as it is.
TEST_F(FileOpsTest, PartFilesArePrivateAndNeverFollowALink) {
  const mode_t old_mask = ::umask(022);
  for (PermissionMode mode : {PermissionMode::kFull, PermissionMode::kConfirm}) {
    SCOPED_TRACE(int(mode));
    start(mode);
    presenter_.set_immediate(ConfirmAnswer::kAllowed);
    const std::string tag = mode == PermissionMode::kFull ? "full" : "confirm";
    const std::string part = "." + tag + ".bin.0a1b2c3d.tolvex-part";
    struct stat st {};

    ASSERT_FALSE(write(part, "first", 0, true).has_error);
    ASSERT_EQ(::stat(path(part).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_FALSE(write(part, " second", 5).has_error);
    EXPECT_EQ(read_file(path(part)), "first second");

    // An ordinary file keeps the usual mode.
    ASSERT_FALSE(write(tag + "-plain", "x", 0, true).has_error);
    ASSERT_EQ(::stat(path(tag + "-plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A part that is already there (a resumed upload) is continued, mode and all.
    const std::string kept = "." + tag + "-kept.bin.0a1b2c3d.tolvex-part";
    write_file(path(kept), "old");
    ASSERT_EQ(::chmod(path(kept).c_str(), 0640), 0);
    ASSERT_FALSE(write(kept, "++", 3).has_error);
    EXPECT_EQ(read_file(path(kept)), "old++");
    ASSERT_EQ(::stat(path(kept).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Links at a part's name, to a file and to nowhere: nothing is written
    // through them and nothing is created at their targets.
    write_file(path(tag + "-decoy"), "decoy");
    const std::string linked = "." + tag + "-link.bin.0a1b2c3d.tolvex-part";
    const std::string dangling = "." + tag + "-dangling.bin.0a1b2c3d.tolvex-part";
    ASSERT_EQ(::symlink(path(tag + "-decoy").c_str(), path(linked).c_str()), 0);
    ASSERT_EQ(::symlink(path(tag + "-absent").c_str(), path(dangling).c_str()), 0);
    for (const std::string& name : {linked, dangling}) {
      SCOPED_TRACE(name);
      for (bool truncate : {false, true}) {
        Reply r = write(name, "through", 0, truncate);
        EXPECT_TRUE(r.has_error);
        EXPECT_EQ(r.error_code, 500);
      }
    }
    EXPECT_EQ(read_file(path(tag + "-decoy")), "decoy");
    EXPECT_NE(::lstat(path(tag + "-absent").c_str(), &st), 0);
  }
  ::umask(old_mask);
}

TEST_F(FileOpsTest, ReadingInChunksGivesOneNoticePerStream) {
  start(PermissionMode::kFull);
  const std::string content(3 * kFsChunkMax + 5, 'r');
  write_file(path("big"), content);
  std::string got;
  for (;;) {
    const Reply r = read("big", int64_t(got.size()), 0);
    ASSERT_FALSE(r.has_error) << r.error_message;
    got.append(r.payload.begin(), r.payload.end());
    clock_.advance(29'000);
    if (r.result.find("\"eof\":true") != std::string::npos) break;
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(notices_.entries(), std::vector<std::string>{"[读取] " + path("big")});
  const Reply at = read("big", 7, 3);
  EXPECT_EQ(at.payload.size(), 3u);
  const Reply past = read("big", 10 * int64_t(kFsChunkMax), 0);
  EXPECT_TRUE(past.payload.empty());
  EXPECT_NE(past.result.find("\"eof\":true"), std::string::npos);
  EXPECT_EQ(read("big", -1, 0).error_message, "negative offset");
  EXPECT_EQ(notices_.entries().at(1), "[读取] " + path("big") + "（从第 7 字节读起）");
}

TEST_F(FileOpsTest, Sha256AndItsCancellation) {
  start(PermissionMode::kFull);
  write_file(path("abc"), "abc");
  Reply r;
  ops_->stat(request_, FsStatParams{param("abc"), true}, r);
  EXPECT_NE(r.result.find(",\"sha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}"),
            std::string::npos)
      << r.result;
  FakeRequest withdrawn;
  withdrawn.cancel();
  Reply c;
  ops_->stat(withdrawn, FsStatParams{param("abc"), true}, c);
  EXPECT_EQ(c.error_code, 500);
  EXPECT_EQ(c.error_message, "sha256 " + path("abc") + ": context canceled");
  Reply d;
  ops_->stat(request_, FsStatParams{PathParam{dir_.path(), false}, true}, d);
  EXPECT_EQ(d.result.find("sha256"), std::string::npos);
}

TEST_F(FileOpsTest, ListingIsCappedAndChargedToTheBudget) {
  start(PermissionMode::kFull);
  ASSERT_EQ(::mkdir(path("many").c_str(), 0755), 0);
  for (int i = 0; i < 5001; i++) write_file(path("many/" + std::to_string(i)), "");
  Reply r;
  ops_->list(request_, param("many"), r);
  ASSERT_FALSE(r.has_error) << r.error_message;
  EXPECT_EQ(r.result.substr(r.result.size() - 19), "],\"truncated\":true}");
  size_t entries = 0;
  for (size_t at = 0; (at = r.result.find("{\"name\":", at)) != std::string::npos; at++) entries++;
  EXPECT_EQ(entries, 5000u);

  BudgetRequest poor(100);
  Reply refused;
  ops_->list(poor, param("many"), refused);
  EXPECT_EQ(refused.error_code, 500);
  EXPECT_EQ(refused.error_message, "too many concurrent requests");
  BudgetRequest none(0);
  write_file(path("f"), "f");
  Reply no_read;
  ops_->read(none, FsReadParams{param("f"), 0, 0}, no_read);
  EXPECT_EQ(no_read.error_message, "too many concurrent requests");
}

TEST_F(FileOpsTest, ListingEntriesAndOrder) {
  start(PermissionMode::kFull);
  ASSERT_EQ(::mkdir(path("l").c_str(), 0755), 0);
  for (const char* name : {"b", "A", "\xc3\x84", "c"}) write_file(path(std::string("l/") + name), "12");
  ASSERT_EQ(::mkdir(path("l/Z").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("l/Z").c_str(), path("l/y").c_str()), 0);
  Reply r;
  ops_->list(request_, param("l"), r);
  std::vector<std::string> order;
  for (size_t at = 0; (at = r.result.find("{\"name\":\"", at)) != std::string::npos;) {
    at += 9;
    order.push_back(r.result.substr(at, r.result.find('"', at) - at));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"y", "Z", "A", "b", "c", "\xc3\x84"}));
  EXPECT_EQ(r.result.rfind("{\"path\":\"" + path("l") + "\",\"parent\":\"" + dir_.path() +
                               "\",\"sep\":\"/\",\"entries\":[",
                           0),
            0u);
  EXPECT_NE(r.result.find("\"is_dir\":false,\"size\":2,"), std::string::npos);
  EXPECT_NE(r.result.find(",\"mode\":\"drwx------\"}"), std::string::npos);
  EXPECT_EQ(r.result.back(), '}');
  EXPECT_EQ(r.result.find("truncated"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::testing

namespace tolvex::testing {
namespace {

// The methods in the dispatcher: every one installed, parameters decoded
// with the protocol's texts, and a revocation reaching the grants.
TEST_F(FileOpsTest, InstalledMethodsDecodeTheirParameters) {
  make(PermissionMode::kFull);
  Dispatcher dispatcher;
  Lifecycle lifecycle;
  std::shared_ptr<FileOps> ops;
  ASSERT_TRUE(install_fs(dispatcher, consent_, dir_.path(), lifecycle, {}, &ops).ok());
  for (const char* m : {"fs.read", "fs.write", "fs.list", "fs.stat", "fs.mkdir", "fs.move",
                        "fs.copy", "fs.delete"}) {
    EXPECT_TRUE(dispatcher.installed(m)) << m;
  }
  Reply bad = run_method(dispatcher, "fs.read", "{\"path\":\"x\",\"offset\":\"7\"}");
  EXPECT_EQ(bad.error_code, 400);
  EXPECT_EQ(bad.error_message,
            "bad params: json: cannot unmarshal string into Go struct field FSReadParams.offset of "
            "type int64");
  Reply flag = run_method(dispatcher, "fs.delete", "{\"path\":\"x\",\"recursive\":1}");
  EXPECT_EQ(flag.error_message,
            "bad params: json: cannot unmarshal number into Go struct field FSDeleteParams.recursive "
            "of type bool");
  write_file(path("r"), "read me");
  Reply ok = run_method(dispatcher, "fs.stat", "{\"path\":\"r\"}");
  EXPECT_EQ(ok.result.rfind("{\"path\":\"" + path("r") + "\",\"is_dir\":false,\"size\":7,", 0), 0u)
      << ok.result;

  FakeRequest request;
  GrantWrite w{consent_->grant_generation(), "/f", true, false, 0, 10};
  ops->records().grant_update(request, w, GrantKind::kMayStart, FileIdentity{1, 2, S_IFREG}, 0, 10,
                              false);
  ASSERT_EQ(ops->records().grant_count(), 1u);
  lifecycle.grants_revoked();
  EXPECT_EQ(ops->records().grant_count(), 0u);
}

}  // namespace
}  // namespace tolvex::testing

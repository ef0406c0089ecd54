// Access records and write grants on a fake clock: when a chunk continues a
// stream, and when a write may ride the grant of a confirmed one.
#include "ops/fs/fs_records.h"

#include <gtest/gtest.h>

#include "consent/consent_fixture.h"

namespace tolvex::testing {
namespace {

// Every test gets a fresh FsRecords built on the fixture's consent and fake clock, so time moves
// only through clock_.advance.
class FsRecordsTest : public ConsentFixture {
 protected:
  // make runs first so that the consent state is in confirm mode before records_ binds to
  // *consent_.
  void SetUp() override {
    make(PermissionMode::kConfirm);
    records_ = std::make_unique<FsRecords>(*consent_, clock_);
  }
  // A write the person confirmed, complete, of n bytes at offset.
  void confirmed(const char* path, FileIdentity id, int64_t offset, size_t n, bool part = false) {
    // The grant carries the current generation. Going by the table cases below, the third field is
    // truncate (set only for a write at offset 0) and the fourth is append.
    GrantWrite w{consent_->grant_generation(), path, offset == 0, false, offset, n};
    // A kMayStart update with token 0 records a fresh grant. Since the full n bytes were written,
    // the chunk counts as complete, and the next chunk is expected at offset + n; for example,
    // offset 0 and n 10 expect offset 10.
    records_->grant_update(request_, w, GrantKind::kMayStart, id, 0, n, part);
  }
  // A plain follow-up chunk: it neither truncates nor appends, it carries the current generation,
  // and it is 10 bytes by default.
  GrantWrite next(const char* path, int64_t offset, size_t n = 10) {
    return GrantWrite{consent_->grant_generation(), path, false, false, offset, n};
  }

  FakeRequest request_;
  std::unique_ptr<FsRecords> records_;
  // The identity every confirmed write here uses; FileIdentity{1, 43} stands for a different file
  // at the same name.
  const FileIdentity id_{1, 42};
};

TEST_F(FsRecordsTest, AStreamContinuesWithinThirtySecondsAndNoticesAgainAfterFiveMinutes) {
  // A first chunk opens a stream, so access_begin returns false. A begin of the same kind at the
  // offset where the last chunk ended returns true.
  EXPECT_FALSE(records_->access_begin("/f", AccessKind::kRead, 0));
  records_->access_end("/f", AccessKind::kRead, 100);
  EXPECT_TRUE(records_->access_begin("/f", AccessKind::kRead, 100));
  records_->access_end("/f", AccessKind::kRead, 200);
  // Another kind, another offset: not this stream.
  EXPECT_FALSE(records_->access_begin("/f", AccessKind::kWrite, 200));
  // This begin at 150 does not continue the stream. The end at 300 still sets where the next chunk
  // must start.
  EXPECT_FALSE(records_->access_begin("/f", AccessKind::kRead, 150));
  records_->access_end("/f", AccessKind::kRead, 300);

  // Exactly 30,000 ms after the last end still continues; 30,001 ms opens a new stream.
  clock_.advance(30'000);
  EXPECT_TRUE(records_->access_begin("/f", AccessKind::kRead, 300));
  records_->access_end("/f", AccessKind::kRead, 400);
  clock_.advance(30'001);
  EXPECT_FALSE(records_->access_begin("/f", AccessKind::kRead, 400));  // a pause: new stream
  records_->access_end("/f", AccessKind::kRead, 500);

  // Chunks every 20 s: silent until five minutes after the stream's notice.
  int64_t offset = 500;
  // Say the notice at the new stream comes at time T. Chunks at T+20 s through T+300 s continue
  // (15 of them), and the one at T+320 s returns false as a fresh notice.
  int silent = 0;
  for (;;) {
    clock_.advance(20'000);
    const bool continues = records_->access_begin("/f", AccessKind::kRead, offset);
    offset += 100;
    records_->access_end("/f", AccessKind::kRead, offset);
    if (!continues) break;
    silent++;
  }
  EXPECT_EQ(silent, 15);  // 15 × 20 s = 300 s; the 16th chunk is past it
  // Right after that re-notice, the next chunk continues again: the five-minute count starts over
  // from the new notice.
  EXPECT_TRUE(records_->access_begin("/f", AccessKind::kRead, offset));
}

// Nine paths for eight slots: opening /f8 evicts /f0, the oldest.
TEST_F(FsRecordsTest, EightStreamsAtOnceTheOldestMakesRoom) {
  for (int i = 0; i < 9; i++) {
    const std::string p = "/f" + std::to_string(i);
    EXPECT_FALSE(records_->access_begin(p, AccessKind::kRead, 0));
    records_->access_end(p, AccessKind::kRead, 10);
  }
  // /f0 was forgotten, so a begin at its old end offset starts a new stream.
  EXPECT_FALSE(records_->access_begin("/f0", AccessKind::kRead, 10));  // forgotten
  EXPECT_TRUE(records_->access_begin("/f8", AccessKind::kRead, 10));
}

TEST_F(FsRecordsTest, FileWorkCountsAsActiveForTenSecondsAfterItsLastChunk) {
  constexpr int64_t kWindow = 10'000;
  // kWindow is 10 s. The loop checks that reads and writes both count as activity.
  EXPECT_FALSE(records_->access_active_within(kWindow));
  for (AccessKind kind : {AccessKind::kRead, AccessKind::kWrite}) {
    SCOPED_TRACE(int(kind));
    // A chunk still being served counts from its start.
    records_->access_begin("/f", kind, 0);
    // An open chunk is active from its start: at 9,999 ms it counts, and at 10,000 ms it does not.
    clock_.advance(kWindow - 1);
    EXPECT_TRUE(records_->access_active_within(kWindow));
    clock_.advance(1);
    EXPECT_FALSE(records_->access_active_within(kWindow));
    // Its end starts the window again.
    records_->access_end("/f", kind, 100);
    clock_.advance(kWindow - 1);
    EXPECT_TRUE(records_->access_active_within(kWindow));
    clock_.advance(1);
    EXPECT_FALSE(records_->access_active_within(kWindow));
  }
  // A revocation ends the streams, not the fact that files were just copied.
  records_->access_begin("/g", AccessKind::kRead, 0);
  consent_->grants_revoke();
  records_->revoke();
  EXPECT_TRUE(records_->access_active_within(kWindow));
}

TEST_F(FsRecordsTest, RevokedGrantsEndEveryStream) {
  EXPECT_FALSE(records_->access_begin("/f", AccessKind::kWrite, 0));
  records_->access_end("/f", AccessKind::kWrite, 10);
  consent_->grants_revoke();
  records_->revoke();
  // After the revoke, a write at the recorded end offset 10 no longer continues a stream.
  EXPECT_FALSE(records_->access_begin("/f", AccessKind::kWrite, 10));
}

TEST_F(FsRecordsTest, WhenAWriteRidesAGrant) {
  // A 10-byte confirmed write at offset 0, so only a chunk at offset 10 can ride it.
  confirmed("/f", id_, 0, 10);
  ASSERT_EQ(records_->grant_count(), 1u);
  struct Case {
    const char* name;
    GrantWrite write;
    bool rides;
  } cases[] = {
      {"the next chunk", next("/f", 10), true},
      {"another offset", next("/f", 11), false},
      {"another path", next("/g", 10), false},
      {"truncating", GrantWrite{0, "/f", true, false, 10, 10}, false},
      {"appending", GrantWrite{0, "/f", false, true, 10, 10}, false},
      {"empty", next("/f", 10, 0), false},
  };
  // The generation is overwritten so that the truncating and appending cases, built with 0, fail
  // because of their flags and not because of a stale generation. A write rides only with the same
  // path, the exact next offset, neither flag set and a non-zero length.
  for (Case& c : cases) {
    c.write.generation = consent_->grant_generation();
    EXPECT_EQ(records_->grant_check(request_, c.write), c.rides) << c.name;
  }
  // A generation one below the current one is refused.
  GrantWrite old_generation = next("/f", 10);
  old_generation.generation--;
  EXPECT_FALSE(records_->grant_check(request_, old_generation));
  // A cancelled request never rides a grant, even for a matching chunk.
  FakeRequest cancelled;
  cancelled.cancel();
  EXPECT_FALSE(records_->grant_check(cancelled, next("/f", 10)));
}

TEST_F(FsRecordsTest, AGrantMovesOnWithEachCompleteChunkAndExpires) {
  confirmed("/f", id_, 0, 10);
  for (int64_t offset = 10; offset < 50; offset += 10) {
    // Each take comes 119,000 ms after the previous update. The complete 10-byte update then
    // renews the grant and moves its expected offset on by 10.
    clock_.advance(119'000);
    // A non-zero token means the grant is now held by this request.
    const uint64_t token = records_->grant_take(request_, next("/f", offset), id_);
    ASSERT_NE(token, 0u) << offset;
    // In use: a second request cannot ride it meanwhile.
    EXPECT_EQ(records_->grant_take(request_, next("/f", offset), id_), 0u);
    records_->grant_update(request_, next("/f", offset), GrantKind::kContinuation, id_, token, 10,
                           false);
  }
  // After 120,000 ms with no renewal, the grant no longer matches, so it lives for less than two
  // minutes after its last update.
  clock_.advance(120'000);
  EXPECT_FALSE(records_->grant_check(request_, next("/f", 50)));
}

TEST_F(FsRecordsTest, AnUploadPartKeepsItsGrantTenMinutes) {
  // The last argument marks this as a part-file grant. It lasts 600,000 ms: at 599,999 it rides,
  // and at 600,000 it does not.
  confirmed("/d/.a.0123abcd.tolvex-part", id_, 0, 10, true);
  clock_.advance(599'999);
  EXPECT_TRUE(records_->grant_check(request_, next("/d/.a.0123abcd.tolvex-part", 10)));
  clock_.advance(1);
  EXPECT_FALSE(records_->grant_check(request_, next("/d/.a.0123abcd.tolvex-part", 10)));
}

TEST_F(FsRecordsTest, AnotherFileAtTheNameEndsTheGrant) {
  confirmed("/f", id_, 0, 10);
  // A different identity, or none at all (nullopt), does more than refuse: the grant is erased.
  EXPECT_EQ(records_->grant_take(request_, next("/f", 10), FileIdentity{1, 43}), 0u);
  EXPECT_EQ(records_->grant_count(), 0u);
  confirmed("/f", id_, 0, 10);
  EXPECT_EQ(records_->grant_take(request_, next("/f", 10), std::nullopt), 0u);
  EXPECT_EQ(records_->grant_count(), 0u);
}

TEST_F(FsRecordsTest, AnIncompleteChunkEndsTheGrant) {
  confirmed("/f", id_, 0, 10);
  uint64_t token = records_->grant_take(request_, next("/f", 10), id_);
  ASSERT_NE(token, 0u);
  // Only 4 of the 10 expected bytes were written, so the grant is removed.
  records_->grant_update(request_, next("/f", 10), GrantKind::kContinuation, id_, token, 4, false);
  EXPECT_EQ(records_->grant_count(), 0u);

  // A chunk written after the grants were revoked does not renew its grant.
  confirmed("/f", id_, 0, 10);
  // w keeps the generation from before grants_revoke, so the later update removes the grant
  // instead of renewing it.
  GrantWrite w = next("/f", 10);
  token = records_->grant_take(request_, w, id_);
  ASSERT_NE(token, 0u);
  consent_->grants_revoke();
  records_->grant_update(request_, w, GrantKind::kContinuation, id_, token, 10, false);
  EXPECT_EQ(records_->grant_count(), 0u);
}

TEST_F(FsRecordsTest, ANewConfirmedWriteReplacesGrantsOfThePathOrFile) {
  confirmed("/f", id_, 0, 10);
  // The same id_ under another path replaces the /f grant, so the count stays at 1 and only
  // /hardlink at offset 20 rides.
  confirmed("/hardlink", id_, 0, 20);  // the same file under another name
  EXPECT_EQ(records_->grant_count(), 1u);
  EXPECT_FALSE(records_->grant_check(request_, next("/f", 10)));
  EXPECT_TRUE(records_->grant_check(request_, next("/hardlink", 20)));
  // drop_grants removes a grant by path.
  records_->drop_grants("/hardlink");
  EXPECT_EQ(records_->grant_count(), 0u);
}

}  // namespace
}  // namespace tolvex::testing

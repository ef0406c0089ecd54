// The offer's checks with their texts, the retry delays, the failed list and
// the bookkeeping after each attempt, on explicit times.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "update/update_offer.h"
#include "update/update_gate.h"
#include "update/updater.h"
#include "support/fake_clock.h"

namespace tolvex::testing {
namespace {

// Exercises the update offer path without network or threads. read() turns a server answer into an
// OfferReading, and the retry delay function and FailedUpdateList are checked on fixed inputs.
// UpdateRetry is driven through offer, take_due and finish with explicit millisecond times and
// random values, so every delay is exact. The launch environment builder and the GuardedRequests
// gate come last, the gate on a FakeClock with a second thread. The three hashes only need to
// differ; kRunning plays the hash of the running program.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kRunning(64, '0');

// Parses the whole answer and passes only its "update" member to read_update_offer. A parse
// failure is reported with the answer text. The tests below show that an absent member or JSON
// null reads as no offer and no error text.
OfferReading read(const std::string& answer) {
  Result<json_document> doc = json_parse(answer);
  EXPECT_TRUE(doc.ok()) << answer;
  return read_update_offer(json_get(doc->root(), "update"));
}

// Each malformed update gets one fixed error text and no offer. A missing key and a null file
// share the missing text. A file name fails if it is empty, starts with a dot, or holds a slash, a
// space or a NUL. It also fails at 129 characters or when it is not a string. The hash must be 64
// lowercase hex characters. The size must be a whole number from 1 to 67108864.
TEST(UpdateOffer, ValidationTexts) {
  const std::string good_sha = "\"sha256\":\"" + kHashA + "\"";
  struct Case {
    std::string update;
    const char* invalid;
  } cases[] = {
      {"\"x\"", "update 不是对象"},
      {"[]", "update 不是对象"},
      {"7", "update 不是对象"},
      {"{" + good_sha + ",\"size\":1}", "update 缺少 file / sha256 / size"},
      {"{\"file\":\"a\",\"size\":1}", "update 缺少 file / sha256 / size"},
      {"{\"file\":\"a\"," + good_sha + "}", "update 缺少 file / sha256 / size"},
      {"{\"file\":null," + good_sha + ",\"size\":1}", "update 缺少 file / sha256 / size"},
      {"{\"file\":\"\"," + good_sha + ",\"size\":1}", "update.file 不是合法的文件名"},
      {"{\"file\":\".hidden\"," + good_sha + ",\"size\":1}", "update.file 不是合法的文件名"},
      {"{\"file\":\"a/b\"," + good_sha + ",\"size\":1}", "update.file 不是合法的文件名"},
      {"{\"file\":\"a b\"," + good_sha + ",\"size\":1}", "update.file 不是合法的文件名"},
      {"{\"file\":\"a\\u0000b\"," + good_sha + ",\"size\":1}", "update.file 不是合法的文件名"},
      {"{\"file\":\"" + std::string(129, 'f') + "\"," + good_sha + ",\"size\":1}", "update.file 不是合法的文件名"},
      {"{\"file\":5," + good_sha + ",\"size\":1}", "update.file 不是合法的文件名"},
      {"{\"file\":\"a\",\"sha256\":\"" + std::string(64, 'A') + "\",\"size\":1}", "update.sha256 不是 64 位小写十六进制"},
      {"{\"file\":\"a\",\"sha256\":\"" + std::string(63, 'a') + "\",\"size\":1}", "update.sha256 不是 64 位小写十六进制"},
      {"{\"file\":\"a\",\"sha256\":\"" + std::string(64, 'g') + "\",\"size\":1}", "update.sha256 不是 64 位小写十六进制"},
      {"{\"file\":\"a\"," + good_sha + ",\"size\":0}", "update.size 不在允许的范围内"},
      {"{\"file\":\"a\"," + good_sha + ",\"size\":67108865}", "update.size 不在允许的范围内"},
      {"{\"file\":\"a\"," + good_sha + ",\"size\":1.5}", "update.size 不在允许的范围内"},
      {"{\"file\":\"a\"," + good_sha + ",\"size\":\"1\"}", "update.size 不在允许的范围内"},
      {"{\"file\":\"a\"," + good_sha + ",\"size\":-1}", "update.size 不在允许的范围内"},
  };
  for (const Case& c : cases) {
    const OfferReading r = read("{\"update\":" + c.update + "}");
    EXPECT_EQ(r.invalid, c.invalid) << c.update;
    EXPECT_FALSE(r.offer) << c.update;
  }
}

TEST(UpdateOffer, ValidOffersAndNone) {
  // The name sits exactly at the longest accepted length, and the size at the largest accepted
  // value; one more of either is rejected above.
  const std::string name = "tolvex-agent_1.2." + std::string(111, 'x');  // 128 characters
  ASSERT_EQ(name.size(), 128u);
  OfferReading r = read("{\"update\":{\"file\":\"" + name + "\",\"sha256\":\"" + kHashA + "\",\"size\":67108864}}");
  ASSERT_TRUE(r.offer);
  EXPECT_EQ(r.offer->file, name);
  EXPECT_EQ(r.offer->sha256, kHashA);
  EXPECT_EQ(r.offer->size, 67108864);
  EXPECT_TRUE(r.invalid.empty());
  for (const char* none : {"{}", "{\"update\":null}"}) {
    r = read(none);
    EXPECT_FALSE(r.offer) << none;
    EXPECT_TRUE(r.invalid.empty()) << none;
  }
}

// update_retry_delay_ms scales a base delay by (80 + r % 41) percent. The base is 30 s, 120 s, 600
// s, then 1800 s from the fourth failure on. For one failure, r = 0 gives 24000 and r = 40 gives
// 36000. r = 41 wraps to 0 and gives 24000 again, and r = 20 gives exactly 30000.
TEST(UpdateOffer, RetryDelaysGrowAndStayWithinTheirJitter) {
  struct Case {
    int failures;
    uint32_t r;
    int64_t ms;
  } cases[] = {
      {1, 0, 24000},     {1, 40, 36000},     {1, 41, 24000},      {1, 20, 30000},
      {2, 0, 96000},     {2, 40, 144000},    {3, 0, 480000},      {3, 40, 720000},
      {4, 0, 1440000},   {4, 40, 2160000},   {9, 0xFFFFFFFFu, 1800000 * (80 + 0xFFFFFFFFu % 41) / 100},
  };
  // The ninth failure still uses the 1800000 base, so the cap holds well past the fourth.
  for (const Case& c : cases) EXPECT_EQ(update_retry_delay_ms(c.failures, c.r), c.ms) << c.failures << " " << c.r;
}

// After twenty distinct adds only the last sixteen remain, hashes 4 to 19, oldest first. Adding a
// hash already present returns false.
TEST(UpdateOffer, FailedListKeepsTheLastSixteen) {
  FailedUpdateList list;
  auto hash = [](int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", i);
    return std::string(62, 'c') + buf;
  };
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(list.add(hash(i)));
  EXPECT_FALSE(list.add(hash(19)));  // already there
  const std::vector<std::string> kept = list.oldest_first();
  ASSERT_EQ(kept.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(kept[i], hash(i + 4));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(list.contains(hash(i)));
  EXPECT_TRUE(list.contains(hash(4)));
}

UpdateOffer offer_of(const std::string& hash) { return UpdateOffer{"tolvex-agent-linux-amd64", hash, 100}; }

// A temporary failure of A leaves a retry scheduled. Offering the running program's hash then
// returns false and drops that retry, so even a far-future take_due yields nothing. An empty offer
// also returns false.
TEST(UpdateRetry, SameHashAsRunningDoesNothingAndCancelsAPendingRetry) {
  UpdateRetry retry(kRunning);
  EXPECT_TRUE(retry.offer(offer_of(kHashA), 1000));
  int64_t wait = 0;
  ASSERT_TRUE(retry.take_due(1000, &wait));
  (void)retry.finish(kHashA, UpdateOutcome::kTemporary, "x", 1000, 20);
  EXPECT_TRUE(retry.scheduled());
  EXPECT_FALSE(retry.offer(offer_of(kRunning), 2000));
  EXPECT_FALSE(retry.scheduled());
  EXPECT_FALSE(retry.take_due(1'000'000'000, &wait));
  EXPECT_FALSE(retry.offer(std::nullopt, 2000));
}

// With r = 20 the first failure at time 0 waits exactly 30000 ms. Asking at 29999 is refused and
// sets wait to the 1 ms left.
TEST(UpdateRetry, TemporaryFailuresBackOffWithTheirNotices) {
  UpdateRetry retry(kRunning);
  retry.offer(offer_of(kHashA), 0);
  int64_t wait = 0;
  ASSERT_TRUE(retry.take_due(0, &wait));
  UpdateRetry::Finish f = retry.finish(kHashA, UpdateOutcome::kTemporary, "下载失败: 服务器回答 503", 0, 20);
  EXPECT_EQ(f.notice, "自动更新没有成功（临时的，第 1 次）：下载失败: 服务器回答 503；大约 30 秒后再试，接着用当前版本");
  EXPECT_TRUE(f.persist_hash.empty());
  EXPECT_EQ(retry.next_attempt_ms(), 30000);
  EXPECT_FALSE(retry.take_due(29999, &wait));
  EXPECT_EQ(wait, 1);
  // Each retry is finished at time 0 with r = 0, so every delay counts from 0 and is the 80 % end.
  for (int n = 2; n <= 4; ++n) {
    ASSERT_TRUE(retry.take_due(retry.next_attempt_ms(), &wait)) << n;
    f = retry.finish(kHashA, UpdateOutcome::kTemporary, "r", 0, 0);
    EXPECT_EQ(retry.temporary_failures(), n);
  }
  // The fourth temporary failure: 30 minutes times 0.8.
  EXPECT_EQ(retry.next_attempt_ms(), 1440000);
  // The notice gives the delay in whole seconds, so 1440000 ms reads as 1440.
  EXPECT_EQ(f.notice, "自动更新没有成功（临时的，第 4 次）：r；大约 1440 秒后再试，接着用当前版本");
  // A new announcement of the same version starts afresh, at once.
  retry.offer(offer_of(kHashA), 5);
  EXPECT_EQ(retry.temporary_failures(), 0);
  EXPECT_TRUE(retry.take_due(5, &wait));
}

// Bad downloads back off like temporary failures and share their count in the notice. The third
// bad download in a row returns the hash to persist, stops scheduling and refuses later offers of
// that hash.
TEST(UpdateRetry, ThirdConsecutiveBadDownloadFailsForGood) {
  UpdateRetry retry(kRunning);
  retry.offer(offer_of(kHashA), 0);
  int64_t wait = 0;
  UpdateRetry::Finish f;
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(retry.take_due(retry.next_attempt_ms(), &wait));
    f = retry.finish(kHashA, UpdateOutcome::kBadFile, "下载到的文件校验不对", 0, 20);
    EXPECT_TRUE(f.persist_hash.empty());
    EXPECT_EQ(retry.bad_downloads(), i);
  }
  EXPECT_EQ(f.notice, "自动更新没有成功（临时的，第 2 次）：下载到的文件校验不对；大约 120 秒后再试，接着用当前版本");
  ASSERT_TRUE(retry.take_due(retry.next_attempt_ms(), &wait));
  f = retry.finish(kHashA, UpdateOutcome::kBadFile, "下载到的文件校验不对", 0, 20);
  EXPECT_EQ(f.persist_hash, kHashA);
  EXPECT_EQ(f.notice, "自动更新没有成功：下载到的文件校验不对（连着 3 次下载到的文件不对，这一版不再试），接着用当前版本");
  EXPECT_FALSE(retry.scheduled());
  EXPECT_FALSE(retry.offer(offer_of(kHashA), 10));  // never again
}

// A temporary failure between bad downloads resets their run, so five outcomes never make three
// bad ones in a row. Nothing is persisted and a retry stays scheduled.
TEST(UpdateRetry, TemporaryFailureBetweenBadDownloadsResetsTheirCount) {
  UpdateRetry retry(kRunning);
  retry.offer(offer_of(kHashA), 0);
  int64_t wait = 0;
  const UpdateOutcome sequence[] = {UpdateOutcome::kBadFile, UpdateOutcome::kBadFile, UpdateOutcome::kTemporary,
                                    UpdateOutcome::kBadFile, UpdateOutcome::kBadFile};
  for (UpdateOutcome o : sequence) {
    ASSERT_TRUE(retry.take_due(retry.next_attempt_ms(), &wait));
    EXPECT_TRUE(retry.finish(kHashA, o, "r", 0, 0).persist_hash.empty());
  }
  EXPECT_TRUE(retry.scheduled());
}

// kRefused schedules nothing and persists nothing, yet a later offer of the same hash is taken.
// kPermanent persists the hash and refuses it from then on.
TEST(UpdateRetry, PermanentAndRefusedOutcomes) {
  UpdateRetry retry(kRunning);
  retry.offer(offer_of(kHashA), 0);
  int64_t wait = 0;
  ASSERT_TRUE(retry.take_due(0, &wait));
  UpdateRetry::Finish f = retry.finish(kHashA, UpdateOutcome::kRefused, "下载失败: 服务器回答 404", 0, 0);
  EXPECT_EQ(f.notice, "自动更新没有成功：下载失败: 服务器回答 404；下次连上服务器还给这一版再试，接着用当前版本");
  EXPECT_TRUE(f.persist_hash.empty());
  EXPECT_FALSE(retry.scheduled());
  // The next announcement of the same offer tries again.
  EXPECT_TRUE(retry.offer(offer_of(kHashA), 1));
  ASSERT_TRUE(retry.take_due(1, &wait));
  f = retry.finish(kHashA, UpdateOutcome::kPermanent, "新版本试跑没有通过（退出码 0，没有输出）", 1, 0);
  EXPECT_EQ(f.notice, "自动更新没有成功：新版本试跑没有通过（退出码 0，没有输出），接着用当前版本（这一版不行，这个进程不再试）");
  EXPECT_EQ(f.persist_hash, kHashA);
  EXPECT_FALSE(retry.offer(offer_of(kHashA), 2));
}

// Offering B while A is being tried returns false and holds B. Finishing A drops A's retry, and
// the next take_due returns B with the count reset. A kClosing finish gives an empty notice.
TEST(UpdateRetry, AnotherVersionOfferedDuringAnAttemptRunsNext) {
  UpdateRetry retry(kRunning);
  retry.offer(offer_of(kHashA), 0);
  int64_t wait = 0;
  ASSERT_TRUE(retry.take_due(0, &wait));
  EXPECT_FALSE(retry.offer(offer_of(kHashB), 10));  // stored, not yet scheduled
  UpdateRetry::Finish f = retry.finish(kHashA, UpdateOutcome::kTemporary, "r", 20, 0);
  EXPECT_EQ(f.notice, "自动更新没有成功（临时的）：r；服务器不再给这一版或换了新版，不按这一版重试，接着用当前版本");
  std::optional<UpdateOffer> next = retry.take_due(20, &wait);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sha256, kHashB);
  EXPECT_EQ(retry.temporary_failures(), 0);
  // Closing and success say nothing.
  EXPECT_TRUE(retry.finish(kHashB, UpdateOutcome::kClosing, "", 30, 0).notice.empty());
}

// Drops TOLVEX_AGENT_KEY, TOLVEX_CODE and TOLVEX_SERVER by exact name, so TOLVEX_CODEX survives,
// and keeps the rest in order. TOLVEX_AGENT_KEY is appended only when the given key differs from
// the stored one. A null environment gives an empty list.
TEST(UpdateLaunch, EnvironmentBuiltForExec) {
  const char* env[] = {"PATH=/bin", "TOLVEX_AGENT_KEY=old", "TOLVEX_CODE=123456789", "TOLVEX_SERVER=ws://x",
                       "TOLVEX_CODEX=keep", "HOME=/h", nullptr};
  EXPECT_EQ(update_launch_environment(env, "key-from-flag", "stored"),
            (std::vector<std::string>{"PATH=/bin", "TOLVEX_CODEX=keep", "HOME=/h", "TOLVEX_AGENT_KEY=key-from-flag"}));
  EXPECT_EQ(update_launch_environment(env, "stored", "stored"),
            (std::vector<std::string>{"PATH=/bin", "TOLVEX_CODEX=keep", "HOME=/h"}));
  EXPECT_TRUE(update_launch_environment(nullptr, "", "").empty());
}

// close_and_drain runs on its own thread because it blocks until requests leave or 5000 fake
// milliseconds pass. The main thread spins until the gate reports closed before testing enter. The
// first drain times out with one request in flight. The second returns true after leave.
TEST(GuardedRequestsGate, ClosedGateRefusesAndWaitsBoundedForRunningOnes) {
  FakeClock clock;
  GuardedRequests gate(clock);
  ASSERT_TRUE(gate.enter());
  std::thread drain([&] { EXPECT_FALSE(gate.close_and_drain(5000)); });
  while (!gate.closed()) std::this_thread::yield();
  EXPECT_FALSE(gate.enter());
  clock.advance(5000);
  drain.join();
  EXPECT_EQ(gate.in_flight(), 1);
  std::thread drain2([&] { EXPECT_TRUE(gate.close_and_drain(5000)); });
  gate.leave();
  drain2.join();
  gate.reopen();
  EXPECT_TRUE(gate.enter());
  gate.leave();
}

}  // namespace
}  // namespace tolvex::testing

// The job manager against real shells on a fake clock: limits, eviction,
// deadlines, the output ring's offsets, kills, retention and shutdown.
#include "ops/exec/job_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/fake_clock.h"

namespace tolvex::testing {
namespace {

class Notices {
 public:
  void add(const std::string& text) {
    std::lock_guard lock(mu_);
    entries_.push_back(text);
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The notices once there are count of them (the end notice follows the
  // end a moment later, on the watcher's thread), or after 10 s.
  std::vector<std::string> wait_for(size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (entries().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return entries();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { manager_ = make(); }
  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(manager_->shut_down(20000));
    }
  }

  std::shared_ptr<JobManager> make(JobManager::Options options = {}) {
    options.clock = &clock_;
    options.notice = [this](const std::string& text) { notices_.add(text); };
    return JobManager::create(std::move(options));
  }

  // Starts command under sh and returns its job ID.
  std::string start(const std::string& command, int64_t timeout_sec = 0) {
    Result<std::string> info = manager_->start(JobStart{"sh", command, "/", command, timeout_sec, {}});
    EXPECT_TRUE(info.ok()) << info.message();
    if (!info.ok()) return {};
    return field(*info, "job_id");
  }

  static std::string field(const std::string& json, const char* name) {
    auto doc = json_parse(json);
    EXPECT_TRUE(doc.ok()) << json;
    if (!doc.ok()) return {};
    const json_value* value = json_get(doc->root(), name);
    if (value == nullptr) return "<absent>";
    if (value->is_string()) return std::string(value->text());
    return std::string(*json_source_text(*value, json));
  }

  // job.output of the whole ring once the job has ended.
  JobOutput wait_ended(const std::string& id, uint64_t since = 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      Result<JobOutput> out = manager_->output(id, since, 262144);
      EXPECT_TRUE(out.ok()) << out.message();
      if (!out.ok() || field(out->result, "status") != "running") return out.ok() ? *out : JobOutput{};
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "job " << id << " did not end";
        return *out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  FakeClock clock_;
  Notices notices_;
  std::shared_ptr<JobManager> manager_;
};

TEST_F(JobManagerTest, AFinishedJobIsReadableWithItsExitCodeAndNotice) {
  const std::string id = start("printf 'hello'; exit 3");
  ASSERT_EQ(id.size(), 16u);
  JobOutput out = wait_ended(id);
  EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), "hello");
  EXPECT_EQ(field(out.result, "status"), "exited");
  EXPECT_EQ(field(out.result, "exit_code"), "3");
  EXPECT_EQ(field(out.result, "offset"), "0");
  EXPECT_EQ(field(out.result, "next_offset"), "5");
  EXPECT_EQ(field(out.result, "eof"), "true");
  EXPECT_NE(field(out.result, "ended_at"), "<absent>");
  EXPECT_EQ(notices_.wait_for(1), std::vector<std::string>{"[后台任务] " + id.substr(0, 8) + " 已结束（退出码 3）"});

  // At the end of a finished job: no bytes, eof.
  Result<JobOutput> at_end = manager_->output(id, 5, 0);
  ASSERT_TRUE(at_end.ok());
  EXPECT_TRUE(at_end->bytes.empty());
  EXPECT_EQ(field(at_end->result, "eof"), "true");
  Result<JobOutput> beyond = manager_->output(id, 6, 0);
  EXPECT_EQ(beyond.code(), 400);
  EXPECT_EQ(beyond.message(), "job: bad offset");
}

TEST_F(JobManagerTest, ARunningJobIsListedWithoutEndAndReadsWithoutEof) {
  const std::string id = start("printf ready; sleep 100");
  std::string list;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (field(list = manager_->list(), "jobs").find("\"next_offset\":5") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string prefix = "{\"jobs\":[{\"job_id\":\"" + id +
                             "\",\"command\":\"printf ready; sleep 100\",\"shell\":\"sh\",\"cwd\":\"/\","
                             "\"status\":\"running\",\"started_at\":1700001000000,\"exit_code\":0,"
                             "\"next_offset\":5}]}";
  EXPECT_EQ(list, prefix);
  Result<JobOutput> out = manager_->output(id, 5, 0);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->bytes.empty());
  EXPECT_EQ(field(out->result, "eof"), "<absent>");
}

TEST_F(JobManagerTest, TheNinthRunningJobIsRefused) {
  for (int i = 0; i < kMaxRunningJobs; ++i) start("sleep 100");
  Result<std::string> ninth = manager_->start(JobStart{"sh", "sleep 100", "/", "sleep 100", 0, {}});
  EXPECT_EQ(ninth.code(), 400);
  EXPECT_EQ(ninth.message(), "job: too many running jobs (max 8)");
  EXPECT_EQ(manager_->running_count(), kMaxRunningJobs);
  EXPECT_EQ(manager_->kill_all(), kMaxRunningJobs);
  EXPECT_EQ(manager_->kill_all(), 0) << "each job is asked once";
}

TEST_F(JobManagerTest, WithThirtyTwoKeptTheEarliestEndedFinishedJobMakesRoom) {
  std::vector<std::string> ids;
  for (int i = 0; i < kMaxKeptJobs; ++i) {
    ids.push_back(start("true"));
    wait_ended(ids.back());
    clock_.advance(10);  // each ends at its own time
  }
  const std::string newest = start("true");
  const std::string list = manager_->list();
  EXPECT_EQ(list.find(ids[0]), std::string::npos) << "the first to end was evicted";
  EXPECT_NE(list.find(ids[1]), std::string::npos);
  EXPECT_NE(list.find(newest), std::string::npos);
  EXPECT_EQ(manager_->output(ids[0], 0, 0).message(), "job: no such job");
}

TEST_F(JobManagerTest, TheDeadlineKillsAndMarksTheJobTimedOut) {
  const std::string id = start("sleep 100", 2);
  clock_.advance(1999);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(manager_->running_count(), 1);
  clock_.advance(1);
  JobOutput out = wait_ended(id);
  EXPECT_EQ(field(out.result, "status"), "killed");
  EXPECT_EQ(field(out.result, "timed_out"), "true");
  EXPECT_EQ(field(out.result, "exit_code"), "-1");
  EXPECT_EQ(notices_.wait_for(1),
            std::vector<std::string>{"[后台任务] " + id.substr(0, 8) + " 超时已终止（退出码 -1）"});
}

TEST_F(JobManagerTest, TheDeadlineIsCappedAtOneDay) {
  const std::string id = start("sleep 100", 10 * 86400);
  clock_.advance(86400 * 1000);
  EXPECT_EQ(field(wait_ended(id).result, "timed_out"), "true");
}

TEST_F(JobManagerTest, OutputPastTheRingStartsAtTheOldestByteHeld) {
  const std::string id = start("head -c 1572864 /dev/zero");
  JobOutput tail = wait_ended(id);
  ASSERT_EQ(field(tail.result, "total_bytes"), "1572864");
  Result<JobOutput> out = manager_->output(id, 0, 0);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(field(out->result, "offset"), "524288");
  EXPECT_EQ(field(out->result, "next_offset"), std::to_string(524288 + 32768));
  EXPECT_EQ(field(out->result, "truncated"), "true");
  EXPECT_EQ(field(out->result, "eof"), "<absent>") << "more is held after this slice";
  EXPECT_EQ(out->bytes.size(), 32768u);
  EXPECT_EQ(manager_->output(id, 0, 1000000)->bytes.size(), 262144u);
}

TEST_F(JobManagerTest, KillEndsARunningJobAndReportsAnEndedOneAsItWas) {
  const std::string running = start("sleep 100");
  Result<JobKill> killed = manager_->kill(running);
  ASSERT_TRUE(killed.ok()) << killed.message();
  EXPECT_EQ(killed->result, "{\"job_id\":\"" + running + "\",\"status\":\"killed\",\"killed\":true,\"exit_code\":-1}");
  EXPECT_TRUE(killed->killed);

  const std::string ended = start("exit 4");
  wait_ended(ended);
  Result<JobKill> again = manager_->kill(ended);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->result, "{\"job_id\":\"" + ended + "\",\"status\":\"exited\",\"killed\":false,\"exit_code\":4}");
}

TEST_F(JobManagerTest, AFinishedJobIsKeptTenMinutes) {
  const std::string id = start("true");
  wait_ended(id);
  clock_.advance(kJobRetentionMs - 1);
  EXPECT_TRUE(manager_->output(id, 0, 0).ok());
  clock_.advance(1);
  Result<JobOutput> gone = manager_->output(id, 0, 0);
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(gone.message(), "job: no such job");
  EXPECT_EQ(manager_->list(), "{\"jobs\":[]}");
}

TEST_F(JobManagerTest, LookupsOfMalformedIdsFindNothing) {
  const std::string id = start("true");
  std::string upper = id;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {std::string(), id.substr(0, 15), id + "0", upper == id ? "0123456789abcdeg" : upper}) {
    Result<JobKill> answer = manager_->kill(bad);
    EXPECT_EQ(answer.code(), 404) << bad;
    EXPECT_EQ(answer.message(), "job: no such job");
  }
}

JobManager::Options with_random(std::function<bool(void*, size_t)> random) {
  JobManager::Options options;
  options.random = std::move(random);
  return options;
}

JobManager::Options without_threads() {
  JobManager::Options options;
  options.start_thread = [](std::function<void()>) { return false; };
  return options;
}

TEST_F(JobManagerTest, StartFailures) {
  struct Case {
    const char* name;
    JobManager::Options options;
    JobStart start;
    int code;
    std::string message;
  } cases[] = {
      {"no randomness", with_random([](void*, size_t) { return false; }), {"sh", "true", "/", "true", 0, {}}, 500,
       "job: the system random number generator is not available"},
      {"no watcher thread", without_threads(),
       {"sh", "sleep 100", "/", "sleep 100", 0, {}}, 500, "failed to start job watcher thread"},
      {"unknown shell", {}, {"fish", "true", "/", "true", 0, {}}, 400, ""},
      {"same id twice", with_random([](void* buf, size_t len) { std::memset(buf, 7, len); return true; }),
       {"sh", "sleep 100", "/", "sleep 100", 0, {}}, 500, "job: could not make a unique job id"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<JobManager> manager = make(c.options);
    Result<std::string> first = manager->start(c.start);
    if (std::string(c.name) == "same id twice") {
      ASSERT_TRUE(first.ok());
      first = manager->start(c.start);
    }
    EXPECT_EQ(first.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(first.message(), c.message);
    }
    const bool one_started = std::string(c.name) == "same id twice";
    EXPECT_EQ(manager->running_count(), one_started ? 1 : 0) << "a failed start leaves no job behind";
    manager->kill_all();
    EXPECT_TRUE(manager->shut_down(20000));
  }
}

TEST_F(JobManagerTest, ShutdownKillsEveryJobAndWaitsForTheirEnd) {
  start("sleep 100");
  start("sleep 100");
  EXPECT_TRUE(manager_->shut_down(20000));
  EXPECT_EQ(manager_->running_count(), 0);
  EXPECT_EQ(manager_->list().find("\"running\""), std::string::npos);
}

}  // namespace
}  // namespace tolvex::testing

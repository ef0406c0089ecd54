// sys.stats and sys.nics answer through the dispatcher from the readers.
#include "ops/sysinfo/statistics_methods.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/fake_request.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using testing::run_method;

TEST(StatisticsMethods, AnswerFromTheSysinfoReaders) {
  tolvex::testing::TempDir root;
  tolvex::testing::FakeClock clock;
  Dispatcher dispatcher;
  // The root is an empty temporary directory, so both methods must answer without error and with a
  // JSON object even when every pseudo-file they read is missing.
  ASSERT_TRUE(install_statistics_methods(dispatcher, SysPaths{root.path()}, clock).ok());
  for (const char* method : {"sys.stats", "sys.nics"}) {
    Reply reply = run_method(dispatcher, method);
    EXPECT_FALSE(reply.has_error) << method;
    auto parsed = json_parse(reply.result);
    ASSERT_TRUE(parsed.ok()) << reply.result;
    EXPECT_TRUE(parsed->root().is_object());
  }
}

}  // namespace
}  // namespace tolvex

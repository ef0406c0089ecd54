/*
 * Tests time_rfc3339 by formatting fixed instants under several POSIX TZ settings, with ScopedTz
 * switching the process time zone for each case and putting it back afterwards. The cases cover a
 * trimmed, full or dropped fraction, offsets with minutes, an offset under a minute shown as Z,
 * and a value beyond conversion.
 */
#include "sys/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tolvex {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // When TZ was unset, old_ stays empty, so the destructor unsets TZ instead of setting an empty
    // value.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it the previous zone could stay cached.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeRfc3339, ZonesAndFractions) {
  struct Case {
    const char* tz;  // POSIX form: the offset is west of UTC
    int64_t seconds;
    int64_t nanoseconds;
    const char* want;
  } cases[] = {
      {"CST-8", 0, 0, "1970-01-01T08:00:00+08:00"},
      {"CST-8", 1700000000, 500000000, "2023-11-15T06:13:20.5+08:00"},
      {"CST-8", 1700000000, 123456789, "2023-11-15T06:13:20.123456789+08:00"},
      {"CST-8", 1700000000, 1000, "2023-11-15T06:13:20.000001+08:00"},
      {"CST-8", 1700000000, 1000000000, "2023-11-15T06:13:20+08:00"},
      {"CST-8", 1700000000, -1, "2023-11-15T06:13:20+08:00"},
      {"UTC0", 1700000000, 0, "2023-11-14T22:13:20Z"},
      {"<-0330>3:30", 1700000000, 0, "2023-11-14T18:43:20-03:30"},
      {"<+0545>-5:45", 0, 0, "1970-01-01T05:45:00+05:45"},
      {"<+00>-0:00:59", 0, 0, "1970-01-01T00:00:59Z"},  // under a minute
      {"<+01>-0:01", 0, 0, "1970-01-01T00:01:00+00:01"},
      {"UTC0", -62135596800, 0, "0001-01-01T00:00:00Z"},
      {"UTC0", -1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {"UTC0", INT64_MAX, 0, "0001-01-01T00:00:00Z"},  // cannot be converted
  };
  for (const auto& c : cases) {
    // Built inside the loop, so each case's zone is undone before the next case.
    ScopedTz tz(c.tz);
    EXPECT_EQ(time_rfc3339(c.seconds, c.nanoseconds), c.want) << c.tz << " " << c.seconds;
  }
}

}  // namespace
}  // namespace tolvex

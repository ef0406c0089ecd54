// The agent's clock for certificate validity, and its UTC calendar
// conversion, offered to the library as its platform time hooks.
//
// The library takes them only when it was built with MBEDTLS_PLATFORM_TIME_ALT
// / MBEDTLS_PLATFORM_GMTIME_R_ALT; a build without them (Debian's) reads the
// system's time() and gmtime_r(), which answer the same.
#include <mbedtls/platform_time.h>
#include <mbedtls/platform_util.h>

#include "base/clock.h"
#include "net/tls_internal.h"

namespace tolvex {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civil_from_days(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = int(doy - (153 * mp + 2) / 5 + 1);
  *month = int(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int day_of_year(int64_t year, int month, int day) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kBefore[month - 1] + day - 1 + (month > 2 && is_leap(year) ? 1 : 0);
}

#if defined(MBEDTLS_PLATFORM_TIME_ALT)
mbedtls_time_t agent_time_hook(mbedtls_time_t* out) {
  const mbedtls_time_t now = mbedtls_time_t(agent_calendar_time());
  if (out != nullptr) *out = now;
  return now;
}
#endif

}  // namespace

int64_t agent_calendar_time() {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  system_clock().wall_time(&seconds, &nanoseconds);
  return seconds;
}

bool utc_from_unix(int64_t seconds, struct tm* out) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t year = 0;
  int month = 0;
  int day = 0;
  civil_from_days(days, &year, &month, &day);
  if (year - 1900 < INT32_MIN || year - 1900 > INT32_MAX) return false;
  *out = {};
  out->tm_year = int(year - 1900);
  out->tm_mon = month - 1;
  out->tm_mday = day;
  out->tm_hour = int(rem / 3600);
  out->tm_min = int(rem % 3600 / 60);
  out->tm_sec = int(rem % 60);
  out->tm_wday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  out->tm_yday = day_of_year(year, month, day);
  return true;
}

void install_platform_time_hooks() {
#if defined(MBEDTLS_PLATFORM_TIME_ALT)
  mbedtls_platform_set_time(agent_time_hook);
#endif
}

}  // namespace tolvex

#if defined(MBEDTLS_PLATFORM_GMTIME_R_ALT)
struct tm* mbedtls_platform_gmtime_r(const mbedtls_time_t* tt, struct tm* tm_buf) {
  return tolvex::utc_from_unix(int64_t(*tt), tm_buf) ? tm_buf : nullptr;
}
#endif

/*
 * Formats a file time given as seconds and nanoseconds as RFC 3339 in local time: time_rfc3339
 * converts with localtime_r, then appends the fraction from fraction_text and the zone suffix from
 * zone_text.
 */
#include "sys/timefmt.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace tolvex {
namespace {

std::string fraction_text(int64_t nanoseconds) {
  // Zero or anything beyond one second gives no fraction; 500000000 prints ".500000000" and the
  // loop below trims it to ".5".
  if (nanoseconds <= 0 || nanoseconds > 999999999) return std::string();
  char digits[32];
  std::snprintf(digits, sizeof digits, ".%09ld", long(nanoseconds));
  std::string out(digits);
  while (out.back() == '0') out.pop_back();
  return out;
}

std::string zone_text(long offset_seconds) {
  // Offsets under a minute either way print as "Z"; 28800 gives "+08:00", -19800 "-05:30",
  // leftover seconds dropped.
  if (offset_seconds > -60 && offset_seconds < 60) return "Z";
  const long magnitude = std::labs(offset_seconds);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                magnitude / 60 % 60);
  return buf;
}

}  // namespace

std::string time_rfc3339(int64_t seconds, int64_t nanoseconds) {
  const time_t t = time_t(seconds);
  tm local{};
  // Seconds that change in the cast to time_t, or a failed conversion, give the zero-time text.
  if (int64_t(t) != seconds || ::localtime_r(&t, &local) == nullptr) return kZeroTimeText;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04ld-%02d-%02dT%02d:%02d:%02d%s%s", long(local.tm_year) + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                fraction_text(nanoseconds).c_str(), zone_text(local.tm_gmtoff).c_str());
  return buf;
}

}  // namespace tolvex

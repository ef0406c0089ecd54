// RFC 3339 texts of file times in the device's local time zone, as every JSON
// result writes them. Any thread (reads the process's time zone setting).
#pragma once

#include <cstdint>
#include <string>

namespace tolvex {

// The text of a missing or unconvertible time.
inline constexpr char kZeroTimeText[] = "0001-01-01T00:00:00Z";

// "2024-05-01T12:00:00.5+08:00": local time, the fraction without trailing
// zeros (none for 0 or an out-of-range value), "Z" for an offset under a
// minute.
std::string time_rfc3339(int64_t seconds, int64_t nanoseconds);

}  // namespace tolvex

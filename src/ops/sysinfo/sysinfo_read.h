// File access of the system-information readers: capped reads of
// pseudo-files, the online processor count and file-system space. Internal
// to the sysinfo_*.cc files. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ops/sysinfo/sysinfo_parse.h"

namespace tolvex::sysinfo {

// Pseudo-files are read once into a buffer of this size (the text is at most
// one byte shorter).
inline constexpr size_t kPseudoFileBuffer = 32768;
inline constexpr size_t kResolvConfBuffer = 8192;
inline constexpr size_t kOsReleaseMax = 65536;
// /proc/cpuinfo grows with the processor count; its cores are counted, so it
// is read whole up to this cap.
inline constexpr size_t kCpuinfoMax = size_t(4) << 20;

// At most max_bytes of the file; nullopt when it cannot be opened or read.
std::optional<std::string> read_text_file(const std::string& path, size_t max_bytes);

// The first line of a small file (its first 256 bytes, read at once),
// without its line end, at most max_bytes.
std::optional<std::string> read_first_line(const std::string& path, size_t max_bytes);

// Online processors when 1..99,999, else 0.
int online_cpu_count(long online_cpus);
long system_online_cpus();

// statfs of a directory: nullopt when it is not a directory, statfs fails or
// reports no blocks.
std::optional<DiskSpace> disk_space(const std::string& path);

}  // namespace tolvex::sysinfo

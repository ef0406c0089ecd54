// Parsers of the Linux pseudo-files behind the system description and the
// sys.stats / sys.nics results: pure functions from file texts to values, so
// that every rule can be tested on fixture texts. Reading the files is
// sysinfo_read.h's business. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::sysinfo {

// ---- text fields of the system description

// One-line clean copy of a text for a field of max_bytes bytes: invalid
// UTF-8 is dropped; control characters (C0, DEL, C1, U+2028, U+2029) and
// spaces separate words by one space; the ends are trimmed; the text is cut
// at a character boundary to fit.
std::string clean_line(std::string_view text, size_t max_bytes);

// The value of the first line that begins with key, then optional spaces or
// tabs, then sep: the rest of the line with leading spaces and tabs skipped,
// at most 255 bytes, trailing white space removed and, when unquote is set,
// one pair of matching surrounding double or single quotes removed.
std::optional<std::string> key_value(std::string_view text, std::string_view key, char sep,
                                     bool unquote);

// PRETTY_NAME; else NAME and VERSION_ID joined by a space (NAME alone when
// VERSION_ID is empty); else "Linux". nullopt text: no os-release file.
std::string os_name_from_release(std::optional<std::string_view> text);

// The first "model name" value, else "Hardware", else "Model"; "" when none.
std::string cpu_model_from_cpuinfo(std::string_view text);

// Lines beginning with "processor", optional spaces or tabs, and a colon.
int cpu_count_from_cpuinfo(std::string_view text);

// The decimal after "<key>:" and spaces or tabs at the start of a line, in
// kB as written (no scaling); nullopt when absent.
std::optional<uint64_t> meminfo_kb(std::string_view text, std::string_view key);

// MemTotal in MiB, capped at UINT32_MAX; 0 when absent.
uint32_t mem_mb_from_meminfo(std::string_view text);

// ---- sys.stats

struct CpuTimes {
  uint64_t idle = 0;   // 4th number plus the 5th (iowait) when present
  uint64_t total = 0;  // sum of the numbers read (at most 8)
};
// The aggregate "cpu" line that /proc/stat begins with; nullopt when the
// text does not begin with it or it has fewer than 4 numbers.
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);

struct MemBytes {
  uint64_t total = 0;
  uint64_t avail = 0;  // MemAvailable; else MemFree + Buffers + Cached
};
std::optional<MemBytes> parse_mem_bytes(std::string_view meminfo);

struct NetTotals {
  uint64_t rx = 0;
  uint64_t tx = 0;
};
// Received and transmitted bytes summed over the interfaces that pass
// is_physical_nic; nullopt when no line of /proc/net/dev could be parsed.
std::optional<NetTotals> parse_net_totals(std::string_view net_dev);

// False for "", "lo" and the virtual-interface prefixes (veth, docker, br-,
// virbr, tun, tap, wg, sit).
bool is_physical_nic(std::string_view name);

// A block device that can hold files: /dev/... except loop, optical, RAM and
// floppy devices, and not a read-only image file system.
bool is_real_disk(std::string_view device, std::string_view type);

// Decodes the octal escapes of a /proc/mounts field (\040 for a space...):
// a backslash and three octal digits, the first 0 to 3.
std::string unescape_mount_field(std::string_view field);

struct DiskSpace {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;   // bytes available to unprivileged users
};
struct Disk {
  std::string name;  // mount point
  DiskSpace space;
  bool sys = false;  // the root file system
};
// Space of a mount point; nullopt when it is not a directory, statfs fails
// or it reports no blocks.
using DiskProbe = std::function<std::optional<DiskSpace>(const std::string& mount_point)>;

inline constexpr size_t kMaxDisks = 16;
// "/" first, then the real disks of /proc/mounts, each device once.
std::vector<Disk> list_disks(std::string_view mounts, const DiskProbe& probe);

// ---- sys.nics

struct NetDevEntry {
  std::string name;  // at most 63 bytes
  bool has_counters = false;
  uint64_t rx = 0;  // 1st number after the colon
  uint64_t tx = 0;  // 9th number after the colon
};
// The interface lines of /proc/net/dev (after its two header lines), in
// order, physical or not.
std::vector<NetDevEntry> parse_net_dev(std::string_view net_dev);

// "2001:db8::1/64": RFC 5952 compressed form and the prefix length.
std::string format_ipv6(const uint8_t (&addr)[16], int prefix);

// The global addresses of one interface in /proc/net/if_inet6 (link-local,
// :: and ::1 left out), formatted by format_ipv6.
std::vector<std::string> ipv6_addresses(std::string_view if_inet6, std::string_view name);

// The default gateway of one interface from /proc/net/route, "a.b.c.d".
std::optional<std::string> default_gateway(std::string_view route, std::string_view name);

// The "nameserver" entries of resolv.conf, in order.
std::vector<std::string> nameservers(std::string_view resolv_conf);

// Leading one bits of a netmask (host byte order): 0 when its top bit is
// clear.
int netmask_prefix(uint32_t mask);

// "a.b.c.d", or "a.b.c.d/n" with the prefix of a netmask (host byte order).
std::string format_ipv4(uint32_t addr, std::optional<uint32_t> mask);

}  // namespace tolvex::sysinfo

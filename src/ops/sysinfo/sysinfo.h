// System information and statistics: the system description that the hello
// message carries, and the results of the sys.stats and sys.nics methods.
//
// Everything is read from the Linux pseudo-files below a root directory
// (SysPaths), so tests can point the readers at a fixture tree; a pseudo-file
// that cannot be read leaves its part out. The collectors return plain
// values and the writers turn them into the exact result JSON, members in
// fixed order and optional members left out. The counters are what the
// kernel reports; the server computes rates between samples.
//
// Read-only and allowed in every permission mode. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "json/strbuf.h"
#include "ops/sysinfo/sysinfo_parse.h"

namespace tolvex {

// Where the pseudo-files are: root "" is the running system; any other root
// is a directory that mirrors /proc, /sys and /etc (and the mount points).
struct SysPaths {
  std::string root;

  // An absolute system path below the root.
  std::string at(std::string_view absolute) const { return root + std::string(absolute); }
};

// ---- the system description of the hello message

// Text limits of the description fields, in bytes.
inline constexpr size_t kOsNameMax = 95;
inline constexpr size_t kOsVersionMax = 31;
inline constexpr size_t kOsBuildMax = 63;
inline constexpr size_t kCpuModelMax = 95;

struct OsInfo {
  std::string os_name;     // os-release name, or "Linux"
  std::string os_version;  // empty on this platform
  std::string os_build;    // kernel release
  std::string cpu_model;
  int cpu_cores = 0;    // 0: unknown
  uint32_t mem_mb = 0;  // 0: unknown
};

// Builds the description from file texts (nullopt: the file could not be
// read). online_cpus is the fallback core count, used when 1..99,999.
OsInfo os_info_from_texts(std::optional<std::string_view> os_release,
                          std::optional<std::string_view> cpuinfo,
                          std::optional<std::string_view> meminfo, std::string_view kernel_release,
                          long online_cpus);

// Reads the description of the system below paths (kernel release and online
// processors come from the running kernel).
OsInfo os_info_load(const SysPaths& paths);

// Appends the description's members to an object the caller has opened and
// will close: ,"os_name":... for each non-empty text, then ,"cpu_cores":N
// when positive and ,"mem_mb":N when not 0.
void os_info_members(strbuf& out, const OsInfo& info);

// ---- sys.stats

struct StatsSample {
  uint64_t t_ms = 0;
  std::optional<sysinfo::CpuTimes> cpu;
  int cores = 0;  // online processors; 0: unknown (left out)
  std::optional<sysinfo::MemBytes> mem;
  std::vector<sysinfo::Disk> disks;
  std::optional<sysinfo::NetTotals> net;
};

// Samples the counters below paths. Disk space comes from statfs of each
// mount point below the root.
StatsSample stats_collect(const SysPaths& paths, uint64_t t_ms, long online_cpus);

std::string stats_result_json(const StatsSample& sample);

// The sys.stats result for the system below paths.
Result<std::string> sys_stats_result(const SysPaths& paths, const Clock& clock = system_clock());

// ---- sys.nics

inline constexpr size_t kMaxNics = 16;
inline constexpr size_t kMaxNicIpv4 = 8;
inline constexpr size_t kMaxNicIpv6 = 8;
inline constexpr size_t kMaxNicGateways = 4;
inline constexpr size_t kMaxNicDns = 4;

struct Nic {
  std::string name;
  std::string desc;  // empty on this platform
  std::string mac;   // empty: unknown
  bool up = false;
  uint64_t speed = 0;  // bits per second; 0: unknown
  bool has_counters = false;
  uint64_t rx = 0;
  uint64_t tx = 0;
  std::vector<std::string> ipv4, ipv6, gw, dns;
};

// One IPv4 address of the system's interface list, host byte order.
struct Ipv4Entry {
  std::string interface;
  uint32_t address = 0;
  std::optional<uint32_t> netmask;
};

// The physical interfaces below paths, with the given IPv4 addresses added
// to the interfaces they belong to.
std::vector<Nic> nics_collect(const SysPaths& paths, const std::vector<Ipv4Entry>& ipv4);

// The same answer for the running system, with the interfaces, their MAC
// addresses, states, counters and IPv4 addresses taken from two netlink dumps
// (the rest still from the files below paths); nullopt when netlink fails.
std::optional<std::vector<Nic>> nics_collect_netlink(const SysPaths& paths);

// The running system's IPv4 addresses (getifaddrs); empty when it fails.
std::vector<Ipv4Entry> system_ipv4_addresses();

std::string nics_result_json(uint64_t t_ms, const std::vector<Nic>& nics);

// The sys.nics result: interfaces below paths, IPv4 addresses of the
// running system.
Result<std::string> sys_nics_result(const SysPaths& paths, const Clock& clock = system_clock());

}  // namespace tolvex

// sys.stats: one sample of the kernel's cumulative counters.
#include "json/json.h"
#include "ops/sysinfo/sysinfo.h"
#include "ops/sysinfo/sysinfo_read.h"

namespace tolvex {

using namespace sysinfo;

// Each source is read and parsed on its own: an unreadable or unparsable file leaves only its part
// empty, and the other parts are still collected.
StatsSample stats_collect(const SysPaths& paths, uint64_t t_ms, long online_cpus) {
  StatsSample s;
  s.t_ms = t_ms;
  const auto read = [&](const char* path) {
    // The cap keeps each text one byte below kPseudoFileBuffer.
    return read_text_file(paths.at(path), kPseudoFileBuffer - 1);
  };
  if (auto stat = read("/proc/stat")) s.cpu = parse_cpu_times(*stat);
  s.cores = online_cpu_count(online_cpus);
  if (auto meminfo = read("/proc/meminfo")) s.mem = parse_mem_bytes(*meminfo);
  if (auto mounts = read("/proc/mounts")) {
    // The probe passes each mount point through paths.at, just like the pseudo-file paths.
    s.disks = list_disks(
        *mounts, [&](const std::string& mount_point) { return disk_space(paths.at(mount_point)); });
  } else if (auto root = disk_space(paths.at("/"))) {
    s.disks.push_back(Disk{"/", *root, true});
  }
  if (auto net_dev = read("/proc/net/dev")) s.net = parse_net_totals(*net_dev);
  return s;
}

// Parts that are absent are left out entirely. cores is written only inside the cpu object, so a
// sample without cpu times reports no cores.
std::string stats_result_json(const StatsSample& s) {
  strbuf out;
  out.appendf("{\"v\":1,\"t_ms\":%llu", static_cast<unsigned long long>(s.t_ms));
  if (s.cpu) {
    out.appendf(",\"cpu\":{\"idle\":%llu,\"total\":%llu",
                static_cast<unsigned long long>(s.cpu->idle),
                static_cast<unsigned long long>(s.cpu->total));
    if (s.cores > 0) out.appendf(",\"cores\":%d", s.cores);
    out.append("}");
  }
  if (s.mem) {
    out.appendf(",\"mem\":{\"total\":%llu,\"avail\":%llu}",
                static_cast<unsigned long long>(s.mem->total),
                static_cast<unsigned long long>(s.mem->avail));
  }
  if (!s.disks.empty()) {
    out.append(",\"disks\":[");
    for (size_t i = 0; i < s.disks.size(); ++i) {
      const Disk& d = s.disks[i];
      // A comma goes before every disk object except the first.
      out.append(i ? ",{\"name\":" : "{\"name\":");
      json_write_string(out, d.name);
      out.appendf(",\"total\":%llu,\"free\":%llu", static_cast<unsigned long long>(d.space.total),
                  static_cast<unsigned long long>(d.space.free));
      if (d.sys) out.append(",\"sys\":true");
      out.append("}");
    }
    out.append("]");
  }
  if (s.net) {
    out.appendf(",\"net\":{\"rx\":%llu,\"tx\":%llu}", static_cast<unsigned long long>(s.net->rx),
                static_cast<unsigned long long>(s.net->tx));
  }
  out.append("}");
  return out.detach();
}

Result<std::string> sys_stats_result(const SysPaths& paths, const Clock& clock) {
  // The time stamp travels with the sample, because the counters are cumulative and only
  // differences between two samples say how much happened between them.
  const uint64_t t_ms = uint64_t(clock.monotonic_ms());
  return stats_result_json(stats_collect(paths, t_ms, system_online_cpus()));
}

}  // namespace tolvex

// The system description of the hello message.
#include <sys/utsname.h>

#include "json/json.h"
#include "ops/sysinfo/sysinfo.h"
#include "ops/sysinfo/sysinfo_read.h"

namespace tolvex {

using namespace sysinfo;

// Builds the description from texts that have already been read, so fixture texts can drive it. A
// nullopt cpuinfo or meminfo leaves cpu_model, cpu_cores and mem_mb as OsInfo initialises them,
// apart from the cores fallback below.
OsInfo os_info_from_texts(std::optional<std::string_view> os_release,
                          std::optional<std::string_view> cpuinfo,
                          std::optional<std::string_view> meminfo, std::string_view kernel_release,
                          long online_cpus) {
  OsInfo info;
  info.os_name = clean_line(os_name_from_release(os_release), kOsNameMax);
  info.os_build = clean_line(kernel_release, kOsBuildMax);
  if (cpuinfo) {
    info.cpu_model = clean_line(cpu_model_from_cpuinfo(*cpuinfo), kCpuModelMax);
    info.cpu_cores = cpu_count_from_cpuinfo(*cpuinfo);
  }
  // The count of "processor:" lines takes precedence. The online count is used only when cpuinfo
  // is absent or has no such line, and online_cpu_count turns an out-of-range value such as
  // sysconf's -1 into 0.
  if (info.cpu_cores == 0) info.cpu_cores = online_cpu_count(online_cpus);
  if (meminfo) info.mem_mb = mem_mb_from_meminfo(*meminfo);
  return info;
}

OsInfo os_info_load(const SysPaths& paths) {
  auto os_release = read_text_file(paths.at("/etc/os-release"), kOsReleaseMax);
  // /usr/lib/os-release is read only when /etc/os-release cannot be read. When both fail,
  // os_name_from_release gets nullopt and gives "Linux".
  if (!os_release) os_release = read_text_file(paths.at("/usr/lib/os-release"), kOsReleaseMax);
  const auto cpuinfo = read_text_file(paths.at("/proc/cpuinfo"), kCpuinfoMax);
  const auto meminfo = read_text_file(paths.at("/proc/meminfo"), kPseudoFileBuffer - 1);
  struct utsname uts {};
  // When uname fails, the release is "", so os_build stays empty and os_info_members leaves it
  // out.
  const char* release = uname(&uts) == 0 ? uts.release : "";
  // The views point into the local strings, which outlive the os_info_from_texts call they are
  // passed to.
  const auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  return os_info_from_texts(view(os_release), view(cpuinfo), view(meminfo), release,
                            system_online_cpus());
}

// Every member starts with a comma, so the caller must already have opened the object and written
// a member before it. Empty texts, a zero or negative core count and a zero mem_mb are left out
// rather than written.
void os_info_members(strbuf& out, const OsInfo& info) {
  const std::pair<const char*, const std::string*> texts[] = {
      {",\"os_name\":", &info.os_name},
      {",\"os_version\":", &info.os_version},
      {",\"os_build\":", &info.os_build},
      {",\"cpu_model\":", &info.cpu_model},
  };
  for (const auto& [member, value] : texts) {
    if (value->empty()) continue;
    out.append(member);
    json_write_string(out, *value);
  }
  if (info.cpu_cores > 0) out.appendf(",\"cpu_cores\":%d", info.cpu_cores);
  if (info.mem_mb != 0) out.appendf(",\"mem_mb\":%u", info.mem_mb);
}

}  // namespace tolvex

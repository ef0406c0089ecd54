// Pseudo-file parsers of the system description and of sys.stats.
#include "ops/sysinfo/sysinfo_parse.h"

#include <algorithm>

#include "base/utf8.h"

#include "ops/sysinfo/sysinfo_scan.h"

namespace tolvex::sysinfo {

using namespace scan;

namespace {

// key_value cuts a value at 255 bytes before trimming trailing white space and before removing
// quotes.
constexpr size_t kMaxValueBytes = 255;
// list_disks remembers at most 32 devices; after that, further devices are not recorded, so their
// repeated mounts are not skipped.
constexpr size_t kMaxSeenDevices = 32;
constexpr size_t kMaxNicName = 63;
constexpr size_t kMaxMountPoint = 63;

// Word breaks are space and the C0 controls, DEL, the C1 controls, U+2028 and U+2029.
bool separates_words(uint32_t cp) {
  return cp <= 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

// Example: "  Intel\t(R)\n Core  " gives "Intel (R) Core", because leading separators are dropped
// while out is empty and a trailing run only leaves pending_space set. With "ab cd" and max_bytes
// 3, "c" would need 2 more bytes (space plus letter) and 2 + 2 > 3, so the result is "ab".
std::string clean_line(std::string_view text, size_t max_bytes) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    const char32_t cp = c.code_point;
    const size_t len = c.length;
    // An invalid sequence is skipped one byte at a time, so decoding restarts at the very next
    // byte.
    if (!c.valid) {
      ++i;
      continue;
    }
    if (separates_words(cp)) {
      pending_space = !out.empty();
    } else {
      // A separator is written only together with the character after it,
      // so a cut never leaves a trailing space.
      const size_t need = len + (pending_space ? 1 : 0);
      // The loop stops at the first character that does not fit, so the result is always a prefix
      // of the cleaned text, even when a later, shorter character would still fit.
      if (out.size() + need > max_bytes) break;
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::optional<std::string> key_value(std::string_view text, std::string_view key, char sep,
                                     bool unquote) {
  LineReader lines(text);
  std::string_view line;
  while (lines.next(&line)) {
    // A line such as "NAME_ID=x" is not taken for the key NAME, because only blanks may come
    // between the key and sep.
    if (line.substr(0, key.size()) != key) continue;
    std::string_view rest = skip_blanks(line.substr(key.size()));
    if (rest.empty() || rest.front() != sep) continue;
    // Because the cut comes first, a value longer than 255 bytes loses its closing quote, and its
    // opening quote then stays.
    std::string_view value = skip_blanks(rest.substr(1)).substr(0, kMaxValueBytes);
    while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
    // Quotes are removed only when both ends hold the same quote: "\"Ubuntu\"" gives Ubuntu, while
    // "'a\"" is kept as it is.
    if (unquote && value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

// Example: with no PRETTY_NAME, NAME="Debian GNU/Linux" and VERSION_ID="12" give "Debian GNU/Linux
// 12". An empty PRETTY_NAME="" also falls through to NAME.
std::string os_name_from_release(std::optional<std::string_view> text) {
  if (!text) return "Linux";
  auto pretty = key_value(*text, "PRETTY_NAME", '=', true);
  if (pretty && !pretty->empty()) return *pretty;
  auto name = key_value(*text, "NAME", '=', true);
  if (!name || name->empty()) return "Linux";
  auto version = key_value(*text, "VERSION_ID", '=', true);
  return version && !version->empty() ? *name + " " + *version : *name;
}

std::string cpu_model_from_cpuinfo(std::string_view text) {
  // The keys are tried in this order. The first key with a non-empty value wins, using its first
  // matching line.
  for (const char* key : {"model name", "Hardware", "Model"}) {
    auto value = key_value(text, key, ':', false);
    if (value && !value->empty()) return *value;
  }
  return "";
}

int cpu_count_from_cpuinfo(std::string_view text) {
  int count = 0;
  LineReader lines(text);
  std::string_view line;
  while (lines.next(&line)) {
    if (!line.starts_with("processor")) continue;
    // 9 is the length of "processor". The colon check rejects lines that only begin with that
    // word, such as "processors".
    std::string_view rest = skip_blanks(line.substr(9));
    if (!rest.empty() && rest.front() == ':') ++count;
  }
  return count;
}

std::optional<uint64_t> meminfo_kb(std::string_view text, std::string_view key) {
  LineReader lines(text);
  std::string_view line;
  while (lines.next(&line)) {
    // The size check keeps line[key.size()] in range. The colon must follow the key directly, so
    // "MemTotal :" does not match.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
      continue;
    std::string_view rest = skip_blanks(line.substr(key.size() + 1));
    // The first matching line decides the result: when no digit follows its colon, the answer is
    // nullopt and later lines are not searched.
    return take_decimal(&rest);
  }
  return std::nullopt;
}

uint32_t mem_mb_from_meminfo(std::string_view text) {
  auto kb = meminfo_kb(text, "MemTotal");
  if (!kb) return 0;
  // The division truncates: 16384256 kB / 1024 = 16000.25, which gives 16000 MiB.
  return uint32_t(std::min<uint64_t>(*kb / 1024, UINT32_MAX));
}

std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) {
  // "cpu" must be followed by a blank, so a text that starts with a per-core line such as "cpu0 "
  // is rejected.
  if (proc_stat.size() < 4 || !proc_stat.starts_with("cpu") || !is_blank(proc_stat[3]))
    return std::nullopt;
  const std::vector<uint64_t> n = blank_separated_numbers(proc_stat.substr(3), 8);
  if (n.size() < 4) return std::nullopt;
  CpuTimes t;
  // Example: "cpu  10 2 30 400 5 0 1" gives idle 400 + 5 = 405 and total 448. Numbers after the
  // eighth enter neither value.
  t.idle = n[3] + (n.size() > 4 ? n[4] : 0);
  for (uint64_t v : n) t.total += v;
  return t;
}

std::optional<MemBytes> parse_mem_bytes(std::string_view meminfo) {
  auto total = meminfo_kb(meminfo, "MemTotal");
  if (!total) return std::nullopt;
  MemBytes m;
  m.total = *total * 1024;
  if (auto avail = meminfo_kb(meminfo, "MemAvailable")) {
    m.avail = *avail * 1024;
    return m;
  }
  // This fallback runs only without MemAvailable. MemFree is required, while a missing Buffers or
  // Cached counts as 0.
  auto free = meminfo_kb(meminfo, "MemFree");
  if (!free) return std::nullopt;
  m.avail = (*free + meminfo_kb(meminfo, "Buffers").value_or(0) +
             meminfo_kb(meminfo, "Cached").value_or(0)) *
            1024;
  return m;
}

std::optional<NetTotals> parse_net_totals(std::string_view net_dev) {
  // totals is created by the first line that parses, physical or not, so a host with only "lo"
  // gets {0,0} rather than nullopt.
  std::optional<NetTotals> totals;
  LineReader lines(net_dev);
  std::string_view line;
  while (lines.next(&line)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = skip_blanks(line.substr(0, colon));
    // A name of 63 bytes or more makes the whole line skipped, not cut.
    if (name.size() >= kMaxNicName) continue;
    // Receive bytes are the first number after the colon and transmit bytes the ninth. A line with
    // fewer than nine numbers is ignored.
    const std::vector<uint64_t> n = blank_separated_numbers(line.substr(colon + 1), 9);
    if (n.size() < 9) continue;
    if (!totals) totals.emplace();
    if (is_physical_nic(name)) {
      totals->rx += n[0];
      totals->tx += n[8];
    }
  }
  return totals;
}

bool is_physical_nic(std::string_view name) {
  if (name.empty() || name == "lo") return false;
  // These are plain prefix tests: "tun0", "wg0" and "br-1a2b" are rejected, while "eth0" and
  // "enp3s0" pass.
  for (std::string_view prefix : {"veth", "docker", "br-", "virbr", "tun", "tap", "wg", "sit"}) {
    if (name.starts_with(prefix)) return false;
  }
  return true;
}

bool is_real_disk(std::string_view device, std::string_view type) {
  if (!device.starts_with("/dev/")) return false;
  // These are prefix tests too, so "/dev/sr0" and "/dev/loop7" are rejected.
  for (std::string_view prefix : {"/dev/loop", "/dev/sr", "/dev/ram", "/dev/zram", "/dev/fd"}) {
    if (device.starts_with(prefix)) return false;
  }
  for (std::string_view image : {"squashfs", "iso9660", "udf", "erofs", "cramfs", "romfs"}) {
    if (type == image) return false;
  }
  return true;
}

std::string unescape_mount_field(std::string_view field) {
  // octal accepts '0' through max. Limiting the first digit to 3 keeps the value at most 0377, so
  // it fits one byte.
  const auto octal = [](char c, char max) { return c >= '0' && c <= max; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // i + 3 < size ensures all three digits exist. Example: "/mnt/my\040disk" gives "/mnt/my
    // disk". A backslash without a full escape is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1], '3') &&
        octal(field[i + 2], '7') && octal(field[i + 3], '7')) {
      out += char((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<Disk> list_disks(std::string_view mounts, const DiskProbe& probe) {
  std::vector<Disk> disks;
  // The root is probed first and marked sys even when /proc/mounts has no "/" line. Its own "/"
  // line is then skipped further down.
  if (auto root = probe("/")) disks.push_back(Disk{"/", *root, true});
  std::vector<std::string_view> seen;
  LineReader lines(mounts);
  std::string_view line;
  while (lines.next(&line)) {
    const std::vector<std::string_view> f = fields(line);
    // The fields are device, mount point and type. A line with an oversized field is skipped.
    if (f.size() < 3 || f[0].size() > 255 || f[1].size() > 511 || f[2].size() > 63) continue;
    if (!is_real_disk(f[0], f[2])) continue;
    // Duplicates are caught by device before the mount point is checked, so a device first seen at
    // "/" or at a rejected mount point never appears under another mount.
    if (std::find(seen.begin(), seen.end(), f[0]) != seen.end()) continue;
    if (seen.size() < kMaxSeenDevices) seen.push_back(f[0]);
    const std::string mount_point = unescape_mount_field(f[1]);
    // Once 16 entries exist, counting the root, the remaining lines are still read but add
    // nothing.
    if (mount_point == "/" || disks.size() >= kMaxDisks || mount_point.size() > kMaxMountPoint)
      continue;
    // When the probe fails, the mount is dropped, but its device stays in seen.
    if (auto space = probe(mount_point)) disks.push_back(Disk{mount_point, *space, false});
  }
  return disks;
}

}  // namespace tolvex::sysinfo

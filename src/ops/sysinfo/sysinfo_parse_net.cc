// Pseudo-file parsers of sys.nics: interfaces, addresses, routes and DNS.
#include <algorithm>
#include <array>
#include <cstdio>

#include "ops/sysinfo/sysinfo_parse.h"
#include "ops/sysinfo/sysinfo_scan.h"

namespace tolvex::sysinfo {

using namespace scan;

namespace {

constexpr size_t kMaxNicName = 63;
// A nameserver longer than 55 bytes is dropped, not cut.
constexpr size_t kMaxNameserver = 55;

}  // namespace

std::vector<NetDevEntry> parse_net_dev(std::string_view net_dev) {
  std::vector<NetDevEntry> out;
  LineReader lines(net_dev);
  std::string_view line;
  // The first two lines are consumed without any check, so a text of two lines or fewer yields no
  // entries.
  lines.next(&line);  // two header lines
  lines.next(&line);
  while (lines.next(&line)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    NetDevEntry e;
    // Leading blanks are skipped, since names may be right-aligned, and unlike in parse_net_totals
    // a long name is cut to 63 bytes rather than skipped.
    e.name = std::string(skip_blanks(line.substr(0, colon)).substr(0, kMaxNicName));
    std::vector<uint64_t> n;
    std::string_view rest = line.substr(colon + 1);
    // Each field must be all digits. The first field that is not stops the scan, as does a tenth
    // field. An entry with fewer than nine numbers is still added, without counters.
    for (auto f : fields(rest)) {
      std::string_view digits = f;
      auto v = take_decimal(&digits);
      if (!v || !digits.empty() || n.size() == 9) break;
      n.push_back(*v);
    }
    if (n.size() == 9) {
      e.has_counters = true;
      e.rx = n[0];
      e.tx = n[8];
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string format_ipv6(const uint8_t (&addr)[16], int prefix) {
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = unsigned(addr[2 * i]) << 8 | addr[2 * i + 1];
  // best_len starts at 1, so only runs of two or more zero groups are compressed. The strict >
  // keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    // i moves past the whole zero run, or by one past a non-zero group.
    i = j == i ? i + 1 : j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    // A colon goes before every group except the first one and one that directly follows "::".
    if (!out.empty() && out.back() != ':') out += ':';
    // %x writes lowercase without leading zeros, and a group of at most four digits fits buf.
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
    ++i;
  }
  std::snprintf(buf, sizeof buf, "/%d", prefix);
  return out + buf;
}

std::vector<std::string> ipv6_addresses(std::string_view if_inet6, std::string_view name) {
  std::vector<std::string> out;
  LineReader lines(if_inet6);
  std::string_view line;
  while (lines.next(&line)) {
    const std::vector<std::string_view> f = fields(line);
    // The fields of an if_inet6 line are a 32-digit hex address, the index, the prefix length, the
    // scope, the flags and the name.
    if (f.size() < 6 || f[5] != name || !is_hex_digits(f[0], 32)) continue;
    auto prefix = parse_hex(f[2]);
    if (!prefix || !parse_hex(f[1]) || !parse_hex(f[3]) || !parse_hex(f[4])) continue;
    uint8_t addr[16];
    for (int i = 0; i < 16; ++i)
      addr[i] = uint8_t(hex_digit(f[0][2 * i]) << 4 | hex_digit(f[0][2 * i + 1]));
    // This tests for link-local fe80::/10: the first byte is FE and the top two bits of the second
    // byte are 10.
    const bool link_local = addr[0] == 0xFE && (addr[1] & 0xC0) == 0x80;
    const bool zero_prefix = std::all_of(addr, addr + 15, [](uint8_t b) { return b == 0; });
    // Only :: and ::1 are dropped by the zero test. ::2, for example, passes.
    if (link_local || (zero_prefix && addr[15] <= 1)) continue;
    out.push_back(format_ipv6(addr, int(*prefix)));
  }
  return out;
}

std::optional<std::string> default_gateway(std::string_view route, std::string_view name) {
  LineReader lines(route);
  std::string_view line;
  while (lines.next(&line)) {
    const std::vector<std::string_view> f = fields(line);
    // The fields of a route line are Iface, Destination, Gateway, Flags, RefCnt, Use, Metric and
    // Mask.
    if (f.size() < 8 || f[0].size() > 63 || f[1].size() > 15 || f[2].size() > 15 ||
        f[7].size() > 15)
      continue;
    auto flags = parse_hex(f[3]);
    if (!flags || !is_int_text(f[4]) || !is_int_text(f[5]) || !is_int_text(f[6])) continue;
    // A default route has a zero destination and a zero mask and sets flag bit 2, meaning it goes
    // through a gateway.
    if (f[0] != name || f[1] != "00000000" || f[7] != "00000000" || !(*flags & 2) ||
        !is_hex_digits(f[2], 8)) {
      continue;
    }
    // The low byte is printed first: "0101A8C0" gives C0, A8, 01, 01, that is 192.168.1.1.
    const uint64_t gw = *parse_hex(f[2]);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(gw & 0xFF), unsigned(gw >> 8 & 0xFF),
                  unsigned(gw >> 16 & 0xFF), unsigned(gw >> 24 & 0xFF));
    return std::string(buf);
  }
  return std::nullopt;
}

std::vector<std::string> nameservers(std::string_view resolv_conf) {
  std::vector<std::string> out;
  LineReader lines(resolv_conf);
  std::string_view line;
  while (lines.next(&line)) {
    if (!line.starts_with("nameserver") || line.size() == 10 || !is_space(line[10])) continue;
    const std::vector<std::string_view> f = fields(line.substr(10));
    // Only the first field after the keyword is taken.
    if (!f.empty() && f[0].size() <= kMaxNameserver) out.emplace_back(f[0]);
  }
  return out;
}

int netmask_prefix(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}

std::string format_ipv4(uint32_t addr, std::optional<uint32_t> mask) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr >> 24, addr >> 16 & 0xFF,
                        addr >> 8 & 0xFF, addr & 0xFF);
  if (mask) std::snprintf(buf + n, sizeof buf - size_t(n), "/%d", netmask_prefix(*mask));
  return buf;
}

}  // namespace tolvex::sysinfo

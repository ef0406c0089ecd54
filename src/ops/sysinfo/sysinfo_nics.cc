// sys.nics: the physical network interfaces with their addresses, default
// gateways and DNS servers.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>

#include "json/json.h"
#include "ops/sysinfo/sysinfo.h"
#include "ops/sysinfo/sysinfo_netlink.h"
#include "ops/sysinfo/sysinfo_read.h"

namespace tolvex {

using namespace sysinfo;

namespace {

// Longest text a list entry holds.
constexpr size_t kNicTextMax = 63;
constexpr size_t kSysfsValueMax = 63;

// Keeps the order of first appearance. A duplicate, a text over 63 bytes or a full list is
// ignored; for example, a fifth gateway is dropped once four are held.
void add_unique(std::vector<std::string>& list, const std::string& text, size_t max_entries) {
  if (list.size() >= max_entries || text.size() > kNicTextMax) return;
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// sysfs gives Mbit/s, so "1000" becomes 1,000,000,000 bit/s. An unreadable file, text that does
// not start with a number, or a value of 0 or below (such as -1) gives 0, meaning unknown.
uint64_t link_speed(const std::string& path) {
  auto text = read_first_line(path, kSysfsValueMax);
  long long mbits = 0;
  if (!text ||
      std::from_chars(text->data(), text->data() + text->size(), mbits).ec != std::errc() ||
      mbits <= 0) {
    return 0;
  }
  return uint64_t(mbits) * 1000000;
}

std::string sysfs_dir(const SysPaths& paths, const std::string& name) {
  return paths.at("/sys/class/net/") + name + "/";
}

// Everything is read from the files below paths. A missing address or operstate file leaves mac
// empty and up false.
Nic describe_nic(const SysPaths& paths, const NetDevEntry& entry) {
  Nic nic;
  nic.name = entry.name;
  const std::string dir = sysfs_dir(paths, entry.name);
  auto mac = read_first_line(dir + "address", kSysfsValueMax);
  if (mac && !mac->empty() && *mac != "00:00:00:00:00:00") nic.mac = *mac;
  auto state = read_first_line(dir + "operstate", kSysfsValueMax);
  nic.up = state && (*state == "up" || *state == "unknown");
  nic.speed = link_speed(dir + "speed");
  nic.has_counters = entry.has_counters;
  nic.rx = entry.rx;
  nic.tx = entry.tx;
  return nic;
}

// The link speed has no netlink attribute (it is an ethtool query), so it
// is still read from sysfs, for the listed interfaces that are up only.
Nic describe_link(const SysPaths& paths, const LinkEntry& link) {
  Nic nic;
  nic.name = link.name;
  nic.mac = link.mac;
  nic.up = link.up;
  // The speed stays 0 (unknown) for a link that is not administratively up, without touching
  // sysfs.
  if (link.admin_up) nic.speed = link_speed(sysfs_dir(paths, link.name) + "speed");
  nic.has_counters = link.has_counters;
  nic.rx = link.rx;
  nic.tx = link.tx;
  return nic;
}

// The physical interfaces among names, each described by describe(i), with
// their IPv6 addresses, default gateway (and then the DNS servers) and the
// IPv4 addresses of ipv4.
std::vector<Nic> assemble_nics(const SysPaths& paths, const std::vector<std::string_view>& names,
                               const std::function<Nic(size_t)>& describe,
                               const std::vector<Ipv4Entry>& ipv4) {
  // The route, IPv6 and resolver files are each read once per call, not once per interface. An
  // unreadable file reads as empty text and adds no entries.
  std::vector<Nic> nics;
  const std::string route =
      read_text_file(paths.at("/proc/net/route"), kPseudoFileBuffer - 1).value_or("");
  const std::string if_inet6 =
      read_text_file(paths.at("/proc/net/if_inet6"), kPseudoFileBuffer - 1).value_or("");
  const std::vector<std::string> dns =
      nameservers(read_text_file(paths.at("/etc/resolv.conf"), kResolvConfBuffer - 1).value_or(""));
  for (size_t i = 0; i < names.size(); ++i) {
    // The cap counts only interfaces that were kept. It is checked first, so the loop stops as
    // soon as 16 are held.
    if (nics.size() >= kMaxNics) break;
    if (!is_physical_nic(names[i])) continue;
    // i is the position in names, which parallels the entries or links the describe callback
    // indexes.
    Nic nic = describe(i);
    for (const std::string& a : ipv6_addresses(if_inet6, nic.name))
      add_unique(nic.ipv6, a, kMaxNicIpv6);
    // DNS servers are attached only to interfaces that have a default gateway, and each of them
    // gets the same resolver list, up to four.
    if (auto gw = default_gateway(route, nic.name)) {
      add_unique(nic.gw, *gw, kMaxNicGateways);
      for (const std::string& d : dns) add_unique(nic.dns, d, kMaxNicDns);
    }
    nics.push_back(std::move(nic));
  }
  // Attached after all interfaces are built. An address is matched to an interface by exact name,
  // so one whose interface was filtered out, capped away or not listed is dropped.
  for (const Ipv4Entry& e : ipv4) {
    auto it =
        std::find_if(nics.begin(), nics.end(), [&](const Nic& n) { return n.name == e.interface; });
    if (it != nics.end()) add_unique(it->ipv4, format_ipv4(e.address, e.netmask), kMaxNicIpv4);
  }
  return nics;
}

// An empty list leaves its member out entirely.
void write_list(strbuf& out, const char* member, const std::vector<std::string>& list) {
  if (list.empty()) return;
  out.appendf(",\"%s\":[", member);
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.append_byte(',');
    json_write_string(out, list[i]);
  }
  out.append("]");
}

// Members are written in fixed order: name, desc, mac, up, speed, rx/tx, then the four lists.
// Every optional member is left out when empty or 0.
void write_nic(strbuf& out, const Nic& nic) {
  out.append("{\"name\":");
  json_write_string(out, nic.name);
  if (!nic.desc.empty()) {
    out.append(",\"desc\":");
    json_write_string(out, nic.desc);
  }
  if (!nic.mac.empty()) {
    out.append(",\"mac\":");
    json_write_string(out, nic.mac);
  }
  // up is the only member besides name that is always written.
  out.append(nic.up ? ",\"up\":true" : ",\"up\":false");
  if (nic.speed) out.appendf(",\"speed\":%llu", static_cast<unsigned long long>(nic.speed));
  if (nic.has_counters) {
    out.appendf(",\"rx\":%llu,\"tx\":%llu", static_cast<unsigned long long>(nic.rx),
                static_cast<unsigned long long>(nic.tx));
  }
  write_list(out, "ipv4", nic.ipv4);
  write_list(out, "ipv6", nic.ipv6);
  write_list(out, "gw", nic.gw);
  write_list(out, "dns", nic.dns);
  out.append("}");
}

}  // namespace

// An unreadable /proc/net/dev gives an empty interface list. In that case no other file is read.
std::vector<Nic> nics_collect(const SysPaths& paths, const std::vector<Ipv4Entry>& ipv4) {
  const auto net_dev = read_text_file(paths.at("/proc/net/dev"), kPseudoFileBuffer - 1);
  if (!net_dev) return {};
  const std::vector<NetDevEntry> entries = parse_net_dev(*net_dev);
  std::vector<std::string_view> names;
  for (const NetDevEntry& e : entries) names.push_back(e.name);
  return assemble_nics(
      paths, names, [&](size_t i) { return describe_nic(paths, entries[i]); }, ipv4);
}

// names views the strings in view->links. view lives until return, which covers assemble_nics.
std::optional<std::vector<Nic>> nics_collect_netlink(const SysPaths& paths) {
  auto view = netlink_view();
  if (!view) return std::nullopt;
  std::vector<std::string_view> names;
  for (const LinkEntry& link : view->links) names.push_back(link.name);
  return assemble_nics(
      paths, names, [&](size_t i) { return describe_link(paths, view->links[i]); }, view->ipv4);
}

// owner frees the list on every return. Entries without an IPv4 address or name are skipped, and a
// netmask is set only when it is itself IPv4.
std::vector<Ipv4Entry> system_ipv4_addresses() {
  std::vector<Ipv4Entry> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr)
      continue;
    Ipv4Entry e;
    e.interface = a->ifa_name;
    e.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
      e.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string nics_result_json(uint64_t t_ms, const std::vector<Nic>& nics) {
  strbuf out;
  // Example: {"v":1,"t_ms":123,"nics":[{"name":"eth0","up":true}]} for one interface with nothing
  // else known.
  out.appendf("{\"v\":1,\"t_ms\":%llu,\"nics\":[", static_cast<unsigned long long>(t_ms));
  for (size_t i = 0; i < nics.size(); ++i) {
    if (i) out.append_byte(',');
    write_nic(out, nics[i]);
  }
  out.append("]}");
  return out.detach();
}

Result<std::string> sys_nics_result(const SysPaths& paths, const Clock& clock) {
  // A monotonic time, so the server's rate computation between samples is not affected by
  // wall-clock changes.
  const uint64_t t_ms = uint64_t(clock.monotonic_ms());
  // Netlink describes the running system only; a fixture tree, or a system
  // where the dumps fail, is read from the files.
  if (paths.root.empty()) {
    if (auto nics = nics_collect_netlink(paths)) return nics_result_json(t_ms, *nics);
  }
  // Reached for a fixture root or when netlink failed. The IPv4 addresses still come from
  // getifaddrs of the running system.
  return nics_result_json(t_ms, nics_collect(paths, system_ipv4_addresses()));
}

}  // namespace tolvex

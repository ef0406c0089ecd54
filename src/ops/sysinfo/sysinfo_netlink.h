// The running system's interfaces and IPv4 addresses from two rtnetlink
// dumps (RTM_GETLINK, RTM_GETADDR) on one socket: sys.nics reads names, MAC
// addresses, operational states, byte counters and IPv4 addresses this way
// instead of /proc/net/dev, two sysfs files per interface and getifaddrs,
// which cost about three times as many system calls and most of its CPU.
// Internal to the sysinfo_*.cc files. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/sysinfo/sysinfo.h"

namespace tolvex::sysinfo {

// One interface of the RTM_GETLINK dump, with the values the file readers
// would find: `address` and `operstate` of /sys/class/net/NAME and the
// byte counters of /proc/net/dev.
struct LinkEntry {
  int index = 0;
  std::string name;
  std::string mac;  // as sysfs prints it: lower-case hex pairs joined by ':'
  bool up = false;  // operational state up or unknown
  // Administratively up (IFF_UP): the kernel answers the sysfs `speed` of
  // a device that is not with EINVAL, so its speed is unknown unread.
  bool admin_up = false;
  bool has_counters = false;
  uint64_t rx = 0;
  uint64_t tx = 0;
};

struct NetlinkView {
  std::vector<LinkEntry> links;  // by interface index
  std::vector<Ipv4Entry> ipv4;   // in dump order, named as getifaddrs names them
};

// Parses the messages of one RTM_GETLINK dump reply buffer, appending to
// links. Returns 1 when the dump's NLMSG_DONE was in the buffer, 0 when more
// is to come and -1 on an error message or a malformed one. Messages of
// other sequence numbers are skipped.
int parse_link_dump(std::string_view bytes, uint32_t seq, std::vector<LinkEntry>* links);

// The same for an RTM_GETADDR dump of AF_INET; the label of an address names
// it when present (eth0:1), else the name of its interface in links.
int parse_ipv4_dump(std::string_view bytes, uint32_t seq, const std::vector<LinkEntry>& links,
                    std::vector<Ipv4Entry>* ipv4);

// Both dumps of the running system; nullopt when netlink fails, so the
// caller can fall back to the files.
std::optional<NetlinkView> netlink_view();

}  // namespace tolvex::sysinfo

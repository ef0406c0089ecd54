// The netlink reader of sys.nics: its dump parsers on hand-built messages,
// and its answer on this machine against the file readers' one.
#include "ops/sysinfo/sysinfo_netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

namespace tolvex::sysinfo {
namespace {

// Builds netlink messages the way the kernel lays them out.
class Messages {
 public:
  // Starts a message of type with its fixed body.
  template <typename Body>
  Messages& begin(uint16_t type, uint32_t seq, const Body& body) {
    start_ = bytes_.size();
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    append(&h, sizeof h);
    append(&body, sizeof body);
    return end();
  }
  Messages& attr(uint16_t type, const void* data, size_t length) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    append(&a, sizeof a);
    append(data, length);
    return end();
  }
  Messages& text(uint16_t type, const std::string& value) { return attr(type, value.c_str(), value.size() + 1); }
  Messages& done(uint32_t seq) {
    int zero = 0;
    return begin(NLMSG_DONE, seq, zero);
  }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }

 private:
  void append(const void* data, size_t length) {
    bytes_.append(static_cast<const char*>(data), length);
    bytes_.resize(NLMSG_ALIGN(bytes_.size()), '\0');
  }
  Messages& end() {
    const auto length = static_cast<uint32_t>(bytes_.size() - start_);
    std::memcpy(bytes_.data() + start_, &length, sizeof length);  // nlmsg_len comes first
    return *this;
  }
  std::string bytes_;
  size_t start_ = 0;
};

Messages& link(Messages& m, uint32_t seq, int index, const std::string& name, unsigned flags = 0) {
  ifinfomsg info{};
  info.ifi_index = index;
  info.ifi_flags = flags;
  return m.begin(RTM_NEWLINK, seq, info).text(IFLA_IFNAME, name);
}

TEST(SysinfoNetlink, LinkDump) {
  const unsigned char mac[6] = {0x02, 0xFC, 0x00, 0x0a, 0xBC, 0x01};
  const unsigned char zero_mac[6] = {};
  rtnl_link_stats64 stats{};
  stats.rx_bytes = 123456789012ull;
  stats.tx_bytes = 42;
  stats.rx_packets = 7;  // not a byte counter: must not be taken for one
  const uint8_t up = 6, unknown = 0, down = 2, dormant = 5;
  Messages m;
  link(m, 9, 2, "eth0", IFF_UP | IFF_BROADCAST).attr(IFLA_ADDRESS, mac, 6).attr(IFLA_OPERSTATE, &up, 1).attr(IFLA_STATS64, &stats,
                                                                                          sizeof stats);
  link(m, 9, 1, "lo").attr(IFLA_ADDRESS, zero_mac, 6).attr(IFLA_OPERSTATE, &unknown, 1);
  link(m, 9, 3, "wlan0").attr(IFLA_OPERSTATE, &down, 1);
  link(m, 9, 4, "usb0").attr(IFLA_OPERSTATE, &dormant, 1);
  link(m, 8, 5, "stale0");  // another request's answer
  std::vector<LinkEntry> links;
  ASSERT_EQ(parse_link_dump(m.view(), 9, &links), 0);  // no end yet
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0].index, 2);
  EXPECT_EQ(links[0].name, "eth0");
  EXPECT_EQ(links[0].mac, "02:fc:00:0a:bc:01");
  EXPECT_TRUE(links[0].up);
  EXPECT_TRUE(links[0].admin_up);
  EXPECT_TRUE(links[0].has_counters);
  EXPECT_EQ(links[0].rx, 123456789012ull);
  EXPECT_EQ(links[0].tx, 42u);
  // All-zero addresses are left out as the file reader leaves them out.
  EXPECT_EQ(links[1].mac, "");
  EXPECT_TRUE(links[1].up);  // unknown counts as up
  EXPECT_FALSE(links[1].has_counters);
  EXPECT_FALSE(links[1].admin_up);
  EXPECT_FALSE(links[2].up);
  EXPECT_FALSE(links[3].up);

  Messages end;
  end.done(9);
  EXPECT_EQ(parse_link_dump(end.view(), 9, &links), 1);
  Messages error;
  nlmsgerr e{};
  e.error = -22;
  error.begin(NLMSG_ERROR, 9, e);
  EXPECT_EQ(parse_link_dump(error.view(), 9, &links), -1);
  // A message cut short is an error, not the end of the dump.
  EXPECT_EQ(parse_link_dump(m.view().substr(0, m.view().size() - 8), 9, &links), -1);
}

TEST(SysinfoNetlink, Ipv4Dump) {
  std::vector<LinkEntry> links(2);
  links[0].index = 1;
  links[0].name = "lo";
  links[1].index = 4;
  links[1].name = "eth0";
  auto addr = [](const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
  };
  auto msg = [](uint8_t family, uint8_t prefix, uint32_t index) {
    ifaddrmsg info{};
    info.ifa_family = family;
    info.ifa_prefixlen = prefix;
    info.ifa_index = index;
    return info;
  };
  const in_addr local = addr("10.0.0.5"), peer = addr("10.0.0.1"), alias = addr("192.168.7.2"),
                only = addr("172.16.0.9");
  Messages m;
  // Point-to-point: IFA_ADDRESS is the peer, IFA_LOCAL the interface's own.
  m.begin(RTM_NEWADDR, 3, msg(AF_INET, 24, 4)).attr(IFA_ADDRESS, &peer, 4).attr(IFA_LOCAL, &local, 4);
  m.begin(RTM_NEWADDR, 3, msg(AF_INET, 16, 4)).attr(IFA_LOCAL, &alias, 4).text(IFA_LABEL, "eth0:1");
  m.begin(RTM_NEWADDR, 3, msg(AF_INET, 0, 1)).attr(IFA_ADDRESS, &only, 4);
  m.begin(RTM_NEWADDR, 3, msg(AF_INET, 32, 77)).attr(IFA_LOCAL, &only, 4);  // no such interface
  m.begin(RTM_NEWADDR, 3, msg(AF_INET, 8, 4));                              // no address at all
  m.done(3);
  std::vector<Ipv4Entry> ipv4;
  ASSERT_EQ(parse_ipv4_dump(m.view(), 3, links, &ipv4), 1);
  ASSERT_EQ(ipv4.size(), 3u);
  struct Want {
    const char* interface;
    uint32_t address;
    uint32_t netmask;
  };
  const Want want[] = {{"eth0", 0x0A000005, 0xFFFFFF00}, {"eth0:1", 0xC0A80702, 0xFFFF0000}, {"lo", 0xAC100009, 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ipv4[i].interface, want[i].interface);
    EXPECT_EQ(ipv4[i].address, want[i].address);
    EXPECT_EQ(ipv4[i].netmask, want[i].netmask);
  }
}

void expect_same_except_counters(const Nic& a, const Nic& b) {
  SCOPED_TRACE(a.name);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.desc, b.desc);
  EXPECT_EQ(a.mac, b.mac);
  EXPECT_EQ(a.up, b.up);
  EXPECT_EQ(a.speed, b.speed);
  EXPECT_EQ(a.has_counters, b.has_counters);
  EXPECT_EQ(a.ipv4, b.ipv4);
  EXPECT_EQ(a.ipv6, b.ipv6);
  EXPECT_EQ(a.gw, b.gw);
  EXPECT_EQ(a.dns, b.dns);
}

// Every interface of this machine, filtered or not, gets the same answer
// both ways; the counters move, so the netlink ones must lie between two
// file readings taken around them.
TEST(SysinfoNetlink, SameAnswerAsTheFilesOnThisMachine) {
  const SysPaths system{};
  const std::vector<Nic> before = nics_collect(system, system_ipv4_addresses());
  const auto netlink = nics_collect_netlink(system);
  const std::vector<Nic> after = nics_collect(system, system_ipv4_addresses());
  ASSERT_TRUE(netlink.has_value());
  ASSERT_EQ(before.size(), after.size()) << "the interfaces changed during the test";
  ASSERT_EQ(netlink->size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    expect_same_except_counters((*netlink)[i], before[i]);
    EXPECT_LE(before[i].rx, (*netlink)[i].rx);
    EXPECT_LE((*netlink)[i].rx, after[i].rx);
    EXPECT_LE(before[i].tx, (*netlink)[i].tx);
    EXPECT_LE((*netlink)[i].tx, after[i].tx);
  }

  // The raw dumps, unfiltered, against the files for every interface
  // (loopback and virtual ones included), in the order of /proc/net/dev.
  const auto view = netlink_view();
  ASSERT_TRUE(view.has_value());
  std::string net_dev;
  {
    std::FILE* f = std::fopen("/proc/net/dev", "r");
    ASSERT_NE(f, nullptr);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) net_dev.append(buffer, n);
    std::fclose(f);
  }
  const std::vector<NetDevEntry> files = parse_net_dev(net_dev);
  ASSERT_EQ(view->links.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(view->links[i].name, files[i].name) << i;
  const std::vector<Ipv4Entry> glibc = system_ipv4_addresses();
  ASSERT_EQ(view->ipv4.size(), glibc.size());
  for (size_t i = 0; i < glibc.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view->ipv4[i].interface, glibc[i].interface);
    EXPECT_EQ(view->ipv4[i].address, glibc[i].address);
    EXPECT_EQ(view->ipv4[i].netmask, glibc[i].netmask);
  }
}

}  // namespace
}  // namespace tolvex::sysinfo

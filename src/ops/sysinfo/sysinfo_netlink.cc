/*
 * Lists the running system's links and IPv4 addresses over one NETLINK_ROUTE socket by sending two
 * dump requests in turn: links with sequence 1, then AF_INET addresses with sequence 2. dump()
 * reads each reply datagram into one shared buffer and hands it to a parser built on walk_dump,
 * which checks message framing and sequence and reports done, more or failure. The links are
 * sorted by index before the address dump, whose parser uses them to name addresses without a
 * label. Any socket, send, receive or parse failure makes netlink_view return nullopt.
 */
#include "ops/sysinfo/sysinfo_netlink.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace tolvex::sysinfo {

namespace {

// A dump reply never holds more than this in one datagram (the kernel sizes
// its dump buffers after the reader's, up to 32 KiB).
constexpr size_t kDumpBuffer = 32768;
// sysfs values are read into a 63-byte line by the file readers.
constexpr size_t kSysfsValueMax = 63;
// IF_OPER_UNKNOWN and IF_OPER_UP of linux/if.h, which cannot be included
// beside net/if.h.
constexpr uint8_t kOperUnknown = 0;
constexpr uint8_t kOperUp = 6;

// Closes the socket on every return path of netlink_view. Copying is deleted, so no two objects
// close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Example: bytes 0x0a 0x1b give "0a:1b". n bytes give 3n-1 characters, so a 6-byte address gives
// 17, and the 63-byte cut only affects addresses of 22 bytes or more.
std::string format_mac(const unsigned char* bytes, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    if (i) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out.substr(0, kSysfsValueMax);
}

// strnlen stops at the first NUL or at the payload end, so a name without a terminator is still
// bounded by its attribute.
std::string attribute_text(const rtattr* a) {
  const char* data = static_cast<const char*>(RTA_DATA(a));
  const size_t length = RTA_PAYLOAD(a);
  return std::string(data, strnlen(data, length));
}

// Attributes are walked with RTA_OK/RTA_NEXT within IFLA_PAYLOAD, and other types are skipped. A
// link missing an attribute keeps the LinkEntry default: empty name or mac, down, no counters.
LinkEntry parse_link(const nlmsghdr* h) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  LinkEntry link;
  link.index = info->ifi_index;
  link.admin_up = (info->ifi_flags & IFF_UP) != 0;
  int length = static_cast<int>(IFLA_PAYLOAD(h));
  for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    switch (a->rta_type) {
      case IFLA_IFNAME:
        link.name = attribute_text(a);
        break;
      case IFLA_ADDRESS: {
        std::string mac = format_mac(static_cast<const unsigned char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
        // An all-zero address, such as loopback's, is left empty, the same as describe_nic does
        // with the sysfs text.
        if (mac != "00:00:00:00:00:00") link.mac = std::move(mac);
        break;
      }
      case IFLA_OPERSTATE:
        if (RTA_PAYLOAD(a) >= 1) {
          const uint8_t state = *static_cast<const uint8_t*>(RTA_DATA(a));
          // Matches the sysfs rule in describe_nic, where the texts "up" and "unknown" both count
          // as up.
          link.up = state == kOperUp || state == kOperUnknown;
        }
        break;
      case IFLA_STATS64:
        // The counters behind /proc/net/dev; the attribute may sit on a
        // 4-byte boundary, so it is copied out rather than cast.
        if (RTA_PAYLOAD(a) >= sizeof(rtnl_link_stats64)) {
          rtnl_link_stats64 stats;
          std::memcpy(&stats, RTA_DATA(a), sizeof stats);
          link.has_counters = true;
          link.rx = stats.rx_bytes;
          link.tx = stats.tx_bytes;
        }
        break;
      default:
        break;
    }
  }
  return link;
}

// Calls handle(h) for each message of seq and type; 1 at the end of the
// dump, -1 on an error answer or a torn message, else 0.
template <typename Handle>
int walk_dump(std::string_view bytes, uint32_t seq, uint16_t type, size_t body, Handle handle) {
  size_t offset = 0;
  // Each header's length must fit in what remains. The offset advance is capped at the remaining
  // bytes, so padding past the end cannot overshoot: with nlmsg_len 1030 and exactly 1030 bytes
  // left, the aligned 1032 becomes 1030 and the loop ends at the buffer's size.
  while (bytes.size() - offset >= sizeof(nlmsghdr)) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(bytes.data() + offset);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > bytes.size() - offset) return -1;  // torn
    offset += std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), bytes.size() - offset);
    // The sequence is tested before NLMSG_DONE, so the end of another request's dump cannot end
    // this one.
    if (h->nlmsg_seq != seq) continue;
    if (h->nlmsg_type == NLMSG_DONE) return 1;
    if (h->nlmsg_type == NLMSG_ERROR) return -1;
    if (h->nlmsg_type != type) continue;
    // A message too short for its fixed body is treated as torn, so handle never reads an
    // ifinfomsg or ifaddrmsg past the message.
    if (h->nlmsg_len < NLMSG_LENGTH(body)) return -1;
    handle(h);
  }
  // Leftover bytes fewer than a header count as torn.
  return offset == bytes.size() ? 0 : -1;
}

// Sends one dump request and reads datagrams until parse reports the end (true) or a failure
// (false). EINTR is retried on both send and receive, and a short send fails.
bool dump(int fd, uint16_t type, unsigned char family, uint32_t seq, char* buffer,
          const std::function<int(std::string_view)>& parse) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request.header.nlmsg_len)) return false;
  for (;;) {
    sockaddr_nl from{};
    iovec io{buffer, kDumpBuffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd, &message, 0);
    if (got < 0 && errno == EINTR) continue;
    // MSG_TRUNC means a datagram did not fit the buffer, and a nonzero nl_pid means the sender was
    // not the kernel. Either one fails the whole dump.
    if (got <= 0 || (message.msg_flags & MSG_TRUNC) || from.nl_pid != 0) return false;
    const int state = parse(std::string_view(buffer, size_t(got)));
    if (state < 0) return false;
    if (state > 0) return true;
  }
}

}  // namespace

// Appends one LinkEntry per RTM_NEWLINK message, in dump order.
int parse_link_dump(std::string_view bytes, uint32_t seq, std::vector<LinkEntry>* links) {
  return walk_dump(bytes, seq, RTM_NEWLINK, sizeof(ifinfomsg),
                   [&](const nlmsghdr* h) { links->push_back(parse_link(h)); });
}

int parse_ipv4_dump(std::string_view bytes, uint32_t seq, const std::vector<LinkEntry>& links,
                    std::vector<Ipv4Entry>* ipv4) {
  return walk_dump(bytes, seq, RTM_NEWADDR, sizeof(ifaddrmsg), [&](const nlmsghdr* h) {
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    // Only AF_INET is wanted, and a message of any other family is dropped.
    if (info->ifa_family != AF_INET) return;
    std::optional<uint32_t> local, address;
    std::string label;
    int length = static_cast<int>(IFA_PAYLOAD(h));
    for (const rtattr* a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if ((a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) && RTA_PAYLOAD(a) >= 4) {
        uint32_t value;
        std::memcpy(&value, RTA_DATA(a), 4);
        (a->rta_type == IFA_LOCAL ? local : address) = ntohl(value);
      } else if (a->rta_type == IFA_LABEL) {
        // IFNAMSIZ counts the terminator, so a label of at most 15 characters is kept and a longer
        // one falls back to the link's name.
        std::string text = attribute_text(a);
        // getifaddrs takes a label only when it fits an interface name.
        if (text.size() + 1 <= IFNAMSIZ) label = std::move(text);
      }
    }
    // The local address is the interface's own; IFA_ADDRESS alone is it on
    // broadcast links and the peer's on point-to-point ones.
    if (!local && !address) return;
    Ipv4Entry entry;
    if (label.empty()) {
      // Addresses without a label are named by their index. An index absent from links drops the
      // address.
      auto link = std::find_if(links.begin(), links.end(),
                               [&](const LinkEntry& l) { return l.index == int(info->ifa_index); });
      if (link == links.end()) return;
      label = link->name;
    }
    entry.interface = std::move(label);
    entry.address = local ? *local : *address;
    const int prefix = std::min<int>(info->ifa_prefixlen, 32);
    // Example: prefix 24 gives 0xFFFFFF00. Prefix 0 is handled on its own because shifting a
    // 32-bit value by 32 is undefined, and the cap at 32 keeps the shift from going negative.
    entry.netmask = prefix == 0 ? 0u : ~uint32_t(0) << (32 - prefix);
    ipv4->push_back(std::move(entry));
  });
}

std::optional<NetlinkView> netlink_view() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return std::nullopt;
  // Left uninitialised: the kernel writes what is read.
  const std::unique_ptr<char[]> buffer(new char[kDumpBuffer]);
  NetlinkView view;
  // Both dumps reuse the one buffer. This works because each dump is read to its end before the
  // next request is sent.
  if (!dump(fd.get(), RTM_GETLINK, AF_UNSPEC, 1, buffer.get(),
            [&](std::string_view bytes) { return parse_link_dump(bytes, 1, &view.links); })) {
    return std::nullopt;
  }
  // stable_sort keeps dump order among equal indexes. This order later decides the order of
  // interfaces in sys.nics.
  std::stable_sort(view.links.begin(), view.links.end(),
                   [](const LinkEntry& a, const LinkEntry& b) { return a.index < b.index; });
  // Must follow the link dump: the address parser reads view.links to name unlabeled addresses.
  if (!dump(fd.get(), RTM_GETADDR, AF_INET, 2, buffer.get(),
            [&](std::string_view bytes) { return parse_ipv4_dump(bytes, 2, view.links, &view.ipv4); })) {
    return std::nullopt;
  }
  return view;
}

}  // namespace tolvex::sysinfo

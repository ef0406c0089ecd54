// Parsers of the pseudo-files behind the system description, sys.stats and
// sys.nics, on fixture texts.
#include "ops/sysinfo/sysinfo_parse.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tolvex::sysinfo {
namespace {

// Runs of whitespace collapse to one space and the ends are trimmed. Control characters, C1
// controls and U+2028/U+2029 act as whitespace, while bytes that do not form a valid shortest-form
// UTF-8 character are dropped with no space. max counts bytes: a cut never splits a character, and
// a space left at the end is trimmed, so "abc def" at 4 bytes gives "abc " and then "abc".
TEST(SysinfoCleanLine, OneLineCleanCopy) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"  Intel(R)\t Xeon(R)\n CPU  ", 95, "Intel(R) Xeon(R) CPU"},
      {"a\x01\x7f b", 95, "a b"},
      {"a\xc2\x85z", 95, "a z"},                  // C1 control U+0085
      {"a\xe2\x80\xa8z\xe2\x80\xa9", 95, "a z"},  // U+2028 / U+2029
      {"a\xff\xfe"
       "b",
       95, "ab"},  // invalid bytes are dropped
      {"a\xc0\xaf"
       "b",
       95, "ab"},  // overlong form
      {"a\xed\xa0\x80"
       "b",
       95, "ab"},  // encoded surrogate
      {"\xe4\xb8\xad\xe6\x96\x87", 95, "\xe4\xb8\xad\xe6\x96\x87"},
      {"ab\xe2\x82\xac", 4, "ab"},  // a 3-byte character does not fit
      {"ab\xe2\x82\xac", 5, "ab\xe2\x82\xac"},
      {"abc def", 4, "abc"},  // no trailing space after a cut
      {"abc def", 5, "abc d"},
      {"\t\n ", 95, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_line(c.in, c.max), c.out) << c.in;
}

// PRETTY_NAME is used when present and not empty; otherwise NAME, followed by a space and
// VERSION_ID when that is not empty. No file or no usable key gives "Linux". Blanks around '=' and
// a trailing CR are trimmed, and matching single or double quotes are removed, while a mismatched
// pair stays as written. A key counts only at the start of a line with nothing but blanks before
// its '=', and the first occurrence wins.
TEST(SysinfoOsRelease, NameFromReleaseFile) {
  struct Case {
    std::optional<std::string> text;
    std::string name;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Alpine\nVERSION_ID=3.19\n", "Alpine 3.19"},
      {"NAME=Alpine\nVERSION_ID=\n", "Alpine"},
      {"NAME=Alpine\n", "Alpine"},
      {std::nullopt, "Linux"},
      {"", "Linux"},
      {"PRETTY_NAME=\"\"\nNAME='Arch Linux'\n", "Arch Linux"},  // empty pretty name falls back
      {"PRETTY_NAME = \t'Fedora 39'  \r\n", "Fedora 39"},
      {"PRETTY_NAME=\"mismatch'\n", "\"mismatch'"},
      {"PRETTY_NAME_X=no\nNAME=Gentoo\n", "Gentoo"},  // the key must be followed by '='
      {"# NAME=comment\n NAME=indented\n", "Linux"},  // the key must begin the line
      {"NAME=first\nNAME=second\n", "first"},
  };
  // An empty optional stands for a file that could not be read, which is kept apart from an empty
  // text even though both give "Linux".
  for (const Case& c : cases) {
    EXPECT_EQ(
        os_name_from_release(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt),
        c.name)
        << c.text.value_or("(no file)");
  }
}

TEST(SysinfoOsRelease, ValueIsCutAt255BytesBeforeTrimming) {
  // The quoted value is 302 bytes, well past the cap, so it must be cut rather than rejected.
  const std::string text = "PRETTY_NAME=\"" + std::string(300, 'x') + "\"\n";
  auto value = key_value(text, "PRETTY_NAME", '=', true);
  ASSERT_TRUE(value);
  // 255 bytes: the opening quote and 254 letters; the quotes no longer match.
  EXPECT_EQ(*value, "\"" + std::string(254, 'x'));
}

// The model comes from the first "model name" line only, and the count is the number of processor
// lines, here 2.
TEST(SysinfoCpuinfo, ModelAndCount) {
  const std::string x86 =
      "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\n"
      "processor\t: 1\nmodel name\t: Other\n\n";
  EXPECT_EQ(cpu_model_from_cpuinfo(x86), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(cpu_count_from_cpuinfo(x86), 2);

  // Without "model name", this ARM text yields the Hardware value even though a Model line follows
  // it. Model alone is used when there is no Hardware line, and a text with neither gives an empty
  // model.
  const std::string arm =
      "processor : 0\nBogoMIPS : 108\nHardware : BCM2835\nModel : Raspberry Pi 4\n";
  EXPECT_EQ(cpu_model_from_cpuinfo(arm), "BCM2835");
  EXPECT_EQ(cpu_model_from_cpuinfo("processor:0\nModel\t: Raspberry Pi 4\n"), "Raspberry Pi 4");
  EXPECT_EQ(cpu_model_from_cpuinfo("processor:0\n"), "");

  // Only lines that begin with the exact key "processor", with blanks allowed before the colon,
  // are counted. "processors", the indented line and the line without a colon are skipped, which
  // leaves 2.
  EXPECT_EQ(cpu_count_from_cpuinfo(
                "processor: 0\nprocessor \t:1\nprocessors: 2\n processor: 3\nprocessor 4\n"),
            2);
}

// Values are read in kB and returned in bytes, so 8041312 kB becomes 8234303488 bytes.
TEST(SysinfoMeminfo, TotalAndAvailable) {
  const std::string with_available =
      "MemTotal:        8041312 kB\nMemFree:  512 kB\nMemAvailable:    4020656 kB\nBuffers: 1 kB\n";
  auto m = parse_mem_bytes(with_available);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 8041312ull * 1024);
  EXPECT_EQ(m->avail, 4020656ull * 1024);

  // Without MemAvailable: MemFree + Buffers + Cached, in bytes.
  m = parse_mem_bytes(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers:\t20 kB\nCached: 300 kB\nSwapCached: 7 kB\n");
  ASSERT_TRUE(m);
  // The fallback sum is 100 + 20 + 300 = 420 kB. SwapCached ends in "Cached" but is not added, so
  // keys must match whole.
  EXPECT_EQ(m->avail, 420ull * 1024);
  m = parse_mem_bytes("MemTotal: 1000 kB\nMemFree: 100 kB\n");
  ASSERT_TRUE(m);
  // Buffers and Cached are missing here and count as zero, which leaves MemFree's 100 kB.
  EXPECT_EQ(m->avail, 100ull * 1024);

  // MemTotal is required, and so is either MemAvailable or MemFree. A key without its colon is not
  // recognised.
  EXPECT_FALSE(
      parse_mem_bytes("MemTotal: 1000 kB\nBuffers: 20 kB\n"));  // neither available nor free
  EXPECT_FALSE(parse_mem_bytes("MemFree: 100 kB\nMemAvailable: 100 kB\n"));
  EXPECT_FALSE(parse_mem_bytes("MemTotal 1000 kB\nMemFree: 1 kB\n"));  // the colon is required

  // The kB value is divided by 1024 and rounded down: 8041312 / 1024 = 7852.8, which gives 7852.
  // 4294967296000 MB does not fit in 32 bits and is clamped to 4294967295. A missing MemTotal
  // gives 0.
  EXPECT_EQ(mem_mb_from_meminfo("MemTotal: 8041312 kB\n"), 7852u);
  EXPECT_EQ(mem_mb_from_meminfo("MemTotal: 4398046511104000 kB\n"), 4294967295u);
  EXPECT_EQ(mem_mb_from_meminfo("MemFree: 1 kB\n"), 0u);
}

// The first line must start with "cpu" followed by whitespace and carry at least four numbers.
// idle is the 4th number plus the 5th when present, and total is the sum of at most the first
// eight numbers.
TEST(SysinfoProcStat, CpuLine) {
  struct Case {
    std::string text;
    bool present;
    // Third case: idle = 46828483 + 16683 = 46845166, and total = 10132153 + 290696 + 3084719 +
    // 46828483 + 16683 + 0 + 25195 + 175628 = 60553557, with the two trailing 9s left out.
    uint64_t idle, total;
  } cases[] = {
      {"cpu  1 2 3 4\ncpu0 1 2 3 4\n", true, 4, 10},  // only 4 numbers: idle is the 4th
      {"cpu\t1 2 3 4 5\n", true, 9, 15},
      {"cpu  10132153 290696 3084719 46828483 16683 0 25195 175628 9 9\n", true, 46845166,
       60553557},
      {"cpu  1 2 3\n", false, 0, 0},
      {"cpu0 1 2 3 4\n", false, 0, 0},
      {"intr 1 2 3 4\ncpu 1 2 3 4\n", false, 0, 0},  // must be the first line
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto t = parse_cpu_times(c.text);
    ASSERT_EQ(t.has_value(), c.present) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->idle, c.idle) << c.text;
    EXPECT_EQ(t->total, c.total) << c.text;
  }
}

// Loopback "lo", the empty name and the docker, veth, br-, virbr, tun, tap, wg and sit names are
// not physical. bridge0 and lo0 are physical, so "lo" is matched whole and the bridge family only
// with its dash.
TEST(SysinfoNetDev, PhysicalInterfaces) {
  const std::map<std::string, bool> names = {
      {"eth0", true},    {"wlan0", true},    {"enp3s0", true},    {"lo", false},
      {"", false},       {"docker0", false}, {"veth1234", false}, {"br-abcdef", false},
      {"virbr0", false}, {"tun0", false},    {"tap1", false},     {"wg0", false},
      {"sit0", false},   {"bridge0", true},  {"lo0", true},
  };
  for (const auto& [name, physical] : names) EXPECT_EQ(is_physical_nic(name), physical) << name;
}

// There are two header lines, then one line per interface: the name, a colon, receive bytes as the
// 1st number and transmit bytes as the 9th. wlan0's line ends before the transmit columns.
const char kNetDev[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo "
    "colls carrier compressed\n"
    "    lo:  995840    3743    0    0    0     0          0         0   995840    3743    0    0  "
    "  0     "
    "0       0          0\n"
    "  eth0: 21083718    1188    0    0    0     0          0         0    85723    1192    0    0 "
    "   0     "
    "0       0          0\n"
    "docker0:    5000      10    0    0    0     0          0         0     6000      12    0    0 "
    "   0     "
    "0       0          0\n"
    "   wg0:     1100      11    0    0    0     0          0         0     1200      12    0    0 "
    "   0     "
    "0       0          0\n"
    " wlan0:   300000     200    0    0    0     0          0         0\n";  // 8 numbers: too few

// Only eth0 adds to the totals. lo, docker0 and wg0 are not physical, and wlan0 lacks the 9th
// number, so rx is 21083718 and tx is 85723.
TEST(SysinfoNetDev, TotalsCountPhysicalInterfacesOnly) {
  auto totals = parse_net_totals(kNetDev);
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->rx, 21083718u);
  EXPECT_EQ(totals->tx, 85723u);

  // Parsed lines of virtual interfaces only: present, with zero totals.
  totals = parse_net_totals("lo: 1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->rx + totals->tx, 0u);
  // Header lines alone, a line with 8 numbers, or a 63-byte name leave no parsed line, and then
  // there is no result at all. The lo-only text differs: it parses and so yields zero totals.
  EXPECT_FALSE(parse_net_totals("Inter-|   Receive\n face |bytes\n"));
  EXPECT_FALSE(parse_net_totals("eth0: 1 2 3 4 5 6 7 8\n"));
  EXPECT_FALSE(parse_net_totals(std::string(63, 'e') + ": 1 2 3 4 5 6 7 8 9\n"));  // name too long
}

// Every interface is kept, physical or not, in file order. A line with too few numbers is still
// listed by name, with has_counters false.
TEST(SysinfoNetDev, InterfaceLines) {
  const std::vector<NetDevEntry> entries = parse_net_dev(kNetDev);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "lo");
  EXPECT_EQ(entries[1].name, "eth0");
  EXPECT_TRUE(entries[1].has_counters);
  EXPECT_EQ(entries[1].rx, 21083718u);
  EXPECT_EQ(entries[1].tx, 85723u);
  EXPECT_EQ(entries[4].name, "wlan0");
  EXPECT_FALSE(entries[4].has_counters);
  // The first two lines are headers whatever they hold.
  EXPECT_TRUE(parse_net_dev("a: 1 2 3 4 5 6 7 8 9\nb: 1 2 3 4 5 6 7 8 9\n").empty());
}

// The device must start with "/dev/". /dev/loop, /dev/sr, /dev/ram, /dev/zram and /dev/fd devices
// are excluded whatever their type. squashfs, iso9660, udf, erofs, cramfs and romfs are excluded
// even on an ordinary device.
TEST(SysinfoMounts, RealDisks) {
  struct Case {
    const char* device;
    const char* type;
    bool real;
  } cases[] = {
      {"/dev/sda1", "ext4", true},       {"/dev/mapper/root", "xfs", true},
      {"/dev/nvme0n1p2", "btrfs", true}, {"/dev/loop0", "ext4", false},
      {"/dev/sr0", "udf", false},        {"/dev/ram0", "ext2", false},
      {"/dev/zram0", "ext4", false},     {"/dev/fd0", "vfat", false},
      {"/dev/sdb1", "squashfs", false},  {"/dev/sdb1", "iso9660", false},
      {"/dev/sdb1", "udf", false},       {"/dev/sdb1", "erofs", false},
      {"/dev/sdb1", "cramfs", false},    {"/dev/sdb1", "romfs", false},
      {"tmpfs", "tmpfs", false},         {"overlay", "overlay", false},
      {"dev/sda1", "ext4", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_real_disk(c.device, c.type), c.real) << c.device << " " << c.type;
}

// An escape is a backslash followed by exactly three octal digits, the first in 0-3, and it yields
// one byte, so \040 becomes a space. A shorter sequence, a non-octal digit, a value above \377 or
// a lone trailing backslash is copied unchanged.
TEST(SysinfoMounts, OctalEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/mnt/with\\040space", "/mnt/with space"},
      {"/a\\011b\\012c", "/a\tb\nc"},
      {"/back\\134slash", "/back\\slash"},
      {"/x\\400", "/x\\400"},  // the first digit must be 0-3
      {"/x\\08", "/x\\08"},
      {"/x\\04", "/x\\04"},
      {"/x\\", "/x\\"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescape_mount_field(in), out) << in;
}

TEST(SysinfoMounts, DiskList) {
  std::vector<std::string> probed;
  // The probe records every mount point it is asked about and reports a total of 1000 plus the
  // path length, so "/" gives 1001. "/not-a-dir" fails.
  const DiskProbe probe = [&](const std::string& mp) -> std::optional<DiskSpace> {
    probed.push_back(mp);
    if (mp == "/not-a-dir") return std::nullopt;
    return DiskSpace{1000 + mp.size(), 10};
  };
  // The root is listed first and marked sys. Loop and squashfs lines are never probed. A second
  // mount of a device already listed (the root's /srv/bind, sdc1's /mnt/again) is skipped
  // unprobed, as are the 64-byte mount point and the short line. A failed probe drops its mount.
  const std::string mounts =
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
      "/dev/sdb1 /snap/other squashfs ro 0 0\n"
      "/dev/sda1 /srv/bind ext4 rw 0 0\n"  // the root device again: a bind mount
      "/dev/sdc1 /mnt/with\\040space vfat rw 0 0\n"
      "/dev/sdc1 /mnt/again vfat rw 0 0\n"
      "/dev/sdd1 /not-a-dir ext4 rw 0 0\n"
      "/dev/sde1 /" +
      std::string(63, 'l') +
      " ext4 rw 0 0\n"  // 64 bytes: too long
      "short line\n";
  const std::vector<Disk> disks = list_disks(mounts, probe);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].name, "/");
  EXPECT_TRUE(disks[0].sys);
  EXPECT_EQ(disks[0].space.total, 1001u);
  EXPECT_EQ(disks[1].name, "/mnt/with space");
  EXPECT_FALSE(disks[1].sys);
  // The mount point reaches the probe already unescaped, and every filter except the probe itself
  // runs before probing.
  EXPECT_EQ(probed, (std::vector<std::string>{"/", "/mnt/with space", "/not-a-dir"}));
}

// Forty distinct real mounts exceed kMaxDisks. The list keeps file order and ends at /m14 rather
// than at a later mount.
TEST(SysinfoMounts, DiskListLimits) {
  std::string mounts;
  for (int i = 0; i < 40; ++i)
    mounts += "/dev/sd" + std::to_string(i) + " /m" + std::to_string(i) + " ext4 rw\n";
  const DiskProbe probe = [](const std::string&) {
    return std::optional<DiskSpace>(DiskSpace{1, 1});
  };
  const std::vector<Disk> disks = list_disks(mounts, probe);
  ASSERT_EQ(disks.size(), kMaxDisks);
  EXPECT_EQ(disks.back().name, "/m14");

  // Without a usable root only the mounts are listed.
  const DiskProbe no_root = [](const std::string& mp) {
    // Only the root's probe fails here, which shows that losing "/" drops just that entry.
    return mp == "/" ? std::nullopt : std::optional<DiskSpace>(DiskSpace{1, 1});
  };
  const std::vector<Disk> others = list_disks("/dev/sdb1 /data ext4 rw\n", no_root);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].name, "/data");
}

// Groups print in lowercase hex without leading zeros, and the prefix follows a slash. In
// 0:0:1::1:0 the zero runs are two groups at the front and three in the middle, so the longer
// middle run becomes "::".
TEST(SysinfoIpv6, CompressedForm) {
  struct Case {
    std::string hex;
    int prefix;
    std::string text;
  } cases[] = {
      {"20010db8000000000001000000000001", 64, "2001:db8::1:0:0:1/64"},
      {"00000000000000000000000000000000", 0, "::/0"},
      {"00000000000000000000000000000001", 128, "::1/128"},
      {"00010000000000000000000000000000", 16, "1::/16"},
      {"20010db8000000010001000100010001", 64, "2001:db8:0:1:1:1:1:1/64"},  // one zero group stays
      {"00000000000100000000000000010000", 64, "0:0:1::1:0/64"},            // the longest run wins
      {"00010000000000020000000000030004", 48, "1::2:0:0:3:4/48"},  // the first of equal runs
      {"2001DB80ABCD00000000000000000000", 32, "2001:db80:abcd::/32"},
  };
  for (const Case& c : cases) {
    uint8_t addr[16];
    // Each pair of hex digits becomes one byte, so the 32 digits fill the 16 bytes in order.
    for (int i = 0; i < 16; ++i)
      addr[i] = uint8_t(std::stoi(c.hex.substr(2 * size_t(i), 2), nullptr, 16));
    EXPECT_EQ(format_ipv6(addr, c.prefix), c.text) << c.hex;
  }
}

// Each line holds the address, an index, the prefix length in hex, the scope, the flags and the
// name. For eth0 only the global address and fec0::1 (prefix 0x0a = 10) are kept. fe80::/10
// addresses, including febf::1, are dropped, as are the all-zero and ::1 lines, the 31-digit
// address, non-hex digits and a non-hex prefix. wlan0's prefix 0x80 gives /128.
TEST(SysinfoIpv6, InterfaceAddresses) {
  const std::string if_inet6 =
      "20010db8000000000001000000000001 02 40 00 80     eth0\n"
      "fe800000000000005054fffffe123456 02 40 20 80     eth0\n"  // link-local
      "febf0000000000000000000000000001 02 40 20 80     eth0\n"  // still fe80::/10
      "fec00000000000000000000000000001 02 0a 00 80     eth0\n"  // outside it
      "00000000000000000000000000000000 02 40 00 80     eth0\n"
      "00000000000000000000000000000001 01 80 10 80     eth0\n"
      "0000000000000000000000000000001 02 40 00 80     eth0\n"  // 31 digits
      "2001000000000000000000000000xyzw 02 40 00 80     eth0\n"
      "2001000000000000000000000000abcd 03 80 00 80    wlan0\n"
      "20010000000000000000000000000002 02 zz 00 80     eth0\n";
  EXPECT_EQ(ipv6_addresses(if_inet6, "eth0"),
            (std::vector<std::string>{"2001:db8::1:0:0:1/64", "fec0::1/10"}));
  EXPECT_EQ(ipv6_addresses(if_inet6, "wlan0"), (std::vector<std::string>{"2001::abcd/128"}));
  // An interface with no lines gives an empty list.
  EXPECT_TRUE(ipv6_addresses(if_inet6, "eth1").empty());
}

// The gateway's 8 hex digits are in reversed byte order, so 0102A8C0 reads as C0.A8.02.01, that is
// 192.168.2.1. A match needs destination and mask both 00000000, the gateway flag, the named
// interface, every field through the mask, and a numeric metric. The first match wins.
TEST(SysinfoRoute, DefaultGateway) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    std::string lines;
    std::optional<std::string> gw;
  } cases[] = {
      {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "192.168.2.1"},
      {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n", "192.0.2.1"},
      {"eth0\t00000000\t0102A8C0\t0001\t0\t0\t100\t00000000\n", std::nullopt},  // no gateway flag
      {"eth0\t0002A8C0\t0102A8C0\t0003\t0\t0\t100\t00000000\n",
       std::nullopt},  // not the default route
      {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00FFFFFF\n", std::nullopt},  // mask
      {"eth1\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\n", std::nullopt},  // other interface
      {"eth0\t00000000\t102A8C0\t0003\t0\t0\t100\t00000000\n", std::nullopt},   // 7 digits
      {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t00000000\n", std::nullopt},       // a field missing
      {"eth0\t00000000\t0102A8C0\t0003\t0\t0\tx\t00000000\n", std::nullopt},  // metric not a number
      {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t1\t00000000\n"
       "eth0\t00000000\t0202A8C0\t0003\t0\t0\t2\t00000000\n",
       "192.168.2.1"},  // the first one
  };
  for (const Case& c : cases) EXPECT_EQ(default_gateway(header + c.lines, "eth0"), c.gw) << c.lines;
}

// A line counts only if it begins with the exact word "nameserver", then blanks and a value, and
// only the first word after it is taken. Commented, indented, "nameservers" and value-less lines
// are skipped. 55 bytes fits but 56 does not, and the last line is read without a final newline.
TEST(SysinfoResolvConf, Nameservers) {
  const std::string text =
      "# nameserver 1.1.1.1\n"
      "search lan\n"
      "nameserver 192.168.2.1\n"
      "nameserver\t2001:db8::53 # trailing comment\n"
      " nameserver 8.8.4.4\n"
      "nameservers 8.8.8.8\n"
      "nameserver\n"
      "nameserver " +
      std::string(56, 'a') +
      "\n"
      "nameserver " +
      std::string(55, 'b') +
      "\n"
      "nameserver 9.9.9.9";
  EXPECT_EQ(nameservers(text), (std::vector<std::string>{"192.168.2.1", "2001:db8::53",
                                                         std::string(55, 'b'), "9.9.9.9"}));
}

// The address is an integer whose most significant byte is printed first, and a netmask, when
// given, adds its prefix. netmask_prefix counts leading one bits only, so 0xFF00FF00 gives 8, not
// 16.
TEST(SysinfoIpv4, Texts) {
  EXPECT_EQ(format_ipv4(0xC0A8020A, 0xFFFFFF00u), "192.168.2.10/24");
  EXPECT_EQ(format_ipv4(0x0A000005, std::nullopt), "10.0.0.5");
  EXPECT_EQ(format_ipv4(0xFFFFFFFF, 0xFFFFFFFFu), "255.255.255.255/32");
  EXPECT_EQ(netmask_prefix(0), 0);
  EXPECT_EQ(netmask_prefix(0x7FFFFFFF), 0);  // top bit clear
  EXPECT_EQ(netmask_prefix(0xFF00FF00), 8);  // leading ones only
  EXPECT_EQ(netmask_prefix(0xFFFFFFFE), 31);
}

}  // namespace
}  // namespace tolvex::sysinfo

// The readers on a fixture tree and on the real machine, and the exact
// result JSON of the system description, sys.stats and sys.nics.
#include "ops/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <set>
#include <string>

#include "json/json.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

// Readers look for their files below this root, so a test can point them at fixture texts or at an
// empty temporary directory.
const SysPaths kFixture{TOLVEX_SOURCE_DIR "/tests/data/proc-fixtures/basic"};

// Each member is written with a leading comma, so the text can follow an existing member, as the
// real-machine test places it after "id".
std::string members(const OsInfo& info) {
  strbuf out;
  os_info_members(out, info);
  return out.detach();
}

// Every value except os_build comes from the fixture files. os_build is the running kernel's
// release from uname, so it is compared with the live value.
TEST(SysinfoOsInfo, FromFixtureTree) {
  const OsInfo info = os_info_load(kFixture);
  EXPECT_EQ(info.os_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.os_version, "");
  EXPECT_EQ(info.cpu_model, "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(info.cpu_cores, 2);
  EXPECT_EQ(info.mem_mb, 7852u);
  utsname uts{};
  ASSERT_EQ(uname(&uts), 0);
  EXPECT_EQ(info.os_build, uts.release);
}

// With every file missing, the name falls back to "Linux", the model to empty, memory to 0 and the
// core count to the online processor count.
TEST(SysinfoOsInfo, MissingFiles) {
  testing::TempDir dir;
  OsInfo info = os_info_load(SysPaths{dir.path()});
  EXPECT_EQ(info.os_name, "Linux");
  EXPECT_EQ(info.cpu_model, "");
  EXPECT_EQ(info.cpu_cores, int(sysconf(_SC_NPROCESSORS_ONLN)));  // the online count stands in
  EXPECT_EQ(info.mem_mb, 0u);

  // /usr/lib/os-release when /etc/os-release cannot be opened.
  ASSERT_EQ(mkdir(dir.file("usr").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("usr/lib").c_str(), 0755), 0);
  testing::write_file(dir.file("usr/lib/os-release"), "NAME=Alpine\nVERSION_ID=3.19\n");
  EXPECT_EQ(os_info_load(SysPaths{dir.path()}).os_name, "Alpine 3.19");
}

// The online count is used only when cpuinfo has no processor line, and only within 1 to 99999;
// 100000 or more, zero and negative counts give 0. With one processor line the count is 1 even
// though 8 are online.
TEST(SysinfoOsInfo, CoresFallBackToOnlineCount) {
  const std::string cpuinfo = "model name : X\n";
  struct Case {
    long online;
    int cores;
  } cases[] = {{4, 4}, {1, 1}, {99999, 99999}, {100000, 0}, {0, 0}, {-1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(os_info_from_texts(std::nullopt, cpuinfo, std::nullopt, "", c.online).cpu_cores,
              c.cores)
        << c.online;
  }
  EXPECT_EQ(os_info_from_texts(std::nullopt, "processor : 0\n", std::nullopt, "", 8).cpu_cores, 1);
}

TEST(SysinfoOsInfo, Members) {
  OsInfo info = os_info_from_texts("PRETTY_NAME=\"Debian <12> & \x01more\"\n",
                                   "model name\t: " + std::string(120, 'm') + "\nprocessor : 0\n",
                                   "MemTotal: 2048 kB\n", "6.1.0-13-amd64", 4);
  EXPECT_EQ(members(info),
            ","
            "\"os_name\":\"Debian \\u003c12\\u003e \\u0026 more\""
            ",\"os_build\":\"6.1.0-13-amd64\""
            ",\"cpu_model\":\"" +
                std::string(95, 'm') +
                "\""
                ",\"cpu_cores\":1,\"mem_mb\":2");
  // Empty strings and zero numbers are left out, so a default OsInfo writes nothing, not even a
  // comma, and os_version appears only when set.
  EXPECT_EQ(members(OsInfo{}), "");
  OsInfo version_only;
  version_only.os_version = "10";
  version_only.mem_mb = 4294967295u;
  EXPECT_EQ(members(version_only), ",\"os_version\":\"10\",\"mem_mb\":4294967295");
}

TEST(SysinfoStats, FromFixtureTree) {
  // The time and the core count are arguments: 42 and 8 are passed through rather than read from
  // files.
  const StatsSample s = stats_collect(kFixture, 42, 8);
  ASSERT_TRUE(s.cpu);
  EXPECT_EQ(s.cpu->idle, 46845166u);
  EXPECT_EQ(s.cpu->total, 60553557u);
  EXPECT_EQ(s.cores, 8);
  ASSERT_TRUE(s.mem);
  EXPECT_EQ(s.mem->total, 8041312ull * 1024);
  EXPECT_EQ(s.mem->avail, 4020656ull * 1024);
  ASSERT_TRUE(s.net);
  // eth0, wlan0 and enp3s0; not lo, docker0, veth1234, br-abcdef or wg0.
  EXPECT_EQ(s.net->rx, 21083718u + 300000u + 1u);
  EXPECT_EQ(s.net->tx, 85723u + 400000u + 2u);
  // The snap loop device, the bind mount of the root device, a mount point
  // that is not a directory and the CD are left out.
  std::vector<std::string> names;
  // For every disk, only the root carries sys, and each reports a non-zero total with free no
  // greater than it.
  for (const auto& d : s.disks) {
    names.push_back(d.name);
    EXPECT_EQ(d.sys, d.name == "/");
    EXPECT_GT(d.space.total, 0u);
    EXPECT_LE(d.space.free, d.space.total);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"/", "/data", "/mnt/with space"}));
}

// The cpu, mem and net keys are omitted rather than written as zeros, and disks follows v and t_ms
// directly.
TEST(SysinfoStats, MissingFilesLeaveTheirPartsOut) {
  testing::TempDir dir;
  const std::string json = stats_result_json(stats_collect(SysPaths{dir.path()}, 7, 0));
  // Only the root directory itself is there.
  ASSERT_EQ(json.rfind("{\"v\":1,\"t_ms\":7,\"disks\":[{\"name\":\"/\",\"total\":", 0), 0u) << json;
  EXPECT_EQ(json.find("cpu"), std::string::npos);
  EXPECT_EQ(json.find("mem"), std::string::npos);
  EXPECT_EQ(json.find("net"), std::string::npos);
}

// cores goes inside cpu only when non-zero, sys is written only when true, names are JSON-escaped
// and 64-bit counters print in full.
TEST(SysinfoStats, ResultJson) {
  StatsSample s;
  s.t_ms = 5;
  EXPECT_EQ(stats_result_json(s), "{\"v\":1,\"t_ms\":5}");
  s.cpu = sysinfo::CpuTimes{3, 9};
  EXPECT_EQ(stats_result_json(s), "{\"v\":1,\"t_ms\":5,\"cpu\":{\"idle\":3,\"total\":9}}");
  s.cores = 2;
  s.mem = sysinfo::MemBytes{1024, 512};
  s.disks = {{"/", {100, 50}, true}, {"/a\"b", {10, 1}, false}};
  s.net = sysinfo::NetTotals{7, 18446744073709551615ull};
  EXPECT_EQ(stats_result_json(s),
            "{\"v\":1,\"t_ms\":5,\"cpu\":{\"idle\":3,\"total\":9,\"cores\":2},"
            "\"mem\":{\"total\":1024,\"avail\":512},"
            "\"disks\":[{\"name\":\"/\",\"total\":100,\"free\":50,\"sys\":true},"
            "{\"name\":\"/a\\\"b\",\"total\":10,\"free\":1}],"
            "\"net\":{\"rx\":7,\"tx\":18446744073709551615}}");
}

TEST(SysinfoNics, FromFixtureTree) {
  const std::vector<Ipv4Entry> ipv4 = {
      {"eth0", 0xC0A8020A, 0xFFFFFF00u},  {"lo", 0x7F000001, 0xFF000000u},
      {"eth0", 0x0A000005, std::nullopt}, {"docker0", 0xAC110001, 0xFFFF0000u},
      {"eth0", 0xC0A8020A, 0xFFFFFF00u},  // the same text again
  };
  EXPECT_EQ(
      nics_result_json(42, nics_collect(kFixture, ipv4)),
      "{\"v\":1,\"t_ms\":42,\"nics\":["
      "{\"name\":\"eth0\",\"mac\":\"52:54:00:12:34:56\",\"up\":true,\"speed\":1000000000,"
      "\"rx\":21083718,\"tx\":85723,\"ipv4\":[\"192.168.2.10/24\",\"10.0.0.5\"],"
      "\"ipv6\":[\"2001:db8::1:0:0:1/64\"],\"gw\":[\"192.168.2.1\"],"
      "\"dns\":[\"192.168.2.1\",\"2001:db8::53\",\"9.9.9.9\"]},"
      "{\"name\":\"wlan0\",\"up\":true,\"rx\":300000,\"tx\":400000,\"ipv6\":[\"2001::abcd/128\"]},"
      "{\"name\":\"enp3s0\",\"mac\":\"aa:bb:cc:dd:ee:ff\",\"up\":false,\"rx\":1,\"tx\":2}]}");
}

// Without proc/net/dev the list is empty, even when an IPv4 entry names an interface. Twenty lines
// after the two headers are cut to kMaxNics. eth0 reports its 1st and 9th numbers as rx 1 and tx
// 9, and is down with no other file.
TEST(SysinfoNics, OnlyNetDevIsRequired) {
  testing::TempDir dir;
  EXPECT_EQ(nics_result_json(1, nics_collect(SysPaths{dir.path()}, {{"eth0", 1, std::nullopt}})),
            "{\"v\":1,\"t_ms\":1,\"nics\":[]}");
  ASSERT_EQ(mkdir(dir.file("proc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("proc/net").c_str(), 0755), 0);
  std::string dev = "h1\nh2\n";
  for (int i = 0; i < 20; ++i) dev += "eth" + std::to_string(i) + ": 1 2 3 4 5 6 7 8 9\n";
  testing::write_file(dir.file("proc/net/dev"), dev);
  const std::vector<Nic> nics = nics_collect(SysPaths{dir.path()}, {});
  ASSERT_EQ(nics.size(), kMaxNics);
  EXPECT_EQ(nics_result_json(1, {nics[0]}),
            "{\"v\":1,\"t_ms\":1,\"nics\":[{\"name\":\"eth0\",\"up\":false,\"rx\":1,\"tx\":9}]}");
}

TEST(SysinfoNics, ListsAreCapped) {
  std::vector<Ipv4Entry> ipv4;
  for (uint32_t i = 0; i < 12; ++i) ipv4.push_back({"eth0", 0x0A000000 + i, std::nullopt});
  const std::vector<Nic> nics = nics_collect(kFixture, ipv4);
  ASSERT_FALSE(nics.empty());
  ASSERT_EQ(nics[0].ipv4.size(), kMaxNicIpv4);
  EXPECT_EQ(nics[0].ipv4.back(), "10.0.0.7");
}

// ---- the real machine

TEST(SysinfoRealMachine, Description) {
  const OsInfo info = os_info_load(SysPaths{});
  EXPECT_FALSE(info.os_name.empty());
  EXPECT_LE(info.os_name.size(), kOsNameMax);
  EXPECT_FALSE(info.os_build.empty());
  EXPECT_GE(info.cpu_cores, 1);
  EXPECT_GT(info.mem_mb, 64u);
  // The text is a valid object only if every member is well-formed JSON with its leading comma.
  const std::string text = "{\"id\":1" + members(info) + "}";
  auto doc = json_parse(text);
  ASSERT_TRUE(doc.ok()) << text;
  EXPECT_EQ(json_get_int(&doc->root(), "cpu_cores", 0), info.cpu_cores);
}

TEST(SysinfoRealMachine, Stats) {
  // The fake clock fixes the time, so t_ms must equal its monotonic value rather than any real
  // time.
  testing::FakeClock clock(123456);
  auto result = sys_stats_result(SysPaths{}, clock);
  ASSERT_TRUE(result.ok());
  auto doc = json_parse(*result);
  ASSERT_TRUE(doc.ok()) << *result;
  const json_value* root = &doc->root();
  EXPECT_EQ(json_get_int(root, "v", 0), 1);
  EXPECT_EQ(json_get_int(root, "t_ms", 0), clock.monotonic_ms());
  const json_value* cpu = json_get(root, "cpu");
  ASSERT_NE(cpu, nullptr) << *result;
  EXPECT_GT(json_get_int(cpu, "total", 0), 0);
  EXPECT_LE(json_get_int(cpu, "idle", -1), json_get_int(cpu, "total", 0));
  // cores must equal sysconf's online processor count.
  EXPECT_EQ(json_get_int(cpu, "cores", 0), sysconf(_SC_NPROCESSORS_ONLN));
  const json_value* mem = json_get(root, "mem");
  ASSERT_NE(mem, nullptr);
  EXPECT_GT(json_get_int(mem, "avail", 0), 0);
  EXPECT_LE(json_get_int(mem, "avail", 0), json_get_int(mem, "total", 0));
  const json_value* disks = json_get(root, "disks");
  ASSERT_NE(disks, nullptr);
  ASSERT_GE(disks->size(), 1u);
  const json_value& first = disks->items()[0];
  EXPECT_EQ(json_get_string(&first, "name"), "/");
  EXPECT_TRUE(json_get_bool(&first, "sys", false));
  EXPECT_LE(json_get_int(&first, "free", -1), json_get_int(&first, "total", 0));
  EXPECT_NE(json_get(root, "net"), nullptr);  // lo alone is enough for the part to be there

  // The counters only grow.
  auto later = json_parse(*sys_stats_result(SysPaths{}, clock));
  ASSERT_TRUE(later.ok());
  EXPECT_GE(json_get_int(json_get(&later->root(), "cpu"), "total", 0),
            json_get_int(cpu, "total", 0));
}

// Every listed interface must pass the physical filter and exist under /sys/class/net, and each
// must carry an up member.
TEST(SysinfoRealMachine, Nics) {
  auto result = sys_nics_result(SysPaths{});
  ASSERT_TRUE(result.ok());
  auto doc = json_parse(*result);
  ASSERT_TRUE(doc.ok()) << *result;
  const json_value* nics = json_get(&doc->root(), "nics");
  ASSERT_NE(nics, nullptr);
  ASSERT_TRUE(nics->is_array());
  std::set<std::string> names;
  for (const json_value& nic : nics->items()) {
    const std::string name(json_get_string(&nic, "name"));
    names.insert(name);
    EXPECT_TRUE(sysinfo::is_physical_nic(name)) << name;
    struct stat st {};
    EXPECT_EQ(stat(("/sys/class/net/" + name).c_str(), &st), 0) << name;
    EXPECT_NE(json_get(&nic, "up"), nullptr);
  }
  EXPECT_EQ(names.count("lo"), 0u);
  // The interface of the default route, when there is one, is listed with
  // its gateway.
  const std::string route = testing::read_file("/proc/net/route");
  // default_gateway is run on the live route table, so a listed interface that has a default route
  // must also carry a gw member.
  for (const json_value& nic : nics->items()) {
    const std::string name(json_get_string(&nic, "name"));
    if (sysinfo::default_gateway(route, name)) {
      EXPECT_NE(json_get(&nic, "gw"), nullptr) << name;
    }
  }
}

}  // namespace
}  // namespace tolvex

#include "net/tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "base/clock.h"
#include "base/random.h"
#include "net/test_peer.h"
#include "net/tls_internal.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

using testing::ScriptedPeer;
using testing::sleep_ms;
using testing::TempDir;
using testing::write_file;

TEST(TlsNames, DnsEntries) {
  struct Case {
    const char* entry;
    const char* host;
    bool match;
  } cases[] = {
      {"example.test", "example.test", true},
      {"Example.TEST", "example.test", true},
      {"example.test", "example.test.", true},  // one trailing dot of the host is ignored
      {"example.test", "example.test..", false},
      {"*.example.test", "a.example.test", true},
      {"*.example.test", "A.Example.Test", true},
      {"*.example.test", "a.b.example.test", false},  // exactly one label
      {"*.example.test", "example.test", false},
      {"*.example.test", ".example.test", false},
      {"a.*.example.test", "a.b.example.test", false},  // "*" only as the whole first label
      {"a*.example.test", "ab.example.test", false},
      {"*", "localhost", true},
      {"sub.example.test", "example.test", false},
      {"under_score.test", "UNDER_SCORE.test", true},
      {"-bad.test", "-bad.test", true},  // not a host name: whole texts compared
      {"-bad.test", "-BAD.test", true},
      {"exa mple.test", "exa mple.test", true},
      {"*.example.test", "*.example.test", true},  // a host "*" is not a host name either
      {"", "", true},
      {"example.test", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dns_entry_matches(c.entry, c.host), c.match) << c.entry << " vs " << c.host;
  }
}

TEST(TlsNames, IpEntries) {
  const uint8_t v4[4] = {127, 0, 0, 1};
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const uint8_t compat[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1};
  const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

  EXPECT_EQ(ip_literal_bytes("127.0.0.1").size(), 4u);
  EXPECT_EQ(ip_literal_bytes("::1").size(), 16u);
  EXPECT_TRUE(ip_literal_bytes("example.test").empty());
  EXPECT_TRUE(ip_literal_bytes("[::1]").empty());
  EXPECT_TRUE(ip_literal_bytes("1.2.3").empty());

  EXPECT_TRUE(ip_entry_matches(v4, 4, ip_literal_bytes("127.0.0.1")));
  EXPECT_FALSE(ip_entry_matches(v4, 4, ip_literal_bytes("127.0.0.2")));
  EXPECT_TRUE(ip_entry_matches(mapped, 16, ip_literal_bytes("127.0.0.1")));   // v4 host, mapped entry
  EXPECT_TRUE(ip_entry_matches(v4, 4, ip_literal_bytes("::ffff:127.0.0.1")));  // and the other way
  EXPECT_FALSE(ip_entry_matches(compat, 16, ip_literal_bytes("127.0.0.1")));
  EXPECT_FALSE(ip_entry_matches(loop6, 16, ip_literal_bytes("127.0.0.1")));
  EXPECT_TRUE(ip_entry_matches(loop6, 16, ip_literal_bytes("::1")));
  EXPECT_FALSE(ip_entry_matches(v4, 3, ip_literal_bytes("127.0.0.1")));
}

TEST(TlsClock, UtcConversionAgreesWithTheSystem) {
  std::vector<int64_t> samples = {0,          -1,          86399,       86400,       951782400 /* 2000-02-29 */,
                                  2147483647, 2147483648,  4102444800,  -2208988800, 253402300799,
                                  1709210096, -62135596800};
  for (int i = 0; i < 2000; ++i) samples.push_back(int64_t(random_below(uint64_t(1) << 38)) - (int64_t(1) << 36));
  for (int64_t t : samples) {
    struct tm ours{};
    struct tm sys{};
    const time_t tt = time_t(t);
    ASSERT_NE(gmtime_r(&tt, &sys), nullptr);
    ASSERT_TRUE(utc_from_unix(t, &ours)) << t;
    EXPECT_EQ(ours.tm_year, sys.tm_year) << t;
    EXPECT_EQ(ours.tm_mon, sys.tm_mon) << t;
    EXPECT_EQ(ours.tm_mday, sys.tm_mday) << t;
    EXPECT_EQ(ours.tm_hour, sys.tm_hour) << t;
    EXPECT_EQ(ours.tm_min, sys.tm_min) << t;
    EXPECT_EQ(ours.tm_sec, sys.tm_sec) << t;
    EXPECT_EQ(ours.tm_wday, sys.tm_wday) << t;
    EXPECT_EQ(ours.tm_yday, sys.tm_yday) << t;
  }
  const int64_t now = agent_calendar_time();
  EXPECT_LE(std::llabs(now - int64_t(time(nullptr))), 1);
}

TEST(TlsRoots, ScansPemBundlesInOrder) {
  TempDir dir;
  const std::string empty = dir.path() + "/empty.pem";
  const std::string mixed = dir.path() + "/mixed.pem";
  const std::string later = dir.path() + "/later.pem";
  write_file(empty, "no certificates here\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  write_file(mixed,
             "# comment\n"
             "-----BEGIN CERTIFICATE-----\nAQID\r\nBA==\n-----END CERTIFICATE-----\n"    // 01 02 03 04
             "-----BEGIN CERTIFICATE-----\nAQ*D\n-----END CERTIFICATE-----\n"           // bad byte: dropped
             "-----BEGIN CERTIFICATE-----\n \t\n-----END CERTIFICATE-----\n"            // empty: dropped
             "-----BEGIN CERTIFICATE-----\n/w\n-----END CERTIFICATE-----trailing"      // ff
             "-----BEGIN CERTIFICATE-----\nBQ==\n");                                    // no END line
  write_file(later, "-----BEGIN CERTIFICATE-----\nBwc=\n-----END CERTIFICATE-----\n");

  std::vector<std::string> seen;
  auto collect = [&](const uint8_t* der, size_t len) { seen.emplace_back(reinterpret_cast<const char*>(der), len); };
  load_roots_from({dir.path() + "/missing.pem", empty, mixed, later}, collect);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(seen[1], std::string("\xff", 1));

  // A file that yields nothing does not stop the search.
  seen.clear();
  load_roots_from({empty, later}, collect);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::string("\x07\x07", 2));

  EXPECT_STREQ(kSystemBundlePaths[0], "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_STREQ(kSystemBundlePaths[5], "/etc/ssl/cert.pem");
}

TEST(TlsRoots, BuiltInRootIsIsrgRootX1) {
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  ASSERT_EQ(kBuiltinRootDerSize, 1391u);
  ASSERT_EQ(mbedtls_x509_crt_parse_der(&crt, kBuiltinRootDer, kBuiltinRootDerSize), 0);
  char subject[256];
  mbedtls_x509_dn_gets(subject, sizeof subject, &crt.subject);
  EXPECT_STREQ(subject, "C=US, O=Internet Security Research Group, CN=ISRG Root X1");
  EXPECT_TRUE(crt.ca_istrue);
  mbedtls_x509_crt_free(&crt);
}

class TlsHandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tls_global_init().ok()); }
  static void TearDownTestSuite() { tls_global_free(); }
};

TEST_F(TlsHandshakeTest, InitialisesOnceAndRefusesWhenFreed) {
  EXPECT_TRUE(tls_global_init().ok());  // a second call does nothing
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  tcp_conn conn{UniqueFd(fds[0])};
  UniqueFd other(fds[1]);
  tls_global_free();
  auto s = tls_client_handshake(conn, "example.test", 1000);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "tls: not initialised");
  ASSERT_TRUE(tls_global_init().ok());
}

TEST_F(TlsHandshakeTest, FailuresOfThePeer) {
  struct Case {
    const char* name;
    std::function<void(int)> script;
    int64_t timeout_ms;
    std::string want;
  } cases[] = {
      {"silent peer", [](int) { sleep_ms(1200); }, 500, "tls: handshake timeout"},
      {"peer hangs up after the ClientHello",
       [](int fd) {
         char hello[512];
         (void)::recv(fd, hello, sizeof hello, 0);
       },
       3000,
       "tls: connection closed during handshake"},
      {"peer speaks plain HTTP",
       [](int fd) {
         sleep_ms(50);
         testing::send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
         sleep_ms(300);
       },
       3000, "tls: handshake failed (mbedtls -0x7200)"},
  };
  for (Case& c : cases) {
    ScriptedPeer peer(c.script);
    auto conn = tcp_dial("127.0.0.1", peer.port(), 2000);
    ASSERT_TRUE(conn.ok());
    const int64_t start = monotonic_ms();
    auto s = tls_client_handshake(**conn, "example.test", c.timeout_ms);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.message(), c.want) << c.name;
    EXPECT_LT(monotonic_ms() - start, c.timeout_ms + 500) << c.name;
    tcp_shutdown(**conn);
  }
}

TEST_F(TlsHandshakeTest, ShutdownDuringHandshake) {
  std::atomic<bool> done{false};
  ScriptedPeer peer([&](int) {
    while (!done) sleep_ms(10);
  });
  auto conn = tcp_dial("127.0.0.1", peer.port(), 2000);
  ASSERT_TRUE(conn.ok());
  std::thread killer([&] {
    sleep_ms(200);
    tcp_shutdown(**conn);
  });
  auto s = tls_client_handshake(**conn, "example.test", 5000);
  killer.join();
  done = true;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "tls: connection closed during handshake");
}

}  // namespace
}  // namespace tolvex

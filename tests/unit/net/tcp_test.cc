#include "net/tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "net/test_peer.h"

namespace tolvex {
namespace {

using testing::LoopbackListener;
using testing::ScriptedPeer;

TEST(TcpDial, RefusedPortNamesAddressStepAndReason) {
  // A bound socket that does not listen keeps the port ours and refuses.
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  auto conn = tcp_dial("127.0.0.1", port, 2000);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.message(), "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
  auto v6 = tcp_dial("::1", port, 2000);
  ASSERT_FALSE(v6.ok());
  // IPv6 literals are written in brackets.
  EXPECT_EQ(v6.message().rfind("dial tcp [::1]:" + port + ": ", 0), 0u) << v6.message();
}

TEST(TcpDial, UnresponsiveAddressTimesOutAfterTheGivenTime) {
  // A listener with a full accept queue drops further SYNs, as a filtered
  // address would.
  LoopbackListener full(0);
  auto first = tcp_dial("127.0.0.1", full.port, 2000);
  ASSERT_TRUE(first.ok()) << first.message();
  std::vector<tcp_conn_ptr> queued;
  queued.push_back(std::move(first).value());
  // The queue may take one more before it is full; fill it.
  for (int i = 0; i < 3; ++i) {
    auto more = tcp_dial("127.0.0.1", full.port, 300);
    if (!more.ok()) break;
    queued.push_back(std::move(more).value());
  }
  const int64_t start = monotonic_ms();
  auto conn = tcp_dial("127.0.0.1", full.port, 700);
  const int64_t took = monotonic_ms() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.message(), "dial tcp 127.0.0.1:" + full.port + ": i/o timeout");
  EXPECT_GE(took, 650);
  EXPECT_LT(took, 1500);
}

TEST(TcpDial, NumericHostAndDefaultTimeout) {
  ScriptedPeer peer([](int fd) { testing::send_all(fd, "hi"); });
  auto conn = tcp_dial("127.0.0.1", peer.port(), 0);  // 0: the default 15 s
  ASSERT_TRUE(conn.ok()) << conn.message();
  char buf[8];
  auto n = tcp_read(**conn, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
  // The peer closed after writing: end of stream is 0, not an error.
  n = tcp_read(**conn, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST(TcpConn, ShutdownWakesBlockedReaderWithinOneSlice) {
  std::atomic<bool> done{false};
  ScriptedPeer peer([&](int) {
    while (!done) testing::sleep_ms(10);
  });
  auto conn = tcp_dial("127.0.0.1", peer.port(), 2000);
  ASSERT_TRUE(conn.ok());
  std::atomic<int64_t> returned_at{0};
  std::string message;
  std::thread reader([&] {
    char buf[16];
    auto n = tcp_read(**conn, buf, sizeof buf);
    message = n.ok() ? "ok" : n.message();
    returned_at = monotonic_ms();
  });
  testing::sleep_ms(300);
  const int64_t shut_at = monotonic_ms();
  tcp_shutdown(**conn);
  reader.join();
  done = true;
  EXPECT_EQ(message, "use of closed network connection");
  EXPECT_LE(returned_at - shut_at, kWaitSliceMs + 100);
  // Later calls see the closed connection at once.
  EXPECT_EQ(tcp_write(**conn, "x", 1, 1000).message(), "use of closed network connection");
  EXPECT_EQ(tcp_wait(**conn, false, 1000), -1);
}

TEST(TcpConn, WriteTimesOutWhenThePeerDoesNotRead) {
  std::atomic<bool> done{false};
  ScriptedPeer peer([&](int) {
    while (!done) testing::sleep_ms(10);
  });
  auto conn = tcp_dial("127.0.0.1", peer.port(), 2000);
  ASSERT_TRUE(conn.ok());
  const std::string big(64 << 20, 'x');
  const int64_t start = monotonic_ms();
  Status st = tcp_write(**conn, big.data(), big.size(), 300);
  done = true;
  EXPECT_EQ(st.message(), "i/o timeout");
  EXPECT_LT(monotonic_ms() - start, 5000);
  EXPECT_TRUE(tcp_write(**conn, nullptr, 0, 0).ok());  // nothing to write succeeds at once
}

TEST(TcpConn, ResetByPeerIsAReadError) {
  ScriptedPeer peer([](int fd) {
    char c;
    (void)::recv(fd, &c, 1, 0);  // wait until the client is surely connected
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // close sends RST
  });
  auto conn = tcp_dial("127.0.0.1", peer.port(), 2000);
  ASSERT_TRUE(conn.ok()) << conn.message();
  ASSERT_TRUE(tcp_write(**conn, "x", 1, 1000).ok());
  testing::sleep_ms(100);
  char buf[8];
  auto n = tcp_read(**conn, buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.message(), "read: connection reset by peer");
}

TEST(TcpConn, WaitTimesOut) {
  std::atomic<bool> done{false};
  ScriptedPeer peer([&](int) {
    while (!done) testing::sleep_ms(10);
  });
  auto conn = tcp_dial("127.0.0.1", peer.port(), 2000);
  ASSERT_TRUE(conn.ok());
  const int64_t start = monotonic_ms();
  EXPECT_EQ(tcp_wait(**conn, false, 450), 0);
  EXPECT_GE(monotonic_ms() - start, 440);
  EXPECT_EQ(tcp_wait(**conn, false, -5), 0);
  EXPECT_EQ(tcp_wait(**conn, true, 100), 1);
  done = true;
}

// The session reader waits on its socket until the silence limit; an
// interruption must end that wait at once without closing anything, whether
// it comes during the wait or just before it, and must not linger to cut a
// later wait short.
TEST(TcpConn, InterruptEndsOneReadWaitAndKeepsTheConnection) {
  std::atomic<bool> send_now{false};
  std::atomic<bool> done{false};
  ScriptedPeer peer([&](int fd) {
    while (!send_now) testing::sleep_ms(5);
    (void)::send(fd, "y", 1, MSG_NOSIGNAL);
    while (!done) testing::sleep_ms(10);
  });
  auto conn = tcp_dial("127.0.0.1", peer.port(), 2000);
  ASSERT_TRUE(conn.ok());

  std::atomic<int64_t> interrupted_at{0};
  std::thread interrupter([&] {
    testing::sleep_ms(200);
    interrupted_at = monotonic_ms();
    tcp_interrupt_read(**conn);
  });
  EXPECT_EQ(tcp_wait(**conn, false, 30000), 0);
  const int64_t returned_at = monotonic_ms();
  interrupter.join();
  EXPECT_LT(returned_at - interrupted_at, 1000);

  tcp_interrupt_read(**conn);  // before the wait: taken by the next one only
  int64_t start = monotonic_ms();
  EXPECT_EQ(tcp_wait(**conn, false, 30000), 0);
  EXPECT_LT(monotonic_ms() - start, 1000);
  start = monotonic_ms();
  EXPECT_EQ(tcp_wait(**conn, false, 300), 0);
  EXPECT_GE(monotonic_ms() - start, 290) << "an old interruption cut a later wait short";

  EXPECT_EQ(tcp_wait(**conn, true, 1000), 1);  // writes never see it
  send_now = true;
  ASSERT_EQ(tcp_wait(**conn, false, 5000), 1);
  char c = 0;
  auto n = tcp_read(**conn, &c, 1);
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(c, 'y');
  done = true;
}

TEST(TcpListener, AcceptsOnTheLocalPageAddress) {
  uint16_t port = 0;
  auto listener = tcp_listen_local(&port);
  ASSERT_TRUE(listener.ok()) << listener.message();
  EXPECT_NE(port, 0);
  EXPECT_STREQ(tcp_listener_address(listener->get()), "127.6.6.6");
  EXPECT_STREQ(tcp_listener_address(nullptr), "127.6.6.6");

  auto client = tcp_dial("127.6.6.6", std::to_string(port), 2000);
  ASSERT_TRUE(client.ok()) << client.message();
  tcp_conn_ptr server = tcp_accept(**listener, 2000);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(tcp_write(*server, "page", 4, 1000).ok());
  char buf[8];
  auto n = tcp_read(**client, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "page");

  // Not reachable on the usual loopback address.
  EXPECT_FALSE(tcp_dial("127.0.0.1", std::to_string(port), 1000).ok());
}

TEST(TcpListener, AcceptTimesOutAndStopWakesIt) {
  uint16_t port = 0;
  auto listener = tcp_listen_local(&port);
  ASSERT_TRUE(listener.ok());
  int64_t start = monotonic_ms();
  EXPECT_EQ(tcp_accept(**listener, 300), nullptr);
  EXPECT_GE(monotonic_ms() - start, 290);

  std::thread stopper([&] {
    testing::sleep_ms(200);
    (*listener)->stop();
  });
  start = monotonic_ms();
  EXPECT_EQ(tcp_accept(**listener, 10000), nullptr);
  stopper.join();
  EXPECT_LT(monotonic_ms() - start, 200 + kWaitSliceMs + 150);
}

}  // namespace
}  // namespace tolvex

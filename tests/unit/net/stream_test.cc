#include "net/stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "net/test_peer.h"

namespace tolvex {
namespace {

using testing::ScriptedPeer;
using testing::send_all;
using testing::sleep_ms;

// Clears the proxy variables for the test and restores nothing: the unit
// test process never wants a proxy.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }

  net_stream_ptr open_plain(const std::string& port) {
    auto s = stream_open(false, "127.0.0.1", port, 2000);
    EXPECT_TRUE(s.ok()) << s.message();
    return s.ok() ? std::move(s).value() : nullptr;
  }
};

std::string unread_text(net_stream& s) {
  return std::string(reinterpret_cast<const char*>(s.unread_data()), s.unread_size());
}

TEST_F(StreamTest, ReadHeaderFindsTheBlankLineAcrossWrites) {
  ScriptedPeer peer([](int fd) {
    send_all(fd, "HTTP/1.1 101 Switching\r\nUpgrade: web");
    sleep_ms(50);
    send_all(fd, "socket\r\n\r");
    sleep_ms(50);
    send_all(fd, "\nFRAME");
    sleep_ms(200);
  });
  auto s = open_plain(peer.port());
  ASSERT_NE(s, nullptr);
  auto len = stream_read_header(*s, monotonic_ms() + 2000);
  ASSERT_TRUE(len.ok()) << len.message();
  const std::string header = "HTTP/1.1 101 Switching\r\nUpgrade: websocket\r\n\r\n";
  EXPECT_EQ(*len, header.size());
  s->consume(*len);
  while (s->unread_size() < 5) ASSERT_TRUE(stream_fill(*s, 1000).ok());
  EXPECT_EQ(unread_text(*s), "FRAME");
}

TEST_F(StreamTest, ReadHeaderLimits) {
  struct Case {
    const char* name;
    std::function<void(int)> script;
    int64_t deadline_ms;
    std::string want;  // empty: success
  } cases[] = {
      {"65536 bytes without the blank line are still waited on",
       [](int fd) {
         send_all(fd, std::string(65536, 'a'));
         sleep_ms(300);
         send_all(fd, "\r\n\r\n");
         sleep_ms(300);
       },
       3000, ""},
      {"65537 bytes without the blank line are too many",
       [](int fd) {
         send_all(fd, std::string(65537, 'a'));
         sleep_ms(1000);
       },
       3000, "websocket: bad handshake (response header too large)"},
      {"the peer closing first is an unexpected EOF",
       [](int fd) { send_all(fd, "HTTP/1.1 200 OK\r\n"); }, 3000, "websocket: bad handshake (unexpected EOF)"},
      {"a silent peer runs into the deadline", [](int) { sleep_ms(800); }, 300, "websocket: handshake timeout"},
  };
  for (Case& c : cases) {
    ScriptedPeer peer(c.script);
    auto s = open_plain(peer.port());
    ASSERT_NE(s, nullptr);
    const int64_t start = monotonic_ms();
    auto len = stream_read_header(*s, start + c.deadline_ms);
    if (c.want.empty()) {
      EXPECT_TRUE(len.ok()) << c.name << ": " << len.message();
      if (len.ok()) {
        EXPECT_EQ(*len, 65540u) << c.name;
      }
    } else {
      EXPECT_FALSE(len.ok()) << c.name;
      if (!len.ok()) {
        EXPECT_EQ(len.message(), c.want) << c.name;
      }
    }
    EXPECT_LT(monotonic_ms() - start, c.deadline_ms + 500) << c.name;
    stream_shutdown(*s);
  }
}

TEST_F(StreamTest, FillReportsTimeoutAndEndOfStream) {
  ScriptedPeer peer([](int fd) {
    sleep_ms(400);
    send_all(fd, "x");
  });
  auto s = open_plain(peer.port());
  ASSERT_NE(s, nullptr);
  const int64_t created = s->last_received();
  auto r = stream_fill(*s, 100);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);  // time-out
  EXPECT_EQ(s->last_received(), created);
  r = stream_fill(*s, 2000);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(*r);
  EXPECT_GE(s->last_received(), created + 300);
  s->consume(1);
  r = stream_fill(*s, 2000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_F(StreamTest, BufferKeepsUnreadBytesInOrderWhileCompacting) {
  // A byte pattern consumed in uneven steps exercises every move of the
  // unread bytes to the front and every growth.
  std::string pattern(600000, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = char((i * 7 + i / 251) & 0xff);
  std::atomic<bool> done{false};
  ScriptedPeer peer([&](int fd) {
    send_all(fd, pattern);
    while (!done) sleep_ms(10);  // no end of stream while bytes are still wanted
  });
  auto s = open_plain(peer.port());
  ASSERT_NE(s, nullptr);
  size_t checked = 0;
  size_t step = 1;
  while (checked < pattern.size()) {
    if (s->unread_size() == 0 || (step % 3 == 0 && s->unread_size() < 40000)) {
      auto r = stream_fill(*s, 2000);
      ASSERT_TRUE(r.ok()) << r.message() << " at " << checked;
    }
    const size_t take = std::min({s->unread_size(), step * 997 % 20011 + 1, pattern.size() - checked});
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(s->unread_data()), take), pattern.substr(checked, take))
        << "at " << checked;
    s->consume(take);
    checked += take;
    ++step;
  }
  done = true;
}

TEST_F(StreamTest, FillStopsAtTheBufferCap) {
  std::atomic<bool> done{false};
  ScriptedPeer peer([&](int fd) {
    send_all(fd, std::string(5 << 20, 'z'));
    while (!done) sleep_ms(10);
  });
  auto s = open_plain(peer.port());
  ASSERT_NE(s, nullptr);
  Result<bool> r = true;
  while (r.ok()) r = stream_fill(*s, 2000);
  done = true;
  EXPECT_EQ(r.message(), "websocket: read limit exceeded");
  EXPECT_GT(s->unread_size(), kInputMaxCapacity - kInputFreeWanted);
  EXPECT_LE(s->unread_size(), kInputMaxCapacity);
  s->release_buffer();
  EXPECT_EQ(s->unread_size(), 0u);
}

TEST_F(StreamTest, ShutdownWakesAReaderAndStopsWrites) {
  std::atomic<bool> done{false};
  ScriptedPeer peer([&](int) {
    while (!done) sleep_ms(10);
  });
  auto s = open_plain(peer.port());
  ASSERT_NE(s, nullptr);
  std::string message;
  int64_t returned_at = 0;
  std::thread reader([&] {
    bool would_block = false;
    char buf[16];
    auto n = stream_read(*s, buf, sizeof buf, 10000, &would_block);
    message = n.ok() ? "ok" : n.message();
    returned_at = monotonic_ms();
  });
  sleep_ms(200);
  const int64_t shut_at = monotonic_ms();
  stream_shutdown(*s);
  reader.join();
  done = true;
  EXPECT_TRUE(s->closed());
  EXPECT_EQ(message, "use of closed network connection");
  EXPECT_LE(returned_at - shut_at, kWaitSliceMs + 100);
  EXPECT_EQ(stream_write(*s, "x", 1).message(), "use of closed network connection");
}

TEST_F(StreamTest, ReadReportsWouldBlockThenData) {
  ScriptedPeer peer([](int fd) {
    char c;
    if (::recv(fd, &c, 1, 0) == 1) send_all(fd, std::string(1, c) + "!");
  });
  auto s = open_plain(peer.port());
  ASSERT_NE(s, nullptr);
  bool would_block = false;
  char buf[8];
  auto n = stream_read(*s, buf, sizeof buf, 100, &would_block);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(would_block);
  ASSERT_TRUE(stream_write(*s, "q", 1).ok());
  std::string got;
  while (got.size() < 2) {
    n = stream_read(*s, buf, sizeof buf, 2000, &would_block);
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "q!");
  n = stream_read(*s, buf, sizeof buf, 2000, &would_block);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(would_block);  // end of stream
}

// A fake HTTP proxy: records the CONNECT request and answers with reply.
struct FakeProxy {
  explicit FakeProxy(std::string reply_text, std::string after = "")
      : peer([this, reply_text, after](int fd) {
          received.set_value(testing::recv_until(fd, "\r\n\r\n"));
          send_all(fd, reply_text);
          if (!after.empty()) {
            sleep_ms(100);
            send_all(fd, after);
          }
          sleep_ms(300);
        }) {}
  std::string request() { return future.get(); }

  std::promise<std::string> received;
  std::shared_future<std::string> future = received.get_future().share();
  ScriptedPeer peer;
};

TEST_F(StreamTest, TunnelsThroughAProxyWithDecodedCredentials) {
  FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", "from target");
  ::setenv("HTTP_PROXY", ("http://us%3Aer:p%40ss@127.0.0.1:" + proxy.peer.port()).c_str(), 1);
  auto s = stream_open(false, "target.example.test", "8080", 3000);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(s.value()->unread_size(), 0u);
  auto r = stream_fill(**s, 2000);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(unread_text(**s), "from target");
  // "us:er" and "p@ss" joined by the colon typed literally.
  EXPECT_EQ(proxy.request(),
            "CONNECT target.example.test:8080 HTTP/1.1\r\n"
            "Host: target.example.test:8080\r\n"
            "Proxy-Authorization: Basic dXM6ZXI6cEBzcw==\r\n"
            "\r\n");
}

TEST_F(StreamTest, TunnelFailures) {
  struct Case {
    std::string reply;
    const char* target;
    std::string want_message;  // "%s" is the proxy's port
    std::string want_connect_line;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", "t.example.test",
       "proxy 127.0.0.1:%s refused the tunnel (HTTP 407)", "CONNECT t.example.test:443 HTTP/1.1\r\n"},
      {std::string("HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01\x00\x05", 24), "fd00::1",
       "proxy 127.0.0.1:%s sent 5 unexpected byte(s) after its CONNECT response", "CONNECT [fd00::1]:443 HTTP/1.1\r\n"},
      {"garbage\r\n\r\n", "t.example.test", "proxy 127.0.0.1:%s refused the tunnel (HTTP 0)",
       "CONNECT t.example.test:443 HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    FakeProxy proxy(c.reply);
    ::setenv("HTTP_PROXY", ("127.0.0.1:" + proxy.peer.port()).c_str(), 1);
    auto s = stream_open(false, c.target, "443", 3000);
    ASSERT_FALSE(s.ok()) << c.reply;
    std::string want = c.want_message;
    want.replace(want.find("%s"), 2, proxy.peer.port());
    EXPECT_EQ(s.message(), want);
    EXPECT_EQ(proxy.request().substr(0, proxy.request().find("\r\n") + 2), c.want_connect_line);
    EXPECT_EQ(proxy.request().find("Proxy-Authorization"), std::string::npos);
  }
}

TEST_F(StreamTest, BypassAndBadSettingAreDecidedBeforeDialling) {
  ::setenv("HTTPS_PROXY", "https://proxy.example.test:443", 1);
  auto s = stream_open(true, "api.example.test", "443", 1000);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "proxy https://proxy.example.test:443: only http:// proxies are supported");

  // A loopback target ignores the proxy entirely.
  ScriptedPeer peer([](int fd) { send_all(fd, "direct"); });
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto direct = stream_open(false, "127.0.0.1", peer.port(), 2000);
  ASSERT_TRUE(direct.ok()) << direct.message();
}

}  // namespace
}  // namespace tolvex

// The client over real loopback connections: the request bytes it sends,
// where bodies go, redirects, uploads with early answers, cancellation and
// deadlines on a fake clock.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/test_peer.h"
#include "support/fake_clock.h"

namespace tolvex {
namespace {

using testing::FakeClock;
using testing::LoopbackListener;
using testing::recv_until;
using testing::send_all;

// Answers `connections` connections one after another, each with
// script(fd, index), and keeps what every request's head looked like.
class Server {
 public:
  using Script = std::function<void(int fd, int index, const std::string& head)>;
  // The thread starts in the member initializer list. thread_ is declared after listener_, mu_ and
  // heads_, so those already exist when the accept loop first uses them. Connections are served
  // one at a time, in the order they are accepted, with index counting from 0.
  Server(int connections, Script script) : thread_([this, connections, script = std::move(script)] {
    for (int i = 0; i < connections; ++i) {
      // Blocks until the client connects. Once the destructor shuts the listening socket down,
      // accept fails and the loop returns early. That is how a Server told to expect more
      // connections than the test makes still finishes.
      UniqueFd conn(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      // Reads at least up to the blank line that ends the head. The string can also hold bytes
      // past it, which is why the tests below look for body bytes inside head before reading more.
      std::string head = recv_until(conn.get(), "\r\n\r\n");
      {
        // The head is recorded before the script runs, so a test polling heads() sees the request
        // even while the script keeps the connection silent.
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back(head);
      }
      // The script runs on the server thread. A script that never returns stops the next
      // connection from being accepted and keeps the destructor's join from finishing.
      script(conn.get(), i, head);
    }
  }) {}
  // Shutting the listener down wakes a pending accept so the join can complete. It does not end a
  // script that is still blocked, so tests must let their scripts return first.
  ~Server() {
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& port() const { return listener_.port; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port() + path; }
  // Returns a copy taken under the lock, because the server thread may append to the list at the
  // same time.
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  LoopbackListener listener_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A script that ignores the request and writes one fixed response, the same bytes on every
// connection.
Server::Script answer(std::string response) {
  return [response](int fd, int, const std::string&) { send_all(fd, response); };
}

// Connects to the loopback address but asks for a different Host value. This lets the request
// tests tell that the Host line comes from host_header, while the socket uses host and port.
http_endpoint endpoint_for(const Server& server) {
  http_endpoint ep;
  ep.host = "127.0.0.1";
  ep.host_header = "pair.test:" + server.port();
  ep.port = server.port();
  return ep;
}

// Waits for a result while the clock is pushed on, so that deadlines pass
// on the fake clock instead of in real time.
template <class T>
T drive(FakeClock& clock, std::future<T>& result, int64_t step_ms) {
  while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock.advance(step_ms);
  // Each 20 ms of real waiting without a result moves the fake clock by step_ms. With a step of
  // 60000, a 600000 ms deadline is reached after about ten rounds, in well under a second of real
  // time.
  return result.get();
}

TEST(HttpRequest, SendsTheRequestAsWrittenAndReadsTheAnswer) {
  struct Case {
    const char* method;
    std::optional<std::string_view> body;
    // The expected end of the head after the fixed lines. With a body, it is Content-Type and
    // Content-Length (14 is the size of the JSON text) followed by the body. A POST without a body
    // still sends Content-Length: 0, while GET and DELETE send only the blank line.
    std::string want_tail;
  } cases[] = {
      {"POST", R"({"code":"123"})",
       "Content-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"code\":\"123\"}"},
      {"POST", std::nullopt, "Content-Length: 0\r\n\r\n"},
      {"GET", std::nullopt, "\r\n"},
      {"DELETE", std::nullopt, "\r\n"},
  };
  for (const Case& c : cases) {
    std::string received;
    Server server(1, [&](int fd, int, const std::string& head) {
      received = head;
      // The body can arrive after the head in a separate read. When the closing brace is not in
      // head yet, this reads on until it, so received holds the whole request. Cases without a
      // body skip this, since no more bytes will come.
      if (c.body && head.find('}') == std::string::npos) received += recv_until(fd, "}");
      send_all(fd, "HTTP/1.1 201 Created\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
    });
    // The two numbers after the body are the largest answer body accepted and the time allowed in
    // milliseconds, as the limit and deadline tests below show.
    auto r = http_request(endpoint_for(server), c.method, "/api/pair/offers/x?wait=25", c.body, 16384, 5000);
    ASSERT_TRUE(r.ok()) << c.method << ": " << r.message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"ok\":true}");
    // The exact head: the request line with path and query untouched, Host from host_header, then
    // Connection, Accept and User-Agent in this order, then the case's tail.
    EXPECT_EQ(received, std::string(c.method) + " /api/pair/offers/x?wait=25 HTTP/1.1\r\nHost: pair.test:" +
                            server.port() +
                            "\r\nConnection: close\r\nAccept: application/json\r\nUser-Agent: tolvex-agent\r\n" +
                            c.want_tail);
  }
}

TEST(HttpRequest, RefusesBadPathsWithoutConnecting) {
  http_endpoint ep;
  ep.host = "127.0.0.1";
  ep.port = "1";  // nothing listens: a connection attempt would fail differently
  // Each path is bad for its own reason: empty, not starting with a slash, a space, a tab, a DEL
  // byte, and a CR LF that would start a header line of its own. All of them give the same refusal
  // text.
  for (const char* path : {"", "api", "/a b", "/a\tb", "/a\x7f", "/a\r\nX: y"}) {
    auto r = http_request(ep, "GET", path, std::nullopt, 100, 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "内部错误: 请求路径不合法") << path;
  }
}

TEST(HttpRequest, ConnectFailureAndStatusesOfEveryKind) {
  http_endpoint nowhere;
  nowhere.host = "127.0.0.1";
  {
    LoopbackListener closed_port;  // bound, then closed: refused
    nowhere.port = closed_port.port;
  }
  auto refused = http_request(nowhere, "GET", "/", std::nullopt, 100, 1000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), kHttpErrConnect);
  // rfind with position 0 can only match at the start. So this checks that the message begins with
  // the fixed prefix followed by the address tried.
  EXPECT_EQ(refused.message().rfind("连不上服务器: dial tcp 127.0.0.1:", 0), 0u) << refused.message();

  Server server(1, answer("HTTP/1.1 409 Conflict\r\nContent-Length: 7\r\n\r\n{\"a\":1}"));
  // A 409 is not a failure of the call. The status comes back in an ok result together with its
  // body, and the caller judges it.
  auto r = http_request(endpoint_for(server), "POST", "/api/agent/bind", "{}", 100, 5000);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, "{\"a\":1}");
}

TEST(HttpRequest, BodyLimitAndSink) {
  {
    Server server(1, answer("HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"x\":\"123456789\"}"));
    // The body is 17 bytes against a limit of 16, one byte over, so the call fails rather than
    // cutting the body short.
    auto r = http_request(endpoint_for(server), "GET", "/", std::nullopt, 16, 5000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "服务器的回答太大");
  }
  {
    Server server(1, answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"));
    std::string sunk;
    // With a sink, the decoded chunk data (without sizes or CR LF) goes to the sink and the result
    // body stays empty. The 64 MiB limit leaves this small body well inside.
    auto r = http_request(endpoint_for(server), "GET", "/download/x", std::nullopt, 64 << 20, 5000,
                          [&](const uint8_t* d, size_t n) {
                            sunk.append(reinterpret_cast<const char*>(d), n);
                            return true;
                          });
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(sunk, "abcdef");
    EXPECT_EQ(r->body, "");
  }
  {
    Server server(1, answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
    // A sink returning false aborts the download, and the call fails with the abort text instead
    // of returning the status.
    auto r = http_request(endpoint_for(server), "GET", "/download/x", std::nullopt, 100, 5000,
                          [](const uint8_t*, size_t) { return false; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "下载被中止（写文件出错或者超过大小限制）");
  }
}

TEST(HttpRequest, ErrorBodyIsOnlyAnExcerptWhenASinkWaits) {
  // A download that fails with a large error page must not pile the page
  // up in memory: only its first 512 bytes are kept (NULs as spaces), and
  // reading stops soon after.
  std::string page(200000, 'e');
  // A NUL early in the page checks that the excerpt carries it as a space, so the first six bytes
  // read as eee ee.
  page[3] = '\0';
  Server server(1, [&](int fd, int, const std::string&) {
    send_all(fd, "HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
  });
  bool sink_called = false;
  // The sink's assignment returns true, so it would accept data. It serves only as a marker that
  // must stay unset, because an error body never reaches the sink.
  auto r = http_request(endpoint_for(server), "GET", "/download/x", std::nullopt, 64 << 20, 5000,
                        [&](const uint8_t*, size_t) { return sink_called = true; });
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(sink_called);
  ASSERT_EQ(r->body.size(), 512u);
  EXPECT_EQ(r->body.substr(0, 6), "eee ee");
}

TEST(HttpRequest, FixedDeadlineOnTheClockAndCancel) {
  FakeClock clock;
  std::atomic<bool> cancel{false};
  // Two connections are expected: one for the timed call and one for the cancelled call. The
  // script drains the request and answers nothing until the client closes.
  Server server(2, [](int fd, int, const std::string&) {
    char b;
    while (::recv(fd, &b, 1, 0) > 0) {  // silent until the client gives up
    }
  });
  http_endpoint ep = endpoint_for(server);
  ep.clock = &clock;
  ep.cancel = &cancel;
  // A deadline of 10 minutes on the fake clock: the call ends only because
  // the clock is moved, not because real time passed.
  auto timed = std::async(std::launch::async, [&] {
    return http_request(ep, "GET", "/api/pair/offers/a?wait=25", std::nullopt, 100, 600000).message();
  });
  // Steps of 60000 ms pass the 600000 ms deadline after about ten rounds, and the call ends with
  // the time-out text.
  EXPECT_EQ(drive(clock, timed, 60000), "等服务器回答超时");

  auto cancelled = std::async(std::launch::async, [&] {
    return http_request(ep, "GET", "/", std::nullopt, 100, 600000).code();
  });
  while (server.heads().size() < 2) testing::sleep_ms(5);
  // The loop above waits for the second head (the first belongs to the timed call). This makes
  // sure the cancel arrives while the client is waiting for an answer, not before it has
  // connected.
  const auto set_at = std::chrono::steady_clock::now();
  cancel = true;
  EXPECT_EQ(cancelled.get(), kHttpErrCancelled);
  // The fake clock is not moved here, so only the flag can end the call, and it must be noticed
  // within a second of real time.
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, std::chrono::milliseconds(1000));
}

// --- GET ----------------------------------------------------------------

struct Sunk {
  std::string bytes;
  // Each progress report as a pair of bytes done and total expected.
  std::vector<std::pair<int64_t, int64_t>> progress;
};

// Calls http_get with a size limit of 0, under which the downloads below complete. The sink
// appends to sunk.bytes and accepts everything. The options are base plus a progress callback;
// base is copied, so the caller's options stay as they were.
Status get(const std::string& url, std::string_view extra, Sunk& sunk, transfer_result& result,
           const http_transfer_options& base = {}) {
  http_transfer_options options = base;
  options.progress = [&](int64_t done, int64_t total) { sunk.progress.emplace_back(done, total); };
  return http_get(url, extra, 0, options,
                  [&](const uint8_t* d, size_t n) {
                    sunk.bytes.append(reinterpret_cast<const char*>(d), n);
                    return true;
                  },
                  result);
}

TEST(HttpGet, RangeRequestTo206) {
  // The 100 Continue in front of the real answer must be skipped. The 206's ETag and Content-Range
  // are kept in the result.
  Server server(1, answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\n"
                          "Content-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\n56789"));
  Sunk sunk;
  transfer_result result;
  // The fragment must not be sent but the query must. The extra header is given without a CR LF of
  // its own.
  Status st = get(server.url("/obj?sig=1#frag"), "Range: bytes=5-", sunk, result);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(result.status, 206);
  EXPECT_EQ(result.content_length, 5);
  EXPECT_EQ(result.received, 5);
  EXPECT_EQ(result.etag, "\"v1\"");
  EXPECT_EQ(result.content_range, "bytes 5-9/10");
  EXPECT_EQ(sunk.bytes, "56789");
  ASSERT_FALSE(sunk.progress.empty());
  // The last report is (5, 5): done has reached the Content-Length, which serves as the total.
  EXPECT_EQ(sunk.progress.back(), std::make_pair(int64_t(5), int64_t(5)));
  ASSERT_EQ(server.heads().size(), 1u);
  // This head has no Accept line, and its Host is the host and port from the URL. The extra header
  // comes last, with its CR LF added.
  EXPECT_EQ(server.heads()[0], "GET /obj?sig=1 HTTP/1.1\r\nHost: 127.0.0.1:" + server.port() +
                                   "\r\nConnection: close\r\nUser-Agent: tolvex-agent\r\nRange: bytes=5-\r\n\r\n");
}

TEST(HttpGet, ErrorStatusKeepsAnExcerptAndFeedsNoSink) {
  // The page is 1013 bytes in all, so the excerpt is its first 512 bytes.
  const std::string page = "<html>" + std::string(1000, 'x') + "</html>";
  Server server(1, answer("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\n\r\n" + page));
  Sunk sunk;
  transfer_result result;
  Status st = get(server.url("/missing"), "", sunk, result);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(result.status, 404);
  EXPECT_EQ(result.error_excerpt, page.substr(0, 512));
  // received counts only bytes given to the sink, and an error body gives none.
  EXPECT_EQ(result.received, 0);
  EXPECT_TRUE(sunk.bytes.empty());
}

TEST(HttpGet, ExtraHeaderLinesAreCheckedBeforeConnecting) {
  struct Case {
    const char* extra;
    bool ok;
  } cases[] = {
      {"Range: bytes=0-\r\n", true},
      {"Range: bytes=0-", true},
      {"A: 1\r\nB:\t2\r\n", true},
      {"A: 1\r\n\r\nGET / HTTP/1.1", false},  // an empty line would end the head
      {"\r\n", false},
      {"A: 1\nB: 2\r\n", false},  // a lone LF
      {"A: 1\rB: 2\r\n", false},  // a lone CR
      {"A: 1\r", false},
      {"A: \x01\r\n", false},
      {"A: \x7f\r\n", false},
  };
  for (const Case& c : cases) {
    // Refused lines must fail before any connection is made, so the server expects 0 connections
    // and its thread ends at once. Accepted lines expect exactly one.
    Server server(c.ok ? 1 : 0, answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    Sunk sunk;
    transfer_result result;
    Status st = get(server.url("/"), c.extra, sunk, result);
    if (c.ok) {
      EXPECT_TRUE(st.ok()) << c.extra << ": " << st.message();
      ASSERT_EQ(server.heads().size(), 1u);
      const std::string head = server.heads()[0];
      EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
      // The first blank line is the last four bytes. So the extra text ends the head exactly once:
      // CR LF is added where missing and not doubled where already present.
      EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << c.extra;
    } else {
      EXPECT_EQ(st.message(), "内部错误: 请求头不合法") << c.extra;
    }
  }
}

TEST(HttpGet, FollowsThreeRedirectsAndRefusesTheFourth) {
  for (int hops : {3, 4}) {
    Server* self = nullptr;
    Server server(hops + 1, [&](int fd, int index, const std::string&) {
      if (index < hops) {
        // Even hops send a relative Location and odd hops an absolute URL back to this server, so
        // both forms get resolved. /dir/start?q=1 with hop1 gives /dir/hop1, and hop3 against
        // /hop2 gives /hop3.
        const std::string next = index % 2 ? self->url("/hop" + std::to_string(index + 1)) : "hop" + std::to_string(index + 1);
        send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 4\r\n\r\nmove");
      } else {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
      }
    });
    // The script reads self only when it sends a redirect. That needs a request, and the request
    // is made only after this line.
    self = &server;
    Sunk sunk;
    transfer_result result;
    // hops + 1 connections are expected. With 3 hops, three redirects come first, then the 200.
    // With 4 hops, the fifth accept is never reached and ends when the server is destroyed.
    Status st = get(server.url("/dir/start?q=1"), "Range: bytes=0-\r\n", sunk, result);
    if (hops == 3) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(result.status, 200);
      EXPECT_EQ(sunk.bytes, "done");
      EXPECT_EQ(result.error_excerpt, "");  // the redirects' bodies are not the result
      const auto heads = server.heads();
      ASSERT_EQ(heads.size(), 4u);
      EXPECT_EQ(heads[1].substr(0, 19), "GET /dir/hop1 HTTP/");  // relative: the last segment replaced, query gone
      EXPECT_EQ(heads[2].substr(0, 15), "GET /hop2 HTTP/");
      EXPECT_EQ(heads[3].substr(0, 15), "GET /hop3 HTTP/");
      // The extra header travels with every hop, not just the first request.
      for (const auto& h : heads) EXPECT_NE(h.find("Range: bytes=0-\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(st.message(), "重定向次数超过上限");
      // Four requests were made: the start and three followed redirects. The fourth Location is
      // refused without another request.
      EXPECT_EQ(server.heads().size(), 4u);
      EXPECT_TRUE(sunk.bytes.empty());
    }
  }
}

TEST(HttpGet, RedirectWithoutLocationIsFinalAndBadLocationFails) {
  {
    Server server(1, answer("HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n"));
    Sunk sunk;
    transfer_result result;
    // A 3xx without a Location is the final answer, not a redirect.
    ASSERT_TRUE(get(server.url("/"), "", sunk, result).ok());
    EXPECT_EQ(result.status, 301);
  }
  {
    Server server(1, answer("HTTP/1.1 307 Temporary\r\nLocation: ftp://x/\r\nContent-Length: 0\r\n\r\n"));
    Sunk sunk;
    transfer_result result;
    // Only http and https targets are followed; any other scheme fails the call.
    EXPECT_EQ(get(server.url("/"), "", sunk, result).message(), "仅支持 http:// 或 https:// 协议");
  }
}

TEST(HttpGet, IdleTimeoutOnTheClock) {
  FakeClock clock;
  std::atomic<bool> done{false};
  Server server(1, [&](int fd, int, const std::string&) {
    // Sends 4 of the 100 promised body bytes, then keeps the connection open and silent until the
    // test sets done.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
    while (!done) testing::sleep_ms(10);
  });
  std::atomic<bool> cancel{false};
  http_transfer_options options;
  options.clock = &clock;
  // The flag is never raised, so the call can only end by timing out.
  options.cancel_flag = &cancel;
  Sunk sunk;
  transfer_result result;
  auto run = std::async(std::launch::async, [&] { return get(server.url("/"), "", sunk, result, options).message(); });
  // Each round moves the fake clock 60001 ms, so any idle wait up to that length passes in a
  // single round.
  EXPECT_EQ(drive(clock, run, 60001), "等服务器回答超时");
  // Lets the script return, so the server's destructor can join its thread.
  done = true;
  EXPECT_EQ(result.received, 4);  // a resumable download knows where it stopped
  EXPECT_EQ(sunk.bytes, "half");
}

TEST(HttpGet, CancelAndSinkRefusal) {
  {
    Server server(1, answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
    transfer_result result;
    http_transfer_options options;
    // A cancel callback that answers true at once stops the call with the cancel text.
    options.cancel = [] { return true; };
    Status st = http_get(server.url("/"), "", 0, options, [](const uint8_t*, size_t) { return true; }, result);
    EXPECT_EQ(st.message(), "已取消");
  }
  {
    Server server(1, answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
    transfer_result result;
    // A sink refusing data gives http_get its own abort text, which differs from the text
    // http_request uses.
    Status st = http_get(server.url("/"), "", 0, {}, [](const uint8_t*, size_t) { return false; }, result);
    EXPECT_EQ(st.message(), "下载被中止（写文件出错或被取消）");
  }
  {
    Server server(1, answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
    transfer_result result;
    // A limit of 2 against a 3-byte body fails with the too-large text.
    Status st = http_get(server.url("/"), "", 2, {}, [](const uint8_t*, size_t) { return true; }, result);
    EXPECT_EQ(st.message(), "服务器的回答太大");
  }
}

// --- PUT ----------------------------------------------------------------

http_source pattern_source(int64_t total, int64_t* handed) {
  // Fills body byte k with k * 31 modulo 256, so any position can be checked afterwards. It adds
  // what it hands out to *handed, which shows the test how far the upload pulled, and returns 0
  // once total bytes are out.
  return [total, handed](uint8_t* buf, size_t max) -> int64_t {
    // Never more than the buffer offered or than is left.
    const int64_t n = std::min<int64_t>(int64_t(max), total - *handed);
    for (int64_t i = 0; i < n; ++i) buf[i] = uint8_t((*handed + i) * 31);
    *handed += n;
    return n;
  };
}

TEST(HttpPut, StreamsTheBodyAndReadsTheAnswer) {
  const int64_t total = 300000;
  std::string body;
  Server server(1, [&](int fd, int, const std::string& head) {
    // Body bytes that arrived with the head count first. Then it reads until the whole length is
    // in or the client closes.
    body = head.substr(head.find("\r\n\r\n") + 4);
    char buf[65536];
    while (int64_t(body.size()) < total) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, size_t(n));
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nContent-Length: 0\r\n\r\n");
  });
  int64_t handed = 0;
  std::vector<int64_t> progress;
  http_transfer_options options;
  options.progress = [&](int64_t done, int64_t all) {
    EXPECT_EQ(all, total);
    progress.push_back(done);
  };
  transfer_result result;
  // The query string stays in the path, as it does for GET.
  Status st = http_put(server.url("/bucket/obj?X-Sig=1"), total, "application/octet-stream", options,
                       pattern_source(total, &handed), result);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.etag, "\"abc\"");
  // Only the part up to the blank line is compared, since the stored head can hold body bytes.
  ASSERT_EQ(server.heads()[0].substr(0, server.heads()[0].find("\r\n\r\n") + 4),
            "PUT /bucket/obj?X-Sig=1 HTTP/1.1\r\nHost: 127.0.0.1:" + server.port() +
                "\r\nConnection: close\r\nUser-Agent: tolvex-agent\r\nContent-Type: application/octet-stream\r\n"
                "Content-Length: 300000\r\n\r\n");
  ASSERT_EQ(int64_t(body.size()), total);
  // Samples every 4099th byte, a step that does not divide 65536, so the samples land at varied
  // offsets within the pieces sent.
  for (int64_t i = 0; i < total; i += 4099) ASSERT_EQ(uint8_t(body[size_t(i)]), uint8_t(i * 31)) << i;
  // Progress comes once per 65536-byte piece sent. Four full pieces reach 262144, then a short
  // last piece of 37856 bytes reaches 300000.
  EXPECT_EQ(progress, (std::vector<int64_t>{65536, 131072, 196608, 262144, 300000}));
}

TEST(HttpPut, ZeroLengthAndRefusals) {
  {
    Server server(1, answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied"));
    std::vector<std::pair<int64_t, int64_t>> progress;
    http_transfer_options options;
    options.progress = [&](int64_t d, int64_t t) { progress.emplace_back(d, t); };
    transfer_result result;
    // With length 0, the source, which would fail, must never be asked for data. Progress is still
    // reported once, as (0, 0).
    Status st = http_put(server.url("/o"), 0, "", options, [](uint8_t*, size_t) -> int64_t { return -1; }, result);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(result.status, 403);
    EXPECT_EQ(result.error_excerpt, "denied");
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}}));
    // An empty content type means no Content-Type line at all.
    EXPECT_EQ(server.heads()[0].find("Content-Type"), std::string::npos);
  }
  struct Case {
    http_source source;
    const char* text;
  } cases[] = {
      {[](uint8_t*, size_t) -> int64_t { return -1; }, "读取上传数据时出错"},
      {[](uint8_t*, size_t) -> int64_t { return 0; }, "源文件提前结束（读取字节不足）"},
      {[](uint8_t*, size_t max) -> int64_t { return int64_t(max) + 1; }, "数据源返回字节数超出 Content-Length"},
  };
  // Each source breaks a 10-byte upload in its own way: a read error, an end before 10 bytes, and
  // a count larger than the buffer offered. The server's script does nothing, so only the source
  // decides the outcome.
  for (Case& c : cases) {
    Server server(1, [](int, int, const std::string&) {});
    transfer_result result;
    EXPECT_EQ(http_put(server.url("/o"), 10, "", {}, c.source, result).message(), c.text);
  }
  transfer_result result;
  // These three calls are refused before any connection: a negative length, a content type
  // carrying CR LF, and a null source. That is why port 1, where nothing listens, does not matter.
  EXPECT_EQ(http_put("http://127.0.0.1:1/o", -1, "", {}, [](uint8_t*, size_t) -> int64_t { return 0; }, result)
                .message(),
            "内部错误: PUT 请求头不合法");
  EXPECT_EQ(http_put("http://127.0.0.1:1/o", 1, "text/plain\r\nX: 1", {},
                     [](uint8_t*, size_t) -> int64_t { return 0; }, result)
                .message(),
            "内部错误: PUT 请求头不合法");
  EXPECT_EQ(http_put("http://127.0.0.1:1/o", 1, "", {}, nullptr, result).message(), "内部错误: PUT 参数不合法");
}

TEST(HttpPut, EarlyAnswerDuringTheBodyIsTheResult) {
  // The server refuses after the head and closes with the body unread (a
  // reset under the client's writes): the answer it sent is the result.
  Server server(1, [](int fd, int, const std::string&) {
    send_all(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo big!");
  });
  int64_t handed = 0;
  transfer_result result;
  // The upload is 256 MiB, so large that the client is still sending when the server has already
  // answered and closed.
  Status st = http_put(server.url("/o"), int64_t(256) << 20, "", {}, pattern_source(int64_t(256) << 20, &handed),
                       result);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(result.status, 413);
  EXPECT_EQ(result.error_excerpt, "too big!");
  // The client stopped pulling the source before its end.
  EXPECT_LT(handed, int64_t(256) << 20);
}

TEST(HttpPut, CancelBetweenChunks) {
  std::atomic<bool> cancel{false};
  Server server(1, [&](int fd, int, const std::string&) {
    char buf[65536];
    // Drains whatever arrives until the client closes.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  int64_t handed = 0;
  http_transfer_options options;
  options.cancel_flag = &cancel;
  // The flag goes up in the report after the third 65536-byte piece. The upload must stop before
  // pulling a fourth, so handed is exactly 196608.
  options.progress = [&](int64_t done, int64_t) { cancel = done >= 3 * 65536; };
  transfer_result result;
  Status st = http_put(server.url("/o"), 10 << 20, "", options, pattern_source(10 << 20, &handed), result);
  EXPECT_EQ(st.message(), "已取消");
  EXPECT_EQ(handed, 3 * 65536);
}

}  // namespace
}  // namespace tolvex

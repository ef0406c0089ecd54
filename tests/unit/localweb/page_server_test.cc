/*
 * Starts a real PageServer on a loopback TCP port with a fake host and talks to it over plain
 * sockets, one request per connection, reading until the server closes. The tests check the token
 * URL and that requests reach the router, the cap of kPageMaxWorkers busy connections and how stop
 * ends them, the server ending itself once the host allows it, and the private RedirectFile whose
 * meta refresh leads to the URL.
 */
#include "localweb/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "localweb/open_browser.h"
#include "support/temp_dir.h"

namespace tolvex {
namespace {

// Shows a fixed code and keeps the last submitted code; may_close is atomic because server threads
// read it while the test thread sets it.
class FakeHost final : public PageHost {
 public:
  PageView view(bool) override {
    PageView v;
    v.code = "123456789";
    v.seconds_left = 60;
    return v;
  }
  void submit_code(std::string_view code) override { submitted = std::string(code); }
  void decide(bool, std::string_view) override {}
  bool page_may_close() override { return may_close.load(); }

  std::string submitted;
  std::atomic<bool> may_close{false};
};

// A failed connect is reported through EXPECT but the descriptor is still returned, so the test
// goes on.
UniqueFd connect_to(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.6.6.6", &a.sin_addr);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Everything until the peer closes (bounded by 10 s).
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error ends the read; so does recv returning 0 when the peer closes.
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

std::string exchange(uint16_t port, const std::string& request) {
  UniqueFd fd = connect_to(port);
  // MSG_NOSIGNAL keeps a server that has already closed from raising SIGPIPE in the test.
  EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  return read_all(fd.get());
}

std::string token_of(const PageServer& server) {
  const std::string& url = server.url();
  // The URL ends "/<token>/": searching back from size()-2 skips the trailing slash and finds the
  // one before the token, which is then 32 characters long.
  return url.substr(url.rfind('/', url.size() - 2) + 1, 32);
}

TEST(PageServerTest, ServesThePageUnderItsToken) {
  FakeHost host;
  Result<std::unique_ptr<PageServer>> started = PageServer::start(host);
  ASSERT_TRUE(started.ok()) << started.message();
  PageServer& server = **started;
  const std::string token = token_of(server);
  ASSERT_EQ(token.size(), 32u);
  // The token must be 32 lowercase hex characters.
  for (char c : token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
  EXPECT_EQ(server.url(), "http://127.6.6.6:" + std::to_string(server.port()) + "/" + token + "/");
  const std::string host_line = "Host: 127.6.6.6:" + std::to_string(server.port()) + "\r\n";

  const std::string panel = exchange(server.port(), "GET /" + token + "/panel HTTP/1.1\r\n" + host_line + "\r\n");
  EXPECT_EQ(panel.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << panel;
  EXPECT_NE(panel.find("123 456 789"), std::string::npos);

  const std::string body = "code=1";
  const std::string claim = exchange(
      server.port(), "POST /" + token + "/claim HTTP/1.1\r\n" + host_line +
                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\n" + body);
  EXPECT_EQ(claim.rfind("HTTP/1.1 303 See Other\r\n", 0), 0u) << claim;
  EXPECT_EQ(host.submitted, "1");

  // A Host without the port is refused by the router, seen here over the wire.
  const std::string bad = exchange(server.port(), "GET /" + token + "/ HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(bad.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << bad;
  // One control byte is enough for a 400, with no wait for more data.
  const std::string odd = exchange(server.port(), "\x01");
  EXPECT_EQ(odd.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << odd;
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(server.stop());
  EXPECT_FALSE(server.running());
}

// Eight silent clients hold every worker: a ninth is closed unanswered;
// the stop answers the eight at once instead of after their 5 s.
TEST(PageServerTest, NinthConnectionIsClosedAndStopEndsWaitingWorkers) {
  FakeHost host;
  Result<std::unique_ptr<PageServer>> started = PageServer::start(host);
  ASSERT_TRUE(started.ok()) << started.message();
  PageServer& server = **started;
  std::vector<UniqueFd> held;
  for (int i = 0; i < kPageMaxWorkers; ++i) {
    held.push_back(connect_to(server.port()));
    // "GET /" is an unfinished request, so each worker keeps waiting on it.
    ASSERT_EQ(::send(held.back().get(), "GET /", 5, MSG_NOSIGNAL), 5);
  }
  // The accept thread takes connections in order; a request sent on the
  // ninth shows whether it got a worker.
  UniqueFd ninth = connect_to(server.port());
  (void)::send(ninth.get(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  // The ninth connection gets no bytes back.
  EXPECT_EQ(read_all(ninth.get()), "");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.stop());
  // Well under 3 seconds, shorter than the 5 s the held workers would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  // Each held client gets a 400, since its request never completed.
  for (UniqueFd& fd : held) EXPECT_EQ(read_all(fd.get()).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
}

// Once may_close is set the server stops without a stop call; running is polled every 10 ms for up
// to 5 s, and afterwards a connect to the old port must fail.
TEST(PageServerTest, EndsByItselfWhenTheSessionNoLongerNeedsIt) {
  FakeHost host;
  Result<std::unique_ptr<PageServer>> started = PageServer::start(host);
  ASSERT_TRUE(started.ok());
  host.may_close = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((*started)->running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE((*started)->running());
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((*started)->port());
  ::inet_pton(AF_INET, "127.6.6.6", &a.sin_addr);
  EXPECT_NE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the listener is closed";
}

// The file is 0600 inside a 0700 directory, its path does not contain the URL, and its text
// refreshes at once to the URL; leaving the scope removes both the file and its directory.
TEST(RedirectFileTest, PrivateFileThatLeadsToTheUrlAndGoesAway) {
  testing::TempDir dir;
  const std::string url = "http://127.6.6.6:4000/0123456789abcdef0123456789abcdef/";
  std::string made;
  {
    RedirectFile file;
    ASSERT_TRUE(file.create(dir.path(), url));
    made = file.path();
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string parent = made.substr(0, made.rfind('/'));
    ASSERT_EQ(::lstat(parent.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(made.find(url), std::string::npos);
    const std::string text = testing::read_file(made);
    EXPECT_NE(text.find("content=\"0;url=" + url + "\""), std::string::npos) << text;
  }
  EXPECT_NE(::access(made.c_str(), F_OK), 0);
  EXPECT_NE(::access(made.substr(0, made.rfind('/')).c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tolvex

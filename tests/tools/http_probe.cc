// Test driver: runs one call of the agent's HTTP client (environment proxy
// choice, TLS with the system trust store) and reports what happened, so
// end-to-end tests and benchmarks can put it against real servers.
//
//   http_probe get URL [--header LINE]... [--out FILE] [--limit N] [--idle-ms N]
//   http_probe put URL --size N [--type TYPE] [--idle-ms N]
//   http_probe request [--tls] HOST PORT METHOD PATH [--body JSON] [--limit N] [--timeout-ms N]
//
// get writes the body to FILE (none: dropped) and prints "status: N",
// "received: N", "content-length: N", "etag: ...", "content-range: ...",
// "excerpt: ..." and "rss-growth-kib: N" (peak resident size during the
// call minus the size before it); the excerpt and a body are printed on one
// line with \n, \r and \xNN escapes. put sends N bytes of the pattern
// byte(i) = (i * 31) & 0xff and prints the same lines. request prints
// "status: N" and "body: ...". On failure: "error: " and the message, exit 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "net/http.h"
#include "net/tls.h"

using namespace tolvex;

namespace {

struct Args {
  std::vector<std::string> positional;
  std::string headers;
  std::string out;
  std::string type;
  std::string body;
  bool has_body = false;
  bool tls = false;
  int64_t limit = 0;
  int64_t idle_ms = 0;
  int64_t timeout_ms = 15000;
  int64_t size = 0;
};

bool parse(int argc, char** argv, Args* a) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--tls") {
      a->tls = true;
    } else if (arg == "--header" && has_value) {
      a->headers += std::string(argv[++i]) + "\r\n";
    } else if (arg == "--raw-headers" && has_value) {  // sent as given, to test the checks
      a->headers += argv[++i];
    } else if (arg == "--out" && has_value) {
      a->out = argv[++i];
    } else if (arg == "--type" && has_value) {
      a->type = argv[++i];
    } else if (arg == "--body" && has_value) {
      a->body = argv[++i];
      a->has_body = true;
    } else if (arg == "--limit" && has_value) {
      a->limit = std::atoll(argv[++i]);
    } else if (arg == "--idle-ms" && has_value) {
      a->idle_ms = std::atoll(argv[++i]);
    } else if (arg == "--timeout-ms" && has_value) {
      a->timeout_ms = std::atoll(argv[++i]);
    } else if (arg == "--size" && has_value) {
      a->size = std::atoll(argv[++i]);
    } else if (arg.rfind("--", 0) == 0) {
      return false;
    } else {
      a->positional.push_back(arg);
    }
  }
  return true;
}

int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Line breaks and other control bytes as \n, \r, \xNN: one output line.
std::string one_line(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

void print_result(const transfer_result& r, int64_t rss_before_kib) {
  std::printf("status: %d\nreceived: %lld\ncontent-length: %lld\netag: %s\ncontent-range: %s\n", r.status,
              static_cast<long long>(r.received), static_cast<long long>(r.content_length), r.etag.c_str(),
              r.content_range.c_str());
  if (r.location) std::printf("location: %s\n", r.location->c_str());
  std::printf("excerpt: %s\n", one_line(r.error_excerpt).c_str());
  std::printf("rss-growth-kib: %lld\n", static_cast<long long>(status_kib("VmHWM:") - rss_before_kib));
}

int fail(const std::string& message) {
  std::printf("error: %s\n", message.c_str());
  return 1;
}

int run_get(const Args& a) {
  if (a.positional.size() != 1) return 2;
  int fd = -1;
  if (!a.out.empty()) {
    fd = ::open(a.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot open " + a.out);
  }
  http_transfer_options options;
  options.idle_timeout_ms = a.idle_ms;
  transfer_result result;
  const int64_t before = status_kib("VmRSS:");
  Status st = http_get(a.positional[0], a.headers, a.limit, options,
                       [fd](const uint8_t* data, size_t len) {
                         while (fd >= 0 && len > 0) {
                           const ssize_t n = ::write(fd, data, len);
                           if (n <= 0) return false;
                           data += n;
                           len -= size_t(n);
                         }
                         return true;
                       },
                       result);
  if (fd >= 0) ::close(fd);
  if (!st.ok()) {
    print_result(result, before);
    return fail(st.message());
  }
  print_result(result, before);
  return 0;
}

int run_put(const Args& a) {
  if (a.positional.size() != 1) return 2;
  http_transfer_options options;
  options.idle_timeout_ms = a.idle_ms;
  transfer_result result;
  int64_t handed = 0;
  const int64_t before = status_kib("VmRSS:");
  Status st = http_put(a.positional[0], a.size, a.type, options,
                       [&handed](uint8_t* buf, size_t max) -> int64_t {
                         for (size_t i = 0; i < max; ++i) buf[i] = uint8_t((handed + int64_t(i)) * 31);
                         handed += int64_t(max);
                         return int64_t(max);
                       },
                       result);
  print_result(result, before);
  std::printf("sent: %lld\n", static_cast<long long>(handed));
  return st.ok() ? 0 : fail(st.message());
}

int run_request(const Args& a) {
  if (a.positional.size() != 4) return 2;
  http_endpoint ep;
  ep.tls = a.tls;
  ep.host = a.positional[0];
  ep.port = a.positional[1];
  ep.host_header = ep.host + ":" + ep.port;
  std::optional<std::string_view> body;
  if (a.has_body) body = a.body;
  auto r = http_request(ep, a.positional[2], a.positional[3], body, size_t(a.limit > 0 ? a.limit : 16384),
                        a.timeout_ms);
  if (!r.ok()) return fail(r.message());
  std::printf("status: %d\nbody: %s\n", r->status, one_line(r->body).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Args a;
  if (argc < 3 || !parse(argc, argv, &a)) {
    std::fprintf(stderr, "usage: http_probe get|put|request ...\n");
    return 2;
  }
  Status tls = tls_global_init();
  if (!tls.ok()) return fail(tls.message());
  const std::string verb = argv[1];
  int rc = 2;
  if (verb == "get") rc = run_get(a);
  if (verb == "put") rc = run_put(a);
  if (verb == "request") rc = run_request(a);
  std::fflush(stdout);
  tls_global_free();
  return rc;
}

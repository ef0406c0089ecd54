// Test driver: opens one connection with the agent's real stream code
// (environment proxy choice, CONNECT tunnel, TLS with the system trust
// store) and reports what happened, so end-to-end tests can exercise the
// network layer before the agent itself dials.
//
//   net_probe [--tls] [--timeout-ms N] [--send TEXT | --duplex BYTES] HOST PORT
//
// Prints "connected" and, with --send, writes TEXT and prints "reply: " and
// what came back until the peer closed (at most 64 KiB, 10 s). With --duplex
// (for an echoing peer) one thread reads while the main thread writes BYTES
// of a pattern, and it prints "echoed: N" when all came back intact. On
// failure prints "error: " and the message and exits 1.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/clock.h"
#include "net/stream.h"
#include "net/tls.h"

namespace {

struct Options {
  bool tls = false;
  int64_t timeout_ms = 15000;
  const char* send = nullptr;
  size_t duplex = 0;
  const char* host = nullptr;
  const char* port = nullptr;
};

bool parse(int argc, char** argv, Options* o) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      o->tls = true;
    } else if (std::strcmp(argv[i], "--timeout-ms") == 0 && i + 1 < argc) {
      o->timeout_ms = std::atoll(argv[++i]);
    } else if (std::strcmp(argv[i], "--send") == 0 && i + 1 < argc) {
      o->send = argv[++i];
    } else if (std::strcmp(argv[i], "--duplex") == 0 && i + 1 < argc) {
      o->duplex = size_t(std::atoll(argv[++i]));
    } else if (positional == 0) {
      o->host = argv[i], ++positional;
    } else if (positional == 1) {
      o->port = argv[i], ++positional;
    } else {
      return false;
    }
  }
  return positional == 2;
}

int fail(const std::string& message) {
  std::printf("error: %s\n", message.c_str());
  return 1;
}

int exchange(tolvex::net_stream& stream, const char* text) {
  tolvex::Status st = tolvex::stream_write(stream, text, std::strlen(text));
  if (!st.ok()) return fail(st.message());
  std::string reply;
  const int64_t deadline = tolvex::monotonic_ms() + 10000;
  char buf[4096];
  while (reply.size() < 65536 && tolvex::monotonic_ms() < deadline) {
    bool would_block = false;
    auto n = tolvex::stream_read(stream, buf, sizeof buf, deadline - tolvex::monotonic_ms(), &would_block);
    if (!n.ok()) return fail(n.message());
    if (*n == 0 && !would_block) break;
    reply.append(buf, *n);
  }
  std::printf("reply: %s\n", reply.c_str());
  return 0;
}

char pattern_byte(size_t i) { return char((i * 31 + i / 4093) & 0xff); }

// Reads while another thread writes: the reader waits with no lock held, so
// the writer is never stuck behind it.
int duplex(tolvex::net_stream& stream, size_t total) {
  std::string error;
  size_t matched = 0;
  std::thread reader([&] {
    char buf[16384];
    const int64_t deadline = tolvex::monotonic_ms() + 30000;
    while (matched < total && tolvex::monotonic_ms() < deadline) {
      bool would_block = false;
      auto n = tolvex::stream_read(stream, buf, sizeof buf, 1000, &would_block);
      if (!n.ok() || (*n == 0 && !would_block)) {
        error = n.ok() ? "end of stream" : n.message();
        return;
      }
      for (size_t i = 0; i < *n; ++i, ++matched) {
        if (buf[i] != pattern_byte(matched)) {
          error = "mismatch at " + std::to_string(matched);
          return;
        }
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reader is now waiting
  std::string chunk;
  for (size_t sent = 0; sent < total;) {
    chunk.clear();
    for (size_t i = 0; i < 7000 && sent + i < total; ++i) chunk.push_back(pattern_byte(sent + i));
    tolvex::MutexLock lock(stream.write_lock());
    tolvex::Status st = tolvex::stream_write(stream, chunk.data(), chunk.size());
    if (!st.ok()) {
      error = st.message();
      break;
    }
    sent += chunk.size();
  }
  reader.join();
  if (!error.empty()) return fail(error);
  std::printf("echoed: %zu\n", matched);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "usage: net_probe [--tls] [--timeout-ms N] [--send TEXT | --duplex BYTES] HOST PORT\n");
    return 2;
  }
  if (o.tls) {
    tolvex::Status st = tolvex::tls_global_init();
    if (!st.ok()) return fail(st.message());
  }
  auto stream = tolvex::stream_open(o.tls, o.host, o.port, o.timeout_ms);
  if (!stream.ok()) return fail(stream.message());
  std::printf("connected\n");
  std::fflush(stdout);
  int rc = o.send ? exchange(**stream, o.send) : o.duplex ? duplex(**stream, o.duplex) : 0;
  tolvex::tls_global_free();
  return rc;
}

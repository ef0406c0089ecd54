// Test driver: dials a WebSocket with the agent's real client (address
// parsing, stream, TLS with the system trust store, upgrade) and runs a list
// of actions on it, printing one JSON object per line so end-to-end tests can
// check each step against a real peer.
//
//   ws_probe URL TOKEN [ACTION ...]
//
// Actions:
//   text:T          send T as a text message
//   binary:N        send N pattern bytes (byte i = (i * 7 + 3) % 251) as binary
//   spans:A|B|...   send the parts as one text message from several buffers
//   ping            send an empty ping
//   read:MS         one ws_read with a time-out of MS
//   echo:N          read N messages (30 s each) and send each back unchanged
//   parallel:T:N:S  T threads at once each send N binary messages of S
//                   pattern bytes (with a ping after each), then wait for them
//   shutdown:MS     call ws_shutdown from another thread after MS
//   sleep:MS
// Lines: {"op":"dial","outcome":N[,"error":E]}, {"op":"read","result":
// "message","opcode":N,"length":N,"sha256":H,"text":T} (text: first 256
// bytes), {"op":"read","result":"timeout"|"error",...}, {"op":"send",...},
// and a final {"op":"end","close_code":N}. The token may be "-" to take it
// from the environment variable WS_PROBE_TOKEN.
#include <mbedtls/sha256.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "json/json.h"
#include "net/tls.h"
#include "net/websocket.h"
#include "state/origin.h"

namespace {

using namespace tolvex;

void emit(const strbuf& line) {
  std::printf("%s}\n", line.c_str());
  std::fflush(stdout);
}

strbuf begin(const char* op) {
  strbuf b;
  b.append("{\"op\":");
  json_write_string(b, op);
  return b;
}

void add_string(strbuf& b, const char* key, std::string_view value) {
  b.appendf(",\"%s\":", key);
  json_write_string(b, value);
}

void add_int(strbuf& b, const char* key, int64_t value) {
  b.appendf(",\"%s\":", key);
  b.append_int(value);
}

std::string sha256_hex(std::span<const uint8_t> data) {
  unsigned char digest[32];
  mbedtls_sha256_ret(data.data(), data.size(), digest, 0);
  std::string hex;
  char two[3];
  for (unsigned char c : digest) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

void report_send(const char* what, const Status& s) {
  strbuf b = begin("send");
  add_string(b, "what", what);
  if (!s.ok()) add_string(b, "error", s.message());
  emit(b);
}

// One ws_read; returns the message when there was one (with its payload
// copied, since the next read invalidates it).
bool do_read(WebSocket& ws, int64_t timeout_ms, uint8_t* opcode, std::vector<uint8_t>* payload) {
  auto r = ws_read(ws, timeout_ms);
  strbuf b = begin("read");
  if (!r.ok()) {
    add_string(b, "result", "error");
    add_string(b, "error", r.message());
    add_int(b, "close_code", ws_close_code(&ws));
    emit(b);
    return false;
  }
  if (!r->has_value()) {
    add_string(b, "result", "timeout");
    emit(b);
    return false;
  }
  const WsMessage& m = **r;
  add_string(b, "result", "message");
  add_int(b, "opcode", m.opcode);
  add_int(b, "length", int64_t(m.payload.size()));
  add_string(b, "sha256", sha256_hex(m.payload));
  size_t shown = std::min<size_t>(m.payload.size(), 256);
  add_string(b, "text", std::string_view(reinterpret_cast<const char*>(m.payload.data()), shown));
  emit(b);
  *opcode = m.opcode;
  payload->assign(m.payload.begin(), m.payload.end());
  return true;
}

void do_spans(WebSocket& ws, std::string_view list) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = list.find('|', start);
    parts.emplace_back(list.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  std::vector<std::span<uint8_t>> spans;
  for (std::string& p : parts) spans.emplace_back(reinterpret_cast<uint8_t*>(p.data()), p.size());
  report_send("spans", ws_send(ws, kWsText, spans));
}

// Several writers at once: every frame must still go out whole.
void do_parallel(WebSocket& ws, const std::string& arg) {
  unsigned threads = 0, count = 0;
  size_t size = 0;
  if (std::sscanf(arg.c_str(), "%u:%u:%zu", &threads, &count, &size) != 3) return;
  std::vector<std::thread> writers;
  std::vector<std::string> errors(threads);
  for (unsigned t = 0; t < threads; ++t) {
    writers.emplace_back([&ws, &errors, t, count, size] {
      for (unsigned i = 0; i < count && errors[t].empty(); ++i) {
        std::vector<uint8_t> data(size);
        for (size_t j = 0; j < size; ++j) data[j] = uint8_t((j * 7 + 3) % 251);
        Status s = ws_send(ws, kWsBinary, data);
        if (s.ok()) s = ws_ping(ws);
        if (!s.ok()) errors[t] = s.message();
      }
    });
  }
  for (std::thread& w : writers) w.join();
  std::string first_error;
  for (const std::string& e : errors) {
    if (first_error.empty()) first_error = e;
  }
  report_send("parallel", first_error.empty() ? Status::Ok() : Status::Fail(first_error));
}

bool run_action(WebSocket& ws, const std::string& action, std::vector<std::thread>& threads) {
  size_t colon = action.find(':');
  std::string name = action.substr(0, colon);
  std::string arg = colon == std::string::npos ? "" : action.substr(colon + 1);
  if (name == "text") {
    report_send("text", ws_send(ws, kWsText,
                                std::span<uint8_t>(reinterpret_cast<uint8_t*>(arg.data()), arg.size())));
  } else if (name == "binary") {
    std::vector<uint8_t> data(std::strtoull(arg.c_str(), nullptr, 10));
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 7 + 3) % 251);
    report_send("binary", ws_send(ws, kWsBinary, data));
  } else if (name == "spans") {
    do_spans(ws, arg);
  } else if (name == "ping") {
    report_send("ping", ws_ping(ws));
  } else if (name == "read") {
    uint8_t opcode = 0;
    std::vector<uint8_t> payload;
    do_read(ws, std::atoll(arg.c_str()), &opcode, &payload);
  } else if (name == "echo") {
    for (long i = std::atol(arg.c_str()); i > 0; --i) {
      uint8_t opcode = 0;
      std::vector<uint8_t> payload;
      if (!do_read(ws, 30000, &opcode, &payload)) break;
      report_send("echo", ws_send(ws, opcode, payload));
    }
  } else if (name == "parallel") {
    do_parallel(ws, arg);
  } else if (name == "shutdown") {
    int64_t ms = std::atoll(arg.c_str());
    threads.emplace_back([&ws, ms] {
      system_clock().sleep_ms(ms);
      ws_shutdown(ws);
    });
  } else if (name == "sleep") {
    system_clock().sleep_ms(std::atoll(arg.c_str()));
  } else {
    std::fprintf(stderr, "ws_probe: unknown action %s\n", action.c_str());
    return false;
  }
  return true;
}

int dial_and_run(const ServerUrl& url, const std::string& token, int argc, char** argv) {
  WsDialTarget target{url.tls, url.host, url.host_header, url.port, url.path};
  WsDialOutcome outcome;
  const int64_t start = monotonic_ms();
  auto ws = ws_dial(target, token, &outcome);
  strbuf b = begin("dial");
  add_int(b, "outcome", int(outcome));
  add_int(b, "elapsed_ms", monotonic_ms() - start);
  if (!ws.ok()) add_string(b, "error", ws.message());
  emit(b);
  if (!ws.ok()) return 0;
  std::vector<std::thread> threads;
  for (int i = 3; i < argc; ++i) {
    if (!run_action(**ws, argv[i], threads)) return 2;
  }
  for (std::thread& t : threads) t.join();
  strbuf end = begin("end");
  add_int(end, "close_code", ws_close_code(ws->get()));
  emit(end);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) {
    std::fprintf(stderr, "usage: ws_probe URL TOKEN [ACTION ...]\n");
    return 2;
  }
  auto url = parse_server_url(argv[1]);
  if (!url.ok()) {
    std::fprintf(stderr, "ws_probe: %s\n", url.message().c_str());
    return 2;
  }
  std::string token = argv[2];
  if (token == "-") token = std::getenv("WS_PROBE_TOKEN") ? std::getenv("WS_PROBE_TOKEN") : "";
  if (url->tls) {
    Status st = tls_global_init();
    if (!st.ok()) {
      std::fprintf(stderr, "ws_probe: %s\n", st.message().c_str());
      return 2;
    }
  }
  int rc = dial_and_run(*url, token, argc, argv);
  tls_global_free();
  return rc;
}

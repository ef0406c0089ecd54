// Parse cost of the reader against RapidJSON's DOM parser, each building a
// document per message and looking up its "method", as a reader thread does:
//
//   small       a stream of 256 small requests like
//               {"id":7,"method":"fs.read","params":{"path":...,"offset":...,"length":...}}
//   big_text    one 1 MiB JSON-RPC message whose params hold one large string
//               of text with escapes and multi-byte UTF-8
//   big_base64  the same size, the string being base64 file data (ASCII, no
//               escapes)
//
// The peer is set up at its best, so that a win means something:
//   - its SIMD scans are on (RAPIDJSON_SSE42, whose whitespace skip needs
//     SSE4.2, and the SSE2 string copy that comes with it); they only work on
//     a NUL-terminated text, so it gets Parse(const char*) -- neither side
//     parses in place, both copy the strings they return;
//   - for small messages the values and the parse stack live in memory pools
//     over buffers reused from message to message (no heap traffic at all);
//     big messages take its default allocators, whose stack grows by realloc;
//   - it runs without UTF-8 validation (its SIMD copy is off when validating)
//     while ours always validates; the validating mode is shown beside it.
//
// Time is CPU time of this thread (the machine is shared: wall time would
// mostly measure other processes). In each round the parsers take turns in
// 10 ms slices until each has run --round-ms of CPU time, so a change of
// load falls on all alike; figures are medians over --rounds rounds. Exits 1 when a target is missed:
//   small       ours <= 0.8x the peer's time
//   big_text    ours <= 1.1x the peer's time
//   big_base64  ours at least 1.5x faster (<= 0.667x the peer's time)
#include <rapidjson/allocators.h>
#include <rapidjson/document.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common_flags.h"
#include "bench/common_measure.h"
#include "json/json.h"

#if !defined(RAPIDJSON_SSE42) || !defined(__SSE4_2__)
#error "the peer must be built with its SSE4.2 scans (bench/json.cmake)"
#endif

namespace tolvex::bench {
namespace {

std::string big_message(const std::string& data) {
  return "{\"id\":12,\"method\":\"fs.write\",\"params\":{\"path\":\"/home/u/big.bin\",\"offset\":0,"
         "\"data\":\"" + data + "\"}}";
}

std::vector<std::string> big_base64() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data;
  uint32_t x = 12345;
  while (data.size() < (1u << 20)) {
    x = x * 1103515245 + 12345;
    data += kAlphabet[(x >> 16) & 63];
  }
  return {big_message(data)};
}

std::vector<std::string> big_text() {
  std::string data;
  while (data.size() < (1u << 20)) {
    data += "line of \\\"text\\\" \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E caf\xC3\xA9\\tcol\\n";
  }
  return {big_message(data)};
}

std::vector<std::string> small_messages() {
  std::vector<std::string> out;
  for (int i = 0; i < 256; ++i) {
    out.push_back("{\"id\":" + std::to_string(7 + i) +
                  ",\"method\":\"fs.read\",\"params\":{\"path\":\"/home/u/x" + std::to_string(i) +
                  ".txt\",\"offset\":" + std::to_string(1048576 * (i % 5)) + ",\"length\":1048576}}");
  }
  return out;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "json_bench: %s\n", what);
  std::exit(2);
}

// What every parser hands back for a message, to check they agree before
// they are timed: the method and the decoded "data" string when there is one.
struct Digest {
  std::string method;
  std::string data;
  bool operator==(const Digest&) const = default;
};

// --- ours --------------------------------------------------------------------

size_t ours(const std::string& text) {
  auto doc = json_parse(text);
  if (!doc.ok()) die("our reader refused a message");
  return json_get_string(doc->root(), "method").size();
}

Digest ours_digest(const std::string& text) {
  auto doc = json_parse(text);
  if (!doc.ok()) die("our reader refused a message");
  const json_value* params = json_get(doc->root(), "params");
  return {std::string(json_get_string(doc->root(), "method")),
          std::string(json_get_string(params, "data"))};
}

// --- the peer ------------------------------------------------------------------

using PoolAllocator = rapidjson::MemoryPoolAllocator<>;
using PooledDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, PoolAllocator, PoolAllocator>;

size_t method_size(const rapidjson::Value& root) {
  auto it = root.FindMember("method");
  return it != root.MemberEnd() && it->value.IsString() ? it->value.GetStringLength() : 0;
}

template <unsigned Flags>
size_t peer_default(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse<Flags>(text.c_str());
  if (doc.HasParseError()) die("RapidJSON refused a message");
  return method_size(doc);
}

// The values and the parse stack in pools over buffers that outlive the
// message; a pool over a caller's buffer never frees it, so nothing reaches
// the heap while a message fits.
template <unsigned Flags>
size_t peer_pooled(const std::string& text) {
  alignas(16) static char value_buffer[16384];
  alignas(16) static char stack_buffer[4096];
  PoolAllocator values(value_buffer, sizeof value_buffer);
  PoolAllocator stack(stack_buffer, sizeof stack_buffer);
  PooledDocument doc(&values, 1024, &stack);
  doc.Parse<Flags>(text.c_str());
  if (doc.HasParseError()) die("RapidJSON refused a message");
  return method_size(doc);
}

Digest peer_digest(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  if (doc.HasParseError()) die("RapidJSON refused a message");
  Digest d;
  if (auto m = doc.FindMember("method"); m != doc.MemberEnd()) d.method = m->value.GetString();
  if (auto p = doc.FindMember("params"); p != doc.MemberEnd() && p->value.IsObject()) {
    if (auto v = p->value.FindMember("data"); v != p->value.MemberEnd()) {
      d.data.assign(v->value.GetString(), v->value.GetStringLength());
    }
  }
  return d;
}

// --- measuring -------------------------------------------------------------------

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

using ParseFn = size_t (*)(const std::string&);

constexpr double kSliceMs = 10;

// Parses the inputs in turn for at least slice_ms of CPU time, in batches
// between clock readings (reading the thread clock is a system call, as dear
// as a small parse); adds the CPU time and the message count to *ns and
// *messages.
void run_slice(const std::vector<std::string>& inputs, ParseFn parse, double slice_ms, size_t* sink, double* ns,
               size_t* messages) {
  const size_t batch = inputs.size();
  const double begin = thread_cpu_ns();
  double elapsed = 0;
  do {
    for (size_t i = 0; i < batch; ++i) *sink += parse(inputs[i]);
    *messages += batch;
    elapsed = thread_cpu_ns() - begin;
  } while (elapsed < slice_ms * 1e6);
  *ns += elapsed;
}

struct Parser {
  const char* name;
  ParseFn parse;
};

struct Case {
  const char* name;
  const char* figure;
  std::vector<std::string> inputs;
  std::vector<Parser> parsers;  // ours first, then the judged peer, then others shown
  double max_ratio;             // ours / judged peer
  const char* target;
};

// One machine-readable line per judged figure, collected by bench/run_all.sh:
// VERDICT, figure, ours, peer, ratio, target, MET or MISSED, 1-minute load.
void print_verdict_line(const std::string& figure, const std::string& ours_text, const std::string& peer_text,
                        const std::string& ratio, const std::string& target, bool met) {
  std::printf("VERDICT\t%s\t%s\t%s\t%s\t%s\t%s\t%.2f\n", figure.c_str(), ours_text.c_str(), peer_text.c_str(),
              ratio.c_str(), target.c_str(), met ? "MET" : "MISSED", load_average());
}

int run(const Flags& flags) {
  const int rounds = static_cast<int>(flags.number("rounds"));
  const double round_ms = static_cast<double>(flags.number("round-ms"));
  if (rounds < 3) die("--rounds must be at least 3");

  std::vector<Case> cases;
  cases.push_back({"small", "JSON small request parse", small_messages(),
                   {{"ours", ours},
                    {"RapidJSON, pooled", peer_pooled<rapidjson::kParseDefaultFlags>},
                    {"RapidJSON, default allocators", peer_default<rapidjson::kParseDefaultFlags>}},
                   0.8, "<= 0.80x"});
  cases.push_back({"big_text", "JSON 1 MiB escaped text parse", big_text(),
                   {{"ours", ours},
                    {"RapidJSON", peer_default<rapidjson::kParseDefaultFlags>},
                    {"RapidJSON, validating", peer_default<rapidjson::kParseValidateEncodingFlag>}},
                   1.1, "<= 1.10x"});
  cases.push_back({"big_base64", "JSON 1 MiB base64 parse", big_base64(),
                   {{"ours", ours},
                    {"RapidJSON", peer_default<rapidjson::kParseDefaultFlags>},
                    {"RapidJSON, validating", peer_default<rapidjson::kParseValidateEncodingFlag>}},
                   1.0 / 1.5, "<= 0.667x (1.5x faster)"});

  // Both sides must read the same thing out of every message, or the
  // figures compare different work.
  for (const Case& c : cases) {
    for (const std::string& text : c.inputs) {
      if (!(ours_digest(text) == peer_digest(text))) die("our reader and RapidJSON disagree on a message");
    }
  }

  std::printf("\nJSON parse, CPU time per message (median of %d rounds of >= %.0f ms each)\n", rounds, round_ms);
  Table table({"case", "parser", "bytes/msg", "ns/msg", "MB/s", "vs ours", "load 1m"});
  struct Judged {
    const Case* c;
    double ours_ns;
    double peer_ns;
    double load;
  };
  std::vector<Judged> judged;
  size_t sink = 0;
  for (const Case& c : cases) {
    size_t bytes = 0;
    for (const std::string& text : c.inputs) bytes += text.size();
    const double mean_bytes = double(bytes) / double(c.inputs.size());
    std::vector<std::vector<double>> costs(c.parsers.size());
    for (const Parser& p : c.parsers) p.parse(c.inputs[0]);  // warm caches and pools
    for (int round = 0; round < rounds; ++round) {
      // The parsers take turns in short slices, so that a change in the
      // machine's load falls on all of them alike.
      std::vector<double> ns(c.parsers.size(), 0.0);
      std::vector<size_t> messages(c.parsers.size(), 0);
      while (*std::min_element(ns.begin(), ns.end()) < round_ms * 1e6) {
        for (size_t k = 0; k < c.parsers.size(); ++k) {
          run_slice(c.inputs, c.parsers[k].parse, kSliceMs, &sink, &ns[k], &messages[k]);
        }
      }
      for (size_t k = 0; k < c.parsers.size(); ++k) costs[k].push_back(ns[k] / double(messages[k]));
    }
    const double load = load_average();
    std::vector<double> medians;
    for (const auto& v : costs) medians.push_back(median(v));
    for (size_t k = 0; k < c.parsers.size(); ++k) {
      table.add_row({c.name, c.parsers[k].name, fixed(mean_bytes, 0), fixed(medians[k], medians[k] < 1e4 ? 1 : 0),
                     fixed(mean_bytes * 1e3 / medians[k], 0), k == 0 ? "-" : fixed(medians[0] / medians[k], 2) + "x",
                     fixed(load, 2)});
    }
    judged.push_back({&c, medians[0], medians[1], load});
  }
  if (sink == 0) die("no message had a method");
  table.print(stdout);

  bool all_met = true;
  std::printf("Targets (ours / %s, CPU time per message):\n", "the first peer of each case");
  for (const Judged& j : judged) {
    const double ratio = j.ours_ns / j.peer_ns;
    const bool met = ratio <= j.c->max_ratio;
    all_met &= met;
    std::printf("  %-10s %s: %.2fx  %s  (load %.2f)\n", j.c->name, j.c->target, ratio, met ? "MET" : "MISSED",
                j.load);
  }
  for (const Judged& j : judged) {
    const double ratio = j.ours_ns / j.peer_ns;
    print_verdict_line(j.c->figure, fixed(j.ours_ns, j.ours_ns < 1e4 ? 1 : 0) + " ns",
                       fixed(j.peer_ns, j.peer_ns < 1e4 ? 1 : 0) + " ns", fixed(ratio, 2) + "x",
                       j.c->target, ratio <= j.c->max_ratio);
  }
  return all_met ? 0 : 1;
}

}  // namespace
}  // namespace tolvex::bench

int main(int argc, char** argv) {
  const tolvex::bench::Flags flags(argc, argv, {{"rounds", "5"}, {"round-ms", "200"}});
  return tolvex::bench::run(flags);
}

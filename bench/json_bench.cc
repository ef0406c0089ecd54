// Parse throughput: ours against RapidJSON's DOM parser, each building a
// fresh document per message as a reader thread would.
//
//   big_base64  one 1 MiB JSON-RPC message whose params hold one large string
//               (base64 file data: ASCII, no escapes)
//   big_text    the same size, the string being text with escapes and
//               multi-byte UTF-8 (our slower string path)
//   small       a stream of small requests like
//               {"id":7,"method":"fs.read","params":{"path":...,"offset":...,"length":...}}
//
// RapidJSON runs with its default flags (no UTF-8 validation) and, for the
// big strings, also with kParseValidateEncodingFlag, which is closer to what
// our reader checks.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "json/json.h"

namespace {

std::string big_message(const std::string& data) {
  return "{\"id\":12,\"method\":\"fs.write\",\"params\":{\"path\":\"/home/u/big.bin\",\"offset\":0,"
         "\"data\":\"" + data + "\"}}";
}

const std::string& big_base64() {
  static const std::string text = [] {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string data;
    uint32_t x = 12345;
    while (data.size() < (1u << 20)) {
      x = x * 1103515245 + 12345;
      data += kAlphabet[(x >> 16) & 63];
    }
    return big_message(data);
  }();
  return text;
}

const std::string& big_text() {
  static const std::string text = [] {
    std::string data;
    while (data.size() < (1u << 20)) {
      data += "line of \\\"text\\\" \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E caf\xC3\xA9\\tcol\\n";
    }
    return big_message(data);
  }();
  return text;
}

const std::vector<std::string>& small_messages() {
  static const std::vector<std::string> messages = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) {
      out.push_back("{\"id\":" + std::to_string(7 + i) +
                    ",\"method\":\"fs.read\",\"params\":{\"path\":\"/home/u/x" + std::to_string(i) +
                    ".txt\",\"offset\":" + std::to_string(1048576 * (i % 5)) +
                    ",\"length\":1048576}}");
    }
    return out;
  }();
  return messages;
}

void tolvex_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = tolvex::json_parse(text);
    if (!doc.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc->root().size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

template <unsigned Flags>
void rapidjson_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<Flags>(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc.MemberCount());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_big_base64_tolvex(benchmark::State& s) { tolvex_parse(s, big_base64()); }
void BM_big_base64_rapidjson(benchmark::State& s) { rapidjson_parse<0>(s, big_base64()); }
void BM_big_base64_rapidjson_validating(benchmark::State& s) {
  rapidjson_parse<rapidjson::kParseValidateEncodingFlag>(s, big_base64());
}
void BM_big_text_tolvex(benchmark::State& s) { tolvex_parse(s, big_text()); }
void BM_big_text_rapidjson(benchmark::State& s) { rapidjson_parse<0>(s, big_text()); }
void BM_big_text_rapidjson_validating(benchmark::State& s) {
  rapidjson_parse<rapidjson::kParseValidateEncodingFlag>(s, big_text());
}

void BM_small_tolvex(benchmark::State& state) {
  const auto& messages = small_messages();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = messages[i++ & 255];
    auto doc = tolvex::json_parse(text);
    if (!doc.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(tolvex::json_get(doc->root(), "method"));
    bytes += int64_t(text.size());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_small_rapidjson(benchmark::State& state) {
  const auto& messages = small_messages();
  size_t i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& text = messages[i++ & 255];
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc.FindMember("method"));
    bytes += int64_t(text.size());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_big_base64_tolvex);
BENCHMARK(BM_big_base64_rapidjson);
BENCHMARK(BM_big_base64_rapidjson_validating);
BENCHMARK(BM_big_text_tolvex);
BENCHMARK(BM_big_text_rapidjson);
BENCHMARK(BM_big_text_rapidjson_validating);
BENCHMARK(BM_small_tolvex);
BENCHMARK(BM_small_rapidjson);

}  // namespace

BENCHMARK_MAIN();

// Fuzzes the JSON reader and the string writer.
//
// For every input: the reader must not crash; a parsed tree must keep its
// promises (valid UTF-8 without NUL in every string and key, source ranges
// inside the text, the value and nesting limits, the memory estimate by its
// fixed rule); writing the tree back out and reading it again must give the
// same tree. And the input taken as a text must survive json_write_string
// followed by json_parse: unchanged when it is valid UTF-8 without NUL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../unit/json/json_test_util.h"
#include "json/json.h"
#include "json/strbuf.h"

namespace {

using tolvex::json_document;
using tolvex::json_kind;
using tolvex::json_value;
using tolvex::json_test::expected_after_round_trip;
using tolvex::json_test::reference_valid_utf8;

void require(bool condition) {
  if (!condition) std::abort();
}

size_t slot_cost(size_t count, size_t first) {
  if (count == 0) return 0;
  size_t capacity = first;
  while (capacity < count) capacity *= 2;
  return 16 + 8 * capacity;
}

void check_string(std::string_view s) {
  require(reference_valid_utf8(s));
  require(s.find('\0') == std::string_view::npos);
  require(s.data()[s.size()] == '\0');
}

struct tree_facts {
  size_t values = 0;
  size_t estimate = 0;
};

void walk(const json_value& v, std::string_view text, int depth, tree_facts* facts) {
  require(depth <= tolvex::kJsonMaxDepth);
  require(tolvex::json_source_text(v, text).has_value());
  ++facts->values;
  facts->estimate += 120;
  switch (v.kind()) {
    case json_kind::string:
      check_string(v.text());
      facts->estimate += v.text().size() + 17;
      break;
    case json_kind::array:
      for (const auto& item : v.items()) walk(item, text, depth + 1, facts);
      facts->estimate += slot_cost(v.size(), 4);
      break;
    case json_kind::object:
      for (const auto& member : v.members()) {
        check_string(member.key);
        facts->estimate += member.key.size() + 17;
        walk(member.value, text, depth + 1, facts);
      }
      facts->estimate += 2 * slot_cost(v.size(), 8);
      break;
    default:
      break;
  }
}

// Writes v back out; numbers and literals as their source text, strings
// through the writer, so a second read must give the same tree.
void write(const json_value& v, std::string_view text, tolvex::strbuf& out) {
  switch (v.kind()) {
    case json_kind::string:
      tolvex::json_write_string(out, v.text());
      break;
    case json_kind::array:
      out.append_byte('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out.append_byte(',');
        write(v.items()[i], text, out);
      }
      out.append_byte(']');
      break;
    case json_kind::object:
      out.append_byte('{');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out.append_byte(',');
        tolvex::json_write_string(out, v.members()[i].key);
        out.append_byte(':');
        write(v.members()[i].value, text, out);
      }
      out.append_byte('}');
      break;
    default:
      out.append(*tolvex::json_source_text(v, text));
      break;
  }
}

bool same(const json_value& a, const json_value& b) {
  if (a.kind() != b.kind() || a.size() != b.size()) return false;
  switch (a.kind()) {
    case json_kind::boolean: return a.bool_value() == b.bool_value();
    case json_kind::number:
      return a.is_integer() == b.is_integer() && a.negative() == b.negative() &&
             a.int_value() == b.int_value() &&
             (a.real_value() == b.real_value() || (a.real_value() != a.real_value() && b.real_value() != b.real_value()));
    case json_kind::string: return a.text() == b.text();
    case json_kind::array:
      for (size_t i = 0; i < a.size(); ++i) {
        if (!same(a.items()[i], b.items()[i])) return false;
      }
      return true;
    case json_kind::object:
      for (size_t i = 0; i < a.size(); ++i) {
        if (a.members()[i].key != b.members()[i].key) return false;
        if (!same(a.members()[i].value, b.members()[i].value)) return false;
      }
      return true;
    default: return true;
  }
}

void check_parse(std::string_view text) {
  auto doc = tolvex::json_parse(text);
  if (!doc.ok()) {
    require(!doc.message().empty());
    return;
  }
  tree_facts facts;
  walk(doc->root(), text, 1, &facts);
  require(facts.values <= tolvex::kJsonMaxValues);
  require(facts.estimate == doc->memory_estimate());

  tolvex::strbuf out;
  write(doc->root(), text, out);
  auto again = tolvex::json_parse(out.view());
  require(again.ok());
  require(same(doc->root(), again->root()));
}

void check_round_trip(std::string_view bytes) {
  tolvex::strbuf out;
  tolvex::json_write_string(out, bytes);
  require(reference_valid_utf8(out.view()));
  auto doc = tolvex::json_parse(out.view());
  require(doc.ok());
  require(doc->root().is_string());
  require(doc->root().source_length() == out.size());
  bool has_nul = bytes.find('\0') != std::string_view::npos;
  require(doc->root().had_nul() == has_nul);
  if (reference_valid_utf8(bytes) && !has_nul) require(doc->root().text() == bytes);
  require(doc->root().text() == expected_after_round_trip(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_parse(bytes);
  check_round_trip(bytes);
  return 0;
}

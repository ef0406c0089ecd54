// The one JSON reader of the agent, and the one piece of JSON writing that
// needs care (json_write_string).
//
// json_parse turns a byte range from the network or a file into a tree of
// json_value records owned by a json_document. It is strict RFC 8259 with
// hard limits, so that a text from outside cannot make the agent hold
// unbounded memory:
//   - nesting: 128 levels of values counting the top one; a value inside 128
//     enclosing arrays/objects fails with "nesting too deep";
//   - at most 4096 values per text (object keys do not count), else
//     "too many values";
//   - a number whose text is 48 bytes or longer is not converted: it becomes
//     a non-integer number with value 0.
// It also reports memory_estimate(), the figure the JSON-RPC layer charges to
// its request memory budget:
//   120 per value
//   + decoded length + 17 per string (values and keys)
//   + for each array with n > 0 items: 16 + 8 * capacity, where the capacity
//     starts at 4 and doubles until it holds n
//   + for each object with n > 0 members: 2 * (16 + 8 * capacity), where the
//     capacity starts at 8 and doubles until it holds n.
//
// Strings: every string (values and keys) is valid UTF-8 after parsing and
// never contains a NUL byte. An escaped NUL (\u0000) is dropped and, for
// string values, sets had_nul() -- callers that must refuse such strings test
// it. Lone surrogate escapes become U+FFFD. Raw bytes that are not strict
// UTF-8 (overlong, encoded surrogates, above U+10FFFF, truncated) are
// repaired: each maximal run of bytes that do not start a valid sequence
// becomes one U+FFFD. Raw control bytes (< 0x20) are refused.
//
// Failures come back as an Error whose message is the first error met, one
// of the exact texts below, with no position; callers prefix their context:
//   "unexpected end", "nesting too deep", "unexpected character",
//   "bad number", "expected , or ]", "unterminated array",
//   "expected string", "expected :", "expected , or }",
//   "unterminated object", "unterminated string",
//   "control character in string", "bad escape", "bad \u escape",
//   "too many values", "out of memory", "trailing data".
// A value counts against the 4096 limit as soon as its first byte is
// recognised (before its body is read), so at the 4097th value
// "too many values" wins over an error inside that value.
//
// Secrets: a text that holds secrets (the state file, a message carrying a
// device key) is parsed with json_storage::secret, or its document marked
// with mark_secret() once the caller knows; its storage is then zeroed
// before it is freed, also when parsing fails half-way. The text itself
// stays the caller's to wipe.
//
// Threads: json_parse and json_write_string are pure and may be called from
// any thread. A json_document is immutable after parsing (mark_secret()
// aside, which its owner calls before sharing it); any number of
// threads may read it at once. Pointers and views into a document stay valid
// until the document is destroyed (moving the document keeps them valid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/status.h"
#include "json/strbuf.h"

namespace tolvex {

inline constexpr int kJsonMaxDepth = 128;
inline constexpr size_t kJsonMaxValues = 4096;
inline constexpr size_t kJsonMaxNumberText = 47;  // longer texts are not converted

// Whether a parsed text's storage is wiped before it is freed.
enum class json_storage : uint8_t { plain, secret };

enum class json_kind : uint8_t { null = 0, boolean = 1, number = 2, string = 3, array = 4, object = 5 };

struct json_member;

// One parsed value. Read-only; created only by json_parse. Hold values by
// pointer or reference: a copy still points into its document's storage.
class json_value {
 public:
  json_kind kind() const { return kind_; }
  bool is_null() const { return kind_ == json_kind::null; }
  bool is_bool() const { return kind_ == json_kind::boolean; }
  bool is_number() const { return kind_ == json_kind::number; }
  bool is_string() const { return kind_ == json_kind::string; }
  bool is_array() const { return kind_ == json_kind::array; }
  bool is_object() const { return kind_ == json_kind::object; }

  // Booleans: true for `true`. false for every other kind.
  bool bool_value() const { return kind_ == json_kind::boolean && (flags_ & kTrue); }

  // Numbers. is_integer(): the text had no fraction and no exponent, was at
  // most 47 bytes and fits int64_t; then int_value() holds it, otherwise
  // real_value() holds the nearest double (0 for unconverted long texts;
  // +-inf / +-0 past the double range). negative(): the text began with '-'
  // (also for -0, which is the integer 0).
  bool is_integer() const { return kind_ == json_kind::number && (flags_ & kInteger); }
  bool negative() const { return kind_ == json_kind::number && (flags_ & kNegative); }
  int64_t int_value() const { return is_integer() ? u_.integer : 0; }
  double real_value() const { return is_number() && !is_integer() ? u_.real : 0.0; }

  // Strings: the decoded text ("" for other kinds); NUL-terminated in
  // storage, so c_str() is safe to hand to C interfaces.
  std::string_view text() const;
  const char* c_str() const { return kind_ == json_kind::string ? u_.text : ""; }
  // The string held an escaped code point 0, which was dropped from text().
  bool had_nul() const { return kind_ == json_kind::string && (flags_ & kHadNul); }

  // Arrays: the items in document order (empty for other kinds).
  std::span<const json_value> items() const;
  // Objects: the members in document order, duplicates all kept (empty for
  // other kinds). Use json_get for lookups by key.
  std::span<const json_member> members() const;
  // Item count of an array, member count of an object, 0 otherwise.
  size_t size() const { return is_array() || is_object() ? size_ : 0; }

  // Where the value's text stood in the parsed text: offset of its first
  // byte and its length (brackets/quotes included). Use json_source_text to
  // cut it out with the bounds checked.
  uint64_t source_offset() const { return source_offset_; }
  uint64_t source_length() const { return source_length_; }

 private:
  friend class json_parser;
  enum : uint8_t { kTrue = 1, kInteger = 2, kNegative = 4, kHadNul = 8 };

  json_kind kind_ = json_kind::null;
  uint8_t flags_ = 0;
  uint64_t size_ = 0;  // string length in bytes, or item/member count
  union {
    int64_t integer;
    double real;
    const char* text;
    const json_value* items;
    const json_member* members;
  } u_{};
  uint64_t source_offset_ = 0;
  uint64_t source_length_ = 0;
};

struct json_member {
  std::string_view key;  // decoded, valid UTF-8, NUL-terminated in storage
  json_value value;
};

// Owns every value of one parsed text. Move-only.
class json_document {
 public:
  json_document(json_document&&) noexcept;
  json_document& operator=(json_document&&) noexcept;
  ~json_document();

  const json_value& root() const { return *root_; }
  // The estimate described at the top of this file.
  size_t memory_estimate() const { return memory_estimate_; }

  // From now on the storage is zeroed before it is freed. Owner only,
  // before the document is shared.
  void mark_secret();
  bool holds_secret() const;

 private:
  friend class json_parser;
  struct arena;
  json_document();

  std::unique_ptr<arena> arena_;
  const json_value* root_ = nullptr;
  size_t memory_estimate_ = 0;
};

// Parses text (need not be NUL-terminated); any JSON value may be the top
// one. Whitespace is exactly space, tab, LF and CR.
Result<json_document> json_parse(std::string_view text,
                                 json_storage storage = json_storage::plain);

// Object member lookup. nullptr when value is nullptr or not an object, or
// when no member has this key (compared byte for byte); with duplicate keys
// the last member wins.
const json_value* json_get(const json_value* value, std::string_view key);
inline const json_value* json_get(const json_value& value, std::string_view key) {
  return json_get(&value, key);
}

// Typed member lookups: the member's value when it has the right type, else
// fallback. get_int takes numbers with is_integer() only.
std::string_view json_get_string(const json_value* value, std::string_view key,
                                 std::string_view fallback = {});
int64_t json_get_int(const json_value* value, std::string_view key, int64_t fallback);
bool json_get_bool(const json_value* value, std::string_view key, bool fallback);
// The member's value when it is an integer number without a leading '-'
// (so -0 is refused); nullopt otherwise.
std::optional<uint64_t> json_get_uint(const json_value* value, std::string_view key);

inline std::string_view json_get_string(const json_value& value, std::string_view key,
                                        std::string_view fallback = {}) {
  return json_get_string(&value, key, fallback);
}
inline int64_t json_get_int(const json_value& value, std::string_view key, int64_t fallback) {
  return json_get_int(&value, key, fallback);
}
inline bool json_get_bool(const json_value& value, std::string_view key, bool fallback) {
  return json_get_bool(&value, key, fallback);
}
inline std::optional<uint64_t> json_get_uint(const json_value& value, std::string_view key) {
  return json_get_uint(&value, key);
}

// The exact bytes of value as they stood in text (the text that was parsed),
// or nullopt when its source range does not lie inside text.
std::optional<std::string_view> json_source_text(const json_value& value, std::string_view text);

// Appends text as a JSON string: a double quote, the escaped text, a double
// quote. Escaping, byte by byte: " and \ get a backslash; 08 09 0A 0C 0D
// become \b \t \n \f \r; other bytes below 0x20 become \u00xx (lower-case
// hex); & < > become \u0026 \u003c \u003e; U+2028/U+2029 become
// \u2028/\u2029; valid UTF-8 sequences are copied; a byte from 0x80 up that
// does not start one becomes \ufffd (the next byte is examined on its own);
// everything else is copied. The output is always valid UTF-8 and safe to
// embed in HTML/script contexts.
void json_write_string(strbuf& out, std::string_view text);
// nullptr is written as "".
void json_write_string(strbuf& out, const char* text);

}  // namespace tolvex

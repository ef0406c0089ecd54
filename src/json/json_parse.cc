// The reader: one recursive descent over the bytes, building the tree in the
// document's arena. Containers grow their item arrays by doubling inside the
// arena; the memory estimate is counted by the fixed rule in json.h, not from
// what the arena actually holds, so callers see the same figure whatever the
// storage does.
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "json/arena.h"
#include "json/json.h"
#include "json/scan.h"
#include "base/utf8.h"

namespace tolvex {

namespace {

using json_detail::decode_special;
using json_detail::find_closing_quote;
using json_detail::scan_until;
using json_detail::string_special;
using json_detail::valid_utf8;

// What each one-letter escape stands for; 0 for the rest (\u, bad ones).
constexpr auto kSimpleEscape = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// Decoding stores whole 16-byte blocks and moves on by what they held.
constexpr size_t kStoreSlack = 16;

#if defined(__SSE2__)
// Lanes 0..k-1 all ones, the rest zero (k < 16).
__m128i prefix_mask(int k) {
  alignas(16) static const signed char kOnes[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                    -1, -1, -1, -1, -1};
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kOnes + 16 - k));
}
#endif

constexpr size_t kValueCost = 120;
constexpr size_t kStringCost = 17;
constexpr size_t kArrayFirstCapacity = 4;
constexpr size_t kObjectFirstCapacity = 8;
constexpr size_t kFirstSlots = 4;  // storage only; the estimate uses the above

// 16 + 8 * capacity for an array that grew from 0 by doubling from `first`.
size_t growth_cost(size_t count, size_t first) {
  if (count == 0) return 0;
  size_t capacity = first;
  while (capacity < count) capacity *= 2;
  return 16 + 8 * capacity;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_digits(const char* p, const char* end) {
  while (p < end && is_digit(*p)) ++p;
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p, or -1; p + 4 must not pass the string's end.
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool is_high_surrogate(int cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(int cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The first block holds a small request whole; large texts grow the arena.
size_t initial_arena_size(size_t text_size) {
  size_t guess = text_size + text_size / 2 + 512;
  // 960 bytes plus the arena's own header stay within the sizes that the
  // allocator serves from its per-thread cache.
  return guess < 960 ? 960 : (guess > 16384 ? 16384 : guess);
}

// Beyond the range of a double the conversion answers out of range without
// a value; within 47 bytes only an exponent can get there, and its sign says
// which way (the way strtod rounds: to infinity or to zero).
double out_of_range_value(const char* start, const char* end, bool negative) {
  const char* e = start;
  while (e < end && *e != 'e' && *e != 'E') ++e;
  bool tiny = e + 1 < end && e[1] == '-';
  double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  return negative ? -magnitude : magnitude;
}

}  // namespace

class json_parser {
 public:
  json_parser(std::string_view text, json_storage storage)
      : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {
    doc_.arena_.reset(json_document::arena::create(initial_arena_size(text.size())));
    if (storage == json_storage::secret) doc_.arena_->set_wipe();
  }

  Result<json_document> run() {
    auto* root = new (doc_.arena_->allocate_array<json_value>(1)) json_value();
    if (!parse_value(root)) return Error{error_};
    skip_whitespace();
    if (pos_ != end_) return Error{"trailing data"};
    doc_.root_ = root;
    doc_.memory_estimate_ = estimate_;
    return std::move(doc_);
  }

 private:
  // Records the first error only, and answers false for `return fail(..)`.
  bool fail(const char* text) {
    if (error_ == nullptr) error_ = text;
    return false;
  }

  [[gnu::always_inline]] void skip_whitespace() {
    while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\r' || *pos_ == '\t')) ++pos_;
  }

  bool parse_value(json_value* out);
  [[gnu::always_inline]] inline bool dispatch(json_value* out);
  [[gnu::always_inline]] inline bool count_value();
  [[gnu::always_inline]] inline bool parse_literal(json_value* out);
  bool parse_number(json_value* out);
  void convert_number(json_value* out, const char* start, bool integral);
  [[gnu::always_inline]] inline bool parse_string_value(json_value* out);
  bool parse_array(json_value* out);
  bool parse_object(json_value* out);
  bool parse_string(std::string_view* text, bool* had_nul);
  bool decode_string(const char* body, const char* first, const char* close, std::string_view* text,
                     bool* had_nul);
  bool decode_escape(const char*& p, const char* close, char*& out, bool* had_nul);
  void repair_utf8(std::string_view* text);
  template <class T>
  T* reserve_slot(T* slots, size_t count, size_t* capacity);

  const char* const begin_;
  const char* pos_;
  const char* const end_;
  const char* error_ = nullptr;
  int depth_ = 0;
  size_t values_ = 0;
  size_t estimate_ = 0;
  json_document doc_;
};

bool json_parser::parse_value(json_value* out) {
  skip_whitespace();
  if (pos_ == end_) return fail("unexpected end");
  if (depth_ == kJsonMaxDepth) return fail("nesting too deep");
  ++depth_;
  const char* start = pos_;
  if (!dispatch(out)) return false;
  out->source_offset_ = static_cast<uint64_t>(start - begin_);
  out->source_length_ = static_cast<uint64_t>(pos_ - start);
  --depth_;
  return true;
}

bool json_parser::dispatch(json_value* out) {
  switch (*pos_) {
    case 'n': case 't': case 'f':
      return count_value() && parse_literal(out);
    case '"':
      return count_value() && parse_string_value(out);
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return count_value() && parse_number(out);
    case '[':
      return count_value() && parse_array(out);
    case '{':
      return count_value() && parse_object(out);
    default:
      return fail("unexpected character");
  }
}

bool json_parser::count_value() {
  if (values_ == kJsonMaxValues) return fail("too many values");
  ++values_;
  estimate_ += kValueCost;
  return true;
}

bool json_parser::parse_literal(json_value* out) {
  size_t left = static_cast<size_t>(end_ - pos_);
  if (left >= 4 && std::memcmp(pos_, "null", 4) == 0) {
    out->kind_ = json_kind::null;
    pos_ += 4;
  } else if (left >= 4 && std::memcmp(pos_, "true", 4) == 0) {
    out->kind_ = json_kind::boolean;
    out->flags_ = json_value::kTrue;
    pos_ += 4;
  } else if (left >= 5 && std::memcmp(pos_, "false", 5) == 0) {
    out->kind_ = json_kind::boolean;
    pos_ += 5;
  } else {
    return fail("unexpected character");
  }
  return true;
}

// --- numbers ---------------------------------------------------------------

bool json_parser::parse_number(json_value* out) {
  const char* start = pos_;
  const char* p = pos_;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_ || !is_digit(*p)) return fail("bad number");
  // The integer part is summed while it is scanned; the sum is only used
  // when it has at most 19 digits, so wrapping past that does no harm.
  const char* digits = p;
  uint64_t magnitude = 0;
  if (*p == '0') {
    ++p;
  } else {
    while (p < end_ && is_digit(*p)) magnitude = magnitude * 10 + uint64_t(*p++ - '0');
  }
  const char* digits_end = p;
  bool integral = true;
  if (p < end_ && *p == '.') {
    ++p;
    if (p == end_ || !is_digit(*p)) return fail("bad number");
    p = skip_digits(p, end_);
    integral = false;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(*p)) return fail("bad number");
    p = skip_digits(p, end_);
    integral = false;
  }
  pos_ = p;
  out->kind_ = json_kind::number;
  if (negative) out->flags_ |= json_value::kNegative;
  if (integral && digits_end - digits <= 19) {
    uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    if (magnitude <= limit) {
      out->flags_ |= json_value::kInteger;
      out->u_.integer = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
      return true;
    }
  }
  convert_number(out, start, integral);
  return true;
}

void json_parser::convert_number(json_value* out, const char* start, bool integral) {
  size_t length = static_cast<size_t>(pos_ - start);
  out->u_.real = 0.0;
  if (length > kJsonMaxNumberText) return;
  bool negative = *start == '-';
  if (integral) {
    const char* digits = start + (negative ? 1 : 0);
    size_t count = static_cast<size_t>(pos_ - digits);
    if (count <= 19) {
      uint64_t magnitude = 0;
      for (const char* d = digits; d < pos_; ++d) magnitude = magnitude * 10 + uint64_t(*d - '0');
      uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
      if (magnitude <= limit) {
        out->flags_ |= json_value::kInteger;
        out->u_.integer = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
        return;
      }
    }
  }
  double value = 0.0;
  auto [end, ec] = std::from_chars(start, pos_, value);
  (void)end;
  out->u_.real = ec == std::errc() ? value : out_of_range_value(start, pos_, negative);
}

// --- containers --------------------------------------------------------------

// Makes room for slot `count`, doubling the slot array in the arena.
template <class T>
T* json_parser::reserve_slot(T* slots, size_t count, size_t* capacity) {
  if (count < *capacity) return slots;
  size_t grown = *capacity == 0 ? kFirstSlots : *capacity * 2;
  auto& arena = *doc_.arena_;
  if (slots != nullptr && arena.resize_last(slots, count * sizeof(T), grown * sizeof(T))) {
    *capacity = grown;
    return slots;
  }
  T* fresh = arena.allocate_array<T>(grown);
  if (count != 0) std::memcpy(static_cast<void*>(fresh), slots, count * sizeof(T));
  *capacity = grown;
  return fresh;
}

bool json_parser::parse_array(json_value* out) {
  out->kind_ = json_kind::array;
  ++pos_;
  skip_whitespace();
  json_value* items = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  if (pos_ < end_ && *pos_ == ']') {
    ++pos_;
  } else {
    for (;;) {
      items = reserve_slot(items, count, &capacity);
      if (!parse_value(new (&items[count]) json_value())) return false;
      ++count;
      skip_whitespace();
      if (pos_ == end_) return fail("unterminated array");
      char c = *pos_++;
      if (c == ']') break;
      if (c != ',') return fail("expected , or ]");
    }
  }
  out->u_.items = items;
  out->size_ = count;
  estimate_ += growth_cost(count, kArrayFirstCapacity);
  return true;
}

bool json_parser::parse_object(json_value* out) {
  out->kind_ = json_kind::object;
  ++pos_;
  skip_whitespace();
  json_member* members = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  if (pos_ < end_ && *pos_ == '}') {
    ++pos_;
  } else {
    for (;;) {
      skip_whitespace();
      members = reserve_slot(members, count, &capacity);
      json_member* member = new (&members[count]) json_member();
      if (!parse_string(&member->key, nullptr)) return false;
      skip_whitespace();
      if (pos_ == end_ || *pos_ != ':') return fail("expected :");
      ++pos_;
      if (!parse_value(&member->value)) return false;
      ++count;
      skip_whitespace();
      if (pos_ == end_) return fail("unterminated object");
      char c = *pos_++;
      if (c == '}') break;
      if (c != ',') return fail("expected , or }");
    }
  }
  out->u_.members = members;
  out->size_ = count;
  estimate_ += 2 * growth_cost(count, kObjectFirstCapacity);
  return true;
}

// --- strings -----------------------------------------------------------------

bool json_parser::parse_string_value(json_value* out) {
  std::string_view text;
  bool had_nul = false;
  if (!parse_string(&text, &had_nul)) return false;
  out->kind_ = json_kind::string;
  out->u_.text = text.data();
  out->size_ = text.size();
  if (had_nul) out->flags_ |= json_value::kHadNul;
  return true;
}

// Reads a string at pos_ into arena storage (NUL-terminated). had_nul may be
// nullptr (keys only drop an escaped NUL).
bool json_parser::parse_string(std::string_view* text, bool* had_nul) {
  if (pos_ == end_ || *pos_ != '"') return fail("expected string");
  const char* body = pos_ + 1;
#if defined(__SSE2__)
  // A short plain string (most keys and names) in one 16-byte step: the
  // whole block is stored into the arena and only its string part kept.
  if (end_ - body >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(body));
    int mask = string_special::mask(x);
    if (mask != 0) {
      int n = __builtin_ctz(static_cast<unsigned>(mask));
      if (body[n] == '"') {
        if (char* copy = doc_.arena_->allocate_with_slack(size_t(n) + 1, 16 - size_t(n)); copy != nullptr) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(copy), x);
          copy[n] = '\0';
          *text = std::string_view(copy, size_t(n));
          pos_ = body + n + 1;
          estimate_ += size_t(n) + kStringCost;
          return true;
        }
      }
    }
  }
#endif
  const char* p = scan_until<string_special>(body, end_);
  if (p < end_ && *p == '"') {
    // The common case: printable ASCII only, copied as it stands.
    size_t n = static_cast<size_t>(p - body);
    char* copy = doc_.arena_->allocate_array<char>(n + 1);
    std::memcpy(copy, body, n);
    copy[n] = '\0';
    *text = std::string_view(copy, n);
  } else {
    // The closing quote comes first: an unterminated string is reported as
    // such even when it also holds a bad byte or escape.
    const char* close = find_closing_quote(p, end_);
    if (close == nullptr) return fail("unterminated string");
    if (!decode_string(body, p, close, text, had_nul)) return false;
    p = close;
  }
  pos_ = p + 1;
  estimate_ += text->size() + kStringCost;
  return true;
}

// [body, first) is plain printable ASCII; from first on the body may hold
// escapes, control bytes and bytes from 0x80 up, up to close.
bool json_parser::decode_string(const char* body, const char* first, const char* close,
                                std::string_view* text, bool* had_nul) {
  size_t raw = static_cast<size_t>(close - body);
  // Room for the 16-byte stores below: the output never runs ahead of the
  // input, so a store at out never reaches past buffer + raw + 16.
  size_t room = raw + kStoreSlack;
  char* buffer = doc_.arena_->allocate_array<char>(room);
  size_t plain = static_cast<size_t>(first - body);
  std::memcpy(buffer, body, plain);
  char* out = buffer + plain;
  bool high = false;  // a raw byte from 0x80 up was copied
  const char* p = first;
  for (;;) {
#if defined(__SSE2__)
    __m128i seen = _mm_setzero_si128();
    while (close - p >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
      int mask = decode_special::mask(x);
      if (mask != 0) {
        int k = __builtin_ctz(static_cast<unsigned>(mask));
        // Only the bytes before the stop count as copied.
        seen = _mm_or_si128(seen, _mm_and_si128(x, prefix_mask(k)));
        p += k;
        out += k;
        break;
      }
      seen = _mm_or_si128(seen, x);
      p += 16;
      out += 16;
    }
    high |= _mm_movemask_epi8(seen) != 0;
    if (close - p < 16) {
#endif
      while (p < close && !decode_special::byte(static_cast<unsigned char>(*p))) {
        high |= static_cast<unsigned char>(*p) >= 0x80;
        *out++ = *p++;
      }
#if defined(__SSE2__)
    }
#endif
    if (p == close) break;
    if (!decode_special::byte(static_cast<unsigned char>(*p))) continue;
    if (static_cast<unsigned char>(*p) < 0x20) return fail("control character in string");
    // A one-letter escape right here keeps p and out in registers; \u and
    // bad escapes take the call.
    if (char plain_byte = kSimpleEscape[static_cast<unsigned char>(p[1])]; plain_byte != 0) {
      *out++ = plain_byte;
      p += 2;
      continue;
    }
    const char* q = p;
    char* o = out;
    if (!decode_escape(q, close, o, had_nul)) return false;
    p = q;
    out = o;
  }
  size_t n = static_cast<size_t>(out - buffer);
  *out = '\0';
  doc_.arena_->resize_last(buffer, room, n + 1);
  *text = std::string_view(buffer, n);
  // Escapes always yield whole sequences, so only raw bytes from 0x80 up
  // can make the text invalid.
  if (high && !valid_utf8(buffer, n)) repair_utf8(text);
  return true;
}

// p is at a backslash that the closing-quote search proved is followed by a
// byte before close.
bool json_parser::decode_escape(const char*& p, const char* close, char*& out, bool* had_nul) {
  char c = p[1];
  p += 2;
  switch (c) {
    case '"': case '\\': case '/': *out++ = c; return true;
    case 'b': *out++ = '\b'; return true;
    case 'f': *out++ = '\f'; return true;
    case 'n': *out++ = '\n'; return true;
    case 'r': *out++ = '\r'; return true;
    case 't': *out++ = '\t'; return true;
    case 'u': break;
    default: return fail("bad escape");
  }
  int cp = close - p >= 4 ? hex4(p) : -1;
  if (cp < 0) return fail("bad \\u escape");
  p += 4;
  if (is_high_surrogate(cp) && close - p >= 6 && p[0] == '\\' && p[1] == 'u') {
    int low = hex4(p + 2);
    if (is_low_surrogate(low)) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    }
  }
  if (is_high_surrogate(cp) || is_low_surrogate(cp)) cp = 0xFFFD;
  if (cp == 0) {
    if (had_nul != nullptr) *had_nul = true;
    return true;
  }
  out += utf8_encode(static_cast<char32_t>(cp), out);
  return true;
}

void json_parser::repair_utf8(std::string_view* text) {
  size_t n = utf8_repaired_size(*text);
  char* fixed = doc_.arena_->allocate_array<char>(n + 1);
  utf8_repair(*text, fixed);
  fixed[n] = '\0';
  *text = std::string_view(fixed, n);
}

// --- entry points --------------------------------------------------------------

json_document::json_document() = default;
json_document::json_document(json_document&&) noexcept = default;
json_document& json_document::operator=(json_document&&) noexcept = default;
json_document::~json_document() = default;

void json_document::mark_secret() {
  if (arena_) arena_->set_wipe();
}

bool json_document::holds_secret() const { return arena_ && arena_->wipes(); }

Result<json_document> json_parse(std::string_view text, json_storage storage) {
  return json_parser(text, storage).run();
}

}  // namespace tolvex

/*
 * Decodes the admin_auth object member by member. Each key goes to a strict decoder, and one flag
 * per key both rejects a repeat and confirms at the end that v, seq and mac were all seen; actor
 * alone may be absent. Any failure returns nullopt at once, so no partial result escapes. seq is
 * read from its digits in the source text through parse_seq_digits, not from the parsed number.
 */
#include "consent/admin_auth.h"

namespace tolvex {
namespace {

bool lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Upper-case digits are refused, so a MAC has a single accepted spelling. E.g. "a3" gives (10 <<
// 4) | 3 = 0xA3.
bool decode_mac(const json_value& v, std::array<uint8_t, kSha256Size>& mac) {
  if (!v.is_string() || v.had_nul()) return false;
  const std::string_view text = v.text();
  if (text.size() != 2 * kSha256Size) return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    const char hi = text[2 * i], lo = text[2 * i + 1];
    if (!lower_hex_digit(hi) || !lower_hex_digit(lo)) return false;
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    mac[i] = uint8_t(value(hi) << 4 | value(lo));
  }
  return true;
}

bool decode_actor(const json_value& v, std::string& actor) {
  // A dropped escaped NUL would make the signed text differ from the one
  // the administrator meant: such an actor is refused, not repaired.
  if (!v.is_string() || v.had_nul()) return false;
  const std::string_view text = v.text();
  // The 128 limit counts bytes, not characters.
  if (text.size() > 128 || text.find_first_of("\n\r") != std::string_view::npos) return false;
  actor = std::string(text);
  return true;
}

std::optional<uint64_t> decode_seq(const json_value& v, std::string_view message_text) {
  if (!v.is_number()) return std::nullopt;
  // json_source_text gives the number as spelled in message_text; a sign, fraction or exponent
  // then fails the digit check.
  std::optional<std::string_view> digits = json_source_text(v, message_text);
  return digits ? parse_seq_digits(*digits) : std::nullopt;
}

}  // namespace

std::optional<uint64_t> parse_seq_digits(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    // Overflow is checked before multiplying. E.g. value 1844674407370955161 with digit 6 exceeds
    // (2^64-1-6)/10 = 1844674407370955160 and is refused, while digit 5 passes and yields 2^64-1.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Zero and leading zeros are refused, so each value has one spelling; "007" fails.
  if (value == 0 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  return value;
}

std::optional<AdminAuth> admin_auth_decode(const json_value& auth, std::string_view message_text) {
  if (!auth.is_object()) return std::nullopt;
  AdminAuth out;
  bool v = false, seq = false, mac = false, actor = false;
  for (const json_member& member : auth.members()) {
    const json_value& value = member.value;
    if (member.key == "v" && !v) {
      // Any v other than the integer 1 rejects the whole object at once.
      v = value.is_integer() && !value.negative() && value.int_value() == 1;
      if (!v) return std::nullopt;
    } else if (member.key == "seq" && !seq) {
      std::optional<uint64_t> n = decode_seq(value, message_text);
      if (!n) return std::nullopt;
      out.seq = *n;
      seq = true;
    } else if (member.key == "mac" && !mac) {
      if (!decode_mac(value, out.mac)) return std::nullopt;
      mac = true;
    } else if (member.key == "actor" && !actor) {
      if (!decode_actor(value, out.actor)) return std::nullopt;
      actor = true;
    } else {
      return std::nullopt;  // unknown or repeated
    }
  }
  if (!v || !seq || !mac) return std::nullopt;
  return out;
}

}  // namespace tolvex

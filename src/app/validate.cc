#include "app/validate.h"

#include <string>

#include "base/ascii.h"

namespace tolvex {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Moves a working copy into a SecretString and wipes what the move leaves
// behind (a short string's inline buffer keeps its bytes).
SecretString take_secret(std::string& work) {
  SecretString out;
  out.assign(work);
  secure_wipe(work);
  return out;
}

std::string_view trim_binding_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::optional<SecretString> legacy_binding_id(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  for (char c : text.substr(4)) {
    if (!is_hex(c)) return std::nullopt;
  }
  std::string work(text);
  for (char& c : work) c = ascii_lower(c);
  return take_secret(work);
}

// The Crockford Base32 reading of one character: the symbol, 0 for a
// character that is skipped, -1 for one that refuses the ID.
int crockford_symbol(char c) {
  if (c == ' ' || c == '-') return 0;
  if (is_digit(c)) return c;
  const char up = ascii_upper(c);
  if (up < 'A' || up > 'Z' || up == 'U') return -1;
  if (up == 'O') return '0';
  if (up == 'I' || up == 'L') return '1';
  return up;
}

std::optional<SecretString> current_binding_id(std::string_view text) {
  std::string work;
  work.reserve(16);
  size_t symbols = 0;
  for (char c : text) {
    const int symbol = crockford_symbol(c);
    if (symbol == 0) continue;
    if (symbol < 0 || symbols == 12) {
      secure_wipe(work);
      return std::nullopt;
    }
    if (symbols > 0 && symbols % 4 == 0) work.push_back('-');
    work.push_back(char(symbol));
    ++symbols;
  }
  if (symbols != 12) {
    secure_wipe(work);
    return std::nullopt;
  }
  return take_secret(work);
}

// The digits of a link's code value; false when the value is malformed.
bool collect_link_digits(std::string_view value, std::string& digits) {
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '-') continue;
    if (c == '%') {
      if (value.substr(i + 1, 2) != "20") return false;
      i += 2;
      continue;
    }
    if (!is_digit(c) || digits.size() == 9) return false;
    digits.push_back(c);
  }
  return digits.size() == 9;
}

// The value of the first "code=" parameter; nullopt when none decides before
// the list ends or an empty parameter interrupts the scan.
std::optional<std::string_view> find_code_parameter(std::string_view query) {
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (param.substr(0, 5) == "code=") return param.substr(5);
    if (param.empty() || amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<SecretString> normalize_assist_code(std::string_view text) {
  std::string digits;
  digits.reserve(16);
  bool ok = true;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    if (!is_digit(c) || digits.size() == 9) {
      ok = false;
      break;
    }
    digits.push_back(c);
  }
  if (!ok || digits.size() != 9) {
    secure_wipe(digits);
    return std::nullopt;
  }
  return take_secret(digits);
}

std::optional<SecretString> normalize_binding_id(std::string_view text) {
  const std::string_view trimmed = trim_binding_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (starts_with_fold(trimmed, "tvb_")) return legacy_binding_id(trimmed);
  return current_binding_id(trimmed);
}

PairLink parse_pair_link(std::string_view text) {
  PairLink link;
  constexpr std::string_view kScheme = "tolvex://";
  if (!starts_with_fold(text, kScheme)) return link;
  link.kind = PairLinkKind::kInvalid;
  std::string_view rest = text.substr(kScheme.size());
  for (char c : rest) {
    if (c < '!' || c > '~') return link;
  }
  if (!starts_with_fold(rest, "pair")) return link;
  rest.remove_prefix(4);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '?') return link;
  const std::optional<std::string_view> value = find_code_parameter(rest.substr(1));
  if (!value) return link;
  std::string digits;
  digits.reserve(16);
  if (collect_link_digits(*value, digits)) {
    link.kind = PairLinkKind::kValid;
    link.code = take_secret(digits);
  }
  secure_wipe(digits);
  return link;
}

}  // namespace tolvex

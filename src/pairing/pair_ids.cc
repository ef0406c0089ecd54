/*
 * Parses and checks what pairing handles: assist codes, binding IDs in a legacy hex form or a
 * twelve-symbol Crockford Base32 form, device keys and offer tokens. Each normaliser builds its
 * result in a plain working string, then take_secret copies it into a SecretString and wipes the
 * working copy. A rejected working copy is wiped as well. The format checks are character-class
 * scans with length bounds.
 */
#include "pairing/pair_ids.h"

#include "base/ascii.h"

namespace tolvex {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Moves a working copy into a SecretString and wipes what the move leaves
// behind (a short string's inline buffer keeps its bytes).
SecretString take_secret(std::string& work) {
  SecretString out;
  // The working string is wiped once out holds its bytes, whether or not it used a heap buffer.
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
  // The caller matched the four prefix characters case-insensitively, so only the 32 after them
  // must be hex.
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
  // A digit is its own symbol; its character code is never 0, so it cannot read as skipped.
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
    // A thirteenth symbol refuses the ID at once, without scanning the rest.
    if (symbol < 0 || symbols == 12) {
      secure_wipe(work);
      return std::nullopt;
    }
    // A dash goes before the fifth and the ninth symbol: "7q2k m9xa-4bcd" becomes
    // "7Q2K-M9XA-4BCD".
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

}  // namespace

std::optional<SecretString> normalize_assist_code(std::string_view text) {
  std::string digits;
  digits.reserve(16);
  bool ok = true;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '-') continue;
    // A tenth digit or any other character ends the scan; separators may appear anywhere, so
    // "12-34 56789" is accepted.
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
  // The prefix alone decides the form: a "tvb_" input that fails the legacy checks is not tried as
  // Base32.
  if (starts_with_fold(trimmed, "tvb_")) return legacy_binding_id(trimmed);
  return current_binding_id(trimmed);
}

bool is_device_key_format(std::string_view key) {
  if (key.size() < 16 || key.size() > 200) return false;
  for (char c : key) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

bool is_offer_token_format(std::string_view token) {
  if (token.size() < 16 || token.size() > 128) return false;
  for (char c : token) {
    if (!is_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string assist_code_groups(std::string_view digits) {
  std::string out;
  out.reserve(11);
  out.append(digits.substr(0, 3)).append(" ");
  // Offsets are clamped to the input size, so a short input gives short groups instead of
  // throwing: "12345" gives "123 45 ".
  out.append(digits.substr(std::min<size_t>(3, digits.size()), 3)).append(" ");
  out.append(digits.substr(std::min<size_t>(6, digits.size()), 3));
  return out;
}

}  // namespace tolvex

#include "app/validate.h"

#include <string>

#include "base/ascii.h"

namespace tolvex {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves a working copy into a SecretString and wipes what the move leaves
// behind (a short string's inline buffer keeps its bytes).
SecretString take_secret(std::string& work) {
  SecretString out;
  out.assign(work);
  secure_wipe(work);
  return out;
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

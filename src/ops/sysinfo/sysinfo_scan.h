// Scanning helpers shared by the pseudo-file parsers (sysinfo_parse*.cc):
// lines, blank-separated fields and numbers. Internal; pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvex::sysinfo::scan {

bool is_blank(char c);  // space or tab
bool is_space(char c);  // isspace in the C locale
bool is_digit(char c);
int hex_digit(char c);  // -1 for a byte that is not one

// Splits text into lines (without their '\n'); the last line may lack one.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  bool next(std::string_view* line) {
    if (rest_.empty()) return false;
    size_t end = rest_.find('\n');
    *line = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

std::string_view skip_blanks(std::string_view s);

// Reads the decimal digits at the front of *s (saturating); nullopt when
// there is none.
std::optional<uint64_t> take_decimal(std::string_view* s);

// Up to max numbers separated by spaces or tabs at the front of s.
std::vector<uint64_t> blank_separated_numbers(std::string_view s, size_t max);

// White-space separated fields of a line, as sscanf's %s would see them.
std::vector<std::string_view> fields(std::string_view line);

// Hexadecimal digits with an optional 0x, at most 16; nullopt otherwise.
std::optional<uint64_t> parse_hex(std::string_view s);

// An optional sign and decimal digits.
bool is_int_text(std::string_view s);

// Exactly count hexadecimal digits.
bool is_hex_digits(std::string_view s, size_t count);

}  // namespace tolvex::sysinfo::scan

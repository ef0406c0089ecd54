/*
 * Breaks lines wider than a terminal into rows: fold_line handles one LF-free line at a time, and
 * fold_to_width joins the results back together with their LFs.
 */
#include "diag/fold.h"

#include <algorithm>

#include "diag/safe_display.h"

namespace tolvex {
namespace {

constexpr size_t kMinFoldWidth = 16;
constexpr size_t kUnknownFoldWidth = 40;

// Appends one line folded to width; returns whether it had to be broken.
bool fold_line(std::string& out, std::string_view line, size_t width) {
  bool broke = false;
  size_t capacity = width;
  size_t used = 0;
  auto start_continuation = [&] {
    out += '\n';
    out += kContinuationPrefix;
    capacity = width - kPrefixColumns;
    used = 0;
    broke = true;
  };
  for (size_t pos = 0; pos < line.size();) {
    size_t columns = 0;
    size_t length = whole_marker_length(line, pos, &columns);
    // A marker moves to the next row whole, unless no row could hold it.
    if (length == 0 || columns > (used == 0 ? capacity : width - kPrefixColumns)) {
      const Utf8Char c = decode_utf8(line, pos);
      length = c.length;
      columns = char_columns(c);
    }
    // Only when the row already has something: a character wider than the row still goes on an
    // empty row, so the loop always advances.
    if (used > 0 && used + columns > capacity) start_continuation();
    out.append(line.substr(pos, length));
    used += columns;
    pos += length;
  }
  return broke;
}

}  // namespace

size_t console_fold_width(bool size_known, int cols) {
  if (!size_known || cols <= 0) return kUnknownFoldWidth;
  return std::max(kMinFoldWidth, static_cast<size_t>(cols));
}

std::string fold_to_width(std::string_view text, size_t width) {
  std::string out;
  out.reserve(text.size());
  bool broke = false;
  for (size_t pos = 0;;) {
    // npos becomes text.size(), so the last piece, which is empty after a trailing LF, is still
    // folded.
    const size_t end = std::min(text.find('\n', pos), text.size());
    broke |= fold_line(out, text.substr(pos, end - pos), width);
    if (end == text.size()) break;
    out += '\n';
    pos = end + 1;
  }
  return broke ? out : std::string(text);
}

}  // namespace tolvex

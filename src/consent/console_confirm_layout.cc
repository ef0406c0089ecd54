/*
 * Lays out a console question for the terminal. fold_question_body splits the body at line feeds
 * and folds each line to the width. A remote line keeps its seven-byte prefix on its first row and
 * gets the continuation prefix on later rows. fold_program_text folds the program's own headers
 * and footers with no prefix. column_advance is the one measure both use for how many bytes fit in
 * a number of columns. plan_question_pages counts each page's header and footer rows, folded the
 * same way, against the terminal height to split body rows into pages, and normalize_answer puts a
 * typed line into the form answers are compared in.
 */
#include "consent/console_confirm_layout.h"

#include <algorithm>

#include "diag/safe_display.h"

namespace tolvex {
namespace {

// Seven bytes, the same as kPrefixBytes, so continuation rows line up under the first row of a
// remote line.
constexpr std::string_view kContinuation = "   ..| ";
constexpr size_t kPrefixBytes = 7;
// Room made at a break for the "【断行处有 %lu 个空格】" marker.
constexpr size_t kSpaceMarkerRoom = 26;

// The five bytes before "| " in a remote prefix, as in "   12| " or "    >| ".
bool is_prefix_char(char c) {
  return c == ' ' || c == '.' || c == '>' || (c >= '0' && c <= '9');
}

// True when the row content[pos, pos + taken) ends on a space or the byte right after it is one;
// it reads the byte after the row, so that byte must exist.
bool ends_next_to_space(std::string_view content, size_t pos, size_t taken) {
  return content[pos + taken - 1] == ' ' || content[pos + taken] == ' ';
}

std::string space_marker(size_t count) {
  return "【断行处有 " + std::to_string(count) + " 个空格】";
}

class RowWriter {
 public:
  explicit RowWriter(QuestionRows& rows) : rows_(rows) {}
  // The span is recorded before the line feed is appended, so spans never include the LF.
  void add(std::string_view prefix, std::string_view content, std::string_view tail = {}) {
    const size_t start = rows_.text.size();
    rows_.text.append(prefix).append(content).append(tail);
    rows_.rows.push_back({start, rows_.text.size()});
    rows_.text += '\n';
  }

 private:
  QuestionRows& rows_;
};

// Folds the content of a remote line; the first row carries prefix.
void fold_remote(RowWriter& out, std::string_view prefix, std::string_view content, size_t width) {
  // Empty remote content still gives one row that holds only the prefix.
  if (content.empty()) return out.add(prefix, content);
  // The loop step switches the prefix, so every row after the first carries the continuation
  // prefix.
  for (size_t pos = 0; pos < content.size(); prefix = kContinuation) {
    size_t taken = column_advance(content, pos, width);
    // A row that reaches the end of the content, or whose break touches no space, is kept as cut.
    if (pos + taken == content.size() || !ends_next_to_space(content, pos, taken)) {
      out.add(prefix, content.substr(pos, taken));
      pos += taken;
      continue;
    }
    size_t marker_columns = 0;
    // A safe display marker at the row start that is wider than width minus the marker room cannot
    // share a row with the space marker. It keeps the full width, and the space marker goes on a
    // continuation row of its own.
    const bool wide_marker_first = whole_marker_length(content, pos, &marker_columns) > 0 &&
                                   marker_columns > width - kSpaceMarkerRoom;
    if (!wide_marker_first) {
      // Otherwise the row is cut kSpaceMarkerRoom columns shorter. If that moves the break away
      // from every space, the shorter row is kept and no marker is needed.
      taken = column_advance(content, pos, width - kSpaceMarkerRoom);
      if (!ends_next_to_space(content, pos, taken)) {
        out.add(prefix, content.substr(pos, taken));
        pos += taken;
        continue;
      }
    }
    // Spaces at the break would be invisible: drop them and say how many.
    size_t row_end = pos + taken;
    while (row_end > pos && content[row_end - 1] == ' ') --row_end;
    // Example: the row ends "ab  " and the content goes on "  cd". row_end drops the two trailing
    // spaces, next skips the two leading ones, the marker reports 4 spaces, and the next row
    // starts at "c".
    size_t next = pos + taken;
    while (next < content.size() && content[next] == ' ') ++next;
    const std::string marker = space_marker(next - row_end);
    if (wide_marker_first) {
      out.add(prefix, content.substr(pos, row_end - pos));
      out.add(kContinuation, {}, marker);
    } else {
      out.add(prefix, content.substr(pos, row_end - pos), marker);
    }
    pos = next;
  }
}

// The program's own lines break at plain column boundaries; an empty line still gives one empty
// row.
void fold_program(RowWriter& out, std::string_view line, size_t width) {
  if (line.empty()) return out.add({}, line);
  for (size_t pos = 0; pos < line.size();) {
    const size_t taken = column_advance(line, pos, width);
    out.add({}, line.substr(pos, taken));
    pos += taken;
  }
}

// The code points of Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_remote_line(std::string_view line) {
  if (line.size() < kPrefixBytes) return false;
  return std::all_of(line.begin(), line.begin() + 5, is_prefix_char) && line.substr(5, 2) == "| ";
}

// A whole marker is one unit with its own width unless it alone is wider than columns; then it is
// taken one UTF-8 character at a time. The first unit is always taken, even if it is wider than
// columns, so a fold always advances. Returns 0 only when pos is at the end.
size_t column_advance(std::string_view text, size_t pos, size_t columns) {
  size_t taken = 0;
  size_t used = 0;
  while (pos + taken < text.size()) {
    size_t unit_columns = 0;
    size_t unit = whole_marker_length(text, pos + taken, &unit_columns);
    if (unit == 0 || unit_columns > columns) {
      const Utf8Char c = decode_utf8(text, pos + taken);
      unit = c.length;
      unit_columns = char_columns(c);
    }
    if (taken > 0 && used + unit_columns > columns) break;
    taken += unit;
    used += unit_columns;
  }
  return taken;
}

QuestionRows fold_question_body(std::string_view body, size_t width) {
  QuestionRows rows;
  RowWriter out(rows);
  for (size_t pos = 0;;) {
    // find gives npos when no LF is left, which is clamped to the end. A body ending in LF yields
    // a final empty line and so an empty last row, and an empty body gives one empty row.
    const size_t end = std::min(body.find('\n', pos), body.size());
    const std::string_view line = body.substr(pos, end - pos);
    if (is_remote_line(line)) {
      // Remote content is folded to width minus the seven prefix bytes, which are ASCII and take
      // one column each.
      fold_remote(out, line.substr(0, kPrefixBytes), line.substr(kPrefixBytes),
                  width - kPrefixBytes);
    } else {
      fold_program(out, line, width);
    }
    if (end == body.size()) break;
    pos = end + 1;
  }
  return rows;
}

std::string fold_program_text(std::string_view text, size_t width) {
  std::string out;
  for (size_t pos = 0;;) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    for (size_t at = pos; at < end;) {
      // Measuring against text cut at the LF keeps a unit from running across the line break.
      // Pieces of one line are joined with LF, and an empty line adds only its own LF, so the
      // input's line feeds are kept exactly.
      const size_t taken = column_advance(text.substr(0, end), at, width);
      if (at > pos) out += '\n';
      out.append(text.substr(at, taken));
      at += taken;
    }
    if (end == text.size()) break;
    out += '\n';
    pos = end + 1;
  }
  return out;
}

std::string question_header(std::string_view title, bool banner) {
  std::string text;
  if (banner) text += "\n=== 【注意：这是一个新的请求，和刚才作废的那个不是同一个】 ===";
  text.append("\n=== 远程协助方请求").append(title).append(" ===\n");
  return text;
}

namespace {

size_t line_feeds(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Screen rows a page takes besides its body rows. The header's leading line
// feed ends whatever line the cursor was on, so it counts as no row; the
// footer ends on the question's row, where the cursor stays.
size_t chrome_rows(std::string_view header, std::string_view footer, size_t width) {
  return line_feeds(fold_program_text(header, width)) +
         line_feeds(fold_program_text(footer, width));
}

}  // namespace

std::vector<size_t> plan_question_pages(size_t body_rows, size_t width, int terminal_rows,
                                        std::string_view first_header, std::string_view header,
                                        std::string_view summary, bool allow_all_offered) {
  // A negative row count is treated as zero, so no page has room.
  const size_t screen = static_cast<size_t>(std::max(terminal_rows, 0));
  const auto room = [&](size_t page, size_t count) {
    const size_t used =
        chrome_rows(page == 0 ? first_header : header,
                    question_footer(page, count, summary, allow_all_offered), width);
    // Body rows left on screen for page index page of count pages; zero when the header and footer
    // alone fill the screen.
    return used < screen ? screen - used : 0;
  };
  const size_t rows = std::max<size_t>(body_rows, 1);
  // Everything fits on one page under the question footer.
  if (rows <= room(0, 1)) return {rows};
  // The last page is filled first, with the rows just above the question,
  // so the person sees as much as fits of the end of the text with it.
  const size_t last = std::min(rows - 1, room(1, 2));
  if (last == 0) return {};
  // The page count is written in every footer but the last, so it is
  // guessed and raised until the plan needs no more pages than guessed. A
  // larger count only widens footers, so the plan it gives fits any smaller
  // count too.
  std::vector<size_t> pages;
  // Example: say 30 rows, with 15 fitting on the last page and 12 on each earlier page. With count
  // 2 the front pages take 12 and 3, which makes 3 pages. Count becomes 3, and the next pass, with
  // footers "1/3" and "2/3", gives the same three pages, which are returned.
  for (size_t count = 2;;) {
    pages.clear();
    for (size_t left = rows - last, page = 0; left > 0; ++page) {
      // max(count, page + 2) keeps every front page's footer the "more to come" kind, even when
      // page runs past the guessed count.
      const size_t take = std::min(room(page, std::max(count, page + 2)), left);
      // A page that cannot show even one row means there is no plan.
      if (take == 0) return {};
      pages.push_back(take);
      left -= take;
    }
    pages.push_back(last);
    if (pages.size() <= count) return pages;
    count = pages.size();
  }
}

int question_rows_needed(size_t width, std::string_view first_header, std::string_view summary,
                         bool allow_all_offered) {
  // The + 1 is the single body row.
  return static_cast<int>(
      chrome_rows(first_header, question_footer(0, 1, summary, allow_all_offered), width) + 1);
}

std::string window_too_small_text(int columns, int rows) {
  return "\n（终端窗口太小，显示不了远程协助方的请求，按拒绝处理。请把窗口拉大一些（至少 " +
         std::to_string(columns) + " 列、" + std::to_string(rows) + " 行），再让对方重新发一次）\n";
}

std::string question_footer(size_t page, size_t page_count, std::string_view summary,
                            bool allow_all_offered) {
  // Pages before the last get the paging footer; the last page, or a single page, gets the
  // question.
  if (page + 1 < page_count) {
    return "—— 第 " + std::to_string(page + 1) + "/" + std::to_string(page_count) +
           " 页，内容还没完。按回车看下一页；输入别的都算拒绝 —— ";
  }
  std::string footer =
      "—— 以上是全部内容。开头带“行号|”“>|”“..|”的行是对方给的原文，不带的才是本程序说的话 "
      "——\n要决定的是：";
  footer.append(summary).append("。\n");
  if (allow_all_offered) {
    footer += "（输入 a = 本次协助都允许：这次协助剩下的操作不再逐条询问，协助结束后恢复）\n";
  }
  // There is no final LF, so the cursor stays on the question's row, which chrome_rows counts on.
  footer += "允许吗？[y/N] ";
  return footer;
}

std::string normalize_answer(std::string_view line) {
  size_t begin = 0;
  size_t end = line.size();
  // Leading trimming stops at the first invalid UTF-8 sequence or non-white-space character.
  while (begin < end) {
    const Utf8Char c = decode_utf8(line, begin);
    if (!c.valid || !is_white_space(c.code_point)) break;
    begin += c.length;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    const Utf8Char c = decode_utf8(line, start);
    if (!c.valid || c.length != end - start || !is_white_space(c.code_point)) break;
    end = start;
  }
  std::string out(line.substr(begin, end - begin));
  // Only ASCII letters are lower-cased. Example: " YES" followed by U+3000 becomes "yes", since
  // U+3000 is white space.
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace tolvex

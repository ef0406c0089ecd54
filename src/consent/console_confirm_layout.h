// How a console question is laid out: the body folded into rows for the
// terminal's width, the rows cut into pages, and the texts around them.
//
// Folding keeps the line-prefix convention: a line whose first seven bytes
// are a remote-text prefix (five characters from " .>0123456789", then "| ")
// keeps the prefix on its first row and gets "   ..| " on each continuation;
// any other line is the program's own and folds without a prefix. Where a
// remote row would break next to a space, the break is moved or the spaces are
// counted in a marker, so no space can hide at a row's edge.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex {

// Rows of a folded body, held in one buffer: each row is text[start, end)
// and is followed by a line feed.
struct QuestionRows {
  struct Span {
    size_t start;
    size_t end;
  };
  std::string text;
  std::vector<Span> rows;
};

// The smallest terminal a question can be shown on.
inline constexpr int kMinQuestionColumns = 36;
inline constexpr int kMinQuestionRows = 8;

// Whether line starts with a remote-text prefix.
bool is_remote_line(std::string_view line);

// Bytes of text[pos...] that fit in columns: at least one unit; a safe
// display marker of up to 48 columns is one unit unless it alone is wider
// than columns.
size_t column_advance(std::string_view text, size_t pos, size_t columns);

// Folds body (lines split at LF) to width columns (width >= 36).
QuestionRows fold_question_body(std::string_view body, size_t width);

// The program's own text (headers, footers, notices) folded to width without
// any prefix, so the console writer never has to fold it with "   ..| " and
// make it look like remote text. Line feeds, including a final one or its
// absence, are kept.
std::string fold_program_text(std::string_view text, size_t width);

// The heading above a page: "\n=== 远程协助方请求<title> ===\n", after the
// new-request banner when banner is set.
std::string question_header(std::string_view title, bool banner);

// How many body rows each page shows. A page is written as its header, its
// rows and its footer, each folded to width, and the person must see all of
// it (up to the question on the cursor's row) on a screen of terminal_rows
// rows at once, or the rows of the page would be in the scrollback while
// the question is asked. The last page holds as many of the last rows as
// fit. first_header heads the first page, header every other one. Empty
// when not even one row fits on the last page.
std::vector<size_t> plan_question_pages(size_t body_rows, size_t width, int terminal_rows,
                                        std::string_view first_header, std::string_view header,
                                        std::string_view summary, bool allow_all_offered);

// The fewest terminal rows on which a one-row question fits at width.
int question_rows_needed(size_t width, std::string_view first_header, std::string_view summary,
                         bool allow_all_offered);

// The refusal shown when the window is too small, naming the size needed.
std::string window_too_small_text(int columns, int rows);

// The footer below a page. last: the final page, which asks the question.
std::string question_footer(size_t page, size_t page_count, std::string_view summary,
                            bool allow_all_offered);

// An answer as compared: Unicode White_Space trimmed at both ends, ASCII
// letters lower-cased.
std::string normalize_answer(std::string_view line);

}  // namespace tolvex

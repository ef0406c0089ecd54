// Folding console text to a terminal's width. A line that does not fit is
// broken, and each continuation row starts with "   ..| " (the prefix that
// tells the person it is not the program's own words) and has 7 columns
// less. Safe display markers of up to 48 columns are kept whole when they
// fit a row. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex {

inline constexpr std::string_view kContinuationPrefix = "   ..| ";
inline constexpr size_t kPrefixColumns = 7;

// Columns the console folds to: the terminal's columns, at least 16; 40 when
// the size is unknown or 0.
size_t console_fold_width(bool size_known, int cols);

// Folds every line (split at LF) of text to width columns (width >= 16).
// Returns text unchanged when no line had to be broken.
std::string fold_to_width(std::string_view text, size_t width);

}  // namespace tolvex

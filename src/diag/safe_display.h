// The safe display form of remote text: what the technician sends reaches the
// person's eyes exactly as it will act, with every character that could hide
// or mislead replaced by a visible 【...】 marker. Lines that carry remote text
// start with a seven-character prefix ending in "| " ("%5lu| " numbered lines,
// "    >| " single values, "   ..| " continuations); lines without one are
// the program's own words.
//
// Also the column helpers that the console writer and the console question
// use to fold such text. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace tolvex {

// kStrict (questions, values the person must judge): only a short list of
// scripts and signs is shown as itself; leading, trailing and long space runs
// are counted. kLenient (activity notices): text stays readable; only what
// could hide, draw over its neighbours or imitate a marker is marked.
enum class RenderMode { kStrict, kLenient };

// Appends text to out in safe display form. inside_line: the text continues a
// line the caller started (leading spaces are then not counted in strict mode).
void render_remote_text(std::string& out, std::string_view text, RenderMode mode, bool inside_line);

// Appends "    >| " and the text rendered strictly, not inside a line. No
// line feed is added.
void render_path_line(std::string& out, std::string_view text);

// Appends multi-line remote text as numbered "%5lu| " lines separated by LF
// (no LF before the first line or after the last).
void render_numbered_block(std::string& out, std::string_view text);

// Display width in columns: below U+00A1 one column, everything else (and
// every undecodable byte) two.
size_t display_width(std::string_view text);

// Lenient form of a whole text: what activity notices print.
std::string lenient_display(std::string_view text);

// Columns one character takes (see display_width).
size_t char_columns(const Utf8Char& c);

// Widest marker that folding keeps whole, in columns (brackets included).
inline constexpr size_t kMaxWholeMarkerColumns = 48;

// When text[pos] starts a marker (a run from "【" to the next "】") of at most
// kMaxWholeMarkerColumns columns, its byte length; else 0. *columns (when
// given) receives its width. Reads no further than that many columns.
size_t whole_marker_length(std::string_view text, size_t pos, size_t* columns = nullptr);

}  // namespace tolvex

// The safe display form of remote text: what the technician sends reaches the
// person's eyes exactly as it will act, with every character that could hide
// or mislead replaced by a visible 【...】 marker. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex {

enum class RenderMode { kStrict, kLenient };

// Appends text to out in safe display form. inside_line: the text continues a
// line the caller started (leading spaces are then not counted in strict mode).
void render_remote_text(std::string& out, std::string_view text, RenderMode mode, bool inside_line);

// Appends "    >| " and the text rendered strictly, not inside a line.
void render_path_line(std::string& out, std::string_view text);

// Appends multi-line remote text as numbered "%5lu| " lines.
void render_numbered_block(std::string& out, std::string_view text);

// Display width in columns: below U+00A1 one column, everything else (and
// every undecodable byte) two.
size_t display_width(std::string_view text);

// Lenient form of a whole text: what activity notices print.
std::string lenient_display(std::string_view text);

}  // namespace tolvex

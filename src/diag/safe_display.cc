#include "diag/safe_display.h"

#include <algorithm>
#include <cstdio>

namespace tolvex {
namespace {

constexpr size_t kMaxCopiedSpaceRun = 16;
constexpr std::string_view kMarkerOpen = "\xE3\x80\x90";   // 【
constexpr char32_t kMarkerCloseCodePoint = 0x3011;      // 】

struct Range {
  char32_t first, last;
};

// What strict mode shows as itself: printable ASCII, Latin-1 letters and
// signs, general punctuation without the invisible ones, CJK punctuation,
// kana, CJK ideographs and full-width forms.
constexpr Range kStrictShown[] = {
    {0x0020, 0x007E}, {0x00A1, 0x00AC}, {0x00AE, 0x00FF}, {0x2010, 0x2027}, {0x2030, 0x203A},
    {0x3001, 0x300F}, {0x3012, 0x3029}, {0x3041, 0x3096}, {0x30A1, 0x30FA}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF}, {0xFF01, 0xFF5E}, {0xFFE5, 0xFFE5},
};

// What lenient mode marks: the characters that could hide or mislead in
// otherwise readable text.
//  - Controls, and characters that are invisible or reorder text: soft
//    hyphen, bidi marks and overrides, zero-width and other format
//    characters, the byte-order mark, annotation controls, tag characters.
//  - Characters that show as nothing: the Hangul fillers, the combining
//    grapheme joiner, variation selectors (including the Mongolian ones),
//    Khmer inherent vowels, musical and shorthand format controls, Egyptian
//    hieroglyph format controls, the blank Braille pattern, the specials.
//  - Spaces other than the ordinary and the ideographic one: they pass for an
//    ordinary space or for nothing.
//  - Combining marks that draw over or around the character before them
//    (overlays and enclosing marks), which can strike out or disguise it.
//    Accents above and below, vowel signs and the like stay: real languages
//    are written with them.
//  - The opening bracket of a marker, so remote text cannot imitate one: in
//    the lenient form every 【 starts a marker this renderer wrote.
constexpr Range kLenientMarked[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
    {0x0334, 0x0338},   {0x034F, 0x034F},   {0x0488, 0x0489},   {0x061C, 0x061C},
    {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
    {0x1ABE, 0x1ABE},   {0x1CD4, 0x1CD4},   {0x1CE2, 0x1CE8},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x20D2, 0x20D3},   {0x20D8, 0x20DA},
    {0x20DD, 0x20E0},   {0x20E2, 0x20E6},   {0x20EA, 0x20EB},   {0x2800, 0x2800},
    {0x3010, 0x3010},   {0x3164, 0x3164},   {0xA670, 0xA672},   {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
    {0x10A39, 0x10A39}, {0x13430, 0x1343F}, {0x16AF0, 0x16AF4}, {0x1BC9E, 0x1BC9E},
    {0x1BCA0, 0x1BCA3}, {0x1D167, 0x1D169}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

// U+FFFE and U+FFFF of every plane (and U+FDD0-FDEF, in the table) are
// noncharacters: never meant to be shown, drawn as anything or nothing.
bool is_plane_end_noncharacter(char32_t cp) { return (cp & 0xFFFE) == 0xFFFE; }

template <size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t cp) {
  for (const Range& r : ranges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

void append_code_point_marker(std::string& out, char32_t cp) {
  char buf[32];
  snprintf(buf, sizeof buf, "【U+%04lX】", static_cast<unsigned long>(cp));
  out += buf;
}

void append_byte_marker(std::string& out, unsigned char b) {
  char buf[32];
  snprintf(buf, sizeof buf, "【0x%02X】", b);
  out += buf;
}

void append_numbered_prefix(std::string& out, size_t number) {
  char buf[32];
  snprintf(buf, sizeof buf, "%5lu| ", static_cast<unsigned long>(number));
  out += buf;
}

// Copies or counts a run of spaces; returns the index after the run.
size_t render_space_run(std::string& out, std::string_view text, size_t pos, RenderMode mode,
                        bool inside_line) {
  size_t end = pos;
  while (end < text.size() && text[end] == ' ') ++end;
  const size_t run = end - pos;
  const bool copy = mode == RenderMode::kLenient ||
                    (end < text.size() && run <= kMaxCopiedSpaceRun && (pos > 0 || inside_line));
  if (copy) {
    out.append(run, ' ');
  } else {
    out += "【" + std::to_string(run) + " 个空格】";
  }
  return end;
}

void render_char(std::string& out, std::string_view text, const Utf8Char& c, size_t pos,
                 RenderMode mode) {
  if (!c.valid) return append_byte_marker(out, static_cast<unsigned char>(text[pos]));
  switch (c.code_point) {
    case '\r': out += "【CR】"; return;
    case '\n': out += "【LF】"; return;
    case '\t': out += "【Tab】"; return;
    default: break;
  }
  const bool marked = mode == RenderMode::kStrict ? !in_ranges(kStrictShown, c.code_point)
                                                  : in_ranges(kLenientMarked, c.code_point) ||
                                                        is_plane_end_noncharacter(c.code_point);
  if (marked) return append_code_point_marker(out, c.code_point);
  out.append(text.substr(pos, c.length));
}

}  // namespace

size_t char_columns(const Utf8Char& c) { return c.valid && c.code_point < 0xA1 ? 1 : 2; }

size_t display_width(std::string_view text) {
  size_t columns = 0;
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    columns += char_columns(c);
    pos += c.length;
  }
  return columns;
}

// The search for the closing bracket stops once the run is too wide to be
// kept whole: a line of unmatched brackets would otherwise be searched to its
// end at every bracket, and folding would take time quadratic in its length
// while holding the console lock.
size_t whole_marker_length(std::string_view text, size_t pos, size_t* columns) {
  if (text.substr(pos, kMarkerOpen.size()) != kMarkerOpen) return 0;
  size_t width = 0;
  for (size_t at = pos; at < text.size();) {
    const Utf8Char c = decode_utf8(text, at);
    width += char_columns(c);
    if (width > kMaxWholeMarkerColumns) return 0;
    at += c.length;
    if (c.valid && c.code_point == kMarkerCloseCodePoint) {
      if (columns != nullptr) *columns = width;
      return at - pos;
    }
  }
  return 0;
}

void render_remote_text(std::string& out, std::string_view text, RenderMode mode, bool inside_line) {
  for (size_t pos = 0; pos < text.size();) {
    if (text[pos] == ' ') {
      pos = render_space_run(out, text, pos, mode, inside_line);
      continue;
    }
    const Utf8Char c = decode_utf8(text, pos);
    render_char(out, text, c, pos, mode);
    pos += c.length;
  }
}

void render_path_line(std::string& out, std::string_view text) {
  out += "    >| ";
  render_remote_text(out, text, RenderMode::kStrict, false);
}

void render_numbered_block(std::string& out, std::string_view text) {
  size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  text.remove_suffix(trailing);

  size_t number = 1;
  bool first_row = true;
  auto start_row = [&](size_t row_number) {
    if (!first_row) out += '\n';
    first_row = false;
    append_numbered_prefix(out, row_number);
  };

  size_t pos = 0;
  for (;;) {
    size_t empty = 0;
    while (pos < text.size() && text[pos] == '\n') ++empty, ++pos;
    if (empty > 2) {
      start_row(number);
      out += "【此处有 " + std::to_string(empty) + " 个空行】";
      number += empty;
    } else {
      for (size_t k = 0; k < empty; ++k) start_row(number++);
    }
    const size_t end = std::min(text.find('\n', pos), text.size());
    start_row(number++);
    render_remote_text(out, text.substr(pos, end - pos), RenderMode::kStrict, true);
    if (end >= text.size()) break;
    pos = end + 1;
  }
  if (trailing > 0) {
    start_row(number);
    out += "【末尾有 " + std::to_string(trailing) + " 个换行符】";
  }
}

std::string lenient_display(std::string_view text) {
  std::string out;
  render_remote_text(out, text, RenderMode::kLenient, false);
  return out;
}

}  // namespace tolvex

/*
 * Orders listing names without regard to case. unicode_lower binary-searches kLowerRanges, which
 * must be sorted by first without overlaps for upper_bound to work. compare_listing_names walks
 * both names one decoded code point at a time. listing_before puts directories ahead of everything
 * else and then uses that comparison.
 */
#include "ops/fs/fs_lower.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace tolvex {

char32_t unicode_lower(char32_t cp) {
  const LowerRange* end = std::end(kLowerRanges);
  // upper_bound finds the first range starting above cp; stepping back one gives the last range
  // starting at or below it. With first F, last F+10 and step 2, F+4 maps by delta and F+3 stays
  // as it is.
  const LowerRange* r = std::upper_bound(
      std::begin(kLowerRanges), end, cp,
      [](char32_t value, const LowerRange& range) { return value < range.first; });
  if (r == std::begin(kLowerRanges)) return cp;
  --r;
  if (cp > r->last || (cp - r->first) % char32_t(r->step) != 0) return cp;
  return char32_t(int64_t(cp) + r->delta);
}

namespace {

// Advances pos past the decoded character; an invalid sequence compares as U+FFFD.
char32_t next_lower(std::string_view text, size_t& pos) {
  const Utf8Char c = decode_utf8(text, pos);
  pos += c.length;
  return unicode_lower(c.valid ? c.code_point : U'\uFFFD');
}

}  // namespace

int compare_listing_names(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = next_lower(a, i);
    const char32_t cb = next_lower(b, j);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // Only reached when every compared character matched, so the longer name sorts after its prefix.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool listing_before(const ListingKey& a, const ListingKey& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return compare_listing_names(a.name, b.name) < 0;
}

}  // namespace tolvex

// The order of a directory listing: directories first, then names compared
// character by character after the Unicode simple lower-case mapping (an
// undecodable byte counts as U+FFFD); a name that is a prefix of the other
// comes first; equal entries keep the order the system gave them. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvex {

struct LowerRange {
  char32_t first;
  char32_t last;
  int32_t delta;
  int32_t step;  // 1, or 2 for alternating upper/lower pairs
};
extern const LowerRange kLowerRanges[182];

// The simple lower-case mapping of one code point (itself when it has none).
char32_t unicode_lower(char32_t cp);

// <0, 0 or >0 as a sorts before, with or after b (names only).
int compare_listing_names(std::string_view a, std::string_view b);

struct ListingKey {
  bool is_dir;
  std::string_view name;
};
// Whether a sorts strictly before b in a listing.
bool listing_before(const ListingKey& a, const ListingKey& b);

}  // namespace tolvex

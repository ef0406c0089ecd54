// Validation of what a person or a link hands the agent to pair with: the
// 9-digit assist code, the 12-symbol binding ID and the tolvex:// pairing link.
//
// Used by the command line, the live parameter update and the start-up
// sequence. Each check answers yes or no and, on yes, the normalised form.
// Every value is a secret, so normalised forms come back as SecretString.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/wipe.h"
#include "pairing/pair_ids.h"

namespace tolvex {

enum class PairLinkKind { kNotLink, kInvalid, kValid };

struct PairLink {
  PairLinkKind kind = PairLinkKind::kNotLink;
  SecretString code;  // the nine digits when kind is kValid
};

// "tolvex://pair[/]?...code=<9 digits>..." in any letter case of scheme and
// "pair"; '-' and "%20" may separate the digits.
PairLink parse_pair_link(std::string_view text);

}  // namespace tolvex

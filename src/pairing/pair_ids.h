// The forms of what pairing exchanges with a person or the server: the
// 9-digit assist code, the binding ID, the device key and the offer token.
// Every normalised value is a secret, so it comes back as SecretString.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/wipe.h"

namespace tolvex {

// Digits, spaces, tabs and '-' only, with exactly nine digits. Normalised:
// the nine digits.
std::optional<SecretString> normalize_assist_code(std::string_view text);

// Either the legacy "tvb_" form (36 characters, hex after the prefix;
// normalised to lower case) or twelve Crockford Base32 symbols, spaces and
// '-' ignored (normalised to "XXXX-XXXX-XXXX"). Surrounding white space is
// ignored.
std::optional<SecretString> normalize_binding_id(std::string_view text);

// 16 to 200 characters from A-Z a-z 0-9 - . _ ~
bool is_device_key_format(std::string_view key);
// 16 to 128 characters from A-Z a-z 0-9 _ -
bool is_offer_token_format(std::string_view token);

// Nine digits as "%.3s %.3s %.3s".
std::string assist_code_groups(std::string_view digits);

}  // namespace tolvex

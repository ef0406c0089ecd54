// The live request: what a second start of the agent asks of the running
// one, as built from its command line and as it travels over the instance
// socket ("TVXU", version 1, little-endian, at most 1024 bytes).
//
// The checks of an assist code and a binding ID belong to pairing, a peer of
// this module: the caller hands them in as IdRules. Pure functions; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/wipe.h"

namespace tolvex {

inline constexpr size_t kLiveRequestMin = 8;
inline constexpr size_t kLiveRequestMax = 1024;
inline constexpr size_t kLiveNameMax = 299;
inline constexpr size_t kLiveModeMax = 15;
inline constexpr size_t kLiveCodeMax = 9;
inline constexpr size_t kLiveKeyMax = 200;
inline constexpr size_t kLiveBindMax = 36;

// The flag bits of the request header.
enum LiveFlag : uint16_t {
  kLiveName = 0x001,
  kLiveMode = 0x002,
  kLiveCode = 0x004,
  kLiveKey = 0x008,
  kLiveBind = 0x010,
  kLiveShow = 0x020,
  kLiveWeb = 0x040,
  kLiveAuto = 0x080,
  kLiveUnattended = 0x100,
  kLiveCodeFromLink = 0x200,
  kLiveNoBrowser = 0x400,
  kLiveAllFlags = 0x7FF,
};

struct LiveRequest {
  std::optional<std::string> name;  // may be empty: back to the host name
  std::optional<std::string> mode;
  std::optional<SecretString> code;  // nine digits
  bool code_from_link = false;
  std::optional<SecretString> key;   // trimmed
  std::optional<SecretString> bind;  // normalised
  bool show = false;
  bool web = false;
  bool auto_consent = false;  // -y or -auto
  bool unattended = false;
  bool no_browser = false;

  // Something the running agent would act on (-no-browser alone is not).
  bool has_content() const {
    return name || mode || code || key || bind || auto_consent || unattended || show || web;
  }
};

// Each returns the normalised form, or nullopt when the text is not one.
struct IdRules {
  std::function<std::optional<SecretString>(std::string_view)> assist_code;
  std::function<std::optional<SecretString>(std::string_view)> binding_id;
};

// A device key as a command line may carry it: surrounding white space
// trimmed, then 1 to 200 characters from '!' to '~'.
std::optional<SecretString> normalize_live_key(std::string_view text);

// The request as sent, or nullopt when it would not decode on the other side
// (for example a code from a link together with auto consent).
std::optional<SecretString> encode_live_request(const LiveRequest& request, const IdRules& rules);

// Every check of the receiving side; the error text says which failed (for
// the tests: the sender only ever learns the answer code 260).
Result<LiveRequest> decode_live_request(std::string_view bytes, const IdRules& rules);

}  // namespace tolvex

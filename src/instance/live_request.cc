/*
 * Encodes and decodes the live request that a second start sends over the instance socket. The
 * frame is "TVXU", then a 16-bit version and a 16-bit flag word. Then comes each string field that
 * is present, in the fixed order name, mode, code, key, binding ID, as a 16-bit length followed by
 * its bytes, all little-endian. encode_live_request builds the frame and runs decode_live_request
 * on it, so the sender refuses anything the receiver would.
 */
#include "instance/live_request.h"

#include <array>

#include "state/state_file.h"

namespace tolvex {
namespace {

constexpr std::string_view kMagic = "TVXU";
constexpr uint16_t kVersion = 1;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// Only bytes 0x00-0x1F and DEL count; bytes at or above 0x80 do not, so UTF-8 text passes.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool has_control(std::string_view text) {
  for (char c : text) {
    if (is_control(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  // Low byte first: 0x0102 is written as 02 01.
  out.push_back(static_cast<char>(v >> 8));
}

uint16_t get_u16(std::string_view in, size_t at) {
  // Callers make sure two bytes remain first; the header reads at offsets 4 and 6 rely on the
  // minimum length of 8.
  return static_cast<uint16_t>(static_cast<unsigned char>(in[at]) |
                               (static_cast<unsigned char>(in[at + 1]) << 8));
}

// Only the presence of each optional and the booleans matter; the flag word alone tells the
// decoder which string fields follow.
uint16_t flags_of(const LiveRequest& r) {
  uint16_t flags = 0;
  if (r.name) flags |= kLiveName;
  if (r.mode) flags |= kLiveMode;
  if (r.code) flags |= kLiveCode;
  if (r.key) flags |= kLiveKey;
  if (r.bind) flags |= kLiveBind;
  if (r.show) flags |= kLiveShow;
  if (r.web) flags |= kLiveWeb;
  if (r.auto_consent) flags |= kLiveAuto;
  if (r.unattended) flags |= kLiveUnattended;
  if (r.code_from_link) flags |= kLiveCodeFromLink;
  if (r.no_browser) flags |= kLiveNoBrowser;
  return flags;
}

// A string field must already be in the form its rule gives back.
bool normal_form(const std::optional<SecretString>& normal, std::string_view text) {
  // An empty optional, meaning the rule rejected the text, fails, and so does any text the rule
  // would alter.
  return normal && normal->str() == text;
}

Status check_field(uint16_t flag, std::string_view text, const IdRules& rules) {
  switch (flag) {
    case kLiveName:
      // Any name passes here; it is limited only by the length and control-byte checks in the
      // decoder.
      return Status::Ok();
    case kLiveMode:
      return is_permission_mode(text) ? Status::Ok() : Status::Fail("unknown mode");
    case kLiveCode:
      // A missing rule function rejects every code, and likewise every binding ID below.
      return rules.assist_code && normal_form(rules.assist_code(text), text)
                 ? Status::Ok()
                 : Status::Fail("code not in normal form");
    case kLiveKey:
      return normal_form(normalize_live_key(text), text) ? Status::Ok()
                                                         : Status::Fail("key not in normal form");
    case kLiveBind:
      return rules.binding_id && normal_form(rules.binding_id(text), text)
                 ? Status::Ok()
                 : Status::Fail("binding ID not in normal form");
  }
  // Reached only for a flag outside the five string fields.
  return Status::Fail("unknown field");
}

size_t limit_of(uint16_t flag) {
  switch (flag) {
    case kLiveName: return kLiveNameMax;
    case kLiveMode: return kLiveModeMax;
    case kLiveCode: return kLiveCodeMax;
    case kLiveKey: return kLiveKeyMax;
    // Called only with the five string flags, so the default stands for the binding ID.
    default: return kLiveBindMax;
  }
}

constexpr std::array<uint16_t, 5> kStringFields = {kLiveName, kLiveMode, kLiveCode, kLiveKey, kLiveBind};

}  // namespace

std::optional<SecretString> normalize_live_key(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // The length is checked after trimming, and only printable ASCII without space is allowed, so an
  // inner space rejects the key.
  if (text.empty() || text.size() > kLiveKeyMax) return std::nullopt;
  for (char c : text) {
    if (c < '!' || c > '~') return std::nullopt;
  }
  return SecretString(std::string(text));
}

std::optional<SecretString> encode_live_request(const LiveRequest& r, const IdRules& rules) {
  std::string out;
  out.reserve(kLiveRequestMax);
  out.append(kMagic);
  put_u16(out, kVersion);
  put_u16(out, flags_of(r));
  const std::array<const std::string*, 5> values = {
      r.name ? &*r.name : nullptr, r.mode ? &*r.mode : nullptr, r.code ? &r.code->str() : nullptr,
      r.key ? &r.key->str() : nullptr, r.bind ? &r.bind->str() : nullptr};
  for (const std::string* value : values) {
    if (value == nullptr) continue;
    // A length that does not fit 16 bits cannot be written, and the decode below refuses any frame
    // over 1024 bytes in total.
    if (value->size() > 0xFFFF) return std::nullopt;
    put_u16(out, static_cast<uint16_t>(value->size()));
    out.append(*value);
  }
  SecretString encoded(std::move(out));
  // What the receiver would refuse is not worth sending.
  if (!decode_live_request(encoded.str(), rules).ok()) return std::nullopt;
  return encoded;
}

Result<LiveRequest> decode_live_request(std::string_view in, const IdRules& rules) {
  // Length bounds come first, so the header reads at offsets 4 and 6 stay inside the input.
  if (in.size() < kLiveRequestMin || in.size() > kLiveRequestMax) return Error{"bad length"};
  if (in.substr(0, 4) != kMagic) return Error{"bad magic"};
  if (get_u16(in, 4) != kVersion) return Error{"bad version"};
  const uint16_t flags = get_u16(in, 6);
  if ((flags & ~kLiveAllFlags) != 0) return Error{"unknown flags"};
  // A binding ID excludes both key and code, and a key excludes a code, so at most one of the
  // three is present.
  if ((flags & kLiveBind) && (flags & (kLiveKey | kLiveCode))) return Error{"binding ID with key or code"};
  if ((flags & kLiveKey) && (flags & kLiveCode)) return Error{"key with code"};
  // The link-code flag requires a code and rules out auto consent.
  if ((flags & kLiveCodeFromLink) && (!(flags & kLiveCode) || (flags & kLiveAuto))) {
    return Error{"link code without code or with auto consent"};
  }
  LiveRequest r;
  size_t at = 8;
  for (uint16_t field : kStringFields) {
    if (!(flags & field)) continue;
    // The subtraction cannot wrap, because each step checks the remaining bytes before advancing,
    // so at never passes in.size().
    if (in.size() - at < 2) return Error{"truncated length"};
    const size_t len = get_u16(in, at);
    at += 2;
    if (in.size() - at < len) return Error{"truncated string"};
    const std::string_view text = in.substr(at, len);
    at += len;
    // The limit is checked after the bounds checks, so a truncated frame reports truncation first.
    // Example: a 10-byte code fails with "string too long", since kLiveCodeMax is 9.
    if (len > limit_of(field)) return Error{"string too long"};
    if (has_control(text)) return Error{"control byte in string"};
    if (Status s = check_field(field, text, rules); !s.ok()) return Error{s.message()};
    switch (field) {
      case kLiveName: r.name.emplace(text); break;
      case kLiveMode: r.mode.emplace(text); break;
      case kLiveCode: r.code.emplace(std::string(text)); break;
      case kLiveKey: r.key.emplace(std::string(text)); break;
      default: r.bind.emplace(std::string(text)); break;
    }
  }
  // Trailing bytes fail here, including bytes for a string whose flag is not set.
  if (at != in.size()) return Error{"bytes after the last string"};
  // The plain flags are copied only after every string has passed, so a failed decode never yields
  // a partial request.
  r.code_from_link = flags & kLiveCodeFromLink;
  r.show = flags & kLiveShow;
  r.web = flags & kLiveWeb;
  r.auto_consent = flags & kLiveAuto;
  r.unattended = flags & kLiveUnattended;
  r.no_browser = flags & kLiveNoBrowser;
  return r;
}

}  // namespace tolvex

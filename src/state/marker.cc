/*
 * Finds and checks a marker appended to the end of a file: a JSON payload followed by a fixed-size
 * trailer. The trailer starts with the signature and ends with the magic, with the payload length
 * stored as a little-endian 32-bit value just before the magic. read_marker reads only the
 * trailer, then the announced block, and both paths go through parse_marker_tail and parse_block.
 * The signature is an ECDSA P-256 check over the SHA-256 of the payload, and an all-zero signature
 * means unsigned. parse_stored_marker additionally requires its whole input to be exactly one
 * marker.
 */
#include "state/marker.h"

#include <fcntl.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/build_config.h"
#include "base/unique_fd.h"
#include "json/json.h"

namespace tolvex {

namespace {

// RAII owners for the few mbedTLS objects a verification needs.
struct EcGroup {
  EcGroup() { mbedtls_ecp_group_init(&g); }
  ~EcGroup() { mbedtls_ecp_group_free(&g); }
  EcGroup(const EcGroup&) = delete;
  EcGroup& operator=(const EcGroup&) = delete;
  mbedtls_ecp_group g;
};
struct EcPoint {
  EcPoint() { mbedtls_ecp_point_init(&p); }
  ~EcPoint() { mbedtls_ecp_point_free(&p); }
  EcPoint(const EcPoint&) = delete;
  EcPoint& operator=(const EcPoint&) = delete;
  mbedtls_ecp_point p;
};
struct Mpi {
  Mpi() { mbedtls_mpi_init(&m); }
  ~Mpi() { mbedtls_mpi_free(&m); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  mbedtls_mpi m;
};

// Returns -1 for any character that is not a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ok ends false when the built-in hex has the wrong length, contains a non-hex character, or
// decodes to a first byte other than 0x04.
std::array<uint8_t, kMarkerKeySize> decode_builtin_key(bool* ok) {
  std::array<uint8_t, kMarkerKeySize> key{};
  std::string_view hex = build::kMarkerPubkeyHex;
  *ok = hex.size() == 2 * kMarkerKeySize;
  // The loop stops at the first bad digit. The partly filled key is still returned, but
  // builtin_marker_key ignores it when ok is false.
  for (size_t i = 0; *ok && i < kMarkerKeySize; ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    *ok = hi >= 0 && lo >= 0;
    key[i] = uint8_t(hi * 16 + lo);
  }
  *ok = *ok && key[0] == 0x04;
  return key;
}

// Little-endian: the bytes 10 00 00 00 read as 16.
uint32_t read_le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

bool known_scheme_prefix(std::string_view server) {
  for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"}) {
    if (server.size() > scheme.size() && server.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

bool valid_server(const json_value* v) {
  if (v == nullptr || !v->is_string() || v->had_nul()) return false;
  std::string_view s = v->text();
  if (s.empty() || s.size() > kMarkerMaxServer || !known_scheme_prefix(s)) return false;
  for (char c : s) {
    // Only printable ASCII from 0x21 to 0x7E is allowed, which excludes spaces and control
    // characters.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// code is optional: absent or empty passes, and anything else must be exactly nine ASCII digits.
bool valid_code(const json_value* v) {
  if (v == nullptr) return true;
  if (!v->is_string() || v->had_nul()) return false;
  std::string_view s = v->text();
  if (s.empty()) return true;
  if (s.size() != 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool only_known_members(const json_value& root) {
  for (const json_member& m : root.members()) {
    // Any member outside these four rejects the whole payload.
    if (m.key != "v" && m.key != "server" && m.key != "code" && m.key != "iat") return false;
  }
  return true;
}

bool parse_payload(std::string_view payload, Marker* out) {
  auto doc = json_parse(payload);
  if (!doc.ok()) return false;
  const json_value& root = doc->root();
  if (!root.is_object() || !only_known_members(root)) return false;
  const json_value* v = json_get(root, "v");
  if (v == nullptr || !v->is_integer() || v->int_value() != 1) return false;
  const json_value* server = json_get(root, "server");
  const json_value* code = json_get(root, "code");
  const json_value* iat = json_get(root, "iat");
  if (!valid_server(server) || !valid_code(code)) return false;
  // iat is optional, but when present it must be an integer.
  if (iat != nullptr && !iat->is_integer()) return false;
  out->server = std::string(server->text());
  out->code = code == nullptr ? std::string() : std::string(code->text());
  out->iat = iat == nullptr ? std::nullopt : std::optional<int64_t>(iat->int_value());
  return true;
}

// `block` is exactly payload + trailer.
MarkerStatus parse_block(std::string_view block, MarkerKey key, Marker* marker) {
  // Callers guarantee that block holds at least the trailer, so n is the payload length.
  const size_t n = block.size() - kMarkerTrailerSize;
  std::string_view payload = block.substr(0, n);
  Marker parsed;
  if (!parse_payload(payload, &parsed)) return MarkerStatus::kMalformed;
  const auto* sig = reinterpret_cast<const uint8_t*>(block.data() + n);
  // The signature result is recorded rather than acted on: an invalid or unsigned marker still
  // returns kFound, and callers must check marker->signature.
  parsed.signature = verify_marker_signature(
      payload, std::span<const uint8_t, kMarkerSignatureSize>(sig, kMarkerSignatureSize), key);
  *marker = std::move(parsed);
  return MarkerStatus::kFound;
}

// The payload length announced by the trailer that ends tail; nullopt when
// tail does not end in one.
std::optional<uint32_t> announced_length(std::string_view tail) {
  // A tail that is too short or does not end in the magic gives nullopt, which callers turn into
  // kNone.
  if (tail.size() < kMarkerTrailerSize) return std::nullopt;
  if (tail.substr(tail.size() - kMarkerMagic.size()) != kMarkerMagic) return std::nullopt;
  return read_le32(tail.data() + tail.size() - kMarkerMagic.size() - 4);
}

// pread may return less than asked, so the loop continues, and it retries on EINTR. A return of
// zero (end of file) or any other error fails.
bool read_exact_at(int fd, char* buf, size_t len, off_t offset) {
  while (len > 0) {
    ssize_t n = pread(fd, buf, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= size_t(n);
    offset += n;
  }
  return true;
}

}  // namespace

// Decoded once; function-local statics are initialised thread-safely. A bad built-in key gives a
// default MarkerKey, and verify_marker_signature returns kInvalid for any key whose size is not
// kMarkerKeySize.
MarkerKey builtin_marker_key() {
  static bool ok = false;
  static const std::array<uint8_t, kMarkerKeySize> key = decode_builtin_key(&ok);
  return ok ? MarkerKey(key) : MarkerKey();
}

MarkerSignature verify_marker_signature(std::string_view payload,
                                        std::span<const uint8_t, kMarkerSignatureSize> signature,
                                        MarkerKey key) {
  bool all_zero = true;
  for (uint8_t b : signature) all_zero = all_zero && b == 0;
  // The all-zero test comes before the key check, so an unsigned marker reads as kUnsigned even
  // without a usable key.
  if (all_zero) return MarkerSignature::kUnsigned;
  if (key.size() != kMarkerKeySize) return MarkerSignature::kInvalid;
  unsigned char digest[32];
  if (mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest, 0) != 0) {
    return MarkerSignature::kInvalid;
  }
  EcGroup group;
  EcPoint q;
  Mpi r, s;
  // The signature holds r in its first 32 bytes and s in the next 32. The key must be a valid
  // point on the curve, and a failure at any step gives kInvalid.
  bool valid = mbedtls_ecp_group_load(&group.g, MBEDTLS_ECP_DP_SECP256R1) == 0 &&
               mbedtls_ecp_point_read_binary(&group.g, &q.p, key.data(), key.size()) == 0 &&
               mbedtls_ecp_check_pubkey(&group.g, &q.p) == 0 &&
               mbedtls_mpi_read_binary(&r.m, signature.data(), 32) == 0 &&
               mbedtls_mpi_read_binary(&s.m, signature.data() + 32, 32) == 0 &&
               mbedtls_ecdsa_verify(&group.g, digest, sizeof digest, &q.p, &r.m, &s.m) == 0;
  return valid ? MarkerSignature::kValid : MarkerSignature::kInvalid;
}

MarkerStatus parse_marker_tail(std::string_view tail, uint64_t file_size, MarkerKey key,
                               Marker* marker) {
  auto n = announced_length(tail);
  if (!n) return MarkerStatus::kNone;
  // A length of 0, a length above kMarkerMaxPayload, or a block larger than the file makes the
  // marker malformed rather than absent.
  if (*n < 1 || *n > kMarkerMaxPayload || file_size < uint64_t(*n) + kMarkerTrailerSize) {
    return MarkerStatus::kMalformed;
  }
  const size_t whole = *n + kMarkerTrailerSize;
  // The tail may be shorter than the file, but it must hold the whole announced block.
  if (tail.size() < whole) return MarkerStatus::kMalformed;
  return parse_block(tail.substr(tail.size() - whole), key, marker);
}

MarkerStatus parse_stored_marker(std::string_view raw, MarkerKey key, Marker* marker) {
  auto status = parse_marker_tail(raw, raw.size(), key, marker);
  if (status == MarkerStatus::kFound) {
    // Exactly one whole marker: nothing may stand before the payload.
    auto n = announced_length(raw);
    // Example: raw holding 5 stray bytes in front of a valid block has a size 5 larger than length
    // plus trailer, so it is malformed.
    if (raw.size() != *n + kMarkerTrailerSize) return MarkerStatus::kMalformed;
  }
  return status;
}

MarkerStatus read_marker(const std::string& path, MarkerKey key, Marker* marker, std::string* raw) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // An unopenable file, a failed stat, or a file shorter than the trailer all count as no marker.
  if (!fd || fstat(fd.get(), &st) != 0 || st.st_size < off_t(kMarkerTrailerSize)) {
    return MarkerStatus::kNone;
  }
  const uint64_t size = uint64_t(st.st_size);
  char trailer[kMarkerTrailerSize];
  if (!read_exact_at(fd.get(), trailer, sizeof trailer, off_t(size - sizeof trailer))) {
    return MarkerStatus::kNone;
  }
  auto n = announced_length(std::string_view(trailer, sizeof trailer));
  if (!n) return MarkerStatus::kNone;
  if (*n < 1 || *n > kMarkerMaxPayload || size < uint64_t(*n) + kMarkerTrailerSize) {
    return MarkerStatus::kMalformed;
  }
  std::string block(*n + kMarkerTrailerSize, '\0');
  if (!read_exact_at(fd.get(), block.data(), block.size(), off_t(size - block.size()))) {
    return MarkerStatus::kMalformed;
  }
  // Passing the file size repeats the bounds check against the whole file.
  MarkerStatus status = parse_marker_tail(block, size, key, marker);
  // raw is filled whenever the status is kFound, which includes unsigned markers and markers with
  // an invalid signature.
  if (status == MarkerStatus::kFound && raw != nullptr) *raw = std::move(block);
  return status;
}

}  // namespace tolvex

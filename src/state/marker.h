// The signed marker that a technician's web page appends to a program file
// to name the server (and optionally an assist code).
//
// Layout at the very end of the file, integers little-endian:
//   payload    n bytes (1..4096): a JSON object
//   signature  64 bytes: ECDSA P-256 r then s, 32 bytes big-endian each,
//              over SHA-256 of the payload bytes as stored; all zero = unsigned
//   length     4 bytes: n
//   magic      8 bytes: "TVXTAG01"
// Payload members: "v" (the integer 1), "server" (1..255 printable ASCII
// bytes starting with https://, http://, wss:// or ws:// and one more byte),
// "code" (optional: "" or 9 digits), "iat" (optional integer, carried but
// unused). Any other member or value makes the marker malformed.
//
// Signatures are checked against a 65-byte uncompressed P-256 public key:
// the one built into the program (a build setting; when it is empty no
// marker verifies) or one a caller passes in.
//
// Pure functions and file reads; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvex {

inline constexpr std::string_view kMarkerMagic = "TVXTAG01";
inline constexpr size_t kMarkerSignatureSize = 64;
inline constexpr size_t kMarkerTrailerSize = 76;  // signature + length + magic
inline constexpr size_t kMarkerMaxPayload = 4096;
inline constexpr size_t kMarkerMaxSize = kMarkerMaxPayload + kMarkerTrailerSize;  // 4172
inline constexpr size_t kMarkerMaxServer = 255;
inline constexpr size_t kMarkerKeySize = 65;
// The running program's own file. Not argv[0]: started through PATH that
// names no directory, and may name a file in the current directory instead.
inline constexpr char kOwnProgramFile[] = "/proc/self/exe";

// A P-256 public key as an uncompressed point (0x04, X, Y); empty = no key.
using MarkerKey = std::span<const uint8_t>;

enum class MarkerSignature : int { kUnsigned = 0, kValid = 1, kInvalid = 2 };

enum class MarkerStatus : int {
  kNone = 0,       // no magic at the end
  kFound = 1,      // well-formed; see Marker::signature
  kMalformed = 2,  // magic present, the rest refused
};

struct Marker {
  std::string server;
  std::string code;  // "" or 9 digits
  std::optional<int64_t> iat;
  MarkerSignature signature = MarkerSignature::kUnsigned;
};

// The key built into the program (tolvex::build::kMarkerPubkeyHex decoded);
// empty when the build set none or set something that is not 130 hex digits
// of an uncompressed point.
MarkerKey builtin_marker_key();

// Reads the marker at the end of the file at path. On kFound, *marker holds
// its members and signature status and *raw (when not null) the n + 76 bytes
// of the whole marker. A file that cannot be opened or read has no marker.
MarkerStatus read_marker(const std::string& path, MarkerKey key, Marker* marker, std::string* raw);

// The same rules applied to the last bytes of a file in memory: `tail` ends
// where the file ends and `file_size` is the size of the whole file.
MarkerStatus parse_marker_tail(std::string_view tail, uint64_t file_size, MarkerKey key,
                               Marker* marker);

// A stored copy: the same rules, and it must be exactly one whole marker.
MarkerStatus parse_stored_marker(std::string_view raw, MarkerKey key, Marker* marker);

// The status of a 64-byte signature block over payload.
MarkerSignature verify_marker_signature(std::string_view payload,
                                        std::span<const uint8_t, kMarkerSignatureSize> signature,
                                        MarkerKey key);

}  // namespace tolvex

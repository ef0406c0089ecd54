// Which server this agent belongs to, and server addresses parsed into what
// the WebSocket and HTTP clients need.
//
// The origin is decided once at start-up from, in order: the signed marker at
// the end of this program file, the previous program file's marker during a
// self-update hand-over, the marker copy kept in the state file, and the
// built-in default. Only well-formed markers with a valid signature count; a
// -server argument is accepted only when it names one of those trusted
// origins. Refused markers leave a note for the console.
//
// Pure functions and file reads; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"
#include "state/marker.h"

namespace tolvex {

inline constexpr size_t kOriginTextMax = 299;
inline constexpr size_t kOriginNotesMax = 800;
inline constexpr std::string_view kServerFlagRefused =
    "发布版不支持 -server 参数：请从技术人员给的网页下载专用的“tolvex.exe”再运行（不用带 -server）";

enum class OriginSource : int {
  kNone = 0,
  kThisProgram = 2,      // marker at the end of this program file
  kPreviousProgram = 3,  // marker of the previous program file (self-update hand-over)
  kStateFile = 4,        // marker copy stored in the state file
  kDefault = 6,          // built-in default
};

struct ServerOrigin {
  std::string origin;  // at most 299 bytes; empty with kNone
  OriginSource source = OriginSource::kNone;
  bool signature_valid = false;  // the supplying marker had a valid signature
  bool from_server_flag = false; // the origin is the -server text, accepted
  std::string assist_code;       // 9 digits from this program's marker when asked for, else ""
  std::string marker_copy;       // raw marker to store in the state file (sources 2 and 3)
  std::string notes;             // "注意: %s%s，已忽略\n" lines, at most 800 bytes
};

struct OriginInputs {
  std::string_view server_flag;  // -server text, empty when not given
  bool self_update_child = false;
  std::string_view previous_program_path;  // -su-old
  std::string_view program_path;           // kOwnProgramFile; empty when not known
  std::string_view stored_marker;          // raw copy from the state file
  std::string_view default_origin;
  bool want_assist_code = false;
  MarkerKey marker_key;  // normally builtin_marker_key()
};

// The origin, or kServerFlagRefused when a -server text names no trusted
// origin.
Result<ServerOrigin> decide_server_origin(const OriginInputs& in);

// "程序末尾的内嵌标记（签名有效）" and the other names used by the log and the banner.
std::string_view origin_source_name(OriginSource source, bool signature_valid);
// "（从内嵌标记读出，签名有效）" and the other labels appended to the origin in the banner.
std::string_view origin_label(OriginSource source, bool signature_valid);

struct ServerUrl {
  bool tls = false;
  std::string display_url;  // "<ws|wss>://<authority as written><path with query>"
  std::string path;         // path with query; "/ws/agent" when empty or "/"
  std::string host;         // without brackets and user information
  std::string host_header;  // the authority after any user information
  std::string port;         // "443" / "80" when not written
  bool has_user_info = false;
};

// Parses a server address; a text without "://" is taken as ws://. Errors are
// the console texts ("缺少服务器地址（-server）", "服务器地址不合法: ...").
Result<ServerUrl> parse_server_url(std::string_view text);

// Both parse, neither has user information, and TLS flag, port and host are
// equal (ASCII case ignored, one trailing dot ignored).
bool same_origin(std::string_view a, std::string_view b);

// same_origin with the built-in default origin (false when there is none).
bool is_default_origin(std::string_view a);

}  // namespace tolvex

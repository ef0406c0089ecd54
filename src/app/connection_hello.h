// The hello call that opens every connection: its parameters, written
// exactly as the server expects them (members in fixed order, no spaces),
// and the members read from its answer.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/wipe.h"
#include "json/json.h"
#include "json/strbuf.h"
#include "ops/sysinfo/sysinfo.h"

namespace tolvex {

inline constexpr int64_t kHelloTimeoutMs = 15000;
inline constexpr std::string_view kSelfUpdateAsset = "tolvex-agent-linux-amd64";

struct HelloInputs {
  std::string device_id;
  std::string name;
  std::string hostname;
  std::string username;
  std::string home;
  std::string shell;  // "bash" or "sh"
  std::string mode;
  int displays = 0;   // a negative count is written as 0
  bool h264 = false;  // an H.264 encoder is available (never on Linux)
  bool key_rotate = false;
  OsInfo os;
  std::string run_as = "user";
  std::string build_commit;
  bool self_update = false;    // adds "asset"
  std::string program_sha256;  // with self_update, when known
  SecretString secret;
  std::optional<std::string> admin_kex;  // raw JSON value
};

// ,"caps":[...] with the capabilities of this build.
void append_hello_caps(strbuf& out, bool h264, bool key_rotate);

// The whole params object. The builder holds the device secret and wipes
// itself; the caller wipes what it detaches.
strbuf hello_params(const HelloInputs& in);

// "bash" when a bash program is found on PATH, else "sh".
std::string hello_shell();

// What the connection loop reads from the answer.
struct HelloAnswer {
  bool has_error = false;  // the answer held an "error" object
  int64_t error_code = 0;
  std::string error_message;

  bool uninstall = false;
  std::string server_version;
  bool settings = false;
  std::string owner;
  std::optional<bool> temporary;  // set only when the member is a boolean
  bool recording = false;         // "recording" true and "count" above 0
  std::string recording_by;
  // The raw "result" object for readers of further members (self-update
  // offer); nullptr when absent.
  const json_value* result = nullptr;
};

HelloAnswer read_hello_answer(const json_value& message);

}  // namespace tolvex

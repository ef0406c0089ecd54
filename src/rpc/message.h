// JSON-RPC message texts and frame layout, as pure functions: what the
// session writes (calls, notifications, answers), how an incoming WebSocket
// message splits into JSON text and payload, and the structural checks made
// before an administrator authorisation is verified. No I/O, no locks; any
// thread.
//
// Binary frames carry a 4-byte big-endian JSON length, the JSON text, then
// the payload bytes. Text frames carry the JSON text alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "json/json.h"

namespace tolvex {

inline constexpr size_t kRpcMaxJsonText = 2097152;            // incoming JSON text
inline constexpr uint64_t kRpcMaxOutgoingJson = 67108864;     // JSON of a binary frame
inline constexpr uint64_t kRpcMaxOutgoingBinary = 67108860;   // JSON + payload of a binary frame
inline constexpr size_t kRpcBinaryHeader = 4;
inline constexpr size_t kRpcAdminNameMax = 128;

// "{"id":N,"method":M[,"params":P]}"; params is written as given.
std::string rpc_call_text(uint64_t id, std::string_view method, std::optional<std::string_view> params);
// "{"method":M[,"params":P]}".
std::string rpc_notification_text(std::string_view method, std::optional<std::string_view> params);
// "{"id":N,"result":R}" with "null" for an empty result text.
std::string rpc_result_text(uint64_t id, std::string_view result);
// "{"id":N,"error":{"code":C,"message":M}}": C through rpc_error_code, M
// "internal error" when empty.
std::string rpc_error_text(uint64_t id, int code, std::string_view message);
// Codes 400..599 go out unchanged; everything else as 500.
int rpc_error_code(int code);

// An incoming message split into its parts; views into the message bytes.
struct RpcFrame {
  std::string_view json;
  std::span<const uint8_t> payload;
  const char* error_prefix = "bad text frame";
};

// Splits a text or binary message. Errors are the session's close reasons:
// "bad binary frame: too short", "bad binary frame: header length out of
// range", and "%s: %lu bytes of JSON (the limit is %lu)" for a JSON text
// above 2 MiB.
Result<RpcFrame> rpc_split_frame(bool binary, std::span<const uint8_t> message);

// Requests whose params carry a device key: their parsed message is wiped
// when the request is done with it.
bool rpc_method_carries_secret(std::string_view method);

// Parses the JSON of a frame; errors "<prefix>: <parser text>" or
// "<prefix>: not a JSON object".
Result<json_document> rpc_parse_frame(const RpcFrame& frame);

// What an administrator check is given, when the message has exactly one
// "method" (a string without an escaped NUL), exactly one "admin_auth" and
// at most one "params" whose source range lies inside the text. raw_params
// is empty without "params"; text is the whole JSON text of the message.
struct AdminCheckInput {
  std::string_view method;
  std::string_view raw_params;
  const json_value* admin_auth = nullptr;
  std::string_view text;
};
std::optional<AdminCheckInput> rpc_admin_check_input(const json_value& message, std::string_view text);

}  // namespace tolvex

/*
 * Builds the JSON-RPC texts the session sends by appending straight into a string buffer, and
 * takes incoming WebSocket messages apart. Incoming data goes through rpc_split_frame, which
 * bounds the JSON text, then rpc_parse_frame, which requires an object; rpc_admin_check_input then
 * picks out the members an administrator check needs. Frames and check inputs hold views into the
 * caller's message bytes, so those bytes must outlive them.
 */
#include "rpc/message.h"

#include "json/strbuf.h"

namespace tolvex {

namespace {

// Writes the method, the optional params and the closing brace; the caller has already written the
// opening brace and, for a call, the id. params is copied in verbatim, so it must already be valid
// JSON.
void append_method_and_params(strbuf& out, std::string_view method, std::optional<std::string_view> params) {
  out.append("\"method\":");
  json_write_string(out, method);
  if (params) {
    out.append(",\"params\":");
    out.append(*params);
  }
  out.append_byte('}');
}

}  // namespace

std::string rpc_call_text(uint64_t id, std::string_view method, std::optional<std::string_view> params) {
  strbuf out;
  // The id is cast to unsigned long long so it matches %llu whatever uint64_t is defined as.
  out.appendf("{\"id\":%llu,", static_cast<unsigned long long>(id));
  append_method_and_params(out, method, params);
  return out.detach();
}

std::string rpc_notification_text(std::string_view method, std::optional<std::string_view> params) {
  strbuf out;
  out.append_byte('{');
  append_method_and_params(out, method, params);
  return out.detach();
}

std::string rpc_result_text(uint64_t id, std::string_view result) {
  strbuf out;
  out.appendf("{\"id\":%llu,\"result\":", static_cast<unsigned long long>(id));
  // An empty result text would leave "result": with no value, so it is written as null.
  out.append(result.empty() ? std::string_view("null") : result);
  out.append_byte('}');
  return out.detach();
}

// For example 404 and 503 go out as they are, while 200, 0 or 600 become 500.
int rpc_error_code(int code) { return code >= 400 && code <= 599 ? code : 500; }

std::string rpc_error_text(uint64_t id, int code, std::string_view message) {
  strbuf out;
  out.appendf("{\"id\":%llu,\"error\":{\"code\":%d,\"message\":", static_cast<unsigned long long>(id),
              rpc_error_code(code));
  json_write_string(out, message.empty() ? std::string_view("internal error") : message);
  out.append("}}");
  return out.detach();
}

Result<RpcFrame> rpc_split_frame(bool binary, std::span<const uint8_t> message) {
  RpcFrame frame;
  if (!binary) {
    // A text frame is all JSON with no payload and keeps the default "bad text frame" prefix.
    frame.json = std::string_view(reinterpret_cast<const char*>(message.data()), message.size());
  } else {
    if (message.size() < kRpcBinaryHeader) return Error{"bad binary frame: too short"};
    // Big-endian length: header bytes 00 00 01 00 give 256.
    const uint32_t length = uint32_t(message[0]) << 24 | uint32_t(message[1]) << 16 |
                            uint32_t(message[2]) << 8 | uint32_t(message[3]);
    const std::span<const uint8_t> rest = message.subspan(kRpcBinaryHeader);
    // A zero length or one running past the end is refused; for a 12-byte message with length 5,
    // the JSON is bytes 4 to 8 and the last 3 bytes are the payload.
    if (length == 0 || length > rest.size()) return Error{"bad binary frame: header length out of range"};
    frame.json = std::string_view(reinterpret_cast<const char*>(rest.data()), length);
    frame.payload = rest.subspan(length);
    // Only a binary frame that got this far uses this prefix, so its later errors name the header.
    frame.error_prefix = "bad binary frame header";
  }
  // The limit applies to text and binary frames alike, counting only the JSON after the header.
  if (frame.json.size() > kRpcMaxJsonText) {
    strbuf text;
    text.appendf("%s: %lu bytes of JSON (the limit is %lu)", frame.error_prefix,
                 static_cast<unsigned long>(frame.json.size()), static_cast<unsigned long>(kRpcMaxJsonText));
    return Error{text.detach()};
  }
  return frame;
}

bool rpc_method_carries_secret(std::string_view method) { return method == "agent.rotate_key"; }

Result<json_document> rpc_parse_frame(const RpcFrame& frame) {
  Result<json_document> parsed = json_parse(frame.json);
  if (!parsed.ok()) return Error{std::string(frame.error_prefix) + ": " + parsed.message()};
  if (!parsed->root().is_object()) return Error{std::string(frame.error_prefix) + ": not a JSON object"};
  return parsed;
}

std::optional<AdminCheckInput> rpc_admin_check_input(const json_value& message, std::string_view text) {
  const json_value* method = nullptr;
  const json_value* params = nullptr;
  AdminCheckInput input;
  // Members are counted rather than found once, so a duplicated method or admin_auth, or a
  // repeated params, rejects the message instead of letting one copy win.
  int methods = 0, auths = 0, params_count = 0;
  for (const json_member& member : message.members()) {
    if (member.key == "method") {
      ++methods;
      method = &member.value;
    } else if (member.key == "admin_auth") {
      ++auths;
      input.admin_auth = &member.value;
    } else if (member.key == "params") {
      ++params_count;
      params = &member.value;
    }
  }
  if (methods != 1 || auths != 1 || params_count > 1) return std::nullopt;
  // A method that is not a string, or whose text held an escaped NUL, gives no input.
  if (!method->is_string() || method->had_nul()) return std::nullopt;
  input.method = method->text();
  input.text = text;
  if (params != nullptr) {
    // The params are taken as their exact source bytes within text; when that range cannot be
    // found there, no input is returned.
    std::optional<std::string_view> raw = json_source_text(*params, text);
    if (!raw) return std::nullopt;
    input.raw_params = *raw;
  }
  return input;
}

}  // namespace tolvex

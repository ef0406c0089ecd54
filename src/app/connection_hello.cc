/*
 * Builds the hello params object and reads the hello answer into a HelloAnswer. The params are
 * appended in a fixed order to a secret-mode strbuf, with each string escaped by
 * json_write_string. An "error" object in the answer returns at once, so the answer carries either
 * the error fields or the result fields, never both. Result members of the wrong type read as
 * empty or false.
 */
#include "app/connection_hello.h"

#include "base/build_config.h"
#include "sys/shell.h"

namespace tolvex {
namespace {

// The name carries the leading comma or brace, the key's quotes and the colon, so the first call
// also opens the object.
void member(strbuf& out, const char* name, std::string_view value) {
  out.append(name);
  json_write_string(out, value);
}

std::string_view string_member(const json_value* object, std::string_view key) {
  const json_value* v = json_get(object, key);
  return v && v->is_string() ? v->text() : std::string_view();
}

bool bool_member(const json_value* object, std::string_view key) {
  const json_value* v = json_get(object, key);
  return v && v->bool_value();
}

void read_recording(const json_value* result, HelloAnswer& answer) {
  const json_value* rec = json_get(result, "recording");
  if (!rec || !rec->is_object()) return;
  const json_value* count = json_get(rec, "count");
  // A recording object without an integer "count" counts as 1, so "recording" true on its own
  // turns the indicator on. A count of 0 or below keeps it off.
  const int64_t n = count && count->is_integer() ? count->int_value() : 1;
  answer.recording = bool_member(rec, "recording") && n > 0;
  answer.recording_by = std::string(string_member(rec, "by"));
}

}  // namespace

void append_hello_caps(strbuf& out, bool h264, bool key_rotate) {
  out.append(",\"caps\":[\"screen_push\"");
  if (h264) out.append(",\"h264\",\"pad_probe\"");
  out.append(
      ",\"fs_sha256\",\"oss_xfer\",\"oss_stream\",\"official_admin_bypass\","
      "\"official_admin_bypass_all\",\"official_admin_pqc\"");
  if (key_rotate) out.append(",\"key_rotate\"");
  out.append("]");
}

strbuf hello_params(const HelloInputs& in) {
  strbuf out(strbuf::kSecret);
  member(out, "{\"id\":", in.device_id);
  member(out, ",\"name\":", in.name);
  member(out, ",\"hostname\":", in.hostname);
  out.append(",\"os\":\"linux\",\"arch\":\"amd64\"");
  member(out, ",\"username\":", in.username);
  member(out, ",\"home\":", in.home);
  member(out, ",\"shell\":", in.shell);
  member(out, ",\"mode\":", in.mode);
  out.appendf(",\"version\":\"%s\",\"displays\":%d", build::kVersion,
              in.displays < 0 ? 0 : in.displays);
  append_hello_caps(out, in.h264, in.key_rotate);
  os_info_members(out, in.os);
  member(out, ",\"run_as\":", in.run_as);
  member(out, ",\"build\":", in.build_commit);
  if (in.self_update) {
    member(out, ",\"asset\":", kSelfUpdateAsset);
    if (!in.program_sha256.empty()) member(out, ",\"sha256\":", in.program_sha256);
  }
  member(out, ",\"secret\":", in.secret.str());
  if (in.admin_kex) {
    out.append(",\"admin_kex\":");
    // The value is appended raw, without escaping, so it must already be valid JSON text.
    out.append(*in.admin_kex);
  }
  out.append("}");
  return out;
}

std::string hello_shell() { return path_lookup("bash") ? "bash" : "sh"; }

HelloAnswer read_hello_answer(const json_value& message) {
  HelloAnswer answer;
  if (const json_value* error = json_get(message, "error"); error && error->is_object()) {
    answer.has_error = true;
    answer.error_code = json_get_int(error, "code", 0);
    answer.error_message = std::string(string_member(error, "message"));
    return answer;
  }
  const json_value* result = json_get(message, "result");
  // With no "result" object, every field keeps its default: has_error is false, uninstall is false
  // and result stays nullptr.
  if (!result || !result->is_object()) return answer;
  answer.result = result;
  answer.uninstall = bool_member(result, "uninstall");
  answer.server_version = std::string(string_member(result, "server_version"));
  answer.settings = bool_member(result, "settings");
  answer.owner = std::string(string_member(result, "owner"));
  // This stays nullopt unless the member is a boolean, so a missing verdict can be told apart from
  // false.
  if (const json_value* t = json_get(result, "temporary"); t && t->is_bool())
    answer.temporary = t->bool_value();
  read_recording(result, answer);
  return answer;
}

}  // namespace tolvex

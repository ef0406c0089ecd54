/*
 * Holds the technician's recording flag and name under one lock and reports each change. set
 * cleans the name and ignores repeats. It runs the title hook and the notice under the lock, then
 * the changed hook after releasing it. apply_recording_object maps a JSON object onto set, and
 * install_recording_state binds that to recording.state.
 */
#include "rpc/recording.h"

#include "diag/safe_display.h"
#include "diag/console.h"

namespace tolvex {

namespace {

bool replaced_in_title(const Utf8Char& c) {
  if (!c.valid) return true;
  const char32_t cp = c.code_point;
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfffd;
}

}  // namespace

std::string clean_title_name(std::string_view text, size_t max_bytes) {
  std::string out;
  size_t chars = 0;
  // Replaced characters still count toward the limit, so 50 control bytes give 40 question marks.
  for (size_t pos = 0; pos < text.size() && chars < kRecorderNameChars;) {
    const Utf8Char c = decode_utf8(text, pos);
    const std::string_view piece = replaced_in_title(c) ? std::string_view("?") : text.substr(pos, c.length);
    // Stops before a character that would pass max_bytes: with 3 bytes of room left, a 4-byte
    // character ends the name.
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
    pos += c.length;
    ++chars;
  }
  return out;
}

void RecordingState::set(bool recording, std::string_view name, bool connection_lost) {
  const std::string cleaned = recording ? clean_title_name(name) : std::string();
  {
    MutexLock lock(mu_);
    // The comparison uses the cleaned name, so two raw names that clean to the same text count as
    // no change.
    if (recording == recording_ && cleaned == recorder_) return;
    recording_ = recording;
    recorder_ = cleaned;
    if (hooks_.title) hooks_.title(recording, cleaned);
    std::string text;
    if (recording) {
      text = cleaned.empty() ? "注意：技术员正在录制本机屏幕" : "注意：技术员 " + cleaned + " 正在录制本机屏幕";
    } else if (connection_lost) {
      log_line("录屏状态: 连接断开，自动复位");
    } else {
      text = "技术员已停止录屏";
    }
    if (!text.empty()) {
      if (hooks_.notice) {
        hooks_.notice(text);
      } else {
        notice_and_log("%s", text.c_str());
      }
    }
  }
  if (hooks_.changed) hooks_.changed(recording, cleaned);
}

bool RecordingState::recording() const {
  MutexLock lock(mu_);
  return recording_;
}

std::string RecordingState::recorder() const {
  MutexLock lock(mu_);
  return recorder_;
}

void apply_recording_object(RecordingState& state, const json_value* object, bool connection_lost) {
  if (object == nullptr || !object->is_object()) {
    state.set(false, "", connection_lost);
    return;
  }
  const json_value* flag = json_get(object, "recording");
  // A missing or false flag, or a count below 1 such as 0, turns the indicator off.
  const bool on = flag != nullptr && flag->bool_value() && json_get_int(object, "count", 1) >= 1;
  state.set(on, json_get_string(object, "by"), connection_lost);
}

Status install_recording_state(Dispatcher& dispatcher, std::shared_ptr<RecordingState> state) {
  return dispatcher.install("recording.state", [state](const MethodCall& call, Reply& reply) {
    apply_recording_object(*state, json_get(call.params, "params"), false);
    reply.result = "{}";
  });
}

}  // namespace tolvex

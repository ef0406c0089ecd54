// The technician's screen-recording indicator: whether the technician says
// the screen is being recorded, and by whom. Set by the recording.state
// method and by the connection loop (from the hello answer, and reset when
// the connection is lost). Each change is told to the person at the computer
// with a notice and shown in the console title.
//
// One per agent, shared. Threads: any; changes are serialised by the
// object's own lock (the runtime lock's share of this state), held while the
// title hook and the notice run so that notices come out in the order of the
// changes; the recording callback runs after the lock is released.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "rpc/dispatcher.h"

namespace tolvex {

inline constexpr size_t kRecorderNameMax = 512;  // bytes, after cleaning
inline constexpr size_t kRecorderNameChars = 40;

// The title cleaning of a name: strictly decoded UTF-8; a bad byte, a
// control character (U+0000-U+001F, U+007F-U+009F), U+2028, U+2029 and
// U+FFFD each become "?"; at most 40 characters and max_bytes bytes, cut
// before a character that does not fit.
std::string clean_title_name(std::string_view text, size_t max_bytes = kRecorderNameMax);

struct RecordingHooks {
  // The recording mark of the console title. Temporary stub until the title
  // feature lands: the application leaves it empty.
  std::function<void(bool on, std::string_view recorder)> title;
  // The tray's callback; none on this platform.
  std::function<void(bool on, std::string_view recorder)> changed;
  // Notice and log line; notice_and_log when empty.
  std::function<void(const std::string& text)> notice;
};

class RecordingState {
 public:
  explicit RecordingState(RecordingHooks hooks = {}) : hooks_(std::move(hooks)) {}

  // Sets the state; nothing happens when neither the flag nor the cleaned
  // name changed. The name counts only while recording.
  void set(bool recording, std::string_view name, bool connection_lost);

  bool recording() const;
  std::string recorder() const;

 private:
  const RecordingHooks hooks_;
  mutable Mutex mu_;
  bool recording_ TVX_GUARDED_BY(mu_) = false;
  std::string recorder_ TVX_GUARDED_BY(mu_);
};

// recording.state: params {"params":{"recording":true,"count":N,"by":NAME}}
// (the nested "params" object); anything else turns the indicator off.
// The result is "{}".
Status install_recording_state(Dispatcher& dispatcher, std::shared_ptr<RecordingState> state);

// The state a recording object of the hello answer or of recording.state
// describes: on when "recording" is true and "count" (default 1) at least 1;
// the name is "by" (default empty). nullptr means off.
void apply_recording_object(RecordingState& state, const json_value* object, bool connection_lost);

}  // namespace tolvex

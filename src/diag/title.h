// The console title: the terminal window's title is the agent's status line.
// It says at a glance whether the agent waits for a pairing, is being asked
// for help, is connected, assists a named technician, waits for an answer
// in the terminal or lost its connection, and whether the screen is being
// recorded.
//
// ConsoleTitle keeps the state and composes the text under its title lock;
// a presenter shows it. On this platform the presenter writes the standard
// escape sequences to standard error, saving the terminal's own title once
// before the first title and restoring it once at the end. Lock order: the
// title lock, then the presenter's output lock.
//
// The process-wide functions at the end do nothing until title_init ran.
// Every function: any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace tolvex {

enum class TitlePhase : int {
  kNone = 0,
  kWaiting = 1,
  kRequest = 2,
  kAssisting = 3,
  kConnected = 4,
  kAnswerNeeded = 5,
  kConnecting = 6,
  kReconnecting = 7,
  kEnded = 8,
};

inline constexpr size_t kTitleNameBuffer = 161;  // names, with room for a NUL
inline constexpr size_t kTitleTextBuffer = 320;  // a whole title, the same
inline constexpr size_t kTitleNameChars = 40;

// A name made fit for a title: strictly decoded UTF-8, where a bad byte, a
// control character (U+0000-U+001F, U+007F-U+009F), U+2028, U+2029 and
// U+FFFD each become "?"; at most 40 characters and size - 1 bytes (cut
// before a character that does not fit). Empty when size is 0; a missing
// text counts as empty.
std::string title_clean(std::optional<std::string_view> text, size_t size = kTitleNameBuffer);

// The title for a phase; empty for none, and when it would not fit the
// title buffer.
std::string title_compose(TitlePhase phase, std::string_view name, bool recording, std::string_view recorder);

// How strongly a change asks for the person's attention, 0 to 3.
int title_attention(TitlePhase last, bool last_recording, TitlePhase now, bool recording);

class TitlePresenter {
 public:
  virtual ~TitlePresenter() = default;
  virtual void show(std::string_view title) = 0;
  // Gives the terminal its own title back.
  virtual void restore() = 0;
};

// Titles as escape sequences on a terminal: ESC "]0;" title BEL, after one
// ESC "[22;0t" (save the terminal's title) before the first; ESC "[23;0t"
// (restore it) once at the end. After the restore it writes nothing more,
// so a late setter cannot leave a title the terminal keeps after the agent.
// Nothing at all is written unless the descriptor is a terminal and TERM
// names one that has titles.
class TerminalTitle final : public TitlePresenter {
 public:
  // term: the value of TERM now (none when unset); getenv when empty.
  explicit TerminalTitle(int fd = 2, std::function<std::optional<std::string>()> term = {});

  void show(std::string_view title) override;
  void restore() override;

 private:
  bool supported() const;

  const int fd_;
  const std::function<std::optional<std::string>()> term_;
  Mutex output_lock_;
  bool pushed_ TVX_GUARDED_BY(output_lock_) = false;
  bool restored_ TVX_GUARDED_BY(output_lock_) = false;
};

// TERM is set and not empty and the output is a terminal; then a TERM longer
// than 7 bytes has titles, a shorter one unless it is "dumb" or "linux" in
// any ASCII case.
bool terminal_title_supported(std::optional<std::string_view> term, bool is_terminal);

class ConsoleTitle {
 public:
  // attention: the platform's hook for the attention level (none here).
  explicit ConsoleTitle(TitlePresenter& presenter, std::function<void(int level)> attention = {});

  // waiting never replaces ended; ended clears assisted and the recording.
  void set_phase(TitlePhase phase, std::optional<std::string_view> name = std::nullopt);
  // Connected: assisting the technician, or connected without a name.
  // Not connected: reconnecting once a connection had succeeded, else
  // connecting; the recording ends.
  void connection(bool connected, std::optional<std::string_view> technician = std::nullopt);
  // A consent prompt opens (true) or closes (false).
  void prompt(bool begin);
  void recording(bool on, std::optional<std::string_view> recorder);
  // At exit: attention level 1, the terminal's title restored, the
  // remembered title and recording forgotten.
  void end();

  std::string last_title() const;

 private:
  void update() TVX_REQUIRES(lock_);

  TitlePresenter& presenter_;
  const std::function<void(int)> attention_;
  mutable Mutex lock_;
  TitlePhase phase_ TVX_GUARDED_BY(lock_) = TitlePhase::kNone;
  std::string name_ TVX_GUARDED_BY(lock_);
  bool assisted_ TVX_GUARDED_BY(lock_) = false;
  bool recording_ TVX_GUARDED_BY(lock_) = false;
  std::string recorder_ TVX_GUARDED_BY(lock_);
  int pending_prompts_ TVX_GUARDED_BY(lock_) = 0;
  TitlePhase last_phase_ TVX_GUARDED_BY(lock_) = TitlePhase::kNone;
  bool last_recording_ TVX_GUARDED_BY(lock_) = false;
  std::string last_title_ TVX_GUARDED_BY(lock_);
};

// The process's title on standard error. title_init makes it (once); until
// then the setters do nothing.
void title_init();
void title_set_phase(TitlePhase phase, std::optional<std::string_view> name = std::nullopt);
void title_connection(bool connected, std::optional<std::string_view> technician = std::nullopt);
void title_prompt(bool begin);
void title_recording(bool on, std::optional<std::string_view> recorder);
void title_end();
// The restore alone: also before a self-update replaces the program.
void terminal_title_restore();

}  // namespace tolvex

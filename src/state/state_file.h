// The state file agent.json: everything the device remembers between runs
// (identity, stored device key, long-term flag and modes, local settings,
// failed update hashes, the marker copy), its location, its exact format and
// acceptance rules, the atomic owner-only write, new identities, and the
// changes that rewrite it as a whole (display name, identity reset, clearing
// a rejected key).
//
// Threads: the free functions are pure or touch only the files they name;
// any thread. A StateFile's stored values and every write of its file are
// guarded by its own lock; the methods say whether they take it or need it
// held. Its hooks run with the lock held where they say so, and may take
// locks that come after it (the agent lock) but never the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "base/wipe.h"
#include "json/strbuf.h"

namespace tolvex {

inline constexpr char kStateFileName[] = "agent.json";
inline constexpr size_t kFailedUpdatesMax = 16;
inline constexpr size_t kDisplayNameMax = 64;  // characters (code points)
inline constexpr size_t kBadStateCopiesKept = 3;

// Hashes of updates that failed: at most 16, oldest first, no duplicates.
class FailedUpdates {
 public:
  // Appends a hash not yet present, dropping the oldest of a full list.
  void add(std::string_view hash);
  bool contains(std::string_view hash) const;
  const std::deque<std::string>& hashes() const { return hashes_; }

 private:
  std::deque<std::string> hashes_;
};

// The in-memory form of the file. Texts are empty when absent.
struct StateRecord {
  std::string id;  // 9 digits
  SecretString secret;
  SecretString key;       // stored device key
  std::string key_user;   // technician's name
  bool kept = false;      // long-term device
  std::string mode;       // long-term mode
  std::string temp_mode;  // mode of a device that is not long-term
  int64_t key_revoked_since = 0;
  bool no_tray = false;
  bool no_local_web = false;
  bool autostart_off = false;
  bool pause_not_allowed = false;  // written as "allow_pause": false
  bool paused = false;
  bool track_rdp = false;
  std::string name;  // display name chosen on the device
  std::string moved_to_service;
  FailedUpdates failed_updates;
  std::string tag;  // raw bytes of the embedded marker copy
};

// --- Location -------------------------------------------------------------

// <config dir>/tolvex/agent.json from the values of XDG_CONFIG_HOME and HOME;
// failures read "找不到用户配置目录: <reason>".
Result<std::string> default_state_path_from(std::string_view xdg_config_home,
                                            std::string_view home);
// The same from the environment.
Result<std::string> default_state_path();
// A non-empty -state value exactly as given, else the default location.
Result<std::string> state_file_location(std::string_view state_option);

// --- Format ---------------------------------------------------------------

// The record of an acceptable file (a JSON object with a 9-digit "id" and a
// "secret" of at least 32 bytes), members checked one by one; nullopt for a
// file that is not acceptable.
std::optional<StateRecord> parse_state(std::string_view text);

// The exact bytes of the file: two-space indentation, fixed member order,
// optional members left out, no final line feed. The builder wipes itself.
strbuf serialize_state(const StateRecord& record);

// Rules shared with other parts of the agent.
bool is_permission_mode(std::string_view mode);  // full, confirm, readonly
bool is_valid_stored_key(std::string_view key);
// The technician's name rule: 1..128 bytes of valid UTF-8 without control
// bytes or U+FFFD, whose strict safe display form fits 512 bytes.
bool is_valid_technician_name(std::string_view name);
bool is_valid_service_name(std::string_view name);
bool is_failed_update_hash(std::string_view hash);

// Name cleaning: trimmed, at most 64 characters without control and
// direction-changing characters, trimmed again.
std::string clean_display_name(std::string_view name);
// A display name cut to 64 characters, with "…" when it was longer.
std::string cut_display_name(std::string_view name);

// --- Identity -------------------------------------------------------------

// Fills buf with len random bytes; false when the source failed.
using RandomFill = std::function<bool(void* buf, size_t len)>;
// The system random source, /dev/urandom.
bool urandom_fill(void* buf, size_t len);

struct DeviceIdentity {
  std::string id;       // 9 digits, never starting with 0
  SecretString secret;  // 48 lower-case hexadecimal digits
};
// A uniformly drawn device number different from old_id, and a new secret.
// Fails with "系统随机数发生器不可用".
Result<DeviceIdentity> new_device_identity(std::string_view old_id,
                                           const RandomFill& random = urandom_fill);

// --- Files ----------------------------------------------------------------

// Keeps text, the content of a state file that could not be used, beside it
// as "<path>.bad-<UTC time as YYYYMMDDTHHMMSSZ>" ("-01".."-99" appended when
// that name is taken), created with mode 0600 and flushed to disk; then
// removes all but the newest kBadStateCopiesKept such copies. Returns the
// copy's path.
Result<std::string> keep_bad_state_file(const std::string& path, std::string_view text, int64_t utc_seconds);
// entry is a copy that keep_bad_state_file made of the file named state_name.
bool is_bad_state_copy(std::string_view entry, std::string_view state_name);

// The marker copy of the file at the -state value or the default location:
// its raw bytes when the file is acceptable and holds one.
std::optional<std::string> read_stored_marker(std::string_view state_option);

// Deletion for the uninstall: the state file at path (the default location
// when path is empty), then every leftover temporary file of the atomic
// write ("<name>.<digits>[.<digits>...].tmp") and every kept copy of an
// unusable file ("<name>.bad-...") in its directory, looking at no more than
// 10000 entries. removed(path, error) is called for each removal,
// error empty on success ("删除失败" when the system gave no text); files that
// did not exist are not reported. Finally directory(dir) is called.
struct StateDeleteCallbacks {
  std::function<void(const std::string& path, const std::string& error)> removed;
  std::function<void(const std::string& dir)> directory;
};
Status delete_state_file(std::string_view path, const StateDeleteCallbacks& callbacks);

// What later features plug in; every hook may be left empty.
struct StateHooks {
  // Outside the agent lock, before a stored key goes (identity reset, key
  // rejection): end terminal sessions and background jobs with the reason,
  // cancel object-storage transfers, run the temporary-file clean-up.
  std::function<void(const char* reason)> stop_remote_work;
  // Under the agent lock during an identity reset: clear the key in use,
  // the owner name and the server's long-term verdict; returns what puts
  // them back when the write fails.
  std::function<std::function<void()>()> reset_agent_values;
  // Under the agent lock when a rejected key is cleared: the server's
  // long-term verdict becomes undecided.
  std::function<void()> key_cleared;
  // Outside the agent lock: a long-term device is no longer long-term.
  std::function<void()> long_term_ended;
  // A new secret to redact from the log (log_register_secret when empty).
  std::function<void(std::string_view secret)> register_secret;
};

// The stored values of one agent and the file that keeps them.
class StateFile {
 public:
  explicit StateFile(std::string path, StateHooks hooks = {});
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  const std::string& path() const { return path_; }
  // The lock that guards the stored values and every write of the file.
  Mutex& lock() const TVX_THREAD_ANNOTATION(lock_returned(lock_)) { return lock_; }

  // At agent set-up (takes the lock). A missing or unacceptable file is
  // replaced by a new identity, written at once; an unacceptable one is
  // first kept beside it (keep_bad_state_file), named in a notice. Another
  // read error, or a failure to keep the old file or to write the new
  // identity, reads "读取设备身份失败: <text>" and leaves the file as it was.
  // Afterwards the permission tightening runs. Returns whether a new
  // identity was made.
  Result<bool> load();

  // The stored values; change them, then save().
  StateRecord& record() TVX_REQUIRES(lock_) { return record_; }
  const StateRecord& record() const TVX_REQUIRES(lock_) { return record_; }
  void set_handover_in_progress(bool on) TVX_REQUIRES(lock_) { handover_ = on; }

  // Writes the whole file: refused while a hand-over to a system service is
  // in progress or done; directory (0700) and file (0600) created as
  // needed; the previous file stays on any failure. Then the permission
  // tightening with its notice.
  Status save() TVX_REQUIRES(lock_);

  // The live -name update (takes the lock): stores the cleaned name (none
  // when empty or equal to host_name) and writes the file, putting the old
  // name back when the write fails. Returns the new display name.
  Result<std::string> change_display_name(std::string_view name, std::string_view host_name)
      TVX_EXCLUDES(lock_);

  // The server reported the device deleted: a new identity, the key and
  // everything that hangs on it gone, with notices; rolled back in memory
  // when the write fails.
  void reset_identity() TVX_EXCLUDES(lock_);

  // The server rejected the stored key: it and the technician, long-term
  // flag, modes and key-revoked time are removed from the file. Returns the
  // write's status (ok when there was nothing to clear or it was refused).
  Status clear_stored_key() TVX_EXCLUDES(lock_);

  // Random source for new identities (tests).
  void set_random_for_test(RandomFill random) { random_ = std::move(random); }
  // Wall clock naming kept copies (tests).
  void set_clock_for_test(Clock& clock) { clock_ = &clock; }

 private:
  bool handed_over() const TVX_REQUIRES(lock_);
  Status write_locked() TVX_REQUIRES(lock_);
  Result<std::string> keep_unusable(std::string_view text) const;
  void tighten_with_notice() const;

  const std::string path_;
  mutable Mutex lock_;
  const StateHooks hooks_;
  RandomFill random_ = urandom_fill;  // set before use
  Clock* clock_ = &system_clock();    // set before use

  StateRecord record_ TVX_GUARDED_BY(lock_);
  bool handover_ TVX_GUARDED_BY(lock_) = false;
};

}  // namespace tolvex

// Where the state file lives, reading its marker copy before the agent
// exists, and deleting it with its leftovers for the uninstall.
#include <cstdlib>
#include <vector>

#include "base/wipe.h"
#include "sys/errors.h"
#include "sys/fs.h"
#include "sys/paths.h"
#include "state/state_file.h"

namespace tolvex {
namespace {

inline constexpr size_t kLeftoverScanMax = 10000;

// An unset variable and an empty one both give "", which default_state_path_from treats as
// undefined.
std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// "<name>.<digits>[.<digits>...].tmp": what fs_write_atomic leaves behind
// when a process dies half-way.
bool is_leftover_temporary(std::string_view entry, std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  // The size check needs at least one character between the dot after the name and ".tmp". For
  // "agent.json", "agent.json.12.3.tmp" matches, but "agent.json..tmp" does not.
  if (entry.size() <= name.size() + 1 + kSuffix.size()) return false;
  if (entry.substr(0, name.size()) != name || entry[name.size()] != '.') return false;
  if (entry.substr(entry.size() - kSuffix.size()) != kSuffix) return false;
  std::string_view groups =
      entry.substr(name.size() + 1, entry.size() - name.size() - 1 - kSuffix.size());
  bool digit_seen = false;
  // Each dot must follow at least one digit, and the last group must end in a digit. So "1..2" and
  // "1." are refused, and so is "1.tmp" (from "agent.json.1.tmp.tmp").
  for (char c : groups) {
    if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else if (c == '.' && digit_seen) {
      digit_seen = false;
    } else {
      return false;
    }
  }
  return digit_seen;
}

// Removes one file; reports it unless it was not there.
void remove_reported(const std::string& path, const StateDeleteCallbacks& cb) {
  Status s = fs_remove_file(path);
  // A missing file is silent. A success is reported with an empty text, and a failure with its
  // message or a fixed fallback text.
  if (error_class(s) == kErrNotFound) return;
  if (cb.removed)
    cb.removed(path, s.ok() ? std::string() : s.message().empty() ? "删除失败" : s.message());
}

// Leftover temporaries and kept copies of unusable files: both may hold the
// device's secret and key.
std::vector<std::string> leftover_names(const std::string& dir, std::string_view name) {
  std::vector<std::string> found;
  auto collect = [&](const std::string& entry, bool, const FileInfo*) {
    // Both kinds are matched by name only, within the state file's own directory.
    if (is_leftover_temporary(entry, name) || is_bad_state_copy(entry, name)) found.push_back(entry);
  };
  (void)fs_read_dir(dir, collect, kLeftoverScanMax);  // an unreadable directory has none to show
  return found;
}

}  // namespace

Result<std::string> default_state_path_from(std::string_view xdg_config_home,
                                            std::string_view home) {
  std::string config;
  // A non-empty $XDG_CONFIG_HOME wins and must be absolute; $HOME is not checked. Example: xdg ""
  // and home "/home/u" give "/home/u/.config/tolvex/" followed by kStateFileName.
  if (!xdg_config_home.empty()) {
    if (!path_is_absolute(xdg_config_home)) {
      return Status::Fail("找不到用户配置目录: path in $XDG_CONFIG_HOME is relative");
    }
    config = std::string(xdg_config_home);
  } else if (!home.empty()) {
    config = std::string(home) + "/.config";
  } else {
    return Status::Fail("找不到用户配置目录: neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return path_join(path_join(config, "tolvex"), kStateFileName);
}

Result<std::string> default_state_path() {
  return default_state_path_from(env_value("XDG_CONFIG_HOME"), env_value("HOME"));
}

Result<std::string> state_file_location(std::string_view state_option) {
  // A non-empty option is used verbatim, even when it is relative.
  if (!state_option.empty()) return std::string(state_option);
  return default_state_path();
}

// Every failure gives nullopt: no path, an unreadable file, unparseable content, or an empty tag.
// The caller cannot tell these apart.
std::optional<std::string> read_stored_marker(std::string_view state_option) {
  Result<std::string> path = state_file_location(state_option);
  if (!path.ok()) return std::nullopt;
  Result<std::string> text = fs_read_file(*path);
  if (!text.ok()) return std::nullopt;
  std::optional<StateRecord> record = parse_state(*text);
  // The read text holds the secret and the key, so it is wiped as soon as parsing is done.
  secure_wipe(*text);
  if (!record || record->tag.empty()) return std::nullopt;
  return std::move(record->tag);
}

Status delete_state_file(std::string_view path_option, const StateDeleteCallbacks& callbacks) {
  Result<std::string> path = state_file_location(path_option);
  if (!path.ok()) return path.status();
  remove_reported(*path, callbacks);
  const std::string dir = path_dir(*path);
  const size_t slash = path->rfind('/');
  const std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
  for (const std::string& entry : leftover_names(dir, name)) {
    remove_reported(path_join(dir, entry), callbacks);
  }
  if (callbacks.directory) callbacks.directory(dir);
  return Status::Ok();
}

}  // namespace tolvex

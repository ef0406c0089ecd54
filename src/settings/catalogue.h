// The settings a technician may look at and change from the web console:
// the fixed catalogue (each key's options from the most restrictive to the
// most permissive), the snapshot of the agent the list is built from, and
// the settings list sent with every answer and report.
//
// Pure data and functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "consent/modes.h"

namespace tolvex {

struct SettingOption {
  std::string_view value;
  std::string_view label;
  std::string_view description;
};

struct SettingEntry {
  std::string_view key;
  std::string_view label;
  std::span<const SettingOption> options;  // restrictive first
};

// The entry of key, or nullptr for a key not in the catalogue.
const SettingEntry* find_setting(std::string_view key);
// The position of value among the entry's options, or nullopt.
std::optional<size_t> option_index(const SettingEntry& entry, std::string_view value);

// What the list and a change are built from; made on demand from the agent.
struct SettingsSnapshot {
  PermissionMode mode = PermissionMode::kFull;  // in force
  bool escalation_active = false;
  PermissionMode base_mode = PermissionMode::kFull;  // what an escalation restores
  std::optional<bool> tray_shown;     // unknown on Linux
  bool local_web_on = true;
  std::optional<bool> pause_allowed;  // unknown on Linux
  bool long_term_with_mode = false;   // a long-term device with a stored mode
  std::string server_address;         // "<http|https>://<host>"
  bool official = false;
  std::string origin_source;
  bool auto_update = false;
};

// The current value of key, or nullopt while it is unknown (such a setting
// cannot be changed remotely).
std::optional<std::string> current_setting(const SettingsSnapshot& snapshot, std::string_view key);

// {"v":1,"items":[...]} without spaces.
std::string settings_list_json(const SettingsSnapshot& snapshot);

// The notice texts of a change's outcome ("applied" -> "已生效", ...) and of
// a keep outcome ("agreed" -> ...); "" for an unknown word.
std::string_view outcome_text(std::string_view outcome);
std::string_view keep_outcome_text(std::string_view outcome);

}  // namespace tolvex

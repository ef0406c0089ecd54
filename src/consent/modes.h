// The three permission modes: their canonical names, the order in which a
// name is looked up, and the label and description shown to the person (the
// settings list, the local page and notices use them). Pure; any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tolvex {

enum class PermissionMode { kFull, kConfirm, kReadonly };

// Lookup order: "full", "confirm", "readonly".
inline constexpr std::array<PermissionMode, 3> kPermissionModes = {
    PermissionMode::kFull, PermissionMode::kConfirm, PermissionMode::kReadonly};

// The canonical name: "full", "confirm" or "readonly".
std::string_view mode_name(PermissionMode mode);
// The short label ("操作前询问", ...).
std::string_view mode_label(PermissionMode mode);
// The one-sentence description of what the technician may do.
std::string_view mode_description(PermissionMode mode);

// The mode with exactly this name, or nullopt.
std::optional<PermissionMode> find_mode(std::string_view name);

}  // namespace tolvex

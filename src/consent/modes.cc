/*
 * Gives each permission mode a fixed name, label and description, all held in static string
 * literals, so the returned views stay valid for the whole run. find_mode maps a name back to its
 * mode.
 */
#include "consent/modes.h"

namespace tolvex {

namespace {

struct ModeTexts {
  std::string_view name;
  std::string_view label;
  std::string_view description;
};

const ModeTexts& texts(PermissionMode mode) {
  static constexpr ModeTexts kFull{
      "full", "允许对方直接操作，不再询问",
      "对方可以直接执行命令、修改文件，不会再询问你。只给你信任的人。"};
  static constexpr ModeTexts kConfirm{
      "confirm", "操作前询问", "对方要执行命令、写文件，都会先在这台电脑上问你，你同意了才做。"};
  static constexpr ModeTexts kReadonly{"readonly", "只让对方看，不能改",
                                       "对方只能看屏幕和文件，不能执行命令，也不能改动任何东西。"};
  // kReadonly, and any value that is not one of the listed modes, falls through to the read-only
  // texts.
  switch (mode) {
    case PermissionMode::kFull:
      return kFull;
    case PermissionMode::kConfirm:
      return kConfirm;
    case PermissionMode::kReadonly:
      break;
  }
  return kReadonly;
}

}  // namespace

std::string_view mode_name(PermissionMode mode) { return texts(mode).name; }
std::string_view mode_label(PermissionMode mode) { return texts(mode).label; }
std::string_view mode_description(PermissionMode mode) { return texts(mode).description; }

// The match is exact and case-sensitive against each mode's name; an unknown name gives nullopt.
std::optional<PermissionMode> find_mode(std::string_view name) {
  for (PermissionMode mode : kPermissionModes) {
    if (mode_name(mode) == name) return mode;
  }
  return std::nullopt;
}

}  // namespace tolvex

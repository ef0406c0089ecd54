// Upload part files: the hidden temporary file in the target's directory
// that an upload is written into, named ".<final name>.<8 hex digits>.tolvex-part".
// The remote file operations and the uploads both recognise them by name
// alone. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

inline constexpr std::string_view kPartSuffix = ".tolvex-part";

// Whether the last element of a path has the form of an upload part name.
bool is_upload_part_name(std::string_view name);

// The path up to and including its last '/', followed by the final name;
// none when the last element is not an upload part name.
std::optional<std::string> part_final_name(std::string_view path);

inline bool is_upload_part_file(std::string_view path) { return part_final_name(path).has_value(); }

}  // namespace tolvex

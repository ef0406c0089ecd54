// The names of part files: a file on its way in is written under a hidden
// temporary name in its own directory and renamed to its final name only
// when it is complete.
//
//   upload part    ".<final name>.<8 lower-case hex digits>.tolvex-part"
//   download part  the same shape, with the first eight characters of the
//                  transfer's task ID (letters, digits and '-' kept, every
//                  other character '_') in place of the digits
//
// The upload part names themselves are recognised by sys/part_name.h.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/part_name.h"

namespace tolvex {

// A path the clean-up may track, persist and delete: non-empty, absolute,
// clean, and an upload part file.
bool is_part_path(std::string_view path);

// The part a download into target is written to; none when the target ends
// in '/', its last element is "." or "..", the task ID is empty, or the name
// would not fit in 32,768 bytes.
std::optional<std::string> download_part_name(std::string_view target, std::string_view task_id);

}  // namespace tolvex

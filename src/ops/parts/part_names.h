// The names of part files: a file on its way in is written under a hidden
// temporary name in its own directory and renamed to its final name only
// when it is complete.
//
//   upload part    ".<final name>.<8 lower-case hex digits>.tolvex-part"
//   download part  the same shape, with the first eight characters of the
//                  transfer's task ID (letters, digits and '-' kept, every
//                  other character '_') in place of the digits
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

// Whether a last path element is an upload part name.
bool is_upload_part_name(std::string_view name);

// The path up to and including its last '/', then the final name; none when
// the last element is not an upload part name.
// "/home/u/.report.pdf.0a1b2c3d.tolvex-part" gives "/home/u/report.pdf".
std::optional<std::string> part_final_name(std::string_view path);

// A path the clean-up may track, persist and delete: non-empty, absolute,
// clean, and an upload part file.
bool is_part_path(std::string_view path);

// The part a download into target is written to; none when the target ends
// in '/', its last element is "." or "..", the task ID is empty, or the name
// would not fit in 32,768 bytes.
std::optional<std::string> download_part_name(std::string_view target, std::string_view task_id);

}  // namespace tolvex

// System error texts and the path error value.
//
// Every failure of a file or process operation that reaches the server reads
// "<op> <path>: <lower-case reason>", and falls into one of three classes that
// become 404, 403 or 500. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvex {

enum ErrClass : int {
  kErrNone = 0,
  kErrNotFound = 1,    // ENOENT
  kErrPermission = 2,  // EPERM, EACCES
  kErrOther = 3,       // everything else
  kErrNotDir = 4,      // only from fs_read_dir: exists and is not a directory
};

// The fixed lower-case text of a system error number; "errno %d" for numbers
// without one.
std::string errno_text(int number);

// The class of a system error number.
ErrClass errno_class(int number);

// "<op> <path>: <errno_text>"; when out is non-null it receives the text.
ErrClass path_error(std::string* out, std::string_view op, std::string_view path, int number);

}  // namespace tolvex

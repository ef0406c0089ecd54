// System error texts and the path error value.
//
// Every failure of a file or process operation that reaches the server reads
// "<op> <path>: <lower-case reason>", and falls into one of three classes that
// become 404, 403 or 500. Functions of the file layer (ops/fs.h) report such a
// failure as a Status whose code() is the ErrClass and whose message() is the
// text. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvex {

enum ErrClass : int {
  kErrNone = 0,
  kErrNotFound = 1,    // ENOENT
  kErrPermission = 2,  // EPERM, EACCES
  kErrOther = 3,       // everything else
  kErrNotDir = 4,      // only from fs_read_dir: exists and is not a directory
  kErrChanged = 5,     // a confirmed change found another file at the name
};

// Sizes of the text areas that the callers' texts are cut to (see fit_text):
// remote operations, transfers, process starts.
inline constexpr size_t kRemoteErrorTextSize = 33024;
inline constexpr size_t kTransferErrorTextSize = 512;
inline constexpr size_t kProcessErrorTextSize = 600;

// The fixed lower-case text of a system error number; "errno %d" for numbers
// without one.
std::string errno_text(int number);

// The class of a system error number.
ErrClass errno_class(int number);

// "<op> <path>: <errno_text>"; when out is non-null it receives the text.
ErrClass path_error(std::string* out, std::string_view op, std::string_view path, int number);

// The same as a failed Status: code() is the class, message() the text.
Status path_error_status(std::string_view op, std::string_view path, int number);

// "<op> <path>: changed since it was confirmed", class kErrChanged.
Status changed_error_status(std::string_view op, std::string_view path);

// The class carried by a Status of the file layer (kErrNone when ok).
ErrClass error_class(const Status& status);

// The failure reply of a remote call for a path error: permission gives 403
// "permission denied: <path>", not found 404 "not found: <path>", anything
// else 500 with the text ("unknown error" when it is empty).
Error reply_path_error(ErrClass cls, std::string_view path, std::string_view text);

// A path parameter that carried a NUL character: 500 "<op> <path>: invalid
// argument".
Error invalid_argument_error(std::string_view op, std::string_view path);

// "fork/exec <program>: <errno_text>": a process that could not be started.
std::string fork_exec_error(std::string_view program, int number);

// The text as it fits a C text area of buffer_size bytes: cut at
// buffer_size - 1 bytes (nothing for 0).
std::string fit_text(std::string_view text, size_t buffer_size);

}  // namespace tolvex

// How the file operations turn a failure of the file layer into a reply.
// Pure; any thread.
#pragma once

#include <string_view>

#include "base/status.h"
#include "rpc/request.h"
#include "sys/errors.h"

namespace tolvex {

inline void set_error(Reply& reply, const Error& error) {
  reply.set_error(error.code, error.message);
}

// 403 "permission denied: <path>", 404 "not found: <path>", 409 with the
// text when a confirmed change found another file at the name, else 500
// with the text.
inline void reply_failure(Reply& reply, const Status& failure, std::string_view path) {
  if (error_class(failure) == kErrChanged) return reply.set_error(409, failure.message());
  set_error(reply, reply_path_error(error_class(failure), path, failure.message()));
}

}  // namespace tolvex

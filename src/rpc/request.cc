/*
 * Formats a printf-style message into a string and stores it as the reply's error through
 * set_error.
 */
#include "rpc/request.h"

#include <cstdarg>

#include "base/format.h"

namespace tolvex {

void reply_error(Reply& reply, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = string_vprintf(format, args);
  va_end(args);
  reply.set_error(code, std::move(message));
}

}  // namespace tolvex

#include "rpc/request.h"

#include <cstdarg>
#include <cstdio>

namespace tolvex {

void reply_error(Reply& reply, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  reply.set_error(code, std::move(message));
}

}  // namespace tolvex

/*
 * Formats printf-style arguments into a std::string by handing the variable argument list to
 * string_vprintf.
 */
#include "consent/consent_format.h"

#include <cstdarg>

#include "base/format.h"

namespace tolvex {

std::string consent_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = string_vprintf(format, args);
  va_end(args);
  return text;
}

}  // namespace tolvex

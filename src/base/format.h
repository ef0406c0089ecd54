// printf-style formatting into a std::string. Any thread.
#pragma once

#include <cstdarg>
#include <string>

namespace tolvex {

std::string string_vprintf(const char* format, va_list args);
std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolvex

// printf-style formatting into a std::string. Any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>

namespace tolvex {

std::string string_vprintf(const char* format, va_list args);
std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Two lower-case hexadecimal digits per byte.
std::string lower_hex(std::span<const uint8_t> bytes);

}  // namespace tolvex

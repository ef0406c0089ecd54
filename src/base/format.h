// printf-style formatting into a std::string. Any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvex {

std::string string_vprintf(const char* format, va_list args);
std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Two lower-case hexadecimal digits per byte.
std::string lower_hex(std::span<const uint8_t> bytes);
// Whether every character is one of 0-9 and a-f (true for "").
bool is_lower_hex(std::string_view text);

}  // namespace tolvex

// printf-style formatting into a std::string, for the consent module's
// notices and replies. Any thread.
#pragma once

#include <string>

namespace tolvex {

std::string consent_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tolvex

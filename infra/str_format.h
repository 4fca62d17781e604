// printf-style formatting into a std::string, for the system's message formats ("%s [$%x/%d]").
#pragma once

#include <cstdarg>
#include <string>

namespace tessera {

// Returns the text `format` gives with the arguments, as snprintf would write it.
// Requires: the arguments match the format. Thread-safe.
std::string nxFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As nxFormat with a va_list; `args` is consumed.
std::string nxVFormat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace tessera

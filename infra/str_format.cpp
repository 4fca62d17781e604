#include "infra/str_format.h"

#include <cstdio>

namespace tessera {

std::string nxVFormat(const char* format, va_list args) {
  va_list sizing;
  va_copy(sizing, args);
  const int length = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  // The buffer of a std::string holds size() + 1 characters, room for the terminator.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string nxFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = nxVFormat(format, args);
  va_end(args);
  return text;
}

}  // namespace tessera

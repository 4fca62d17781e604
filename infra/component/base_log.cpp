/*
 * Expands a printf-style format into one string and hands it to the log's own WriteString.
 */
#include "infra/component/base_log.h"

#include <cstdarg>

#include "infra/str_format.h"

namespace tessera {

void TnxBaseLog::WriteStringFmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = nxVFormat(format, args);
  va_end(args);
  WriteString(text);
}

}  // namespace tessera

// Feeds arbitrary bytes to the report generator as the text of one tag: the first-token reader,
// the expression converter, the compilation of calls and their evaluation (report_targets.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/report_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  report_fuzz::RunExpression(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

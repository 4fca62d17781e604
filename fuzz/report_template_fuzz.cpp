// Feeds arbitrary bytes to the report generator as an RTF template over a small data set: the
// scanner, the tag compiler, the execution pass and the header tables (report_targets.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/report_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  report_fuzz::RunTemplate(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

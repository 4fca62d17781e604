// Feeds arbitrary bytes to rtfreport's JSON data-set loader (rtfreport_json_target.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/rtfreport_json_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  report_fuzz::RunJsonDataSet(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

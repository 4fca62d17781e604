// Feeds arbitrary bytes to the UTF-8 to Windows-1252 conversion: invalid or unrepresentable
// input must be refused, and whatever converts must convert back to the same UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text/cp1252.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string cp1252;
  platform::Cp1252Failure failure;
  if (!platform::TryUtf8ToCp1252(input, &cp1252, &failure)) return 0;
  if (platform::Cp1252ToUtf8(cp1252) != input) std::abort();
  return 0;
}

// Whole table files from bytes: open, the check walk and the export walk (storage_targets.h).
#include "fuzz/storage_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ostrevia_fuzz::RunTableFile(data, size);
}

// Journals from bytes next to a sound table: recovery, then the check and export walks
// (storage_targets.h).
#include "fuzz/storage_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ostrevia_fuzz::RunJournal(data, size);
}

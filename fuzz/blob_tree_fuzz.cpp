// BLOB trees from bytes: the heap data blocks of a sound table replaced, then every BLOB read,
// checked, written, cut and deleted (storage_targets.h).
#include "fuzz/storage_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ostrevia_fuzz::RunBlobTree(data, size);
}

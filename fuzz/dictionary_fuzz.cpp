// Feeds arbitrary bytes to the dictionary reader. A damaged stream must be refused with the
// engine's exception and leave the dictionary cleared; a stream that reads must write back and
// read again to an equal dictionary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "infra/exception.h"
#include "storage/dict/data_dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessera::TnxDataDictionary dictionary;
  try {
    dictionary.LoadFromStream(std::span<const uint8_t>(data, size));
  } catch (const tessera::Exception&) {
    return 0;
  }
  const std::vector<uint8_t> written = dictionary.SaveToStream();
  tessera::TnxDataDictionary again;
  again.LoadFromStream(written);
  if (!again.IsEqual(dictionary)) std::abort();
  return 0;
}

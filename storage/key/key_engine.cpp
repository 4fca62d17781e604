/*
 * Provides what the key engines share: key buffers sized by each engine's own KeyLength(), and the
 * registry that turns a descriptor's engine name into an engine.
 */
#include "storage/key/key_engine.h"

#include <cstring>

#include "infra/memory_manager.h"
#include "storage/dict/data_dictionary.h"
#include "storage/key/composite_key_engine.h"
#include "storage/key/ref_key_engine.h"

namespace tessera {

void TnxBaseKeyEngine::CopyKey(uint8_t* target, const uint8_t* source) const {
  // memcpy must not be given overlapping buffers, so copying a key onto itself is skipped.
  if (target != source) std::memcpy(target, source, static_cast<size_t>(KeyLength()));
}

uint8_t* TnxBaseKeyEngine::NewKey() const {
  auto* key = static_cast<uint8_t*>(nxGetMem(static_cast<size_t>(KeyLength())));
  InitKey(key);
  return key;
}

void TnxBaseKeyEngine::FreeKey(uint8_t* key) { nxFreeMem(key); }

TnxKeyEngineRegistry& KeyEngineRegistry() {
  // Never destroyed: engines may be created while other statics are torn down.
  static TnxKeyEngineRegistry* registry = [] {
    // The initialiser runs once, and concurrent first callers wait for it, so nobody sees the
    // registry before both engines are registered.
    auto* r = new TnxKeyEngineRegistry("key");
    r->Register("RefDefault",
                [](const TnxBaseKeyDescriptor& d) -> std::unique_ptr<TnxBaseKeyEngine> {
                  return std::make_unique<TnxRefKeyEngine>(d);
                });
    r->Register("CompositeDefault",
                [](const TnxBaseKeyDescriptor& d) -> std::unique_ptr<TnxBaseKeyEngine> {
                  return std::make_unique<TnxCompositeKeyEngine>(d);
                });
    return r;
  }();
  return *registry;
}

std::unique_ptr<TnxBaseKeyEngine> CreateKeyEngine(const TnxBaseKeyDescriptor& descriptor) {
  return KeyEngineRegistry().Create(descriptor.KeyEngineName(), descriptor);
}

}  // namespace tessera

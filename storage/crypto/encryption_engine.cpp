/*
 * Enciphers and deciphers whole block images with a keyed cipher, and finds the engine class that
 * belongs to a name and selector. SetFileEncryptionEngine looks a file's engine name up in the
 * process-wide registries, and the class's create function constructs and keys the instance. After
 * that a block goes through one cycle on the engine's single cipher object: Seed, one data pass,
 * CheckValue. The cycle keeps its state in that object, so two blocks cannot be interleaved on one
 * engine, whereas the registries are shared between threads behind a mutex.
 */
#include "storage/crypto/encryption_engine.h"

#include <algorithm>
#include <cstring>

#include "infra/endian.h"

namespace tessera {

namespace {

// Offsets of the engine's words from the end of a block (see the layout in the header).
constexpr uint32_t kBlockValue0FromEnd = 16;
// In a 4096-byte block the four words stand at 4080, 4084, 4088 and 4092. The largest distance has
// to equal kOverhead, or the words would run into the enciphered data.
constexpr uint32_t kBlockValue1FromEnd = 12;
constexpr uint32_t kCheckWord0FromEnd = 8;
constexpr uint32_t kCheckWord1FromEnd = 4;

// Bytes outside A to Z pass unchanged, so the order does not depend on the locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive (ASCII) order of engine names.
int CompareNames(std::string_view a, std::string_view b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    // Compared as unsigned, so that bytes above 127 sort after ASCII whether or not plain char is
    // signed.
    const unsigned char ca = static_cast<unsigned char>(LowerAscii(a[i]));
    const unsigned char cb = static_cast<unsigned char>(LowerAscii(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // With an equal common part the shorter name comes first: "nx1x" sorts before "nx1xDefault".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The copy supplies the terminating zero that %s needs and a string_view does not promise.
[[noreturn]] void RaiseUnknownEngine(std::string_view name) {
  const std::string text(name);
  throw EnxBaseEncryptionEngineException(nxe_SubEngineNotSupported,
                                         "Unknown encryption engine: \"%s\"", text.c_str());
}

}  // namespace

// ---- Tnx1xEncryptionEngine ---------------------------------------------------------------

void Tnx1xEncryptionEngine::Initialize() {
  // The pass phrase is a deployment setting (never a constant of the program); without one
  // the engine cannot be made and PassPhrase raises 10503.
  const TnxSecretText passPhrase = PassPhrase();
  cipher_ = std::make_unique<TnxBlowFishRC4>(passPhrase.View());
}

// Refusing sizes up to 16 keeps the unsigned blockSize - kOverhead from wrapping or giving zero.
// The smallest size accepted is 24, which leaves 8 data bytes. Because the overhead is itself a
// multiple of 8, the data part is one too, as the cipher's data pass requires.
void Tnx1xEncryptionEngine::CheckBlockSize(uint32_t blockSize) const {
  if (!cipher_) throw EnxCipherAssertionFailure("engine used before it was keyed");
  if (blockSize <= kOverhead || blockSize % TnxBlowFishRC4::kUnitSize != 0) {
    throw EnxCipherAssertionFailure("block size not a multiple of 8 above 16");
  }
}

void Tnx1xEncryptionEngine::EncryptBlock(const uint8_t* source, uint8_t* target, uint32_t blockSize,
                                         uint32_t v0, uint32_t v1) {
  CheckBlockSize(blockSize);
  const uint32_t dataSize = blockSize - kOverhead;
  // memcpy must not be given overlapping ranges, so the in-place case skips it. Only identical
  // pointers are recognised; partly overlapping buffers are not allowed.
  if (source != target) std::memcpy(target, source, dataSize);
  // The block value is stored unenciphered, because Decrypt needs it to seed the cipher before it
  // can decipher anything.
  putU32(target + blockSize - kBlockValue0FromEnd, v0);
  putU32(target + blockSize - kBlockValue1FromEnd, v1);
  cipher_->Seed(v0, v1);
  cipher_->EncryptData(target, dataSize);
  uint32_t k0 = 0;
  uint32_t k1 = 0;
  // Has to follow the data pass, since the result depends on every plain unit and on the keystream
  // position reached. It also finishes the cipher, so the next block must start with Seed.
  cipher_->CheckValue(k0, k1);
  putU32(target + blockSize - kCheckWord0FromEnd, k0);
  putU32(target + blockSize - kCheckWord1FromEnd, k1);
}

void Tnx1xEncryptionEngine::Encrypt(const uint8_t* source, uint8_t* target, uint32_t blockSize) {
  // Checked before a block value is drawn, so a bad call uses none up. EncryptBlock checks again
  // because the test entry point reaches it directly.
  CheckBlockSize(blockSize);
  uint32_t v0 = 0;
  uint32_t v1 = 0;
  nxFreshBlockValue(v0, v1);
  EncryptBlock(source, target, blockSize, v0, v1);
}

void Tnx1xEncryptionEngine::testOnlyEncryptWithBlockValue(const uint8_t* source, uint8_t* target,
                                                          uint32_t blockSize, uint32_t v0,
                                                          uint32_t v1) {
  EncryptBlock(source, target, blockSize, v0, v1);
}

void Tnx1xEncryptionEngine::Decrypt(uint8_t* buffer, uint32_t blockSize) {
  CheckBlockSize(blockSize);
  const uint32_t dataSize = blockSize - kOverhead;
  cipher_->Seed(getU32(buffer + blockSize - kBlockValue0FromEnd),
                getU32(buffer + blockSize - kBlockValue1FromEnd));
  // Only the data part is changed, so the stored check words are still intact for the comparison
  // below.
  cipher_->DecryptData(buffer, dataSize);
  uint32_t k0 = 0;
  uint32_t k1 = 0;
  cipher_->CheckValue(k0, k1);
  // The check value covers the deciphered text, so a mismatch shows only after the buffer has been
  // overwritten, and the old contents are not restored. A block written under a different pass
  // phrase ends here as well, as nothing distinguishes a wrong key from damaged bytes.
  if (k0 != getU32(buffer + blockSize - kCheckWord0FromEnd) ||
      k1 != getU32(buffer + blockSize - kCheckWord1FromEnd)) {
    throw Enx1xEncryptionEngineException(nxe_CorruptFile);
  }
}

// ---- TnxEncryptionEngineRegistry ---------------------------------------------------------

void TnxEncryptionEngineRegistry::RegisterEngine(std::string_view name,
                                                 const TnxEncryptionEngineClass& engineClass,
                                                 uint8_t selector) {
  if (selector >= kSelectorCount) {
    throw EnxBaseEncryptionEngineException(nxe_InvalidParameter,
                                           "Invalid encryption engine selector %d", selector);
  }
  if (name.empty()) {
    throw EnxBaseEncryptionEngineException(nxe_InvalidParameter,
                                           "An encryption engine needs a name");
  }
  std::lock_guard lock(mutex_);
  auto& registry = registries_[selector];
  // A list made here cannot be left empty by the duplicate error below, as a new list has no name
  // to clash with.
  if (!registry) registry = std::make_unique<std::vector<Entry>>();
  // Finds the first entry not below the name, which is either the duplicate or the place where
  // inserting keeps the list sorted. Registering "NX1XDEFAULT" lands on "nx1xDefault" and is
  // refused.
  const auto at = std::lower_bound(
      registry->begin(), registry->end(), name,
      [](const Entry& entry, std::string_view key) { return CompareNames(entry.name, key) < 0; });
  if (at != registry->end() && CompareNames(at->name, name) == 0) {
    const std::string text(name);
    throw EnxBaseEncryptionEngineException(
        nxe_NameNotUnique, "Encryption engine \"%s\" is already registered", text.c_str());
  }
  registry->insert(at, Entry{std::string(name), &engineClass});
}

void TnxEncryptionEngineRegistry::UnregisterEngine(const TnxEncryptionEngineClass& engineClass) {
  std::lock_guard lock(mutex_);
  for (auto& registry : registries_) {
    if (!registry) continue;
    // Matches the class object's address, not its name, so a class bound under several names loses
    // them all.
    std::erase_if(*registry, [&](const Entry& entry) { return entry.engineClass == &engineClass; });
    if (registry->empty()) registry.reset();
  }
}

// The binary search relies on the same ordering that RegisterEngine inserts by. The result points
// to the class object, not to the list entry, so it stays usable when the list changes after the
// lock is released.
const TnxEncryptionEngineClass* TnxEncryptionEngineRegistry::FindLocked(std::string_view name,
                                                                        uint8_t selector) const {
  if (selector >= kSelectorCount || !registries_[selector]) return nullptr;
  const auto& registry = *registries_[selector];
  const auto at = std::lower_bound(
      registry.begin(), registry.end(), name,
      [](const Entry& entry, std::string_view key) { return CompareNames(entry.name, key) < 0; });
  if (at == registry.end() || CompareNames(at->name, name) != 0) return nullptr;
  return at->engineClass;
}

std::unique_ptr<TnxBaseEncryptionEngine> TnxEncryptionEngineRegistry::CreateEngine(
    std::string_view name, uint8_t selector, const TnxEncryptionSettings& settings) const {
  const TnxEncryptionEngineClass* engineClass = nullptr;
  {
    std::lock_guard lock(mutex_);
    engineClass = FindLocked(name, selector);
  }
  if (!engineClass) RaiseUnknownEngine(name);
  // Runs outside the lock because create fetches the pass phrase and keys a cipher; a slow or
  // failing engine does not hold up other lookups.
  return engineClass->create(selector, settings);
}

uint32_t TnxEncryptionEngineRegistry::EngineOverhead(std::string_view name,
                                                     uint32_t blockSizeCode) const {
  // Answered before the lookup, which would raise, since an empty name can never be registered.
  if (name.empty()) return 0;
  const TnxEncryptionEngineClass* engineClass = nullptr;
  {
    std::lock_guard lock(mutex_);
    engineClass = FindLocked(name, 0);
  }
  if (!engineClass) RaiseUnknownEngine(name);
  return engineClass->overhead(blockSizeCode);
}

bool TnxEncryptionEngineRegistry::HasRegistry(uint8_t selector) const {
  std::lock_guard lock(mutex_);
  return selector < kSelectorCount && registries_[selector] != nullptr;
}

std::vector<std::string> TnxEncryptionEngineRegistry::Names(uint8_t selector) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  if (selector < kSelectorCount && registries_[selector]) {
    for (const Entry& entry : *registries_[selector]) names.push_back(entry.name);
  }
  return names;
}

// ---- Process-wide registries -------------------------------------------------------------

TnxEncryptionEngineRegistry& EncryptionEngines() {
  // Allocated once and never deleted, so the registries can still be used while static objects are
  // destroyed.
  static TnxEncryptionEngineRegistry* registries = [] {
    auto* made = new TnxEncryptionEngineRegistry();
    made->RegisterEngine(kNx1xEncryptionEngineName, nxEngineClassOf<Tnx1xUserEncryptionEngine>(),
                         0);
    made->RegisterEngine(kNx1xEncryptionEngineName, nxEngineClassOf<Tnx1xServerEncryptionEngine>(),
                         1);
    return made;
  }();
  return *registries;
}

void RegisterEngine(std::string_view name, const TnxEncryptionEngineClass& engineClass,
                    uint8_t selector) {
  EncryptionEngines().RegisterEngine(name, engineClass, selector);
}

void UnregisterEngine(const TnxEncryptionEngineClass& engineClass) {
  EncryptionEngines().UnregisterEngine(engineClass);
}

// The pass phrase is read during this call, so it must be configured beforehand; changing it later
// does not rekey engines already made.
std::unique_ptr<TnxBaseEncryptionEngine> CreateEngine(std::string_view name, uint8_t selector) {
  return EncryptionEngines().CreateEngine(name, selector, nxEncryptionSettings());
}

uint32_t EngineOverhead(std::string_view name, uint32_t blockSizeCode) {
  return EncryptionEngines().EngineOverhead(name, blockSizeCode);
}

void SetFileEncryptionEngine(TnxBaseFile& file) {
  if (file.EncryptionEngineName().empty()) {
    file.SetEncryptionEngine(nullptr);
    return;
  }
  // The new engine is complete before the file is touched, so an error in CreateEngine leaves the
  // previous one set.
  file.SetEncryptionEngine(CreateEngine(file.EncryptionEngineName(), file.EncryptionSelector()));
}

}  // namespace tessera

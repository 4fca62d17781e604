// Block encryption engines: the engine classes, the two registries that map engine names to
// classes by selector, and the engine of this system ("nx1xDefault").
//
// A table file names its engine in its file header; the file layer (storage/file/base_file.h)
// enciphers every block image but block 0 just before writing it and deciphers it just after
// reading it, through the engine set on the file object (SetFileEncryptionEngine). Everything
// above the file layer sees plain block images laid out within the usable block size (block
// size less Overhead).
//
// Enciphered block layout (Tnx1xEncryptionEngine; B = block size, all words 32-bit
// little-endian):
//   offset   size     content
//   0        B - 16   the usable part of the block, enciphered (B - 16 is a multiple of 8)
//   B - 16   4        block value V0
//   B - 12   4        block value V1
//   B - 8    4        check word K0
//   B - 4    4        check word K1
// Every write takes a fresh block value (nxFreshBlockValue), so the same image written twice
// is stored differently; a read recomputes the check words and fails with 8962 when they
// differ (any change of the enciphered bytes, the block value or the check words).
//
// Registries. Selector 0 and selector 1 each have a registry: a list of names sorted and
// matched without regard to (ASCII) case, made when its first name is registered and discarded
// when its last entry goes. The process-wide registries (EncryptionEngines) start with
// "nx1xDefault" bound to Tnx1xUserEncryptionEngine under selector 0 and to
// Tnx1xServerEncryptionEngine under selector 1.
//
// Pass phrases come from TnxEncryptionSettings (encryption_settings.h), never from the program.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/crypto/blowfish_rc4.h"
#include "storage/crypto/encryption_error.h"
#include "storage/crypto/encryption_settings.h"
#include "storage/file/base_file.h"

namespace tessera {

// The name the engine of this system is registered under.
inline constexpr std::string_view kNx1xEncryptionEngineName = "nx1xDefault";

class TnxBaseEncryptionEngine;

// What the registries hold for an engine class: its name, how to make an instance, and its
// per-block overhead (a class operation). One constant object per class (nxEngineClassOf).
struct TnxEncryptionEngineClass {
  std::string_view className;
  // Makes a ready engine for `selector`, its pass phrase taken from `settings`.
  std::unique_ptr<TnxBaseEncryptionEngine> (*create)(uint8_t selector,
                                                     const TnxEncryptionSettings& settings);
  // Bytes reserved at the end of every block of block-size code `blockSizeCode`.
  uint32_t (*overhead)(uint32_t blockSizeCode);
};

// The abstract engine: it enciphers and deciphers whole block images for the file layer, whose
// cipher hook it is (a file object owns its engine). An engine is made for a selector and with
// the settings its pass phrase comes from; Initialize completes it (C++ cannot reach a derived
// class's virtual operations from a base constructor, so keying is a second step).
// Thread-safety: one engine belongs to one file object; its operations never overlap.
class TnxBaseEncryptionEngine : public TnxBlockCipherHook {
 public:
  TnxBaseEncryptionEngine(const TnxBaseEncryptionEngine&) = delete;
  TnxBaseEncryptionEngine& operator=(const TnxBaseEncryptionEngine&) = delete;
  ~TnxBaseEncryptionEngine() override = default;

  // The registry selector the engine was made for.
  uint8_t Selector() const { return selector_; }

  // Bytes reserved per block: 0 for the base class.
  static uint32_t Overhead(uint32_t /*blockSizeCode*/) { return 0; }

  // Completes construction once the most derived class exists (it may call the class's own
  // virtual operations); TnxEncryptionEngineClass::create calls it. Default: nothing to do.
  virtual void Initialize() {}

 protected:
  explicit TnxBaseEncryptionEngine(uint8_t selector) : selector_(selector) {}

 private:
  uint8_t selector_;
};

// The engine of this system: Blowfish chained and masked with RC4, 16 bytes per block (layout
// above). The cipher is keyed once, by Initialize, with the pass phrase PassPhrase yields.
// Errors of Initialize: 10503 when no pass phrase is configured for the engine's selector.
class Tnx1xEncryptionEngine : public TnxBaseEncryptionEngine {
 public:
  static constexpr uint32_t kOverhead = 16;
  static uint32_t Overhead(uint32_t /*blockSizeCode*/) { return kOverhead; }

  void Initialize() override;

  // Enciphers the block image at `source` into `target` (B = blockSize bytes each; the same
  // buffer is allowed): the first B - 16 bytes are enciphered under a fresh block value; the
  // last 16 bytes of `source` are not read. `source` is left as it was.
  // Requires: Initialize has run; B is a multiple of 8 and larger than 16 (else
  // EnxCipherAssertionFailure).
  void Encrypt(const uint8_t* source, uint8_t* target, uint32_t blockSize) override;
  // Deciphers the block at `buffer` in place.
  // Errors: 8962 "Corrupt file - other than header." when the check words do not match; the
  // buffer then holds bytes that must not be used. Requires: as for Encrypt.
  void Decrypt(uint8_t* buffer, uint32_t blockSize) override;

  // Encrypt with the given block value instead of a fresh one, so that a test can pin the
  // whole block transform.
  void testOnlyEncryptWithBlockValue(const uint8_t* source, uint8_t* target, uint32_t blockSize,
                                     uint32_t v0, uint32_t v1);

 protected:
  // `settings` must outlive Initialize.
  Tnx1xEncryptionEngine(uint8_t selector, const TnxEncryptionSettings& settings)
      : TnxBaseEncryptionEngine(selector), settings_(settings) {}

  // The pass phrase the cipher is keyed with. Errors: 10503 when none is configured.
  virtual TnxSecretText PassPhrase() const = 0;
  const TnxEncryptionSettings& Settings() const { return settings_; }

 private:
  void CheckBlockSize(uint32_t blockSize) const;
  void EncryptBlock(const uint8_t* source, uint8_t* target, uint32_t blockSize, uint32_t v0,
                    uint32_t v1);

  const TnxEncryptionSettings& settings_;
  std::unique_ptr<TnxBlowFishRC4> cipher_;  // null until Initialize
};

// The engine of selector 0: the pass phrase of selector 0.
class Tnx1xUserEncryptionEngine : public Tnx1xEncryptionEngine {
 public:
  static constexpr std::string_view kClassName = "Tnx1xUserEncryptionEngine";
  Tnx1xUserEncryptionEngine(uint8_t selector, const TnxEncryptionSettings& settings)
      : Tnx1xEncryptionEngine(selector, settings) {}

 protected:
  TnxSecretText PassPhrase() const override { return Settings().PassPhrase(0); }
};

// The engine of selector 1: the pass phrase of selector 1.
class Tnx1xServerEncryptionEngine : public Tnx1xEncryptionEngine {
 public:
  static constexpr std::string_view kClassName = "Tnx1xServerEncryptionEngine";
  Tnx1xServerEncryptionEngine(uint8_t selector, const TnxEncryptionSettings& settings)
      : Tnx1xEncryptionEngine(selector, settings) {}

 protected:
  TnxSecretText PassPhrase() const override { return Settings().PassPhrase(1); }
};

// The class object of `Engine`, which must have a constructor (selector, settings), a static
// Overhead(code) and a kClassName. The same object for every caller.
template <class Engine>
const TnxEncryptionEngineClass& nxEngineClassOf() {
  static const TnxEncryptionEngineClass engineClass{
      Engine::kClassName,
      [](uint8_t selector,
         const TnxEncryptionSettings& settings) -> std::unique_ptr<TnxBaseEncryptionEngine> {
        auto engine = std::make_unique<Engine>(selector, settings);
        engine->Initialize();
        return engine;
      },
      &Engine::Overhead};
  return engineClass;
}

// The two name registries of selectors 0 and 1.
// Thread-safety: every operation may be called from any thread (a mutex guards the lists;
// engines are constructed outside it).
class TnxEncryptionEngineRegistry {
 public:
  static constexpr uint8_t kSelectorCount = 2;

  // Both registries absent.
  TnxEncryptionEngineRegistry() = default;
  TnxEncryptionEngineRegistry(const TnxEncryptionEngineRegistry&) = delete;
  TnxEncryptionEngineRegistry& operator=(const TnxEncryptionEngineRegistry&) = delete;

  // Binds `name` to `engineClass` in the registry of `selector`, making the registry when it
  // is absent. `engineClass` must outlive its entries.
  // Errors (EnxBaseEncryptionEngineException): 10009 "Encryption engine \"<name>\" is already
  // registered" when the name (in any case) is taken in that registry; 9986 for an empty name
  // or a selector other than 0 or 1.
  void RegisterEngine(std::string_view name, const TnxEncryptionEngineClass& engineClass,
                      uint8_t selector);
  // Removes every entry bound to `engineClass` from both registries and discards a registry
  // left empty. A class that is not registered is ignored.
  void UnregisterEngine(const TnxEncryptionEngineClass& engineClass);
  // Makes the engine registered as `name` under `selector`, with its pass phrase from
  // `settings`. Ownership: the caller's.
  // Errors: 15503 "Unknown encryption engine: \"<name>\"" when the name is not registered
  // there (or the registry, or the selector, does not exist); the engine's own errors (10503).
  std::unique_ptr<TnxBaseEncryptionEngine> CreateEngine(
      std::string_view name, uint8_t selector, const TnxEncryptionSettings& settings) const;
  // The overhead per block of the engine `name` under selector 0 for block-size code
  // `blockSizeCode`; an empty name (a table stored in the clear) has none.
  // Errors: 15503 as above.
  uint32_t EngineOverhead(std::string_view name, uint32_t blockSizeCode) const;

  // Whether the registry of `selector` exists, and its names in order.
  bool HasRegistry(uint8_t selector) const;
  std::vector<std::string> Names(uint8_t selector) const;

 private:
  struct Entry {
    std::string name;
    const TnxEncryptionEngineClass* engineClass;
  };
  // The class bound to `name` under `selector`, or nullptr. Requires: mutex_ held.
  const TnxEncryptionEngineClass* FindLocked(std::string_view name, uint8_t selector) const;

  mutable std::mutex mutex_;
  std::unique_ptr<std::vector<Entry>> registries_[kSelectorCount];
};

// The process-wide registries, made at first use with the two "nx1xDefault" entries.
TnxEncryptionEngineRegistry& EncryptionEngines();

// The operations of the process-wide registries (see TnxEncryptionEngineRegistry); engines
// take their pass phrases from nxEncryptionSettings().
void RegisterEngine(std::string_view name, const TnxEncryptionEngineClass& engineClass,
                    uint8_t selector);
void UnregisterEngine(const TnxEncryptionEngineClass& engineClass);
std::unique_ptr<TnxBaseEncryptionEngine> CreateEngine(std::string_view name, uint8_t selector);
uint32_t EngineOverhead(std::string_view name, uint32_t blockSizeCode);

// Gives `file` the engine its EncryptionEngineName() and EncryptionSelector() name (from the
// process-wide registries and settings), or no engine when the name is empty. Call it whenever
// the file object's engine name is set (after reading the file header, before creating a
// table's blocks, for a journal replay).
// Errors: 15503 for an unknown name; 10503 without a pass phrase. The file's engine is left as
// it was on an error.
void SetFileEncryptionEngine(TnxBaseFile& file);

}  // namespace tessera

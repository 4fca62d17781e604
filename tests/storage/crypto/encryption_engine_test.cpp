/*
 * Checks the block encryption engines from a single block up to a file on disk. The first group
 * makes engines straight from their class objects with a fixture's own settings and covers round
 * trips, pinned output, damage and wrong pass phrases. The second registers engine classes under a
 * name and a selector in local registries, and the last uses the process-wide registries and
 * settings, so its set-up and clean-up must stay paired. A stored block is enciphered data
 * followed by a 16-byte tail that the engine fills, which is why contents are compared over
 * blockSize - 16 bytes. Decrypt works in place and reports failure by throwing.
 */
#include "storage/crypto/encryption_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "infra/endian.h"
#include "storage/file/posix_file.h"

namespace tessera {
namespace {

// The pinned whole-block vector below depends on this exact text, which is 64 characters long.
// Changing a character means computing that vector again.
constexpr char kUserPassPhrase[] =
    "user pass phrase of the test deployment, 64 bytes long..........";
constexpr char kServerPassPhrase[] = "server pass phrase of the test deployment";

// Byte i is i * 31 + i / 256 + salt, modulo 256. Without the i >> 8 term the pattern would repeat
// after 256 bytes, because 31 * 256 is a multiple of 256; with it, byte 0 is 0 and byte 256 is 1
// for salt 0. The salt shifts the whole image, so images with different salts differ at each
// position.
std::vector<uint8_t> Pattern(size_t size, uint8_t salt = 0) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 8) + salt);
  return bytes;
}

// FNV-1a: the byte is xored in before the multiplication, and the product wraps modulo 2^64, which
// unsigned arithmetic guarantees. An empty vector gives the starting value.
uint64_t Fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// Engines made straight from their class objects with settings of the test's own.
class EngineTest : public ::testing::Test {
 protected:
  // Both selectors get a pass phrase, because making an engine without one throws. Tests that need
  // a missing or different phrase change settings_ themselves before calling Make.
  EngineTest() {
    settings_.SetPassPhrase(0, kUserPassPhrase);
    settings_.SetPassPhrase(1, kServerPassPhrase);
  }
  // Selector 0 gives the user engine and another value the server engine. The engine is made from
  // settings_ as it stands at the call, so a changed pass phrase takes effect with the next Make.
  // The result has the derived type because the tests call testOnlyEncryptWithBlockValue on it.
  std::unique_ptr<Tnx1xEncryptionEngine> Make(uint8_t selector = 0) {
    const TnxEncryptionEngineClass& engineClass =
        selector == 0 ? nxEngineClassOf<Tnx1xUserEncryptionEngine>()
                      : nxEngineClassOf<Tnx1xServerEncryptionEngine>();
    std::unique_ptr<TnxBaseEncryptionEngine> engine = engineClass.create(selector, settings_);
    // Ownership passes from the base pointer to the derived one. The static_cast is unchecked, so
    // both class objects must create engines derived from Tnx1xEncryptionEngine.
    return std::unique_ptr<Tnx1xEncryptionEngine>(
        static_cast<Tnx1xEncryptionEngine*>(engine.release()));
  }
  TnxEncryptionSettings settings_;
};

TEST_F(EngineTest, OverheadAndUsableSizeForEveryBlockSize) {
  struct Case {
    uint32_t code;
    uint32_t usable;
  };
  // Usable size is the block size less the 16-byte tail: code 0 gives 4096 - 16 = 4080 and code 4
  // gives 65536 - 16 = 65520.
  const Case cases[] = {{0, 4080}, {1, 8176}, {2, 16368}, {3, 32752}, {4, 65520}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const uint32_t blockSize = 4096u << c.code;
    EXPECT_EQ(blockSize - EngineOverhead("nx1xDefault", c.code), c.usable);
    EXPECT_EQ(blockSize - EngineOverhead("NX1XDEFAULT", c.code), c.usable);
    // An empty engine name means no encryption, so it costs nothing and is not an unknown name
    // here. The base class likewise reserves no bytes; the 16 come from the nx1x engine.
    EXPECT_EQ(EngineOverhead("", c.code), 0u);
    EXPECT_EQ(TnxBaseEncryptionEngine::Overhead(c.code), 0u);
  }
}

TEST_F(EngineTest, BlocksOfEverySizeRoundTrip) {
  auto engine = Make();
  for (uint32_t code = 0; code <= 4; ++code) {
    SCOPED_TRACE(code);
    const uint32_t blockSize = 4096u << code;
    const std::vector<uint8_t> image = Pattern(blockSize, static_cast<uint8_t>(code));
    std::vector<uint8_t> stored(blockSize);
    engine->Encrypt(image.data(), stored.data(), blockSize);
    // With a separate output buffer the source must stay as it was, since a caller may go on using
    // the image after it is written. The pattern is built again as the reference.
    EXPECT_EQ(image, Pattern(blockSize, static_cast<uint8_t>(code))) << "source changed";
    // The tail is left out because it holds the engine's own values: including it would let the
    // blocks differ even if the data had been stored in the clear.
    EXPECT_NE(std::memcmp(stored.data(), image.data(), blockSize - 16), 0);
    engine->Decrypt(stored.data(), blockSize);
    EXPECT_EQ(std::memcmp(stored.data(), image.data(), blockSize - 16), 0);
  }
}

// The whole block transform for a fixed pass phrase, image and block value. The expected
// values were computed once with this implementation (and checked then against a separate
// model of the algorithm) and are pinned here: a change would make existing enciphered tables
// unreadable.
TEST_F(EngineTest, WholeBlockTransformMatchesPinnedVector) {
  // v0 and v1 are the block value given to the engine, and k0 and k1 the check words it must
  // produce. The two enciphered words show where a mismatch starts; the hash covers the rest of
  // the block.
  struct Case {
    uint32_t blockSize;
    uint32_t v0, v1;
    uint32_t firstWord, secondWord;  // first enciphered unit
    uint32_t k0, k1;
    uint64_t hash;  // FNV-1a of the whole stored block
  };
  const Case cases[] = {
      {4096, 0x01234567, 0x89ABCDEF, 0xE1F47D2E, 0xF9F15555, 0x8302A49D, 0xB33C61FE,
       0x9440E3DF94979E26ull},
      {8192, 0xFFFFFFFF, 0x00000000, 0x4B61F87F, 0x506460F1, 0xCD55E3A4, 0xDF10CD2B,
       0x1C035A49E4D41740ull},
  };
  auto engine = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blockSize);
    const std::vector<uint8_t> image = Pattern(c.blockSize);
    std::vector<uint8_t> stored(c.blockSize);
    // Encrypt gives a new block value on repeated calls, so its output cannot be pinned. This
    // entry point takes the value from the caller and makes the result repeatable.
    engine->testOnlyEncryptWithBlockValue(image.data(), stored.data(), c.blockSize, c.v0, c.v1);
    // The tail holds four 32-bit words: the block value at offsets 0 and 4, the check words at 8
    // and 12. For a 4096-byte block it starts at byte 4080.
    const uint8_t* tail = stored.data() + c.blockSize - 16;
    EXPECT_EQ(getU32(tail), c.v0);
    EXPECT_EQ(getU32(tail + 4), c.v1);
    EXPECT_EQ(getU32(stored.data()), c.firstWord);
    EXPECT_EQ(getU32(stored.data() + 4), c.secondWord);
    EXPECT_EQ(getU32(tail + 8), c.k0);
    EXPECT_EQ(getU32(tail + 12), c.k1);
    EXPECT_EQ(Fnv1a64(stored), c.hash);
    engine->Decrypt(stored.data(), c.blockSize);
    EXPECT_EQ(std::memcmp(stored.data(), image.data(), c.blockSize - 16), 0);
  }
}

TEST_F(EngineTest, SameImageTwiceIsStoredDifferentlyAndReadsAlike) {
  auto engine = Make();
  const uint32_t blockSize = 8192;
  const std::vector<uint8_t> image = Pattern(blockSize);
  std::vector<uint8_t> first(blockSize), second(blockSize);
  engine->Encrypt(image.data(), first.data(), blockSize);
  engine->Encrypt(image.data(), second.data(), blockSize);
  EXPECT_NE(first, second);
  // Compares just the first 8 tail bytes, the block value, to show that it is the value itself
  // that changes between two calls and not merely something derived from it.
  EXPECT_NE(std::memcmp(first.data() + blockSize - 16, second.data() + blockSize - 16, 8), 0)
      << "block value repeated";
  engine->Decrypt(first.data(), blockSize);
  engine->Decrypt(second.data(), blockSize);
  EXPECT_EQ(std::memcmp(first.data(), image.data(), blockSize - 16), 0);
  EXPECT_EQ(std::memcmp(second.data(), image.data(), blockSize - 16), 0);
}

// The last 16 bytes of an image are the engine's: what the caller left there is not stored.
// Enciphering in place gives the same block as into another buffer.
TEST_F(EngineTest, ImageTailIsIgnoredAndInPlaceWorks) {
  auto engine = Make();
  const uint32_t blockSize = 4096;
  std::vector<uint8_t> a = Pattern(blockSize);
  std::vector<uint8_t> b = a;
  // The two images now differ only in the tail. Both are enciphered with the same block value, 5
  // and 6, so a difference in the output could come from nothing but those 16 bytes.
  std::memset(b.data() + blockSize - 16, 0xEE, 16);
  std::vector<uint8_t> storedA(blockSize), storedB(blockSize);
  engine->testOnlyEncryptWithBlockValue(a.data(), storedA.data(), blockSize, 5, 6);
  engine->testOnlyEncryptWithBlockValue(b.data(), storedB.data(), blockSize, 5, 6);
  EXPECT_EQ(storedA, storedB);
  // Source and destination are the same buffer, so this overwrites the image. It has to come after
  // the calls that still read it.
  engine->testOnlyEncryptWithBlockValue(a.data(), a.data(), blockSize, 5, 6);
  EXPECT_EQ(a, storedA);
}

// Any changed byte - of the enciphered part, the block value or the check words - fails the
// read with 8962, whatever bit of it changed.
TEST_F(EngineTest, AnyChangedByteFailsWithCorruptFile) {
  auto engine = Make();
  const uint32_t blockSize = 4096;
  const std::vector<uint8_t> image = Pattern(blockSize);
  std::vector<uint8_t> stored(blockSize);
  engine->Encrypt(image.data(), stored.data(), blockSize);
  int undetected = 0;
  for (uint32_t position = 0; position < blockSize; ++position) {
    // The flipped bit moves with the position, so eight neighbouring bytes cover the eight bits:
    // position 10 flips bit 2, which is 0x04.
    const uint8_t flip = static_cast<uint8_t>(1u << (position % 8));
    // Each round damages a new copy. Decrypt works in place, and damage from earlier rounds would
    // otherwise add up and hide which byte mattered.
    std::vector<uint8_t> damaged = stored;
    damaged[position] ^= flip;
    try {
      engine->Decrypt(damaged.data(), blockSize);
      ++undetected;
      ADD_FAILURE() << "change at " << position << " not detected";
    } catch (const Enx1xEncryptionEngineException& e) {
      if (e.ErrorCode() != nxe_CorruptFile) ADD_FAILURE() << position << ": " << e.Message();
    }
    // The loop ends at the fourth undetected change, which keeps a broken check from printing
    // thousands of failures. A wrong error code is reported above but not counted here.
    if (undetected > 3) break;  // one report is enough to see the fault
  }
  for (const char* where : {"block value", "check word"}) {
    SCOPED_TRACE(where);
    std::vector<uint8_t> damaged = stored;
    // 16 bytes before the end is the first word of the block value, and 8 bytes before the end the
    // first check word. Adding 1 to the word can carry, so unlike the loop above this may change
    // several bits at once.
    const uint32_t at = blockSize - (std::string(where) == "block value" ? 16 : 8);
    putU32(damaged.data() + at, getU32(damaged.data() + at) + 1);
    try {
      engine->Decrypt(damaged.data(), blockSize);
      ADD_FAILURE() << "not detected";
    } catch (const Enx1xEncryptionEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), nxe_CorruptFile);
      EXPECT_EQ(e.ErrorText(), "Corrupt file - other than header.");
    }
  }
  // The undamaged block still reads.
  engine->Decrypt(stored.data(), blockSize);
  EXPECT_EQ(std::memcmp(stored.data(), image.data(), blockSize - 16), 0);
}

// A block is readable only with the pass phrase and selector it was written with.
TEST_F(EngineTest, OtherPassPhraseOrSelectorCannotRead) {
  const uint32_t blockSize = 4096;
  const std::vector<uint8_t> image = Pattern(blockSize);
  std::vector<uint8_t> stored(blockSize);
  Make(0)->Encrypt(image.data(), stored.data(), blockSize);

  struct Case {
    const char* name;
    uint8_t selector;
    const char* passPhrase;  // nullptr: the fixture's
  };
  // The second phrase is the first 49 characters of the fixture's user phrase, so it shows that a
  // shared beginning is not enough to read the block.
  const Case cases[] = {
      {"server engine", 1, nullptr},
      {"user engine, other pass phrase", 0, "user pass phrase of the test deployment, 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before Make, which reads the settings. The replaced phrase stays in settings_
    // after the loop, so the original is set again before the last read.
    if (c.passPhrase) settings_.SetPassPhrase(c.selector, c.passPhrase);
    std::vector<uint8_t> copy = stored;
    try {
      Make(c.selector)->Decrypt(copy.data(), blockSize);
      ADD_FAILURE() << "read with the wrong key";
    } catch (const Enx1xEncryptionEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), nxe_CorruptFile);
    }
  }
  settings_.SetPassPhrase(0, kUserPassPhrase);
  Make(0)->Decrypt(stored.data(), blockSize);
  EXPECT_EQ(std::memcmp(stored.data(), image.data(), blockSize - 16), 0);
}

TEST_F(EngineTest, BadBlockSizeIsAnAssertionFailure) {
  auto engine = Make();
  std::vector<uint8_t> buffer(4200);
  // 4100 is not a multiple of 8, 16 is all tail and leaves no data, and 8 and 0 are shorter than
  // the tail, where blockSize - 16 would wrap to a huge unsigned number. Both directions have to
  // refuse before touching the buffer.
  for (uint32_t blockSize : {4100u, 16u, 8u, 0u}) {
    SCOPED_TRACE(blockSize);
    EXPECT_THROW(engine->Encrypt(buffer.data(), buffer.data(), blockSize),
                 EnxCipherAssertionFailure);
    EXPECT_THROW(engine->Decrypt(buffer.data(), blockSize), EnxCipherAssertionFailure);
  }
}

TEST_F(EngineTest, NoPassPhraseRefusesTheEngine) {
  for (uint8_t selector : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(selector));
    settings_.ClearPassPhrase(selector);
    try {
      // The refusal comes when the engine is made, not at the first block, and the message names
      // the selector that was asked for.
      Make(selector);
      ADD_FAILURE() << "engine made without a pass phrase";
    } catch (const Enx1xEncryptionEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), nxe_EncryptionNotSupported);
      EXPECT_EQ(e.ErrorText(),
                "Encrypted tables not supported. No pass phrase is configured for encryption "
                "engine selector " +
                    std::to_string(selector) + ".");
    }
  }
  // An empty pass phrase counts as none.
  settings_.SetPassPhrase(0, "");
  EXPECT_FALSE(settings_.HasPassPhrase(0));
  EXPECT_THROW(Make(0), Enx1xEncryptionEngineException);
}

// ---- Registries ----------------------------------------------------------------------------

// A class of its own so that the tests can register and unregister it.
class TestEngine : public Tnx1xUserEncryptionEngine {
 public:
  static constexpr std::string_view kClassName = "TestEngine";
  using Tnx1xUserEncryptionEngine::Tnx1xUserEncryptionEngine;
};

TEST(EncryptionRegistryTest, UnknownNameFailsWithItsName) {
  TnxEncryptionEngineRegistry registry;
  TnxEncryptionSettings settings;
  settings.SetPassPhrase(0, "x");
  registry.RegisterEngine("nx1xDefault", nxEngineClassOf<Tnx1xUserEncryptionEngine>(), 0);
  struct Case {
    const char* name;
    uint8_t selector;
  };
  // The name is registered under selector 0 alone, so asking for it under 1 is an unknown engine
  // and not a missing pass phrase, although selector 1 has none. Selector 2 and the empty name
  // give the same error.
  const Case cases[] = {{"nx1xOther", 0}, {"", 0}, {"nx1xDefault", 1}, {"nx1xDefault", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.selector));
    try {
      registry.CreateEngine(c.name, c.selector, settings);
      ADD_FAILURE() << "made an unknown engine";
    } catch (const EnxBaseEncryptionEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), nxe_SubEngineNotSupported);
      EXPECT_EQ(e.ErrorText(), "Unknown encryption engine: \"" + std::string(c.name) + "\"");
    }
  }
  EXPECT_THROW(registry.EngineOverhead("nx1xOther", 1), EnxBaseEncryptionEngineException);
  // The free functions go to the process-wide registries and must refuse an unknown name just as
  // the local registry does.
  EXPECT_THROW(EngineOverhead("nx1xOther", 1), EnxBaseEncryptionEngineException);
  EXPECT_THROW(CreateEngine("nx1xOther", 0), EnxBaseEncryptionEngineException);
}

TEST(EncryptionRegistryTest, NamesAreSortedCaseInsensitiveAndUnique) {
  TnxEncryptionEngineRegistry registry;
  const TnxEncryptionEngineClass& user = nxEngineClassOf<Tnx1xUserEncryptionEngine>();
  EXPECT_FALSE(registry.HasRegistry(0));
  registry.RegisterEngine("zeta", user, 0);
  registry.RegisterEngine("Alpha", user, 0);
  registry.RegisterEngine("mid", user, 0);
  EXPECT_EQ(registry.Names(0), (std::vector<std::string>{"Alpha", "mid", "zeta"}));
  EXPECT_FALSE(registry.HasRegistry(1));

  struct Case {
    const char* name;
    uint8_t selector;
    int32_t code;
  };
  // "ALPHA" and "Zeta" clash with "Alpha" and "zeta" because case does not count. An empty name
  // and a selector other than 0 or 1 are parameter errors instead.
  const Case refused[] = {
      {"ALPHA", 0, nxe_NameNotUnique},
      {"Zeta", 0, nxe_NameNotUnique},
      {"", 0, nxe_InvalidParameter},
      {"other", 2, nxe_InvalidParameter},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      registry.RegisterEngine(c.name, user, c.selector);
      ADD_FAILURE() << "registered";
    } catch (const EnxBaseEncryptionEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
    }
  }
  EXPECT_EQ(registry.Names(0).size(), 3u);
  // The same name under the other selector is another registry.
  registry.RegisterEngine("alpha", user, 1);
  EXPECT_EQ(registry.Names(1), (std::vector<std::string>{"alpha"}));
}

TEST(EncryptionRegistryTest, UnregisterRemovesEveryEntryOfTheClass) {
  TnxEncryptionEngineRegistry registry;
  const TnxEncryptionEngineClass& test = nxEngineClassOf<TestEngine>();
  const TnxEncryptionEngineClass& server = nxEngineClassOf<Tnx1xServerEncryptionEngine>();
  registry.RegisterEngine("t1", test, 0);
  registry.RegisterEngine("t2", test, 0);
  registry.RegisterEngine("t1", test, 1);
  registry.RegisterEngine("s", server, 1);
  // Removal goes by class, not by name: t1 and t2 leave selector 0, t1 leaves selector 1, and "s"
  // stays because it belongs to another class.
  registry.UnregisterEngine(test);
  EXPECT_FALSE(registry.HasRegistry(0)) << "an empty registry is discarded";
  EXPECT_EQ(registry.Names(1), (std::vector<std::string>{"s"}));
  registry.UnregisterEngine(test);  // no longer registered: ignored
  registry.UnregisterEngine(server);
  EXPECT_FALSE(registry.HasRegistry(1));
  // A registry is made again by the next registration.
  registry.RegisterEngine("t1", test, 0);
  EXPECT_TRUE(registry.HasRegistry(0));
}

// The process-wide registries hold "nx1xDefault" for the user engine under selector 0 and the
// server engine under selector 1; each takes its own selector's pass phrase.
class ProcessEngineTest : public ::testing::Test {
 protected:
  // These settings are shared by the whole process, so TearDown has to clear them again. mkdtemp
  // writes the final name into its argument, which is why the pattern is a writable array and is
  // copied to dir_ afterwards.
  void SetUp() override {
    nxEncryptionSettings().SetPassPhrase(0, kUserPassPhrase);
    nxEncryptionSettings().SetPassPhrase(1, kServerPassPhrase);
    char pattern[] = "/tmp/ostrevia_crypto_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    nxEncryptionSettings().ClearPassPhrase(0);
    nxEncryptionSettings().ClearPassPhrase(1);
    std::error_code ignored;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

TEST_F(ProcessEngineTest, DefaultEnginesBySelector) {
  EXPECT_EQ(EncryptionEngines().Names(0), (std::vector<std::string>{"nx1xDefault"}));
  EXPECT_EQ(EncryptionEngines().Names(1), (std::vector<std::string>{"nx1xDefault"}));
  auto user = CreateEngine("nx1xdefault", 0);
  auto server = CreateEngine("nx1xDefault", 1);
  EXPECT_NE(dynamic_cast<Tnx1xUserEncryptionEngine*>(user.get()), nullptr);
  EXPECT_NE(dynamic_cast<Tnx1xServerEncryptionEngine*>(server.get()), nullptr);
  EXPECT_EQ(user->Selector(), 0);
  EXPECT_EQ(server->Selector(), 1);

  // Clearing one selector's phrase must stop engines of that selector only, so the user engine is
  // still made while the server engine is refused.
  nxEncryptionSettings().ClearPassPhrase(1);
  EXPECT_NO_THROW(CreateEngine("nx1xDefault", 0));
  try {
    CreateEngine("nx1xDefault", 1);
    ADD_FAILURE() << "server engine made without its pass phrase";
  } catch (const Enx1xEncryptionEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_EncryptionNotSupported);
  }
}

// Through the file layer: block 0 is stored in the clear, every other block enciphered; each
// reads back; a changed byte on disk fails the read with 8962.
TEST_F(ProcessEngineTest, FileLayerEnciphersAllBlocksButBlockZero) {
  const uint32_t blockSize = 8192;
  const std::string path = dir_ + "/enciphered.nx1";
  TnxBasePosixFile file(path);
  // Setting the name does not attach an engine; SetFileEncryptionEngine makes one from the name
  // and selector the file holds at that moment.
  file.SetEncryptionEngineName("nx1xDefault", file.EncryptionSelector());
  SetFileEncryptionEngine(file);
  ASSERT_NE(file.EncryptionEngine(), nullptr);
  file.Open(
      {.mode = TnxFileOpenMode::ReadWrite, .share = TnxFileShareMode::Exclusive, .create = true});
  std::vector<std::vector<uint8_t>> images;
  for (uint8_t block = 0; block < 3; ++block) {
    // The block number is the salt, so a block written to or read from the wrong offset would not
    // match its image.
    images.push_back(Pattern(blockSize, block));
    file.WriteBlockAt(blockSize, images.back().data(), int64_t{block} * blockSize);
  }
  for (uint8_t block = 0; block < 3; ++block) {
    SCOPED_TRACE(static_cast<int>(block));
    std::vector<uint8_t> raw(blockSize);
    // ReadAt returns the bytes as they lie on disk, while ReadBlockAt deciphers them. The raw
    // bytes may equal the image for block 0 only.
    file.ReadAt(blockSize, raw.data(), int64_t{block} * blockSize);
    EXPECT_EQ(raw == images[block], block == 0);
    std::vector<uint8_t> read(blockSize);
    file.ReadBlockAt(blockSize, read.data(), int64_t{block} * blockSize);
    // Block 0 is not enciphered and keeps its last 16 bytes, so it is compared in full. In the
    // other blocks those bytes belong to the engine.
    const size_t compared = block == 0 ? blockSize : blockSize - 16;
    EXPECT_EQ(std::memcmp(read.data(), images[block].data(), compared), 0);
  }
  // 2 * 8192 + 100 = 16484, inside the enciphered part of block 2. The byte is changed with ReadAt
  // and WriteAt, which bypass the engine; WriteBlockAt would encipher the block anew and leave it
  // valid.
  const int64_t damagedAt = int64_t{2} * blockSize + 100;
  uint8_t byte = 0;
  file.ReadAt(1, &byte, damagedAt);
  byte ^= 0x40;
  file.WriteAt(1, &byte, damagedAt);
  std::vector<uint8_t> read(blockSize);
  try {
    file.ReadBlockAt(blockSize, read.data(), int64_t{2} * blockSize);
    ADD_FAILURE() << "damaged block read";
  } catch (const Enx1xEncryptionEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_CorruptFile);
  }
  file.Close();
}

TEST_F(ProcessEngineTest, FileEngineFollowsItsName) {
  TnxBasePosixFile file(dir_ + "/named.nx1");
  file.SetEncryptionEngineName("nx1xDefault", 1);
  SetFileEncryptionEngine(file);
  // Kept to compare identity later: after a failed call the file must still hold this same engine
  // object, not an equal new one.
  TnxBlockCipherHook* engine = file.EncryptionEngine();
  ASSERT_NE(dynamic_cast<Tnx1xServerEncryptionEngine*>(engine), nullptr);

  file.SetEncryptionEngineName("nx1xUnknown", file.EncryptionSelector());
  try {
    SetFileEncryptionEngine(file);
    ADD_FAILURE() << "unknown engine set";
  } catch (const EnxBaseEncryptionEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_SubEngineNotSupported);
    EXPECT_EQ(e.ErrorText(), "Unknown encryption engine: \"nx1xUnknown\"");
  }
  EXPECT_EQ(file.EncryptionEngine(), engine) << "engine changed by a failed call";

  // An empty name is valid and takes the engine off the file, where an unknown name throws and
  // leaves the old engine in place.
  file.SetEncryptionEngineName("", file.EncryptionSelector());
  SetFileEncryptionEngine(file);
  EXPECT_EQ(file.EncryptionEngine(), nullptr);
}

}  // namespace
}  // namespace tessera

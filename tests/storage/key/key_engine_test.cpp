// The key engine registry, the reference key engine, key buffers and the errors raised when an
// engine is given the wrong descriptor.
#include "storage/key/key_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "infra/endian.h"
#include "storage/dict/data_dictionary.h"
#include "storage/key/composite_key_engine.h"
#include "storage/key/ref_key_engine.h"
#include "tests/storage/key/key_test_support.h"

namespace tessera {
namespace {

using keytest::ExpectError;
using keytest::FieldDef;
using keytest::KeyTable;

// The reference key descriptor of the sequential access index of a new dictionary.
const TnxBaseKeyDescriptor& SequentialKey(const TnxDataDictionary& dictionary) {
  return *dictionary.IndexDescriptor(0)->KeyDescriptor();
}

std::vector<uint8_t> RefKey(const TnxBaseKeyEngine& engine, uint64_t refNr) {
  std::vector<uint8_t> key(static_cast<size_t>(engine.KeyLength()), 0xAA);
  engine.BuildKey(nullptr, refNr, key.data(), 0, 0);
  return key;
}

TEST(RefKeyEngineTest, KeysCompareAsSigned64BitReferences) {
  TnxDataDictionary dictionary;
  const auto engine = CreateKeyEngine(SequentialKey(dictionary));
  ASSERT_NE(dynamic_cast<TnxRefKeyEngine*>(engine.get()), nullptr);
  EXPECT_EQ(engine->KeyLength(), 8);

  struct Case {
    uint64_t a;
    uint64_t b;
    int expected;
  };
  const Case cases[] = {
      {0x0000'0001'0000'0001, 0x0000'0001'0000'0002, -1},  // same block, slot order
      {0x0000'0001'0000'FFFF, 0x0000'0002'0000'0001, -1},  // the block number is the high half
      {0x0000'0003'0000'0007, 0x0000'0003'0000'0007, 0},
      {0, 1, -1},
      // Signed: a reference with the top bit set sorts before every positive one.
      {0x8000'0000'0000'0000, 0x0000'0000'0000'0001, -1},
      {0xFFFF'FFFF'FFFF'FFFF, 0, -1},
      {0x7FFF'FFFF'FFFF'FFFF, 0x8000'0000'0000'0000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.a << " vs " << c.b);
    const auto a = RefKey(*engine, c.a);
    const auto b = RefKey(*engine, c.b);
    EXPECT_EQ(getU64(a.data()), c.a);
    // Field count and partial length do not matter to a reference key.
    EXPECT_EQ(engine->CompareKeys(a.data(), b.data(), 0, 0), c.expected);
    EXPECT_EQ(engine->CompareKeys(a.data(), b.data(), 3, 5), c.expected);
    EXPECT_EQ(engine->CompareKeys(b.data(), a.data(), 0, 0), -c.expected);
    // The index engine's shortcut orders them the same way.
    ASSERT_TRUE(engine->DirectOrder().Direct());
    EXPECT_EQ(keytest::DirectCompare(engine->DirectOrder(), a.data(), b.data()), c.expected);
  }
}

TEST(KeyBufferTest, NewKeysAreInitialisedAndCopiesAreExact) {
  TnxDataDictionary dictionary;
  const auto ref = CreateKeyEngine(SequentialKey(dictionary));
  KeyTable table({{TnxFieldType::nxtInt32}, {TnxFieldType::nxtShortString, 4}}, {{0}, {1}});
  const TnxBaseKeyEngine& composite = table.Engine();

  struct Case {
    const TnxBaseKeyEngine* engine;
    std::vector<uint8_t> initial;
  };
  const Case cases[] = {
      {ref.get(), {0, 0, 0, 0, 0, 0, 0, 0}},
      // null map (all bits set), then the Int32 and the 5-byte short string, zero.
      {&composite, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.engine->KeyLength(), static_cast<int32_t>(c.initial.size()));
    TnxKeyBuffer first(*c.engine);
    EXPECT_EQ(std::vector<uint8_t>(first.Get(), first.Get() + c.initial.size()), c.initial);

    std::vector<uint8_t> pattern(c.initial.size());
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    TnxKeyBuffer second(*c.engine);
    c.engine->CopyKey(second.Get(), pattern.data());
    EXPECT_EQ(std::vector<uint8_t>(second.Get(), second.Get() + pattern.size()), pattern);
    c.engine->CopyKey(first.Get(), second.Get());
    EXPECT_EQ(std::vector<uint8_t>(first.Get(), first.Get() + pattern.size()), pattern);
    c.engine->InitKey(first.Get());
    EXPECT_EQ(std::vector<uint8_t>(first.Get(), first.Get() + c.initial.size()), c.initial);
  }
}

// A key descriptor naming an engine nobody registered.
class UnknownKeyDescriptor : public TnxBaseKeyDescriptor {
 public:
  using TnxBaseKeyDescriptor::TnxBaseKeyDescriptor;
  std::string_view ClassName() const override { return "UnknownKeyDescriptor"; }
  std::string_view KeyEngineName() const override { return "NoSuchKeys"; }
  int32_t KeyLength() const override { return 4; }
};

TEST(KeyEngineRegistryTest, EnginesRefuseDescriptorsOfAnotherKind) {
  TnxDataDictionary dictionary;
  KeyTable table({{TnxFieldType::nxtInt32}}, {{0}});
  const TnxBaseKeyDescriptor& refKey = SequentialKey(dictionary);
  const TnxBaseKeyDescriptor& compKey = table.KeyDescriptor();
  UnknownKeyDescriptor unknown(nullptr);

  EXPECT_TRUE(KeyEngineRegistry().IsRegistered("RefDefault"));
  EXPECT_TRUE(KeyEngineRegistry().IsRegistered("CompositeDefault"));
  ExpectError([&] { KeyEngineRegistry().Create("RefDefault", compKey); }, 10004,
              "TnxRefKeyEngine requires a TnxRefKeyDescriptor");
  ExpectError([&] { KeyEngineRegistry().Create("CompositeDefault", refKey); }, 10004,
              "TnxCompositeKeyEngine requires a TnxCompKeyDescriptor");
  ExpectError([&] { TnxRefKeyEngine engine(unknown); }, 10004,
              "TnxRefKeyEngine requires a TnxRefKeyDescriptor");
  ExpectError([&] { CreateKeyEngine(unknown); }, 15503, "Unknown key engine: \"NoSuchKeys\"");
  EXPECT_NE(dynamic_cast<TnxCompositeKeyEngine*>(CreateKeyEngine(compKey).get()), nullptr);
}

}  // namespace
}  // namespace tessera

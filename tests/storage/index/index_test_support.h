// A table with an indices engine for the index engine tests, a small key engine whose keys are
// 32-bit numbers padded to any length, and helpers to read index blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "storage/file/base_file.h"
#include "storage/format/table_fixture.h"
#include "storage/index/indices_engine.h"
#include "storage/key/key_engine.h"

namespace tessera::indextest {

using tessera::testing::ExpectError;
using tessera::testing::TableFixture;

// Keys of `length` bytes whose first 4 bytes hold a number; the rest is zero. Numbers compare
// as unsigned values; with a field count of 1 only the hundreds compare (value / 100), which
// stands for a key compared over its first field. With `direct` the engine offers its whole-key
// order as a direct order (the number), so that the index engine compares without calling it.
class NumberKeyEngine : public TnxBaseKeyEngine {
 public:
  explicit NumberKeyEngine(int32_t length, bool direct = false) : length_(length) {
    if (direct) {
      TnxDirectKeyOrder order;
      order.kind = TnxDirectKeyOrder::Kind::UInt32;
      SetDirectOrder(order);
    }
  }
  int32_t KeyLength() const override { return length_; }
  void InitKey(uint8_t* key) const override { std::memset(key, 0, static_cast<size_t>(length_)); }
  void BuildKey(const uint8_t*, uint64_t refNr, uint8_t* key, int32_t, int32_t) const override {
    InitKey(key);
    putU32(key, static_cast<uint32_t>(refNr));
  }
  int CompareKeys(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount,
                  int32_t) const override {
    uint32_t a = getU32(key1);
    uint32_t b = getU32(key2);
    if (fieldCount == 1) {
      a /= 100;
      b /= 100;
    }
    return nxCompareValues(a, b);
  }

 private:
  int32_t length_;
};

// A table whose dictionary has only the sequential access index, its indices engine, and
// optionally a second index (number 1) with number keys.
class IndexFixture {
 public:
  // `recordLength` 4184 gives 8192-byte blocks, small records 4096-byte blocks.
  void Make(int32_t recordLength) {
    dict_ = tessera::testing::DictionaryWithRecordLength(recordLength);
    table_.Create(*dict_);
    indices_ = std::make_unique<Tnx1xIndicesEngine>(table_.Table().EngineFile(),
                                                    table_.Table().Dictionary());
    table_.InTransaction([&](TnxBaseTransaction& t) { indices_->Create(t); });
  }

  // Adds index 1 with number keys of `keyLength` bytes (its key length written in the header);
  // `direct` as for NumberKeyEngine.
  Tnx1xIndexEngine& AddNumberIndex(int32_t keyLength, bool allowDups, bool direct = false) {
    numbers_ = std::make_unique<Tnx1xIndexEngine>(
        table_.Table().EngineFile(), 1, "Numbers",
        std::make_unique<NumberKeyEngine>(keyLength, direct), false, allowDups);
    table_.InTransaction([&](TnxBaseTransaction& t) {
      TnxBlockRef header = table_.Manager().GetBlock(table_.File(), &t, true, HeaderBlock());
      PutIhKeyLength(header.Data(), 1, static_cast<uint16_t>(keyLength));
    });
    return *numbers_;
  }

  Tnx1xIndexEngine& Sequential() {
    return static_cast<Tnx1xIndexEngine&>(indices_->IndexEngine(0));
  }
  uint32_t HeaderBlock() { return indices_->HeaderBlock(nullptr); }
  // A committed block image.
  std::vector<uint8_t> Block(uint32_t number) {
    TnxBlockRef block = table_.Manager().GetBlock(table_.File(), nullptr, false, number);
    return std::vector<uint8_t>(block.Data(), block.Data() + block.Size());
  }
  uint32_t FreeBlocks() {
    return table_.Table().EngineFile().AccessHeader(nullptr, false)->FreeBlockCount();
  }

  std::unique_ptr<TnxDataDictionary> dict_;
  TableFixture table_;
  std::unique_ptr<Tnx1xIndicesEngine> indices_;
  std::unique_ptr<Tnx1xIndexEngine> numbers_;
};

inline std::vector<uint8_t> NumberKey(const TnxBaseIndexEngine& engine, uint32_t value) {
  const auto& e = static_cast<const Tnx1xIndexEngine&>(engine);
  std::vector<uint8_t> key(e.Geometry().keyLength, 0);
  putU32(key.data(), value);
  return key;
}

inline std::vector<uint8_t> RefKey(uint64_t ref) {
  std::vector<uint8_t> key(8);
  putU64(key.data(), ref);
  return key;
}

}  // namespace tessera::indextest

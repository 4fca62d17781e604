// Named streams: block chains, the stream map and their upkeep.
#include <gtest/gtest.h>

#include <numeric>

#include "storage/format/table_fixture.h"
#include "storage/stream/stream_map.h"

namespace tessera {
namespace {

using testing::ExpectError;
using testing::TableFixture;

// Builds a repeatable pattern whose seed tells streams apart. The step 7 is odd, so the bytes
// repeat only every 256, and 4064 is not a multiple of 256; neighbouring payloads therefore
// differ, and swapped or repeated blocks show up in a comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// 4096-byte blocks: 4064 payload bytes per stream block.
class StreamEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dict_ = testing::DictionaryWithRecordLength(100);
    fixture_.Create(*dict_);
    // The tests below hard-code 4096 and 4064, so nothing they count would hold for another block
    // size.
    ASSERT_EQ(fixture_.File().UsableBlockSize(), 4096u);
  }
  // Runs the write in a transaction of its own and returns the engine's code. The initial -1 is
  // not a success code, so a body that never ran cannot pass for one.
  int32_t Write(std::string_view name, const std::vector<uint8_t>& bytes) {
    int32_t result = -1;
    fixture_.InTransaction(
        [&](TnxBaseTransaction& t) { result = fixture_.Streams().WriteStream(t, name, bytes); });
    return result;
  }
  int32_t Delete(std::string_view name) {
    int32_t result = -1;
    fixture_.InTransaction(
        [&](TnxBaseTransaction& t) { result = fixture_.Streams().DeleteStream(t, name); });
    return result;
  }
  std::vector<uint8_t> Read(std::string_view name, int32_t expected = 0) {
    // Starts with junk so that a read has to replace the contents. On a missing stream the tests
    // expect an empty vector, not these three bytes.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(fixture_.Streams().ReadStream(nullptr, name, out), expected);
    return out;
  }
  // Returns the block where the stream map starts, taken from the header's stream area, or 0 while
  // there is no map.
  uint32_t MapBlock() {
    auto header = fixture_.Table().EngineFile().AccessHeader(nullptr, false);
    return getU32(header->Area(TnxHeaderArea::StreamEngine) + kStreamAreaMapBlock);
  }
  // The first block of a named stream, looked up in the stored stream map.
  uint32_t FirstOf(std::string_view name) {
    auto& engine = static_cast<Tnx1xStreamEngine&>(fixture_.Streams());
    const uint32_t mapBlock = MapBlock();
    std::vector<uint8_t> all;
    uint32_t length = 0;
    for (uint32_t b : engine.ChainBlocks(nullptr, mapBlock)) {
      TnxBlockRef block = fixture_.Manager().GetBlock(fixture_.File(), nullptr, false, b);
      // Only the first block of a chain carries the stream length; the others store 0 there.
      if (b == mapBlock) length = getU32(block.Data() + kStreamLengthOffset);
      all.insert(all.end(), block.Data() + kStreamHeaderSize, block.Data() + 4096);
    }
    // The last block contributes its zero padding as well. It has to be cut off, because Decode
    // refuses trailing bytes.
    all.resize(length);
    auto decoded = TnxStreamMap::Decode(all);
    EXPECT_TRUE(decoded.has_value());
    // 0 can stand for "not found" because block 0 is the file header and cannot start a stream.
    return decoded ? decoded->Find(name).value_or(0) : 0;
  }
  std::unique_ptr<TnxDataDictionary> dict_;
  TableFixture fixture_;
};

TEST_F(StreamEngineTest, StreamOfExactlyOnePayloadFitsOneBlock) {
  const uint32_t payload = 4096 - 32;
  struct Case {
    size_t length;
    // An empty stream still owns one block. 3 * 4064 + 5 bytes fill three payloads and put 5 bytes
    // in a fourth block.
    size_t blocks;
  } cases[] = {{0, 1}, {1, 1}, {payload, 1}, {payload + 1, 2}, {3 * payload + 5, 4}};
  auto* engine = static_cast<Tnx1xStreamEngine*>(&fixture_.Streams());
  for (const Case& c : cases) {
    const auto bytes = Bytes(c.length, static_cast<uint8_t>(c.length));
    ASSERT_EQ(Write("Probe", bytes), 0);
    fixture_.Reopen();
    // Fetched anew after each Reopen, so no pointer obtained before the table was closed is used.
    engine = static_cast<Tnx1xStreamEngine*>(&fixture_.Streams());
    EXPECT_EQ(Read("Probe"), bytes) << c.length;
    const uint32_t first = FirstOf("Probe");
    const auto chain = engine->ChainBlocks(nullptr, first);
    ASSERT_EQ(chain.size(), c.blocks) << c.length;
    for (size_t i = 0; i < chain.size(); ++i) {
      const auto block = fixture_.DiskBlock(chain[i], 4096);
      EXPECT_TRUE(HasBlockSignature(block.data(), kSigStreamBlock));
      EXPECT_EQ(GetBlockStamp(block.data()), 0u) << "formatted stream blocks carry no stamp";
      EXPECT_TRUE(hasTag(block.data() + kStreamTagOffset, kStreamTagUser));
      // Each block points back to the first one, the first block to itself, so a block can be
      // matched to its stream without walking the chain.
      EXPECT_EQ(getU32(block.data() + kStreamFirstBlockOffset), first);
      EXPECT_EQ(getU32(block.data() + kStreamLengthOffset), i == 0 ? c.length : 0u);
      // The last block ends the chain with 0xFFFFFFFF, not 0.
      EXPECT_EQ(getU32(block.data() + kStreamNextOffset),
                i + 1 < chain.size() ? chain[i + 1] : 0xFFFFFFFFu);
    }
    // The rest of the last block is zero.
    const auto last = fixture_.DiskBlock(chain.back(), 4096);
    // For 4065 bytes the chain has two blocks, so used is 1 and the zeros must begin at byte 33.
    // For an empty stream they begin right after the 32-byte header.
    const size_t used = c.length - (chain.size() - 1) * payload;
    for (size_t i = 32 + used; i < 4096; ++i) ASSERT_EQ(last[i], 0) << i;
    // Frees the blocks so that the next length starts from a new stream instead of replacing this
    // one.
    ASSERT_EQ(Delete("Probe"), 0);
  }
}

TEST_F(StreamEngineTest, NamedStreamsAreCaseInsensitiveAndListedSorted) {
  ASSERT_EQ(Write("beta", Bytes(10, 1)), 0);
  ASSERT_EQ(Write("Alpha", Bytes(5000, 2)), 0);
  ASSERT_EQ(Write("GAMMA", Bytes(0, 3)), 0);
  EXPECT_EQ(Read("ALPHA"), Bytes(5000, 2));
  EXPECT_EQ(Read("Beta"), Bytes(10, 1));
  EXPECT_EQ(Read("gamma"), Bytes(0, 3));
  // Writing under another case replaces the stream.
  ASSERT_EQ(Write("BETA", Bytes(20, 9)), 0);
  EXPECT_EQ(Read("beta"), Bytes(20, 9));
  std::vector<std::string> names;
  EXPECT_EQ(fixture_.Streams().ListStreams(nullptr, names), 0);
  // Sorting ignores case: by plain byte values GAMMA would come before beta. The stream rewritten
  // as BETA keeps its first spelling. DICT comes after the sorted names instead of among them,
  // since the map does not hold it.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "GAMMA", "DICT"}));
  fixture_.Reopen();
  EXPECT_EQ(Read("alpha"), Bytes(5000, 2));
  EXPECT_EQ(Read("missing", nxe_ObjectNotFound), std::vector<uint8_t>{});
  // A missing name is reported through the return code; an unusable name, tested further down,
  // raises an error instead.
  EXPECT_EQ(Delete("missing"), nxe_ObjectNotFound);
  // The dictionary stream is read like any other.
  std::vector<uint8_t> dictBytes = Read("dict");
  TnxDataDictionary back;
  back.LoadFromStream(dictBytes);
  EXPECT_TRUE(back.IsEqual(*dict_));
}

TEST_F(StreamEngineTest, ShrinkingAndDeletingFreeBlocksForReuse) {
  ASSERT_EQ(Write("Big", Bytes(4 * 4064, 5)), 0);  // 4 blocks
  // Taken when the map already exists, so growth after this point could only come from new stream
  // blocks. The second name still fits the map's single block.
  const uint32_t countAfterBig = fixture_.File().BlockCount();
  ASSERT_EQ(Write("Big", Bytes(100, 6)), 0);  // keeps the first block, frees 3
  {
    // The inner scope releases the header reference before the next write begins.
    auto header = fixture_.Table().EngineFile().AccessHeader(nullptr, false);
    EXPECT_EQ(header->FreeBlockCount(), 3u);
  }
  ASSERT_EQ(Write("Other", Bytes(3 * 4064, 7)), 0);  // reuses the 3 freed blocks
  EXPECT_EQ(fixture_.File().BlockCount(), countAfterBig);
  EXPECT_EQ(Read("Big"), Bytes(100, 6));
  EXPECT_EQ(Read("Other"), Bytes(3 * 4064, 7));
}

TEST_F(StreamEngineTest, DeletingTheLastNamedStreamFreesTheMap) {
  ASSERT_EQ(Write("One", Bytes(10, 1)), 0);
  ASSERT_EQ(Write("Two", Bytes(10, 2)), 0);
  ASSERT_NE(MapBlock(), 0u);
  // The map must outlive this delete because Two is still listed in it. Both deletes use another
  // case than the writes did.
  ASSERT_EQ(Delete("one"), 0);
  ASSERT_NE(MapBlock(), 0u);
  ASSERT_EQ(Delete("TWO"), 0);
  EXPECT_EQ(MapBlock(), 0u);
  std::vector<std::string> names;
  fixture_.Streams().ListStreams(nullptr, names);
  EXPECT_EQ(names, std::vector<std::string>{"DICT"});
  auto header = fixture_.Table().EngineFile().AccessHeader(nullptr, false);
  // Two streams of one block each and the map: all three are free again.
  EXPECT_EQ(header->FreeBlockCount(), 3u);
}

TEST_F(StreamEngineTest, RollbackLeavesTheStreamsAsTheyWere) {
  ASSERT_EQ(Write("Keep", Bytes(10, 1)), 0);
  auto t = fixture_.Manager().BeginTransaction(false, false);
  // One transaction mixes the three kinds of change: growing a stream from one block to three,
  // adding one, and deleting the dictionary. Undoing it has to restore both the chains and the
  // map.
  ASSERT_EQ(fixture_.Streams().WriteStream(*t, "Keep", Bytes(9000, 2)), 0);
  ASSERT_EQ(fixture_.Streams().WriteStream(*t, "New", Bytes(9000, 3)), 0);
  ASSERT_EQ(fixture_.Streams().DeleteStream(*t, "DICT"), 0);
  fixture_.Manager().RollbackLevel(*t);
  // Checked once on the open table and again after Reopen, since blocks held in memory and blocks
  // on disk could be restored differently.
  EXPECT_EQ(Read("Keep"), Bytes(10, 1));
  Read("New", nxe_ObjectNotFound);
  fixture_.Reopen();
  EXPECT_EQ(Read("Keep"), Bytes(10, 1));
}

TEST_F(StreamEngineTest, RefusesBadNamesAndDamagedChains) {
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    ExpectError([&] { fixture_.Streams().WriteStream(t, "", Bytes(1, 1)); }, nxe_InvalidParameter);
    // A map entry stores the name length in one byte, so 255 characters is the most it can
    // describe.
    ExpectError([&] { fixture_.Streams().WriteStream(t, std::string(256, 'x'), Bytes(1, 1)); },
                nxe_InvalidParameter);
  });
  ASSERT_EQ(Write("Chain", Bytes(2 * 4064, 1)), 0);
  const uint32_t first = FirstOf("Chain");
  // The block numbers are collected before the damage, because the chain can no longer be followed
  // afterwards.
  const auto chain =
      static_cast<Tnx1xStreamEngine&>(fixture_.Streams()).ChainBlocks(nullptr, first);
  ASSERT_EQ(chain.size(), 2u);
  fixture_.Close();
  // The second block of the chain no longer looks like a stream block.
  fixture_.Patch(static_cast<int64_t>(chain[1]) * 4096, "XXXX", 4);
  fixture_.Reopen();
  ExpectError(
      [&] { Read("Chain"); }, nxe_NotStreamBlock,
      "not a valid stream block [" + fixture_.Path() + ", block " + std::to_string(chain[1]) + "]");
  fixture_.Close();
  // A chain that ends before its length is corruption, not a short read.
  fixture_.Patch(static_cast<int64_t>(chain[1]) * 4096, "NXSH", 4);
  // The first block now ends the chain, while its length still says 8128 bytes and only 4064 can
  // be found.
  fixture_.PatchU32(static_cast<int64_t>(chain[0]) * 4096 + 16, 0xFFFFFFFFu);
  fixture_.Reopen();
  ExpectError([&] { Read("Chain"); }, nxe_CorruptFile, "stream shorter than its length");
}

TEST(StreamMap, EncodesSortedEntriesAndRefusesMalformedBytes) {
  TnxStreamMap map;
  map.Set("b", 7);
  map.Set("A", 9);
  map.Set("B", 8);  // same name as "b"
  // A 4-byte entry count, then for each entry a length byte, the name and a 4-byte block number,
  // all little-endian. Setting "B" changed the number of "b" to 8 but kept its spelling, so two
  // entries remain.
  const std::vector<uint8_t> expected = {2, 0, 0, 0, 1, 'A', 9, 0, 0, 0, 1, 'b', 8, 0, 0, 0};
  EXPECT_EQ(map.Encode(), expected);
  auto back = TnxStreamMap::Decode(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Find("a"), 9u);
  struct Case {
    const char* label;
    // Decode accepts only what Encode can produce. Even a map without entries needs its 4-byte
    // count, so no bytes at all is malformed, and "a" next to "A" is a duplicate because names
    // ignore case.
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"empty", {}},
      {"truncated entry", {1, 0, 0, 0, 1, 'A', 9, 0}},
      {"trailing bytes", {0, 0, 0, 0, 1}},
      {"empty name", {1, 0, 0, 0, 0, 9, 0, 0, 0}},
      {"out of order", {2, 0, 0, 0, 1, 'b', 1, 0, 0, 0, 1, 'A', 2, 0, 0, 0}},
      {"duplicate", {2, 0, 0, 0, 1, 'a', 1, 0, 0, 0, 1, 'A', 2, 0, 0, 0}},
  };
  for (const Case& c : bad) EXPECT_FALSE(TnxStreamMap::Decode(c.bytes)) << c.label;
}

}  // namespace
}  // namespace tessera

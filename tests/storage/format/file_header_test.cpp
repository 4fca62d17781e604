// Creating and opening table files; the file header, block allocation with the
// free-block chain, the maximum block count and block checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include "storage/format/block_check.h"
#include "storage/format/table_fixture.h"

namespace tessera {
namespace {

using testing::ExpectError;
using testing::TableFixture;

// A table of the report's shape: 4184-byte records, which need 8192-byte blocks.
class FileHeaderTest : public ::testing::Test {
 protected:
  // Every test starts from a new table of two blocks, the header in block 0 and the dictionary in
  // block 1. The block numbers and counts expected below depend on that.
  void SetUp() override {
    dict_ = testing::DictionaryWithRecordLength(4184);
    fixture_.Create(*dict_);
  }
  // Declared before fixture_, so it is destroyed after it.
  std::unique_ptr<TnxDataDictionary> dict_;
  TableFixture fixture_;
};

TEST_F(FileHeaderTest, CreatedTableOpensWithTheSameDictionary) {
  fixture_.Reopen();
  EXPECT_TRUE(fixture_.Table().Dictionary().IsEqual(*dict_));
  const TnxHeaderInfo& header = fixture_.Table().Header();
  EXPECT_EQ(std::string(header.signature.data(), 4), "NX!1");
  // The version is stored as a whole number with four decimal places, so 10000 reads as 1.0000.
  EXPECT_EQ(header.version, 10000u);
  // The block size is 4096 shifted left by the code: code 0 gives 4096, code 1 gives 8192 and code
  // 4 gives 65536.
  EXPECT_EQ(header.blockSizeCode, 1u);
  EXPECT_EQ(header.usableBlockSize, 8192u);
  EXPECT_EQ(header.firstFreeBlock, kNoFreeBlock);
  EXPECT_EQ(header.freeBlockCount, 0u);
  EXPECT_EQ(header.blockCount, 2u);  // header and the one dictionary block
  EXPECT_EQ(header.encryptionEngine, "");
  EXPECT_EQ(header.streamEngine, "nx1xDefault");
  EXPECT_EQ(fixture_.File().BlockSizeCode(), 1u);
  EXPECT_EQ(fixture_.File().BlockCount(), 2u);
  EXPECT_GT(fixture_.File().MaxBlockCount(), 2u);

  const std::vector<uint8_t> block0 = fixture_.DiskBlock(0, 8192);
  // Area 1: the dictionary in block 1, no stream map; area 5: no index yet.
  EXPECT_EQ(getU32(block0.data() + 512), 1u);
  EXPECT_EQ(getU32(block0.data() + 516), 0u);
  // Area 5 starts at 256 + 5 * 256 = 1536 and ends before 1792, where the check for zero bytes
  // further down begins.
  EXPECT_EQ(getU32(block0.data() + 1536), 0xFFFFFFFFu);
  // The commit stamped block 0; the freshly formatted stream block carries zero.
  EXPECT_NE(GetBlockStamp(block0.data()), 0u);
  const std::vector<uint8_t> block1 = fixture_.DiskBlock(1, 8192);
  EXPECT_TRUE(HasBlockSignature(block1.data(), kSigStreamBlock));
  EXPECT_EQ(GetBlockStamp(block1.data()), 0u);
  // Everything after the structured part of block 0 is zero.
  for (size_t i = 1792; i < block0.size(); ++i) ASSERT_EQ(block0[i], 0) << i;
}

// The free blocks form a chain: the header holds the first number and each free block holds the
// next one. AllocateBlock takes from the head of the chain and extends the file only when the
// chain is empty.
TEST_F(FileHeaderTest, FreedBlocksAreReusedLastInFirstOut) {
  std::vector<uint32_t> allocated;
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    auto header = fixture_.Table().EngineFile().AccessHeader(&t, true);
    // The count starts at 2, so the loop adds blocks 2 to 9 and stops at a count of 10.
    while (header->BlockCount() < 10) {
      TnxBlockRef block = header->AllocateBlock();
      // Each block is marked as a data block, so the free-block signature found later on block 9
      // must have been written by FreeBlock.
      SetBlockSignature(block.Data(), kSigDataBlock);
      allocated.push_back(block.BlockNumber());
    }
  });
  ASSERT_EQ(allocated.front(), 2u);
  ASSERT_EQ(allocated.back(), 9u);
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    auto header = fixture_.Table().EngineFile().AccessHeader(&t, true);
    // The order matters. Freeing 7 makes it the head, then freeing 9 puts 9 in front with a link
    // to 7.
    for (uint32_t number : {7u, 9u}) {
      TnxBlockRef block = fixture_.Manager().GetBlock(fixture_.File(), &t, true, number);
      header->FreeBlock(block);
    }
    EXPECT_EQ(header->FirstFreeBlock(), 9u);
    EXPECT_EQ(header->FreeBlockCount(), 2u);
  });
  fixture_.Reopen();
  const std::vector<uint8_t> freed = fixture_.DiskBlock(9, 8192);
  EXPECT_TRUE(HasBlockSignature(freed.data(), kSigFreeBlock));
  // The number of the next free block is stored at byte 16 of a free block.
  EXPECT_EQ(getU32(freed.data() + 16), 7u);
  fixture_.InTransaction([&](TnxBaseTransaction& t) {
    // The table has been reopened, so this chain is the one read back from disk.
    auto header = fixture_.Table().EngineFile().AccessHeader(&t, true);
    std::vector<uint32_t> next;
    for (int i = 0; i < 3; ++i) {
      TnxBlockRef block = header->AllocateBlock();
      // Handed out clean, with its own number.
      EXPECT_FALSE(HasBlockSignature(block.Data(), kSigFreeBlock));
      EXPECT_EQ(GetBlockNumber(block.Data()), block.BlockNumber());
      // Block 9 held the link 7 here while it was free. The link must be cleared, or the new owner
      // would find old chain data in its block.
      EXPECT_EQ(getU32(block.Data() + 16), 0u);
      next.push_back(block.BlockNumber());
    }
    // Blocks 9 and 7 use up the chain without changing the block count. The third request finds it
    // empty and appends block 10, which raises the count from 10 to 11.
    EXPECT_EQ(next, (std::vector<uint32_t>{9, 7, 10}));
    EXPECT_EQ(header->FreeBlockCount(), 0u);
    EXPECT_EQ(header->FirstFreeBlock(), kNoFreeBlock);
    EXPECT_EQ(header->BlockCount(), 11u);
  });
}

TEST_F(FileHeaderTest, FullTableRefusesNewBlocksButKeepsExistingOnes) {
  // A volume that allows no new block: the maximum is the current count.
  fixture_.File().SetMaxBlockCount(fixture_.File().BlockCount());
  // The transaction is started by hand because it has to go on after a refused allocation and
  // still commit.
  auto transaction = fixture_.Manager().BeginTransaction(false, false);
  {
    // The inner scope ends this header access before WriteStream uses the same transaction.
    auto header = fixture_.Table().EngineFile().AccessHeader(transaction.get(), true);
    ExpectError([&] { header->AllocateBlock(); }, nxe_TableFull, "Table is full.");
    // A refused allocation must leave the count as it was, or the header would claim a block the
    // file does not have.
    EXPECT_EQ(header->BlockCount(), 2u);
  }
  // Existing blocks are still read and rewritten.
  const std::vector<uint8_t> payload(100, 0x5A);
  // The 100 bytes fit into the block that DICT already owns, so no allocation is needed. This
  // replaces the dictionary stream itself, so the table is not reopened afterwards.
  EXPECT_EQ(fixture_.Streams().WriteStream(*transaction, "DICT", payload), 0);
  fixture_.Manager().CommitLevel(*transaction);
  std::vector<uint8_t> back;
  EXPECT_EQ(fixture_.Streams().ReadStream(nullptr, "DICT", back), 0);
  EXPECT_EQ(back, payload);
  // A stream that needs a new block is refused and rolled back.
  auto second = fixture_.Manager().BeginTransaction(false, false);
  ExpectError([&] { fixture_.Streams().WriteStream(*second, "Extra", payload); }, nxe_TableFull);
  fixture_.Manager().RollbackLevel(*second);
  std::vector<std::string> names;
  fixture_.Streams().ListStreams(nullptr, names);
  EXPECT_EQ(names, (std::vector<std::string>{"DICT"}));
}

// The limit is the file size divided by the block size, rounded down and capped at 32 bits. For
// the floppy, 1457664 / 4096 = 355.9 gives 355, as a partial block cannot be used. For NTFS the
// quotient is about 2^51, far above the cap.
TEST(MaxBlockCount, FollowsTheVolumeLimit) {
  struct Case {
    uint64_t maxFileSize;
    uint32_t code;
    uint32_t expected;
  } cases[] = {
      {4'294'967'294ull, 1, 524'287},                  // FAT32, 8 KiB blocks
      {9'223'372'036'854'775'807ull, 0, 0xFFFFFFFFu},  // NTFS: capped
      {2'147'483'647ull, 4, 32'767},                   // FAT16, 64 KiB blocks
      {1'457'664ull, 0, 355},                          // a floppy
      {0, 2, 0},                                       // CDFS or unknown: no block at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaxBlockCountFor(c.maxFileSize, c.code), c.expected) << c.maxFileSize;
  }
}

TEST_F(FileHeaderTest, BlockChecksNameTheFileAndBlock) {
  const std::string& name = fixture_.Path();
  TnxBufferManager& m = fixture_.Manager();
  TnxBaseFile& f = fixture_.File();
  // With two blocks in the file, 2 is the first number past the end. Block 0 exists but is the
  // header, so it is refused here with the same message.
  for (uint32_t bad : {0u, 2u, 99u}) {
    ExpectError(
        [&] { ReadBlockOfKind(m, f, nullptr, false, bad, kSigStreamBlock, TnxBlockKind::Stream); },
        nxe_BadBlockNumber,
        "Block number is either < 0, or >= number of blocks in file [" + name + ", block " +
            std::to_string(bad) + "]");
  }
  struct Case {
    // A pointer to the whole array keeps its length of four characters plus the terminator, so
    // dereferencing it gives ReadBlockOfKind the same array type as the constant itself.
    const char (*signature)[5];
    TnxBlockKind kind;
    int32_t code;
    std::string text;
  } cases[] = {
      {&kSigDataBlock, TnxBlockKind::Data, 15413,
       "Block just read from file is not a valid data block [" + name + ", block 1]"},
      {&kSigHeapDataBlock, TnxBlockKind::Heap, 15416,
       "Block just read from file is not a valid heap block [" + name + ", block 1]"},
      {&kSigIndexBlock, TnxBlockKind::Index, 15424,
       "Block just read from file is not a valid index block [" + name + ", block 1]"},
      {&kSigBlobBlock, TnxBlockKind::Memo, 11896,
       "Block just read from file is not a valid BLOB data block [" + name + ", 1]"},
  };
  // Block 1 is a stream block, so reading it as one of these other kinds must fail with that
  // kind's own code and text. The BLOB message gives the number without the word "block".
  for (const Case& c : cases) {
    ExpectError([&] { ReadBlockOfKind(m, f, nullptr, false, 1, *c.signature, c.kind); }, c.code,
                c.text);
  }
  // The stream block passes as a stream block.
  EXPECT_TRUE(ReadBlockOfKind(m, f, nullptr, false, 1, kSigStreamBlock, TnxBlockKind::Stream));
}

// Damaging a closed table file and opening it again.
struct OpenCase {
  // The label becomes part of the test name, so it must be unique and contain only characters that
  // GoogleTest accepts there.
  const char* label;
  std::function<void(TableFixture&)> damage;
  int32_t code;
  // A function rather than a string, because the path in the message is known only once the test
  // has its fixture. Some cases give just a fragment of the message.
  std::function<std::string(const TableFixture&)> text;
};

class OpenRefusalTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenRefusalTest, RefusesWithTheExactMessage) {
  const OpenCase& c = GetParam();
  TableFixture fixture;
  auto dict = testing::DictionaryWithRecordLength(100);
  fixture.Create(*dict);
  fixture.Close();
  c.damage(fixture);
  // The copy is taken after the damage, so the comparison at the end shows only what the refused
  // open did to the file.
  const std::string before = ostrevia_test::ScratchDir::ReadAll(fixture.Path());
  ExpectError([&] { fixture.Reopen(); }, c.code, c.text(fixture));
  // Closing before the second read means that anything written on close would also show up as a
  // difference.
  fixture.Close();
  // Nothing is written by a refused open.
  EXPECT_EQ(ostrevia_test::ScratchDir::ReadAll(fixture.Path()), before);
}

// The patches go to fixed header positions: signature at 0, block size code at 16, version at 36,
// encryption engine at 40, stream engine at 72 and dictionary block at 512. An engine name is
// stored with its length first, so "\x07nx1xOld" is 1 + 7 = 8 bytes. ShortFile cuts the file to
// 4000 bytes, less than one 4096-byte block.
INSTANTIATE_TEST_SUITE_P(
    Damage, OpenRefusalTest,
    ::testing::Values(
        OpenCase{"Signature", [](TableFixture& f) { f.Patch(0, "XX!1", 4); }, 9992,
                 [](const TableFixture& f) {
                   return "\"" + f.Path() +
                          "\" is not a Tessera formatted file, or its file header is corrupt";
                 }},
        OpenCase{"NewerVersion", [](TableFixture& f) { f.PatchU32(36, 10302); }, 15415,
                 [](const TableFixture& f) {
                   // The patched 10302 is just one above the server's 10301, the smallest step
                   // that must be refused.
                   return "Table \"" + f.Path() +
                          "\" was created with version 1.0302 of Tessera, which is newer than "
                          "this server's version (1.0301).";
                 }},
        OpenCase{"ShortFile", [](TableFixture& f) { ::truncate(f.Path().c_str(), 4000); }, 9217,
                 [](const TableFixture&) { return std::string("INTERNAL: Could not read exact"); }},
        OpenCase{"MissingDictionary", [](TableFixture& f) { f.PatchU32(512, 0); }, 9992,
                 [](const TableFixture& f) {
                   // Block 0 is the header, so a dictionary block number of 0 stands for no
                   // dictionary.
                   return "The data dictionary is missing (" + f.Path() + ")";
                 }},
        OpenCase{
            "UnknownStreamEngine", [](TableFixture& f) { f.Patch(72, "\x07nx1xOld", 8); }, 15503,
            [](const TableFixture&) { return std::string("Unknown stream engine: \"nx1xOld\""); }},
        OpenCase{
            "EncryptionEngine", [](TableFixture& f) { f.Patch(40, "\x04nx1x", 5); }, 15503,
            [](const TableFixture&) { return std::string("Unknown encryption engine: \"nx1x\""); }},
        OpenCase{"BadBlockSizeCode", [](TableFixture& f) { f.PatchU32(16, 7); }, 9992,
                 [](const TableFixture& f) { return "\"" + f.Path() + "\" is not a Tessera"; }},
        OpenCase{"DictionaryBlockOfWrongKind", [](TableFixture& f) { f.Patch(4096, "NXDH", 4); },
                 15421,
                 [](const TableFixture& f) {
                   // A record length of 100 gives 4096-byte blocks, so the patch at byte 4096 hits
                   // the signature of block 1.
                   return "not a valid stream block [" + f.Path() + ", block 1]";
                 }}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return info.param.label; });

TEST(HeaderRegistry, IsSortedAndRefusesDuplicates) {
  TnxFileHeaderAccessRegistry registry;
  EXPECT_TRUE(registry.Empty());
  EXPECT_TRUE(registry.Register(Tnx1xHeaderFormat()));
  // This is a different object with the same signature, so the refusal depends on the signature
  // and not on the pointer. The lookup below still returns the first one.
  EXPECT_FALSE(registry.Register(std::make_shared<Tnx1xFileHeaderAccessFactory>()));
  EXPECT_EQ(registry.Find(reinterpret_cast<const uint8_t*>("NX!1")), Tnx1xHeaderFormat());
  EXPECT_EQ(registry.Find(reinterpret_cast<const uint8_t*>("NX!2")), nullptr);
  EXPECT_TRUE(registry.Unregister({'N', 'X', '!', '1'}));
  EXPECT_FALSE(registry.Unregister({'N', 'X', '!', '1'}));
}

TEST(HeaderRegistry, OpeningWithoutAnyFormatFails) {
  TableFixture fixture;
  auto dict = testing::DictionaryWithRecordLength(100);
  fixture.Create(*dict);
  // OpenOnly leaves the opening of the table to the test, which can then pass its own registry.
  fixture.OpenOnly();
  TnxFileHeaderAccessRegistry empty;
  ExpectError([&] { TnxTableFile::Open(fixture.Manager(), fixture.File(), empty); },
              nxe_NoFileHeaderAccess);
}

// The smallest block that holds a record is chosen. A record of 4060 bytes leaves 36 of 4096 and
// fits, while 4064 leaves only 32 and moves up to 8192.
TEST(TableCreate, BlockSizeFollowsTheRecordLength) {
  struct Case {
    int32_t recordLength;
    uint32_t code;
  } cases[] = {{100, 0}, {4060, 0}, {4064, 1}, {4184, 1}, {32000, 3}, {65500, 4}};
  for (const Case& c : cases) {
    TableFixture fixture;
    auto dict = testing::DictionaryWithRecordLength(c.recordLength);
    fixture.Create(*dict);
    EXPECT_EQ(fixture.File().BlockSizeCode(), c.code) << c.recordLength;
    // Create leaves the chosen code in the caller's dictionary as well as in the file.
    EXPECT_EQ(dict->FileDescriptor(0)->BlockSizeCode(), static_cast<int32_t>(c.code));
  }
  TableFixture fixture;
  // At 65536, the largest block size, 65500 still leaves 36 bytes and fits. 65504 leaves 32, and
  // there is no larger block to move to.
  auto tooLong = testing::DictionaryWithRecordLength(65504);
  ExpectError([&] { fixture.Create(*tooLong); }, nxe_MaxRecordSizeExceeded,
              "Maximum record size has been exceeded");
}

}  // namespace
}  // namespace tessera

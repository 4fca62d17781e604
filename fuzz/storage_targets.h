// The bodies of the table-file fuzz targets, shared by the libFuzzer programs (fuzz/*_fuzz.cpp)
// and by the regression test that runs every seed and every input that once crashed as a plain
// test (tests/storage/fuzz/). A damaged file must be refused or reported with the engines'
// exceptions (tessera::Exception); anything else (a crash, a sanitizer report, an escaping
// std::bad_alloc, a hang) is a finding.
//
//   RunTableFile  whole table files: the bytes are the file; it is opened read-only, checked
//                 (the `check` walk) and read record by record in the order of every index,
//                 BLOB fields included (the `export` walk).
//   RunBlobTree   BLOB trees: the bytes replace the contents of the heap data blocks of a sound
//                 table (after each block's common header, block by block); every BLOB is then
//                 measured, read and checked, and written, cut and deleted in a transaction
//                 that is rolled back.
//   RunJournal    journals next to a sound table: the bytes are a journal file "1.n$1" beside
//                 a fresh copy of the table (a record naming the table file "t.nx1" is pointed
//                 at it); recovery runs, then the table is opened, checked and read.
//
// Each target works in a scratch directory of its own process, made on first use.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "infra/endian.h"
#include "infra/exception.h"
#include "storage/dict/data_dictionary.h"
#include "storage/journal/journal_format.h"
#include "storage/journal/journal_recovery.h"
#include "storage/table/table_store.h"

namespace ostrevia_fuzz {

using namespace tessera;

// The directory every target of this process works in.
inline const std::string& ScratchDirectory() {
  static const std::string path = [] {
    std::string base = std::filesystem::temp_directory_path().string() + "/ostrevia_fuzz_XXXXXX";
    const char* made = mkdtemp(base.data());
    if (made == nullptr) std::abort();
    static struct Remover {
      std::string path;
      ~Remover() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } remover{made};
    return std::string(made);
  }();
  return path;
}

inline void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The fields of the sample table.
inline constexpr int32_t kIdField = 0;
inline constexpr int32_t kNameField = 1;
inline constexpr int32_t kMemoField = 2;
inline constexpr int32_t kPictureField = 3;

// The sample table: 4096-byte blocks; Id (32-bit), Name (string of 20), Memo and Picture
// (BLOBs); an index on Name beside the sequential access index. Records of all BLOB shapes:
// none, small (kind 3), in the root (kind 4), lists (kind 5) and a list of lists.
inline std::vector<uint8_t> MakeSampleTable(int records = 6) {
  const std::string path = ScratchDirectory() + "/sample.nx1";
  std::filesystem::remove(path);
  TnxDataDictionary dictionary;
  dictionary.AddField("Id", "", TnxFieldType::nxtInt32, 0);
  dictionary.AddField("Name", "", TnxFieldType::nxtShortString, 20);
  dictionary.AddField("Memo", "", TnxFieldType::nxtBlobMemo, 0);
  dictionary.AddField("Picture", "", TnxFieldType::nxtBlob, 0);
  TnxIndexDescriptor* index =
      dictionary.AddIndex("ByName", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", true);
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(kNameField);
  {
    auto store = TnxTableStore::Create(path, dictionary);
    const size_t memoLengths[] = {0, 5, 300, 5000, 9000, 70000};
    for (int i = 0; i < records; ++i) {
      std::vector<uint8_t> record = store->NewRecord();
      uint8_t value[4];
      putU32(value, static_cast<uint32_t>(i + 1));
      store->Dictionary().SetField(record.data(), kIdField, value);
      uint8_t name[21] = {};
      const std::string text = "name " + std::to_string((i * 7) % records);
      name[0] = static_cast<uint8_t>(text.size());
      std::memcpy(name + 1, text.data(), text.size());
      store->Dictionary().SetField(record.data(), kNameField, name);
      std::vector<TnxBlobFieldValue> blobs;
      const size_t length = memoLengths[i % 6];
      std::string memo(length, 'm');
      for (size_t k = 0; k < length; ++k) memo[k] = static_cast<char>('a' + (k * 7 + i) % 26);
      if (length != 0) blobs.push_back({kMemoField, memo});
      const std::string picture(12 + i, 'p');
      if (i % 2 == 1) blobs.push_back({kPictureField, picture});
      store->InsertRecord(record, blobs);
    }
    store->Close();
  }
  return ReadBytes(path);
}

// Reads a BLOB field in pieces, as long as the BLOB gives bytes.
inline void ReadBlobInPieces(TnxTableStore& store, uint64_t number) {
  const uint32_t length = store.Blobs().BlobLength(store.Transaction(), number);
  std::vector<uint8_t> piece(65536);
  for (uint32_t offset = 0; offset < length;) {
    const uint32_t n = store.Blobs().ReadBlob(store.Transaction(), number, offset,
                                              static_cast<uint32_t>(piece.size()), piece.data());
    if (n == 0) break;
    offset += n;
  }
}

// The check and export walks over an open store. Walks at most a bounded number of entries per
// index (a damaged leaf chain may loop).
inline void WalkStore(TnxTableStore& store) {
  store.Check();
  const TnxDataDictionary& dictionary = store.Dictionary();
  const uint64_t limit = uint64_t{store.RecordCount()} + 64;
  for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
    uint64_t seen = 0;
    try {
      store.ForEachInIndexOrder(i, [&](uint64_t, const uint8_t* record) {
        for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
          const TnxFieldType type = dictionary.FieldDescriptor(f)->FieldType();
          if (type != TnxFieldType::nxtBlob && type != TnxFieldType::nxtBlobMemo &&
              type != TnxFieldType::nxtBlobGraphic) {
            continue;
          }
          try {
            store.ReadBlobField(record, f);
          } catch (const tessera::Exception&) {
          }
        }
        return ++seen < limit;
      });
    } catch (const tessera::Exception&) {
    }
  }
}

inline int RunTableFile(const uint8_t* data, size_t size) {
  const std::string path = ScratchDirectory() + "/input.nx1";
  WriteBytes(path, data, size);
  try {
    TnxTableOpenOptions options;  // read only, shared
    std::unique_ptr<TnxTableStore> store = TnxTableStore::Open(path, options);
    WalkStore(*store);
    store->Close();
  } catch (const tessera::Exception&) {
  }
  return 0;
}

// ---- BLOB trees -------------------------------------------------------------------------

// Where the heap data blocks of the sample table are: byte ranges after each block's common
// header.
struct HeapTemplate {
  std::vector<uint8_t> table;
  std::vector<std::pair<size_t, size_t>> ranges;  // (offset, length)
};

inline const HeapTemplate& BlobTemplate() {
  static const HeapTemplate heap = [] {
    HeapTemplate t;
    t.table = MakeSampleTable();
    constexpr size_t kBlock = 4096;
    for (size_t at = kBlock; at + kBlock <= t.table.size(); at += kBlock) {
      if (std::memcmp(t.table.data() + at, "NXHD", 4) == 0)
        t.ranges.push_back({at + 16, kBlock - 16});
    }
    return t;
  }();
  return heap;
}

// The seed of RunBlobTree: the heap data blocks' contents of the sound sample table.
inline std::vector<uint8_t> BlobTreeSeed() {
  const HeapTemplate& t = BlobTemplate();
  std::vector<uint8_t> seed;
  for (const auto& [offset, length] : t.ranges) {
    seed.insert(seed.end(), t.table.begin() + static_cast<std::ptrdiff_t>(offset),
                t.table.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
  return seed;
}

inline int RunBlobTree(const uint8_t* data, size_t size) {
  const HeapTemplate& t = BlobTemplate();
  std::vector<uint8_t> table = t.table;
  size_t used = 0;
  for (const auto& [offset, length] : t.ranges) {
    const size_t n = std::min(length, size - used);
    std::memcpy(table.data() + offset, data + used, n);
    used += n;
    if (used == size) break;
  }
  const std::string path = ScratchDirectory() + "/blobs.nx1";
  WriteBytes(path, table.data(), table.size());
  try {
    TnxTableOpenOptions options;
    options.readOnly = false;
    std::unique_ptr<TnxTableStore> store = TnxTableStore::Open(path, options);
    const TnxDataDictionary& dictionary = store->Dictionary();
    std::vector<uint64_t> numbers;
    std::vector<uint8_t> buffer(store->Records().RecordLength());
    store->Records().ScanRecords(
        nullptr, {},
        [&](uint64_t, const uint8_t* record) {
          for (const int32_t f : {kMemoField, kPictureField}) {
            uint8_t bytes[8];
            if (!dictionary.GetField(record, f, bytes) && getU64(bytes) != 0) {
              numbers.push_back(getU64(bytes));
            }
          }
          return numbers.size() < 64;
        },
        buffer.data());
    for (const uint64_t number : numbers) {
      try {
        store->Blobs().CheckBlob(nullptr, number);
        ReadBlobInPieces(*store, number);
      } catch (const tessera::Exception&) {
      }
    }
    try {
      store->Blobs().CheckStorage(nullptr);
    } catch (const tessera::Exception&) {
    }
    // The write paths on the damaged trees, undone at the end.
    static const std::vector<uint8_t> text(20000, 'w');
    for (const uint64_t number : numbers) {
      store->StartTransaction();
      try {
        TnxBaseTransaction& transaction = *store->Transaction();
        const uint32_t length = store->Blobs().BlobLength(&transaction, number);
        store->Blobs().WriteBlob(transaction, number, length / 2, 3000, text.data());
        store->Blobs().TruncateBlob(transaction, number, length / 3);
        store->Blobs().WriteBlob(transaction, number, 0, 20000, text.data());
        store->Blobs().DeleteBlob(transaction, number);
      } catch (const tessera::Exception&) {
      }
      store->Rollback();
    }
    store->Close();
  } catch (const tessera::Exception&) {
  }
  return 0;
}

// ---- Journals ---------------------------------------------------------------------------

// The name a journal record gives the table beside it.
inline constexpr const char* kJournalTableName = "t.nx1";

inline const std::vector<uint8_t>& JournalTable() {
  static const std::vector<uint8_t> table = MakeSampleTable(4);
  return table;
}

// A hand-made journal of the sample table: header (flag, kind) and records of (block, image
// kind, image); records name kJournalTableName.
struct SeedRecord {
  uint32_t block;
  TnxJournalImageKind kind;
  std::vector<uint8_t> image;
};
inline std::vector<uint8_t> MakeJournal(uint32_t flag, uint32_t kind,
                                        const std::vector<SeedRecord>& records) {
  std::vector<uint8_t> bytes(kJournalHeaderSize);
  nxEncodeJournalHeader(bytes.data(), {flag, kind});
  for (const SeedRecord& r : records) {
    TnxJournalRecordHeader header;
    header.blockNumber = r.block;
    header.blockSizeCode = 0;
    header.imageKind = static_cast<uint8_t>(r.kind);
    header.fileName = kJournalTableName;
    const size_t start = bytes.size();
    bytes.resize(start + kJournalRecordHeaderSize);
    nxEncodeJournalRecordHeader(bytes.data() + start, header);
    bytes.insert(bytes.end(), r.image.begin(), r.image.end());
  }
  return bytes;
}

// Block `n` of the journal table (4096 bytes).
inline std::vector<uint8_t> JournalTableBlock(uint32_t n) {
  const std::vector<uint8_t>& table = JournalTable();
  const auto at = table.begin() + static_cast<std::ptrdiff_t>(n) * 4096;
  return std::vector<uint8_t>(at, at + 4096);
}

// Seeds: a rollback journal of blocks 0 and 2, a commit journal of block 0 and a new block, a
// journal with both images, an incomplete one.
inline std::vector<std::vector<uint8_t>> JournalSeeds() {
  const uint32_t blocks = static_cast<uint32_t>(JournalTable().size() / 4096);
  std::vector<uint8_t> changed = JournalTableBlock(2);
  changed[100] ^= 0x5A;
  std::vector<uint8_t> grown = JournalTableBlock(0);
  putU32(grown.data() + 32, blocks + 1);
  std::vector<uint8_t> fresh(4096, 0);
  std::memcpy(fresh.data(), "DEAD", 4);
  putU32(fresh.data() + 4, blocks);
  putU32(fresh.data() + 16, 0xFFFFFFFFu);
  using K = TnxJournalImageKind;
  return {
      MakeJournal(kJournalComplete, 2,
                  {{0, K::kBefore, JournalTableBlock(0)}, {2, K::kBefore, changed}}),
      MakeJournal(kJournalComplete, 1, {{0, K::kAfter, grown}, {blocks, K::kAfter, fresh}}),
      MakeJournal(kJournalComplete, 0,
                  {{2, K::kBefore, JournalTableBlock(2)}, {2, K::kAfter, changed}}),
      MakeJournal(kJournalIncomplete, 2, {{1, K::kBefore, JournalTableBlock(1)}}),
  };
}

// Swallows what recovery reports; kind-0 journals are redone.
class QuietHook : public TnxJournalRecoveryHook {
 public:
  bool ApplyAfterImages(const std::string&) override { return true; }
  void JournalSkipped(const std::string&) override {}
  void ApplyFailed(const std::string&, const EnxBaseException&) override {}
  void JournalFailed(const std::string&, const EnxBaseException&) override {}
};

inline int RunJournal(const uint8_t* data, size_t size) {
  const std::string directory = ScratchDirectory() + "/journal";
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  std::filesystem::create_directory(directory, ignored);
  const std::string table = directory + "/" + kJournalTableName;
  WriteBytes(table, JournalTable().data(), JournalTable().size());
  // Records that name the table by its short name are pointed at it.
  std::vector<uint8_t> journal(data, data + size);
  for (size_t at = kJournalHeaderSize; at + kJournalRecordHeaderSize <= journal.size();) {
    uint8_t* name = journal.data() + at + kRecordOffsetFileName;
    if (name[0] == std::strlen(kJournalTableName) &&
        std::memcmp(name + 1, kJournalTableName, name[0]) == 0 && table.size() <= 255) {
      std::memset(name, 0, kRecordNameFieldSize);
      name[0] = static_cast<uint8_t>(table.size());
      std::memcpy(name + 1, table.data(), table.size());
    }
    const uint8_t code = journal[at + kRecordOffsetBlockSizeCode];
    at += kJournalRecordHeaderSize + (size_t{4096} << (code > 4 ? 4 : code));
  }
  WriteBytes(directory + "/1.n$1", journal.data(), journal.size());
  QuietHook hook;
  TnxJournalRecoveryContext context;
  context.hook = &hook;
  try {
    nxRecoverJournals(context, directory);
  } catch (const tessera::Exception&) {
  }
  try {
    std::unique_ptr<TnxTableStore> store = TnxTableStore::Open(table);
    WalkStore(*store);
    store->Close();
  } catch (const tessera::Exception&) {
  }
  return 0;
}

}  // namespace ostrevia_fuzz

// Shared pieces of the crash tests: the table they change (a record with a number, a counter,
// a 200-byte code that the second index orders by, and a memo), the model of what the table
// should hold, and an export of what it does hold, record by record with memo texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "infra/endian.h"
#include "storage/dict/data_dictionary.h"
#include "storage/table/table_store.h"

namespace tessera::crashtest {

// Field numbers of the crash table.
inline constexpr int32_t kIdField = 0;
inline constexpr int32_t kCountField = 1;
inline constexpr int32_t kCodeField = 2;
inline constexpr int32_t kMemoField = 3;
// The code is long so that a leaf of the "ByCode" index holds few keys and a handful of
// inserts splits it.
inline constexpr int32_t kCodeUnits = 200;
inline constexpr int32_t kByCodeIndex = 1;

// The dictionary: Id, Count (32-bit integers), Code (byte array, the key of index 1 "ByCode",
// no duplicates) and Memo; index 0 is the sequential access index.
inline std::unique_ptr<TnxDataDictionary> CrashDictionary() {
  auto dictionary = std::make_unique<TnxDataDictionary>();
  dictionary->AddField("Id", "", TnxFieldType::nxtInt32, 0);
  dictionary->AddField("Count", "", TnxFieldType::nxtInt32, 0);
  dictionary->AddField("Code", "", TnxFieldType::nxtByteArray, kCodeUnits);
  dictionary->AddField("Memo", "", TnxFieldType::nxtBlobMemo, 0);
  TnxIndexDescriptor* index =
      dictionary->AddIndex("ByCode", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
  static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor())->AddKeyField(kCodeField);
  return dictionary;
}

// A memo text of `length` bytes that names the record and the version it was written in, so
// that a memo of another record or version, or one cut short, never compares equal.
inline std::string MemoText(uint32_t id, uint32_t version, size_t length) {
  std::string text;
  text.reserve(length + 32);
  uint32_t state = id * 2654435761u + version * 40503u + 1;
  while (text.size() < length) {
    state = state * 1103515245u + 12345u;
    text += "<" + std::to_string(id) + "/" + std::to_string(version) + ":" +
            static_cast<char>('a' + (state >> 16) % 26) + ">";
  }
  text.resize(length);
  return text;
}

// One record as the model has it and as the export reads it.
struct RowModel {
  uint32_t count = 0;
  std::string memo;
  bool operator==(const RowModel&) const = default;
};
// Records by Id.
using TableModel = std::map<uint32_t, RowModel>;

inline std::string Describe(const TableModel& model) {
  std::ostringstream out;
  out << model.size() << " records:";
  for (const auto& [id, row] : model) {
    out << " " << id << "(count " << row.count << ", memo " << row.memo.size() << " bytes)";
  }
  return out.str();
}

// The code bytes of record `id`: the Id big-endian first, so that the index orders by Id.
inline std::vector<uint8_t> CodeOf(uint32_t id) {
  std::vector<uint8_t> code(kCodeUnits, static_cast<uint8_t>('0' + id % 10));
  code[0] = static_cast<uint8_t>(id >> 24);
  code[1] = static_cast<uint8_t>(id >> 16);
  code[2] = static_cast<uint8_t>(id >> 8);
  code[3] = static_cast<uint8_t>(id);
  return code;
}

// Inserts record `id` with `row` through the store (in the store's transaction when one is
// open). Returns the reference.
inline uint64_t InsertRow(TnxTableStore& store, uint32_t id, const RowModel& row) {
  const TnxDataDictionary& dictionary = store.Dictionary();
  std::vector<uint8_t> record = store.NewRecord();
  uint8_t value[4];
  putU32(value, id);
  dictionary.SetField(record.data(), kIdField, value);
  putU32(value, row.count);
  dictionary.SetField(record.data(), kCountField, value);
  dictionary.SetField(record.data(), kCodeField, CodeOf(id).data());
  return store.InsertRecord(record, {{kMemoField, row.memo}});
}

// Changes the counter and the memo of the stored record `ref` to those of `row`, inside the
// store's open transaction. The code (the key) stays.
inline void UpdateRow(TnxTableStore& store, uint64_t ref, const RowModel& row) {
  const TnxDataDictionary& dictionary = store.Dictionary();
  std::vector<uint8_t> record;
  store.ReadRecord(ref, record);
  uint8_t value[4];
  putU32(value, row.count);
  dictionary.SetField(record.data(), kCountField, value);
  store.Records().UpdateRecord(*store.Transaction(), ref, record.data(), nullptr);
  store.WriteBlobField(ref, kMemoField, row.memo);
}

// What the table holds, read in the order of the "ByCode" index, with the reference of each
// record by Id. A record whose code does not match its Id, or an Id seen twice, is recorded
// in `faults`.
struct TableExport {
  TableModel rows;
  std::map<uint32_t, uint64_t> refs;
  std::vector<std::string> faults;
};

inline TableExport ExportTable(TnxTableStore& store) {
  TableExport result;
  const TnxDataDictionary& dictionary = store.Dictionary();
  uint32_t previous = 0;
  bool first = true;
  store.ForEachInIndexOrder(kByCodeIndex, [&](uint64_t ref, const uint8_t* record) {
    uint8_t value[4];
    const bool idNull = dictionary.GetField(record, kIdField, value);
    const uint32_t id = getU32(value);
    RowModel row;
    if (!dictionary.GetField(record, kCountField, value)) row.count = getU32(value);
    std::vector<uint8_t> code(kCodeUnits);
    dictionary.GetField(record, kCodeField, code.data());
    row.memo = store.ReadBlobField(record, kMemoField);
    if (idNull) result.faults.push_back("a record without an Id");
    if (code != CodeOf(id)) result.faults.push_back("record " + std::to_string(id) + ": code");
    if (!first && id <= previous) {
      result.faults.push_back("record " + std::to_string(id) + " out of index order");
    }
    if (!result.rows.emplace(id, row).second) {
      result.faults.push_back("record " + std::to_string(id) + " twice");
    }
    result.refs[id] = ref;
    previous = id;
    first = false;
    return true;
  });
  if (store.RecordCount() != result.rows.size()) {
    result.faults.push_back("record count " + std::to_string(store.RecordCount()) + ", index " +
                            std::to_string(result.rows.size()));
  }
  return result;
}

inline std::string JoinFaults(const std::vector<std::string>& faults) {
  std::string text;
  for (const std::string& fault : faults) text += "\n  " + fault;
  return text;
}

}  // namespace tessera::crashtest

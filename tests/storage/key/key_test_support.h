// A small table for the key engine tests: a dictionary with chosen fields, one composite index
// over some of them, the index's key engine, and helpers to fill records and build keys.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exception.h"
#include "storage/dict/data_dictionary.h"
#include "storage/key/collation.h"
#include "storage/key/composite_key_engine.h"
#include "storage/key/key_engine.h"
#include "storage/dict/record_layout.h"
#include "tests/storage/dict/dict_test_support.h"

namespace tessera::keytest {

// Errors are checked with tessera::testing::ExpectError (tests/storage/dict/dict_test_support.h).
using tessera::testing::ExpectError;

struct FieldDef {
  TnxFieldType type;
  int32_t units = 0;
};

// How one key field is described: KeyFieldDef(2).Descending().WithEngine("NumbersOnly").
struct KeyFieldDef {
  KeyFieldDef(int32_t fieldNumber = 0) : field(fieldNumber) {}  // NOLINT: implicit on purpose
  KeyFieldDef& Descending() {
    ascending = false;
    return *this;
  }
  KeyFieldDef& WithEngine(std::string name) {
    engine = std::move(name);
    return *this;
  }
  // A TnxTextKeyFieldDescriptor.
  KeyFieldDef& WithIgnoreCase(bool ignore) {
    ignoreCase = ignore;
    return *this;
  }
  // A TnxExtTextKeyFieldDescriptor (flags.ignoreCase is its ignore-case flag).
  KeyFieldDef& WithLocale(int32_t id, TnxCollationFlags options = {}) {
    locale = id;
    flags = options;
    return *this;
  }

  int32_t field = 0;
  bool ascending = true;
  std::string engine;              // comparison engine name
  std::optional<bool> ignoreCase;  // set: a TnxTextKeyFieldDescriptor
  std::optional<int32_t> locale;   // set: a TnxExtTextKeyFieldDescriptor
  TnxCollationFlags flags;
};

class KeyTable {
 public:
  // Fields f0, f1 ... of the given types; one index "key" over `keyFields`; the key engine.
  KeyTable(const std::vector<FieldDef>& fields, const std::vector<KeyFieldDef>& keyFields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      dictionary_.AddField("f" + std::to_string(i), "", fields[i].type, fields[i].units);
    }
    TnxIndexDescriptor* index =
        dictionary_.AddIndex("key", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", true);
    key_ = dynamic_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor());
    for (const KeyFieldDef& shape : keyFields) {
      const char* className = shape.locale       ? "TnxExtTextKeyFieldDescriptor"
                              : shape.ignoreCase ? "TnxTextKeyFieldDescriptor"
                                                 : "TnxKeyFieldDescriptor";
      TnxKeyFieldDescriptor* keyField = key_->AddKeyField(shape.field, className);
      keyField->SetAscending(shape.ascending);
      keyField->SetComparisonEngineName(shape.engine);
      if (auto* text = dynamic_cast<TnxTextKeyFieldDescriptor*>(keyField)) {
        text->SetIgnoreCase(shape.ignoreCase.value_or(shape.flags.ignoreCase));
      }
      if (auto* ext = dynamic_cast<TnxExtTextKeyFieldDescriptor*>(keyField)) {
        ext->SetLocale(*shape.locale);
        ext->SetIgnoreKanaType(shape.flags.ignoreKanaType);
        ext->SetIgnoreNonSpace(shape.flags.ignoreNonSpace);
        ext->SetIgnoreSymbols(shape.flags.ignoreSymbols);
        ext->SetIgnoreWidth(shape.flags.ignoreWidth);
        ext->SetStringSort(shape.flags.stringSort);
      }
    }
    dictionary_.Prepare();
  }

  TnxDataDictionary& Dictionary() { return dictionary_; }
  TnxCompKeyDescriptor& KeyDescriptor() { return *key_; }

  // The key engine (created on first use).
  const TnxCompositeKeyEngine& Engine() {
    if (!engine_) {
      engine_ = CreateKeyEngine(*key_);
      composite_ = dynamic_cast<TnxCompositeKeyEngine*>(engine_.get());
    }
    return *composite_;
  }

  // A new record, all fields null.
  std::vector<uint8_t> NewRecord() const {
    std::vector<uint8_t> record(static_cast<size_t>(dictionary_.RecordLength()));
    dictionary_.InitRecord(record.data());
    return record;
  }

  // Writes a value into a field (clearing its null flag); fails the test when it does not fit.
  void Set(std::vector<uint8_t>& record, int32_t field, const TnxFieldValue& value) const {
    const TnxFieldDescriptor* d = dictionary_.FieldDescriptor(field);
    ASSERT_TRUE(WriteFieldValue(d->FieldType(), d->Units(),
                                dictionary_.FieldPtr(record.data(), field), value))
        << "field " << field;
    dictionary_.SetNull(record.data(), field, false);
  }

  // Writes the field's raw bytes (clearing its null flag).
  void SetRaw(std::vector<uint8_t>& record, int32_t field,
              const std::vector<uint8_t>& bytes) const {
    const TnxFieldDescriptor* d = dictionary_.FieldDescriptor(field);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(d->Length()));
    dictionary_.SetField(record.data(), field, bytes.data());
  }

  // A record whose field `field` holds `value` (a null optional leaves it null).
  std::vector<uint8_t> RecordWith(int32_t field, const std::optional<TnxFieldValue>& value) {
    std::vector<uint8_t> record = NewRecord();
    if (value) Set(record, field, *value);
    return record;
  }

  std::vector<uint8_t> Key(const std::vector<uint8_t>& record, int32_t fieldCount = 0,
                           int32_t partialLength = 0) {
    std::vector<uint8_t> key(static_cast<size_t>(Engine().KeyLength()));
    Engine().BuildKey(record.data(), 0, key.data(), fieldCount, partialLength);
    return key;
  }

  int Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int32_t fieldCount = 0,
              int32_t partialLength = 0) {
    return Engine().CompareKeys(a.data(), b.data(), fieldCount, partialLength);
  }

 private:
  TnxDataDictionary dictionary_;
  TnxCompKeyDescriptor* key_ = nullptr;
  std::unique_ptr<TnxBaseKeyEngine> engine_;
  TnxCompositeKeyEngine* composite_ = nullptr;
};

// Compares two whole keys through the engine's direct order (see TnxDirectKeyOrder).
// Requires: order.Direct().
inline int DirectCompare(const TnxDirectKeyOrder& order, const uint8_t* a, const uint8_t* b) {
  const int c = nxCompareValues(order.Value(a), order.Value(b));
  return order.descending ? -c : c;
}

// A one-field table keyed by that field.
inline std::unique_ptr<KeyTable> SingleFieldTable(FieldDef field, KeyFieldDef keyField = {}) {
  keyField.field = 0;
  return std::make_unique<KeyTable>(std::vector<FieldDef>{field},
                                    std::vector<KeyFieldDef>{keyField});
}

}  // namespace tessera::keytest

// Test helper: whether two open data sets hold the same records, value by value in their native
// form (the bytes a field's GetData gives, the content of BLOB fields), with the same bookmarks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/data/dataset.h"

namespace platform {

// The native bytes of `field` in the current record ("null" when it is null).
inline std::string NativeOf(const TField& field) {
  if (field.IsNull()) return "null";
  if (field.IsBlob()) return "blob:" + field.AsString();
  if (field.DataType() == TFieldType::ftWideString) return "wide:" + field.AsString();
  std::string bytes(static_cast<std::size_t>(field.DataSize()), '\0');
  field.GetData(bytes.data());
  return bytes;
}

// Walks both sets from their first record (they are left on their last).
inline void ExpectSameRecords(TDataSet& expected, TDataSet& actual) {
  ASSERT_EQ(expected.Fields().Count(), actual.Fields().Count());
  EXPECT_EQ(expected.RecordCount(), actual.RecordCount());
  expected.First();
  actual.First();
  for (int record = 1; !expected.Eof(); ++record, expected.Next(), actual.Next()) {
    SCOPED_TRACE("record " + std::to_string(record));
    ASSERT_FALSE(actual.Eof());
    EXPECT_EQ(expected.Bookmark(), actual.Bookmark());
    EXPECT_EQ(expected.RecNo(), actual.RecNo());
    for (int i = 0; i < expected.Fields().Count(); ++i) {
      const TField& e = *expected.Fields()[i];
      const TField& a = *actual.Fields()[i];
      EXPECT_EQ(e.FieldName(), a.FieldName());
      EXPECT_EQ(e.DataType(), a.DataType()) << e.FieldName();
      EXPECT_EQ(NativeOf(e), NativeOf(a)) << e.FieldName();
    }
  }
  EXPECT_TRUE(actual.Eof());
}

}  // namespace platform

/*
 * Checks the data dictionary, which describes a table's files, fields and indexes, and the record
 * layout worked out from them. Tests build a dictionary with the Add methods, call Prepare to
 * validate it and fix the layout, and then read geometry or work on record buffers. Errors come at
 * two stages: the Add methods refuse bad names, classes and numbers at once, while Prepare refuses
 * what can be judged only on the whole. Much of the file is tables of cases, each run on a
 * dictionary of its own so that one case cannot affect the next.
 */
#include "storage/dict/data_dictionary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "infra/endian.h"
#include "tests/storage/dict/dati_dictionary.h"
#include "tests/storage/dict/dict_test_support.h"

namespace tessera {
namespace {

using testing::ExpectError;
using T = TnxFieldType;

// ---- A new dictionary --------------------------------------------------------------------------

TEST(DataDictionaryTest, NewDictionaryHoldsTheMainFileAndTheSequentialAccessIndex) {
  // The constructor already adds file 0 and one index. Later tests depend on this: indexes they
  // add start at number 1 unless they call RemoveIndex(0) first.
  TnxDataDictionary dictionary;
  EXPECT_EQ(dictionary.Version(), 2);
  EXPECT_EQ(dictionary.FileFormatSignature(), "NX!1");
  EXPECT_EQ(dictionary.EncryptionEngine(), "");
  EXPECT_EQ(dictionary.StreamEngine(), "nx1xDefault");
  EXPECT_EQ(dictionary.AutoIncEngine(), "nx1xDefault");
  EXPECT_EQ(dictionary.IndicesEngine(), "nx1xDefault");
  EXPECT_EQ(dictionary.RecordDescriptor(), nullptr);
  EXPECT_EQ(dictionary.BlobDescriptor(), nullptr);
  EXPECT_EQ(dictionary.FieldCount(), 0);

  ASSERT_EQ(dictionary.FileCount(), 1);
  const TnxFileDescriptor& file = *dictionary.FileDescriptor(0);
  EXPECT_EQ(file.Extension(), "nx1");
  EXPECT_EQ(file.FileType(), 0);
  EXPECT_EQ(file.BlockSizeCode(), 0);
  EXPECT_EQ(file.BlockSize(), 4096u);
  EXPECT_EQ(file.Description(), "Data/DataDict File");
  EXPECT_EQ(file.InitialSize(), 4);
  EXPECT_EQ(file.GrowSize(), 1);

  ASSERT_EQ(dictionary.IndexCount(), 1);
  const TnxIndexDescriptor& index = *dictionary.IndexDescriptor(0);
  EXPECT_EQ(index.Name(), "Sequential Access Index");
  EXPECT_EQ(index.Description(), "Sequential Access Index");
  EXPECT_EQ(index.FileNumber(), 0);
  EXPECT_EQ(index.IndexEngineName(), "nx1xDefault");
  EXPECT_FALSE(index.AllowDups());
  ASSERT_NE(dynamic_cast<const TnxRefKeyDescriptor*>(index.KeyDescriptor()), nullptr);
  EXPECT_EQ(index.KeyDescriptor()->KeyLength(), 8);
  EXPECT_EQ(index.KeyDescriptor()->KeyEngineName(), "RefDefault");
  EXPECT_EQ(dictionary.DefaultIndex(), 0);
}

TEST(DataDictionaryTest, ClearLeavesNoFileFieldOrIndex) {
  auto dictionary = testing::MakeDatiDictionary();
  dictionary->Clear();
  EXPECT_TRUE(testing::IsCleared(*dictionary));
  // After Clear the version and the stream engine name have the values of a new dictionary.
  EXPECT_EQ(dictionary->Version(), 2);
  EXPECT_EQ(dictionary->StreamEngine(), "nx1xDefault");
}

// ---- Geometry ----------------------------------------------------------------------------------

TEST(DataDictionaryTest, DatiGeometry) {
  auto dictionary = testing::MakeDatiDictionary();
  EXPECT_EQ(dictionary->FieldCount(), 83);
  // The 83 fields take 4170 bytes. The null flags start at the next multiple of 4, 4172, and need
  // three 32-bit words for 83 bits, so the record is 4172 + 12 = 4184 bytes long.
  EXPECT_EQ(dictionary->FieldBytes(), 4170);
  EXPECT_EQ(dictionary->NullFlagOffset(), 4172);
  EXPECT_EQ(dictionary->RecordLength(), 4184);
  EXPECT_EQ(dictionary->FileDescriptor(0)->BlockSize(), 8192u);

  struct Case {
    const char* name;
    int32_t offset;
    int32_t length;
    int32_t units;
  };
  // Length includes what the type adds to its units: "Cognome" has 35 units and 36 bytes. Offsets
  // follow from the field before: "Provincia" at 110 with 3 bytes puts "Data" at 113, and its 4
  // bytes put "Qualifica" at 117. "TotalePesiA2" ends at 4168 + 2 = 4170, the total of the field
  // bytes.
  const Case cases[] = {
      {"Anno", 0, 2, 4},
      {"Cognome", 2, 36, 35},
      {"Provincia", 110, 3, 2},
      {"Data", 113, 4, 0},
      {"Qualifica", 117, 31, 30},
      {"Ufficio3112", 173, 256, 255},
      {"Precedenti", 962, 8, 0},
      {"Idoneita", 1010, 11, 10},
      {"Coniuge", 1319, 101, 100},
      {"Varie", 3862, 8, 0},
      {"Peso1", 3966, 2, 2},
      {"Peso4", 3972, 2, 2},
      {"Attivita5", 3974, 8, 0},
      {"Peso8", 4044, 2, 2},
      {"C2", 4158, 8, 0},
      {"TotalePesiA1", 4166, 2, 2},
      {"TotalePesiA2", 4168, 2, 2},
  };
  for (const Case& c : cases) {
    const int32_t number = dictionary->FieldByName(c.name);
    // A fatal check, because a name that is not found gives a negative number, which must not be
    // used to fetch a descriptor.
    ASSERT_GE(number, 0) << c.name;
    const TnxFieldDescriptor& field = *dictionary->FieldDescriptor(number);
    EXPECT_EQ(field.Offset(), c.offset) << c.name;
    EXPECT_EQ(field.Length(), c.length) << c.name;
    EXPECT_EQ(field.Units(), c.units) << c.name;
  }
  EXPECT_EQ(dictionary->DefaultValueFields().size(), 10u);
  EXPECT_TRUE(dictionary->HasBlobFields());
  EXPECT_FALSE(dictionary->HasRequiredFields());
}

TEST(DataDictionaryTest, FieldsLieBackToBackAndTheNullFlagsFollowAtTheNextMultipleOfFour) {
  struct Case {
    const char* what;
    std::vector<std::pair<T, int32_t>> fields;
    int32_t version;
    int32_t fieldBytes;
    int32_t nullFlagOffset;
    int32_t recordLength;
  };
  // The odd mix is 1 + 10 + (3 + 1) * 2 = 19 bytes. Version 2 moves the flags to 20, and one flag
  // word ends the record at 24. Version 1 puts the flags straight at 19; they end at 23, and the
  // record is still rounded up to 24. With 33 fields the flags start at 36 and take two words,
  // giving 44.
  const Case cases[] = {
      {"one boolean", {{T::nxtBoolean, 0}}, 2, 1, 4, 8},
      {"one boolean, version 1", {{T::nxtBoolean, 0}}, 1, 1, 1, 8},
      {"exactly four bytes", {{T::nxtInt32, 10}}, 2, 4, 4, 8},
      {"odd mix", {{T::nxtByte, 3}, {T::nxtExtended, 0}, {T::nxtWideString, 3}}, 2, 19, 20, 24},
      {"odd mix, version 1",
       {{T::nxtByte, 3}, {T::nxtExtended, 0}, {T::nxtWideString, 3}},
       1,
       19,
       19,
       24},
      {"32 fields need one flag word", std::vector<std::pair<T, int32_t>>(32, {T::nxtChar, 1}), 2,
       32, 32, 36},
      {"33 fields need two flag words", std::vector<std::pair<T, int32_t>>(33, {T::nxtChar, 1}), 2,
       33, 36, 44},
  };
  for (const Case& c : cases) {
    TnxDataDictionary dictionary;
    dictionary.SetVersion(c.version);
    // Adds up the lengths so far, which is the offset the next field must have if no gap is left
    // for alignment.
    int32_t expectedOffset = 0;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      TnxFieldDescriptor* field =
          dictionary.AddField("F" + std::to_string(i), "", c.fields[i].first, c.fields[i].second);
      EXPECT_EQ(field->Offset(), expectedOffset) << c.what << " field " << i;
      expectedOffset += field->Length();
    }
    dictionary.Prepare();
    EXPECT_EQ(dictionary.FieldBytes(), c.fieldBytes) << c.what;
    EXPECT_EQ(dictionary.NullFlagOffset(), c.nullFlagOffset) << c.what;
    EXPECT_EQ(dictionary.RecordLength(), c.recordLength) << c.what;
  }
}

TEST(DataDictionaryTest, UnitsAreStoredPerTypeAndGiveTheFieldLength) {
  struct Case {
    T type;
    int32_t units;
    int32_t decimals;
    int32_t storedUnits;
    int32_t storedDecimals;
    int32_t length;
  };
  // Units out of range are stored as the type's largest value, not refused: a Byte field with 4 or
  // -1 gets 3. Char types always get 1 here and AutoInc and RecRev 10. Dates, times and BLOBs get
  // 0. Decimals survive for the floating types and Currency, and are dropped for the others tried.
  // A short string stops at 255 units, while a null-terminated one keeps 300. A wide string of 10
  // needs (10 + 1) * 2 = 22 bytes.
  const Case cases[] = {
      {T::nxtBoolean, 7, 2, 0, 0, 1},
      {T::nxtChar, 9, 0, 1, 0, 1},
      {T::nxtWideChar, 9, 0, 1, 0, 2},
      {T::nxtByte, 3, 0, 3, 0, 1},
      {T::nxtByte, 4, 0, 3, 0, 1},
      {T::nxtByte, -1, 0, 3, 0, 1},
      {T::nxtWord16, 0, 0, 0, 0, 2},
      {T::nxtWord16, 6, 0, 5, 0, 2},
      {T::nxtWord32, 10, 0, 10, 0, 4},
      {T::nxtWord32, 11, 0, 10, 0, 4},
      {T::nxtInt8, 2, 0, 2, 0, 1},
      {T::nxtInt8, 99, 0, 3, 0, 1},
      {T::nxtInt16, 4, 0, 4, 0, 2},
      {T::nxtInt16, 6, 0, 5, 0, 2},
      {T::nxtInt32, 12, 0, 10, 0, 4},
      {T::nxtInt64, 20, 0, 20, 0, 8},
      {T::nxtInt64, 21, 0, 20, 0, 8},
      {T::nxtAutoInc, 3, 0, 10, 0, 4},
      {T::nxtSingle, 7, 2, 7, 2, 4},
      {T::nxtDouble, 15, 4, 15, 4, 8},
      {T::nxtExtended, 18, 6, 18, 6, 10},
      {T::nxtCurrency, 19, 4, 19, 4, 8},
      {T::nxtDate, 8, 1, 0, 0, 4},
      {T::nxtTime, 8, 0, 0, 0, 4},
      {T::nxtDateTime, 8, 0, 0, 0, 8},
      {T::nxtInterval, 8, 0, 0, 0, 8},
      {T::nxtBlob, 8, 0, 0, 0, 8},
      {T::nxtBlobMemo, 100, 0, 0, 0, 8},
      {T::nxtBlobGraphic, 1, 0, 0, 0, 8},
      {T::nxtByteArray, 16, 3, 16, 0, 16},
      {T::nxtShortString, 2, 0, 2, 0, 3},
      {T::nxtShortString, 255, 0, 255, 0, 256},
      {T::nxtShortString, 300, 0, 255, 0, 256},
      {T::nxtNullString, 300, 0, 300, 0, 301},
      {T::nxtWideString, 10, 0, 10, 0, 22},
      {T::nxtRecRev, 0, 0, 10, 0, 4},
  };
  for (const Case& c : cases) {
    TnxDataDictionary dictionary;
    const TnxFieldDescriptor* field =
        dictionary.AddField("F", "", c.type, c.units, c.decimals, false);
    const std::string what =
        std::string(FieldTypeName(c.type)) + " units " + std::to_string(c.units);
    EXPECT_EQ(field->Units(), c.storedUnits) << what;
    EXPECT_EQ(field->Decimals(), c.storedDecimals) << what;
    EXPECT_EQ(field->Length(), c.length) << what;
    // With a single field the total equals its length. It is available here without a call to
    // Prepare.
    EXPECT_EQ(dictionary.FieldBytes(), c.length) << what;
  }
}

TEST(DataDictionaryTest, RequiredIsClearedForEngineFilledTypes) {
  TnxDataDictionary dictionary;
  // The last argument asks for a required field, but the engine supplies these values itself, so
  // the flag is dropped without an error.
  EXPECT_FALSE(dictionary.AddField("A", "", T::nxtAutoInc, 0, 0, true)->Required());
  EXPECT_FALSE(dictionary.AddField("R", "", T::nxtRecRev, 0, 0, true)->Required());
  TnxFieldDescriptor* plain = dictionary.AddField("P", "", T::nxtInt32, 0, 0, true);
  EXPECT_TRUE(plain->Required());
  // The setter follows the same rule as AddField, so the flag cannot be turned on afterwards
  // either.
  dictionary.FieldDescriptor(0)->SetRequired(true);
  EXPECT_FALSE(dictionary.FieldDescriptor(0)->Required());
}

// ---- Refusals when adding ----------------------------------------------------------------------

TEST(DataDictionaryTest, AddFieldRefusals) {
  struct Case {
    const char* what;
    const char* name;
    const char* className;
    T type;
    int32_t units;
    int32_t code;
    const char* text;
  };
  // Names are compared without regard to case, and this includes 8-bit letters: \xC0 and \xE0 are
  // the two cases of one letter. A class name must be registered and also be of the right kind, so
  // a file descriptor class is refused for a field. The last case needs (2^30 + 1) * 2 =
  // 2147483650 bytes, more than a signed 32-bit length can hold.
  const Case cases[] = {
      {"duplicate name", "Nome", "TnxFieldDescriptor", T::nxtInt16, 0, 10009,
       "Duplicated field name: Nome"},
      {"duplicate name in another case", "NOME", "TnxFieldDescriptor", T::nxtInt16, 0, 10009,
       "Duplicated field name: NOME"},
      {"accented duplicate in another case", "\xC0nno", "TnxFieldDescriptor", T::nxtInt16, 0, 10009,
       "Duplicated field name: \xC0nno"},
      {"unknown class", "Other", "TnxNoSuchFieldDescriptor", T::nxtInt16, 0, 15499,
       "FieldDescriptor class is not supported: TnxNoSuchFieldDescriptor"},
      {"class of another kind", "Other", "TnxFileDescriptor", T::nxtInt16, 0, 15499,
       "FieldDescriptor class is not supported: TnxFileDescriptor"},
      {"negative string units", "Other", "TnxFieldDescriptor", T::nxtNullString, -2, 10001, ""},
      {"record beyond 2^31 bytes", "Other", "TnxFieldDescriptor", T::nxtWideString, 1 << 30, 10001,
       ""},
  };
  for (const Case& c : cases) {
    TnxDataDictionary dictionary;
    dictionary.AddField("Nome", "", T::nxtShortString, 10);
    dictionary.AddField("\xE0nno", "", T::nxtInt16, 4);
    // Comparing the stored form before and after shows that a refused field leaves no trace,
    // neither a half-made descriptor nor a changed offset.
    const std::vector<uint8_t> before = dictionary.SaveToStream();
    SCOPED_TRACE(c.what);
    ExpectError([&] { dictionary.AddField(c.name, "", c.className, c.type, c.units, 0, false); },
                c.code, c.text);
    EXPECT_EQ(dictionary.SaveToStream(), before) << "the dictionary changed";
  }
}

TEST(DataDictionaryTest, AddFileRefusals) {
  struct Case {
    const char* what;
    const char* extension;
    int32_t blockSizeCode;
    int32_t fileType;
    int32_t code;
    const char* text;
  };
  // A dictionary may have one file of type 0 and one of type 2. The constructor has made the
  // first, "nx1", and the loop adds the second, "blb", so another of either type is refused. The
  // remaining cases use type 1, which has no such limit here, so that the extension, block size or
  // class is what fails.
  const Case cases[] = {
      {"empty extension", "", 0, 1, 10042, "Invalid file extension: \"\""},
      {"double quote", "a\"b", 0, 1, 10042, "Invalid file extension: \"a\"b\""},
      {"asterisk", "a*", 0, 1, 10042, "Invalid file extension: \"a*\""},
      {"full stop", "a.b", 0, 1, 10042, "Invalid file extension: \"a.b\""},
      {"slash", "a/b", 0, 1, 10042, "Invalid file extension: \"a/b\""},
      {"colon", "a:", 0, 1, 10042, "Invalid file extension: \"a:\""},
      {"less than", "<a", 0, 1, 10042, "Invalid file extension: \"<a\""},
      {"greater than", "a>", 0, 1, 10042, "Invalid file extension: \"a>\""},
      {"question mark", "a?", 0, 1, 10042, "Invalid file extension: \"a?\""},
      {"backslash", "..\\x", 0, 1, 10042, "Invalid file extension: \"..\\x\""},
      {"vertical bar", "a|b", 0, 1, 10042, "Invalid file extension: \"a|b\""},
      {"second data file", "dat", 0, 0, 10004, "A data file has already been defined"},
      {"duplicate extension", "NX1", 0, 1, 10009, "Duplicated file extension: \"NX1\""},
      {"second BLOB file", "bl2", 0, 2, 10004, "A BLOB file has already been defined"},
      {"block-size code too big", "idx", 5, 1, 10004, "5 is not a valid BlockSize"},
      {"negative block-size code", "idx", -1, 1, 10004, "-1 is not a valid BlockSize"},
      {"unknown class", "idx", 0, 1, 15499, "FileDescriptor class is not supported: TnxNope"},
  };
  for (const Case& c : cases) {
    TnxDataDictionary dictionary;
    dictionary.AddFile("blb", 1, "TnxFileDescriptor", "memos", 2);
    SCOPED_TRACE(c.what);
    // The class to use is chosen by the case's label. Changing the text "unknown class" in the
    // table without changing it here would run that case with a valid class.
    const char* className =
        std::string_view(c.what) == "unknown class" ? "TnxNope" : "TnxFileDescriptor";
    ExpectError(
        [&] { dictionary.AddFile(c.extension, c.blockSizeCode, className, "", c.fileType); },
        c.code, c.text);
    EXPECT_EQ(dictionary.FileCount(), 2);
  }
  TnxDataDictionary dictionary;
  // Code 4 is the largest block-size code, 4096 << 4 = 65536 bytes; code 5 is refused above.
  const TnxFileDescriptor* file = dictionary.AddFile("ix1", 4, "TnxFileDescriptor", "keys", 1);
  EXPECT_EQ(file->Number(), 1);
  EXPECT_EQ(file->BlockSize(), 65536u);
  EXPECT_EQ(file->Description(), "keys");
}

TEST(DataDictionaryTest, AddIndexRefusals) {
  struct Case {
    const char* what;
    const char* name;
    int32_t fileNumber;
    const char* className;
    const char* keyClassName;
    int32_t code;
    const char* text;
  };
  // The new dictionary has file 0 alone, so file number 1 is the first invalid one. The duplicate
  // differs from the built-in index's name in case only.
  const Case cases[] = {
      {"duplicate name", "sequential access index", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor",
       10027, "Duplicated index name: sequential access index"},
      {"file number beyond the files", "ByName", 1, "TnxIndexDescriptor", "TnxCompKeyDescriptor",
       9999, "Invalid file number: 1"},
      {"negative file number", "ByName", -1, "TnxIndexDescriptor", "TnxCompKeyDescriptor", 9999,
       "Invalid file number: -1"},
      {"unknown index class", "ByName", 0, "TnxOtherIndex", "TnxCompKeyDescriptor", 15499,
       "IndexDescriptor class is not supported: TnxOtherIndex"},
      {"unknown key class", "ByName", 0, "TnxIndexDescriptor", "TnxOtherKey", 15499,
       "KeyDescriptor class is not supported: TnxOtherKey"},
  };
  for (const Case& c : cases) {
    TnxDataDictionary dictionary;
    SCOPED_TRACE(c.what);
    ExpectError(
        [&] { dictionary.AddIndex(c.name, c.fileNumber, c.className, c.keyClassName, "", false); },
        c.code, c.text);
    // The built-in index must be the one left: a refusal, even one over the key class, may not
    // leave an index without its key behind.
    EXPECT_EQ(dictionary.IndexCount(), 1);
  }
}

TEST(DataDictionaryTest, TheFirstIndexAddedBecomesTheDefault) {
  TnxDataDictionary dictionary;
  // Takes away the built-in index, which would otherwise already be the default. With no index
  // left the default is -1, and that is what lets the next index added become the default.
  dictionary.RemoveIndex(0);
  EXPECT_EQ(dictionary.DefaultIndex(), -1);
  dictionary.AddIndex("ByName", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", true);
  EXPECT_EQ(dictionary.DefaultIndex(), 0);
  dictionary.AddIndex("ByDate", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", true);
  EXPECT_EQ(dictionary.DefaultIndex(), 0);
}

TEST(DataDictionaryTest, RemoveIndexKeepsTheDefaultOnTheSameIndex) {
  struct Case {
    int32_t indexCount;
    int32_t defaultIndex;
    int32_t removed;
    int32_t newDefault;
    const char* newDefaultName;  // null when no index is left
  };
  // Removing an index before the default moves the default down with it: default 2 with 0 removed
  // becomes 1, still "I2". Removing one after it changes nothing. Removing the default itself
  // gives index 0, whichever index that is now, so with 0 removed it is "I1". With no index left
  // it is -1.
  const Case cases[] = {
      {3, 2, 0, 1, "I2"}, {3, 0, 2, 0, "I0"},     {3, 1, 1, 0, "I0"},
      {3, 0, 0, 0, "I1"}, {1, 0, 0, -1, nullptr},
  };
  for (const Case& c : cases) {
    TnxDataDictionary dictionary;
    // Without this the built-in index would be number 0 and the names would not match the numbers
    // in the table.
    dictionary.RemoveIndex(0);
    for (int32_t i = 0; i < c.indexCount; ++i) {
      dictionary.AddIndex("I" + std::to_string(i), 0, "TnxIndexDescriptor", "TnxRefKeyDescriptor",
                          "", false);
    }
    dictionary.SetDefaultIndex(c.defaultIndex);
    dictionary.RemoveIndex(c.removed);
    const std::string what =
        "default " + std::to_string(c.defaultIndex) + ", removed " + std::to_string(c.removed);
    EXPECT_EQ(dictionary.DefaultIndex(), c.newDefault) << what;
    EXPECT_EQ(dictionary.IndexCount(), c.indexCount - 1) << what;
    for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
      // Each descriptor stores its own number, so those after the removed one have to be numbered
      // again.
      EXPECT_EQ(dictionary.IndexDescriptor(i)->Number(), i) << what;
    }
    // When no index is left the default is -1 and there is no descriptor to fetch.
    if (c.newDefaultName != nullptr) {
      EXPECT_EQ(dictionary.IndexDescriptor(dictionary.DefaultIndex())->Name(), c.newDefaultName)
          << what;
    }
  }
  TnxDataDictionary dictionary;
  ExpectError([&] { dictionary.RemoveIndex(1); }, 9999, "Invalid index number: 1");
}

// An index whose stored form cannot be read back, to see a failed copy removed again.
class BrokenKeyDescriptor : public TnxRefKeyDescriptor {
 public:
  using TnxRefKeyDescriptor::TnxRefKeyDescriptor;
  // This must be the name the class is registered under, because the stored form records the class
  // by name and looks it up again on reading.
  std::string_view ClassName() const override { return "TestBrokenKeyDescriptor"; }
  // Creating the key by name works; it fails only when it is read back, which is the step that
  // copying an index depends on.
  void ReadBody(TnxValueReader&) override { throw EnxDictionaryStreamError(); }
};

TEST(DataDictionaryTest, AddIndexCopiesThroughTheStoredForm) {
  TnxDataDictionary source;
  source.AddField("Name", "", T::nxtShortString, 20);
  source.AddField("Born", "", T::nxtDate, 0);
  TnxIndexDescriptor* original =
      source.AddIndex("ByName", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "by name", true);
  original->SetLines({"first", "second"});
  // The unchecked cast holds because the index was added with "TnxCompKeyDescriptor" as its key
  // class. The same goes for the key field below and the class name given to AddKeyField.
  auto* key = static_cast<TnxCompKeyDescriptor*>(original->KeyDescriptor());
  auto* text = static_cast<TnxExtTextKeyFieldDescriptor*>(
      key->AddKeyField(0, "TnxExtTextKeyFieldDescriptor"));
  text->SetIgnoreCase(true);
  text->SetLocale(1040);
  text->SetStringSort(true);
  key->AddKeyField(1)->SetAscending(false);

  // The target gets the same fields in the same order, since a key refers to its fields by number
  // and not by name.
  TnxDataDictionary target;
  target.AddField("Name", "", T::nxtShortString, 20);
  target.AddField("Born", "", T::nxtDate, 0);
  TnxIndexDescriptor* copy = target.AddIndex(*original);
  EXPECT_EQ(copy->Number(), 1);
  EXPECT_TRUE(copy->IsEqual(*original));
  // "Name" takes 21 bytes, a length byte and 20 characters, and "Born" takes 4. The key is one
  // byte longer than their sum.
  EXPECT_EQ(copy->KeyDescriptor()->KeyLength(), 21 + 4 + 1);
  EXPECT_EQ(copy->Lines(), (std::vector<std::string>{"first", "second"}));
  // A copy is refused like any other index with that name.
  ExpectError([&] { target.AddIndex(*original); }, 10027, "Duplicated index name: ByName");

  // The class has to be registered before AddIndex can name it. The factory passes the owner on to
  // the descriptor it makes.
  RegisterDescriptorClass(TnxDescriptorKind::kKey, "TestBrokenKeyDescriptor",
                          [](TnxDictionaryItem* owner) -> std::unique_ptr<TnxDictionaryItem> {
                            return std::make_unique<BrokenKeyDescriptor>(owner);
                          });
  TnxDataDictionary other;
  other.RemoveIndex(0);
  // Adding by class name succeeds because nothing is read from a stored form. This gives the copy
  // below a source that can be written but not read.
  TnxIndexDescriptor* broken =
      other.AddIndex("Broken", 0, "TnxIndexDescriptor", "TestBrokenKeyDescriptor", "", false);
  // By the time the key is read the copy already has an index in the target, so the failure has to
  // take it out again. The target keeps two indexes, the built-in one and "ByName", and its
  // default index does not move.
  ExpectError([&] { target.AddIndex(*broken); }, 15498);
  EXPECT_EQ(target.IndexCount(), 2);
  EXPECT_EQ(target.IndexByName("Broken"), -1);
  EXPECT_EQ(target.DefaultIndex(), 0);
}

TEST(DataDictionaryTest, ChangesWhileReadOnlyAreRefused) {
  auto dictionary = testing::MakeDatiDictionary();
  dictionary->SetReadOnly(true);
  // Saving is allowed while read-only. The bytes are compared after the refused changes and also
  // serve as input for the LoadFromStream case.
  const std::vector<uint8_t> stored = dictionary->SaveToStream();
  TnxDataDictionary source;
  // The table covers changes made on the dictionary and also those made through descriptors it
  // handed out. The latter have to reach the dictionary's read-only flag, or a kept descriptor
  // pointer would be a way round it.
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"AddField", [&] { dictionary->AddField("New", "", T::nxtInt16, 0); }},
      {"AddFile", [&] { dictionary->AddFile("idx", 0, "TnxFileDescriptor", "", 1); }},
      {"AddIndex",
       [&] { dictionary->AddIndex("I", 0, "TnxIndexDescriptor", "TnxRefKeyDescriptor", "", 0); }},
      {"AddIndex copy", [&] { dictionary->AddIndex(*source.IndexDescriptor(0)); }},
      {"RemoveIndex", [&] { dictionary->RemoveIndex(0); }},
      {"SetDefaultIndex", [&] { dictionary->SetDefaultIndex(0); }},
      {"SetRecordDescriptor", [&] { dictionary->SetRecordDescriptor("TnxBaseRecordDescriptor"); }},
      {"SetBlobDescriptor", [&] { dictionary->SetBlobDescriptor(""); }},
      {"AddCustomDescriptor",
       [&] { dictionary->AddCustomDescriptor("TnxBaseCustomDescriptor", "x"); }},
      {"Clear", [&] { dictionary->Clear(); }},
      {"SetVersion", [&] { dictionary->SetVersion(1); }},
      {"SetStreamEngine", [&] { dictionary->SetStreamEngine("x"); }},
      {"field description", [&] { dictionary->FieldDescriptor(1)->SetDescription("x"); }},
      {"field default",
       [&] { dictionary->FieldDescriptor(0)->SetDefaultValue("TnxEmptyDefaultValueDescriptor"); }},
      {"default value bytes",
       [&] {
         const uint8_t one[2] = {1, 0};
         // Field 50 must have a constant default value, because the cast is unchecked. The
         // dictionary used here gives that field one.
         static_cast<TnxConstDefaultValueDescriptor*>(
             dictionary->FieldDescriptor(50)->DefaultValue())
             ->SetValue(one);
       }},
      {"file block size", [&] { dictionary->FileDescriptor(0)->SetBlockSizeCode(2); }},
      {"index description", [&] { dictionary->IndexDescriptor(0)->SetDescription("x"); }},
      {"lines", [&] { dictionary->IndexDescriptor(0)->SetLines({"x"}); }},
      {"LoadFromStream", [&] { dictionary->LoadFromStream(stored); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectError(c.change, 15500, "The data dictionary is read only");
  }
  // No refused call may have changed something before it threw, so the stored form must be byte
  // for byte the same.
  EXPECT_EQ(dictionary->SaveToStream(), stored);
  dictionary->SetReadOnly(false);
  dictionary->AddField("New", "", T::nxtInt16, 0);
  EXPECT_EQ(dictionary->FieldCount(), 84);
}

// ---- Defaults ------------------------------------------------------------------------------

TEST(DataDictionaryTest, DefaultValueClassesSupportTheirFieldTypes) {
  struct Case {
    T type;
    bool constant;
    bool currentDateTime;
    bool empty;
  };
  const Case cases[] = {
      {T::nxtBoolean, true, false, true},       {T::nxtInt16, true, false, true},
      {T::nxtCurrency, true, false, true},      {T::nxtShortString, true, false, true},
      {T::nxtDate, true, true, false},          {T::nxtTime, true, true, false},
      {T::nxtDateTime, true, true, false},      {T::nxtInterval, true, false, false},
      {T::nxtBlob, false, false, false},        {T::nxtBlobMemo, false, false, false},
      {T::nxtBlobGraphic, false, false, false}, {T::nxtAutoInc, true, false, true},
  };
  // Each class names the column of the first table that holds its expected answer.
  // c.*cls.supported reads that column for the current type, so 12 types and 3 classes give 36
  // pairs without writing them out.
  const struct {
    const char* className;
    bool Case::*supported;
  } classes[] = {
      {"TnxConstDefaultValueDescriptor", &Case::constant},
      {"TnxCurrentDateTimeDefaultValueDescriptor", &Case::currentDateTime},
      {"TnxEmptyDefaultValueDescriptor", &Case::empty},
  };
  for (const Case& c : cases) {
    for (const auto& cls : classes) {
      // A new dictionary for each pair keeps a default set by one class from being taken for the
      // result of the next.
      TnxDataDictionary dictionary;
      TnxFieldDescriptor* field = dictionary.AddField("F", "", c.type, 4);
      const std::string what =
          std::string(cls.className) + " on " + std::string(FieldTypeName(c.type));
      if (c.*cls.supported) {
        EXPECT_NE(field->SetDefaultValue(cls.className), nullptr) << what;
        dictionary.Prepare();
        // Prepare gathers the fields that have a default, so field 0 must be listed once the class
        // has been accepted.
        EXPECT_EQ(dictionary.DefaultValueFields(), std::vector<int32_t>{0}) << what;
      } else {
        SCOPED_TRACE(what);
        // A refused class must also leave the field without a default, which is checked after the
        // error.
        ExpectError([&] { field->SetDefaultValue(cls.className); }, 10001,
                    "\"" + std::string(cls.className) + "\" is not supported for field type \"" +
                        std::string(FieldTypeName(c.type)) + "\"");
        EXPECT_EQ(field->DefaultValue(), nullptr) << what;
      }
    }
  }
}

TEST(DataDictionaryTest, DefaultsAreAppliedToNullFieldsOnly) {
  TnxDataDictionary dictionary;
  TnxFieldDescriptor* count = dictionary.AddField("Count", "", T::nxtInt32, 10);
  static_cast<TnxConstDefaultValueDescriptor*>(
      count->SetDefaultValue("TnxConstDefaultValueDescriptor"))
      ->SetFieldValue(int64_t{-7});
  dictionary.AddField("Day", "", T::nxtDate, 0)
      ->SetDefaultValue("TnxCurrentDateTimeDefaultValueDescriptor");
  dictionary.AddField("Clock", "", T::nxtTime, 0)
      ->SetDefaultValue("TnxCurrentDateTimeDefaultValueDescriptor");
  dictionary.AddField("Stamp", "", T::nxtDateTime, 0)
      ->SetDefaultValue("TnxCurrentDateTimeDefaultValueDescriptor");
  dictionary.AddField("Text", "", T::nxtShortString, 5)
      ->SetDefaultValue("TnxEmptyDefaultValueDescriptor");
  dictionary.AddField("Plain", "", T::nxtInt16, 0);
  dictionary.Prepare();

  // The buffer starts as 0xAB, so a byte that InitRecord fails to set shows up as a wrong value
  // and not as a lucky zero.
  std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordLength()), 0xAB);
  // Must come before SetField and ApplyDefaults: it marks the fields null, and defaults go to null
  // fields alone.
  dictionary.InitRecord(record.data());
  // "Text" already holds a value: its default must not overwrite it.
  const uint8_t text[6] = {2, 'o', 'k', 0, 0, 0};
  dictionary.SetField(record.data(), 4, text);
  // A fixed moment, 29 February 2024 at 12:00:00.345, passed in so that the expected values do not
  // depend on the clock. The time part is 43200345 milliseconds.
  const TnxLocalNow now{DayNumberFromDate({2024, 2, 29}), 12 * 3600 * 1000 + 345};
  dictionary.ApplyDefaults(record.data(), now);

  EXPECT_EQ(getI32(dictionary.FieldPtr(record.data(), 0)), -7);
  EXPECT_EQ(getI32(dictionary.FieldPtr(record.data(), 1)), now.dayNumber);
  EXPECT_EQ(getI32(dictionary.FieldPtr(record.data(), 2)), now.msOfDay);
  // A date-time is a double counting milliseconds: the day number times 86400000, the milliseconds
  // in a day, plus the time of day.
  EXPECT_EQ(getF64(dictionary.FieldPtr(record.data(), 3)),
            static_cast<double>(now.dayNumber) * 86400000.0 + now.msOfDay);
  EXPECT_EQ(std::memcmp(dictionary.FieldPtr(record.data(), 4), text, 6), 0);
  // Fields 0 to 4 have a value now, four from defaults and one from SetField. "Plain" has no
  // default, so field 5 must still be null.
  for (int32_t f = 0; f < 5; ++f) EXPECT_FALSE(dictionary.IsNull(record.data(), f)) << f;
  EXPECT_TRUE(dictionary.IsNull(record.data(), 5));
}

TEST(DataDictionaryTest, ConstantDefaultMustHaveTheFieldLength) {
  TnxDataDictionary dictionary;
  auto* def = static_cast<TnxConstDefaultValueDescriptor*>(
      dictionary.AddField("F", "", T::nxtInt16, 0)
          ->SetDefaultValue("TnxConstDefaultValueDescriptor"));
  // A new constant default already has the field's length, two zero bytes for an Int16, so it can
  // be used before a value is set.
  EXPECT_EQ(def->Value(), std::vector<uint8_t>(2, 0));
  const uint8_t three[3] = {1, 2, 3};
  ExpectError([&] { def->SetValue(three); }, 9986);
  // 40000 is above 32767, the largest Int16, and is refused instead of being cut down. Both
  // refusals leave the two zero bytes in place.
  ExpectError([&] { def->SetFieldValue(int64_t{40000}); }, 9986);
  EXPECT_EQ(def->Value(), std::vector<uint8_t>(2, 0));
}

// ---- Prepare ---------------------------------------------------------------------------------

TEST(DataDictionaryTest, PrepareRefusals) {
  struct Case {
    const char* what;
    // Builds the faulty dictionary outside the checked call, so the table also shows that the Add
    // methods accept these combinations and that Prepare is the one to refuse them.
    std::function<void(TnxDataDictionary&)> build;
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"no field", [](TnxDataDictionary&) {}, 10003,
       "DataDictionary requires a minimum of one field"},
      {"257 indexes",
       [](TnxDataDictionary& d) {
         d.AddField("F", "", T::nxtInt32, 0);
         // 256 more indexes join the built-in one, which makes 257, one above the limit.
         for (int i = 1; i < 257; ++i) {
           d.AddIndex("I" + std::to_string(i), 0, "TnxIndexDescriptor", "TnxRefKeyDescriptor", "",
                      false);
         }
       },
       9487, "Too many indexes on table."},
      {"second auto-increment field",
       [](TnxDataDictionary& d) {
         d.AddField("A", "", T::nxtAutoInc, 0);
         d.AddField("B", "", T::nxtAutoInc, 0);
       },
       15501, "Duplicated autoinc field"},
      {"second revision field",
       [](TnxDataDictionary& d) {
         d.AddField("A", "", T::nxtRecRev, 0);
         d.AddField("B", "", T::nxtRecRev, 0);
       },
       15506, "Duplicated RecRev field"},
      {"composite key without fields",
       [](TnxDataDictionary& d) {
         d.AddField("F", "", T::nxtInt32, 0);
         d.AddIndex("K", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false);
       },
       10004, "Composite key requires a minimum of one field"},
      {"key field beyond the fields",
       [](TnxDataDictionary& d) {
         d.AddField("F", "", T::nxtInt32, 0);
         auto* key = static_cast<TnxCompKeyDescriptor*>(
             d.AddIndex("K", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "", false)
                 ->KeyDescriptor());
         // Key field numbers are not checked when they are added. Field 0 exists and field 1 does
         // not, so Prepare must name 1 as the invalid one.
         key->AddKeyField(0);
         key->AddKeyField(1);
       },
       9999, "Invalid field number: 1"},
      {"default index beyond the indexes",
       [](TnxDataDictionary& d) {
         d.AddField("F", "", T::nxtInt32, 0);
         // Number 1 is the first beyond the single built-in index. The setter takes it, and
         // Prepare finds the error.
         d.SetDefaultIndex(1);
       },
       9999, "Invalid default index number: 1"},
  };
  for (const Case& c : cases) {
    TnxDataDictionary dictionary;
    c.build(dictionary);
    SCOPED_TRACE(c.what);
    ExpectError([&] { dictionary.Prepare(); }, c.code, c.text);
  }
}

TEST(DataDictionaryTest, PrepareSettlesTheDefaultIndex) {
  TnxDataDictionary dictionary;
  dictionary.AddField("F", "", T::nxtInt32, 0);
  // A negative default is put right, not refused: Prepare makes it 0 while there is an index.
  dictionary.SetDefaultIndex(-5);
  dictionary.Prepare();
  EXPECT_EQ(dictionary.DefaultIndex(), 0);
  dictionary.RemoveIndex(0);
  // With no index left, Prepare turns even a default that is too large into -1. With an index
  // present the same kind of value is an error.
  dictionary.SetDefaultIndex(3);
  dictionary.Prepare();
  EXPECT_EQ(dictionary.DefaultIndex(), -1);
  // 256 indexes are allowed.
  for (int i = 0; i < 256; ++i) {
    dictionary.AddIndex("I" + std::to_string(i), 0, "TnxIndexDescriptor", "TnxRefKeyDescriptor", "",
                        false);
  }
  dictionary.Prepare();
  EXPECT_EQ(dictionary.IndexCount(), 256);
}

// ---- Comparison ------------------------------------------------------------------------------

TEST(DataDictionaryTest, FieldTypesCompareByGroup) {
  struct Case {
    T a;
    T b;
    bool equal;
  };
  // Three groups are interchangeable: Word32, AutoInc and RecRev; DateTime and Interval; and the
  // three BLOB types. Equal size is not enough: Int32 and Word32 both take 4 bytes, and Double and
  // DateTime both take 8, yet neither pair matches.
  const Case cases[] = {
      {T::nxtWord32, T::nxtAutoInc, true},   {T::nxtAutoInc, T::nxtRecRev, true},
      {T::nxtWord32, T::nxtRecRev, true},    {T::nxtDateTime, T::nxtInterval, true},
      {T::nxtBlob, T::nxtBlobMemo, true},    {T::nxtBlobMemo, T::nxtBlobGraphic, true},
      {T::nxtBlob, T::nxtBlobGraphic, true}, {T::nxtInt32, T::nxtInt32, true},
      {T::nxtInt32, T::nxtWord32, false},    {T::nxtInt32, T::nxtAutoInc, false},
      {T::nxtDate, T::nxtTime, false},       {T::nxtDouble, T::nxtDateTime, false},
      {T::nxtInt64, T::nxtCurrency, false},  {T::nxtShortString, T::nxtNullString, false},
      {T::nxtByteArray, T::nxtBlob, false},
  };
  for (const Case& c : cases) {
    const std::string what =
        std::string(FieldTypeName(c.a)) + " vs " + std::string(FieldTypeName(c.b));
    EXPECT_EQ(FieldTypesCompatible(c.a, c.b), c.equal) << what;
    // Compatibility must not depend on which type comes first, so each pair is asked both ways
    // round.
    EXPECT_EQ(FieldTypesCompatible(c.b, c.a), c.equal) << what;

    TnxDataDictionary left;
    TnxDataDictionary right;
    left.AddField("F", "", c.a, 10);
    right.AddField("F", "", c.b, 10);
    left.Prepare();
    right.Prepare();
    // Equal dictionaries need equal lengths too; a type pair of equal length is compared.
    const bool sameLength =
        left.FieldDescriptor(0)->Length() == right.FieldDescriptor(0)->Length() &&
        left.FieldDescriptor(0)->Units() == right.FieldDescriptor(0)->Units();
    EXPECT_EQ(left.IsEqual(right), c.equal && sameLength) << what;
    EXPECT_EQ(left.IsRecordLayoutCompatible(right),
              c.equal && left.FieldDescriptor(0)->Length() == right.FieldDescriptor(0)->Length())
        << what;
  }
}

TEST(DataDictionaryTest, IsEqualComparesEveryDescriptor) {
  struct Case {
    const char* what;
    // Each change starts from a new dictionary and adds "Anno" itself, with one difference from
    // the base. A field added beforehand would make it a duplicate.
    std::function<void(TnxDataDictionary&)> change;
  };
  const Case cases[] = {
      {"field name", [](TnxDataDictionary& d) { d.AddField("Other", "", T::nxtInt16, 4); }},
      {"field count",
       [](TnxDataDictionary& d) {
         d.AddField("Anno", "", T::nxtInt16, 4);
         d.AddField("More", "", T::nxtInt16, 4);
       }},
      {"field description",
       [](TnxDataDictionary& d) { d.AddField("Anno", "year", T::nxtInt16, 4); }},
      {"field units", [](TnxDataDictionary& d) { d.AddField("Anno", "", T::nxtInt16, 3); }},
      {"required", [](TnxDataDictionary& d) { d.AddField("Anno", "", T::nxtInt16, 4, 0, true); }},
      {"hidden",
       [](TnxDataDictionary& d) { d.AddField("Anno", "", T::nxtInt16, 4)->SetHidden(true); }},
      {"default",
       [](TnxDataDictionary& d) {
         d.AddField("Anno", "", T::nxtInt16, 4)->SetDefaultValue("TnxEmptyDefaultValueDescriptor");
       }},
      {"file block size",
       [](TnxDataDictionary& d) {
         d.AddField("Anno", "", T::nxtInt16, 4);
         d.FileDescriptor(0)->SetBlockSizeCode(1);
       }},
      {"index allows duplicates",
       [](TnxDataDictionary& d) {
         d.AddField("Anno", "", T::nxtInt16, 4);
         d.IndexDescriptor(0)->SetAllowDups(true);
       }},
      {"index lines",
       [](TnxDataDictionary& d) {
         d.AddField("Anno", "", T::nxtInt16, 4);
         d.IndexDescriptor(0)->SetLines({"note"});
       }},
      {"record descriptor",
       [](TnxDataDictionary& d) {
         d.AddField("Anno", "", T::nxtInt16, 4);
         d.SetRecordDescriptor("TnxBaseRecordDescriptor");
       }},
      {"engine name",
       [](TnxDataDictionary& d) {
         d.AddField("Anno", "", T::nxtInt16, 4);
         d.SetEncryptionEngine("nx1xDefault");
       }},
      {"custom descriptor",
       [](TnxDataDictionary& d) {
         d.AddField("Anno", "", T::nxtInt16, 4);
         d.AddCustomDescriptor("TnxBaseCustomDescriptor", "extra");
       }},
  };
  TnxDataDictionary base;
  base.AddField("Anno", "", T::nxtInt16, 4);
  base.Prepare();
  TnxDataDictionary same;
  // Names are equal without regard to case, so "ANNO" matches "Anno".
  same.AddField("ANNO", "", T::nxtInt16, 4);
  same.Prepare();
  EXPECT_TRUE(base.IsEqual(same));
  for (const Case& c : cases) {
    TnxDataDictionary other;
    c.change(other);
    other.Prepare();
    EXPECT_FALSE(base.IsEqual(other)) << c.what;
    // Asked both ways round, because a comparison that walks just one side's descriptors could
    // miss something extra on the other.
    EXPECT_FALSE(other.IsEqual(base)) << c.what;
  }
}

// ---- Record buffers ----------------------------------------------------------------------------

TEST(DataDictionaryTest, DatiBlankRecord) {
  auto dictionary = testing::MakeDatiDictionary();
  // A filler other than zero shows that InitRecord clears the whole record, including the two
  // bytes between the fields and the flags.
  std::vector<uint8_t> record(4184, 0x5A);
  dictionary->InitRecord(record.data());
  dictionary->ApplyDefaults(record.data());
  const std::vector<uint8_t> flags(record.begin() + 4172, record.end());
  // A set bit means null, and field f has bit f % 8 of byte f / 8. Byte 6 is C3 with bits 2 to 5
  // clear, so fields 50 to 53 have values; likewise 62 to 65 and, in byte 10, 81 and 82. These are
  // the ten fields with defaults. The bits from 83 on belong to no field.
  EXPECT_EQ(flags, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC3, 0x3F, 0xFC, 0xFF,
                                         0xF9, 0x00}));
  // The defaults of this dictionary are zero, so a defaulted field differs from a null one in its
  // flag bit only.
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4172),
            std::vector<uint8_t>(4172, 0));
  const int32_t peso1 = dictionary->FieldByName("Peso1");
  // Filled with nines so that the zero read afterwards must have been written by GetField.
  uint8_t value[2] = {9, 9};
  EXPECT_FALSE(dictionary->GetField(record.data(), peso1, value));
  EXPECT_EQ(getI16(value), 0);
  EXPECT_TRUE(dictionary->IsNull(record.data(), dictionary->FieldByName("Cognome")));
  EXPECT_TRUE(dictionary->CheckRequired(record.data()));
}

TEST(DataDictionaryTest, FieldAccessOnARecord) {
  TnxDataDictionary dictionary;
  dictionary.AddField("A", "", T::nxtInt32, 0, 0, true);
  dictionary.AddField("B", "", T::nxtShortString, 3);
  dictionary.Prepare();
  std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordLength()));
  dictionary.InitRecord(record.data());
  // InitRecord leaves "A" null although it is required, so a new record does not pass until that
  // field is set.
  EXPECT_FALSE(dictionary.CheckRequired(record.data()));

  const uint8_t a[4] = {1, 2, 3, 4};
  dictionary.SetField(record.data(), 0, a);
  EXPECT_TRUE(dictionary.CheckRequired(record.data()));
  uint8_t out[4] = {};
  // GetField returns whether the field is null, so false here means that there is a value.
  EXPECT_FALSE(dictionary.GetField(record.data(), 0, out));
  EXPECT_EQ(std::memcmp(out, a, 4), 0);

  // Setting null zeroes the bytes.
  dictionary.SetField(record.data(), 0, nullptr);
  EXPECT_TRUE(dictionary.GetField(record.data(), 0, out));
  EXPECT_EQ(getU32(out), 0u);
  dictionary.SetField(record.data(), 0, a);
  // Marking a field null also wipes its bytes, so an old value does not stay behind in the record.
  // "A" lies at offset 0, which is why the record start can be read directly.
  dictionary.SetNull(record.data(), 0, true);
  EXPECT_EQ(getU32(record.data()), 0u);
  dictionary.SetNull(record.data(), 0, false);
  EXPECT_FALSE(dictionary.IsNull(record.data(), 0));
  // Changing the flag of field 0 must not disturb the neighbouring bit of field 1.
  EXPECT_TRUE(dictionary.IsNull(record.data(), 1));

  ExpectError([&] { dictionary.IsNull(record.data(), 2); }, 9999, "Invalid field number: 2");
  ExpectError([&] { dictionary.SetField(record.data(), -1, a); }, 9999, "Invalid field number: -1");
}

TEST(DataDictionaryTest, ServerDictionarySubtractsTheEncryptionOverhead) {
  TnxServerDataDict dictionary;
  // Until an overhead function is set, the whole block counts as usable.
  EXPECT_EQ(dictionary.FileDescriptor(0)->UsableBlockSize(), 4096u);
  // The function receives the block size in bytes, not its code. After the change to code 1 it
  // gets 8192 and returns 8192 / 512 = 16; a result of 8 would mean that the old size of 4096 was
  // still in use.
  dictionary.SetBlockOverhead([](uint32_t blockSize) { return blockSize / 512; });
  dictionary.FileDescriptor(0)->SetBlockSizeCode(1);
  EXPECT_EQ(dictionary.FileDescriptor(0)->UsableBlockSize(), 8192u - 16u);
}

}  // namespace
}  // namespace tessera

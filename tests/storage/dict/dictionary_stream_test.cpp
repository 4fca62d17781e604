/*
 * Pins down the bytes in which data dictionaries are stored, from single tagged values up to whole
 * dictionaries. The value tests drive TnxValueWriter and TnxValueReader directly, while the
 * dictionary tests save, load and save again and compare the bytes. RoundTripCases builds
 * dictionaries of many shapes that must come back equal, and DamageBase supplies one valid stream
 * that the damage and truncation tests spoil. A refused load has to raise the expected error code
 * and leave the target cleared. Expected bytes and offsets are written out by hand, so a change of
 * the stored layout must be carried into them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/dict/data_dictionary.h"
#include "storage/dict/value_stream.h"
#include "tests/storage/dict/dati_dictionary.h"
#include "tests/storage/dict/dict_test_support.h"

namespace tessera {
namespace {

using testing::ExpectError;
using testing::IsCleared;
using T = TnxFieldType;

// ---- Value encoding --------------------------------------------------------------------------

TEST(ValueStreamTest, IntegersTakeTheSmallestForm) {
  struct Case {
    int64_t value;
    std::vector<uint8_t> bytes;
  };
  // The first byte is the tag and the value follows in little-endian two's complement. The values
  // sit on both sides of every size limit: 127 fits one byte after tag 2, 128 needs two after tag
  // 3, and -129 is 0xFF7F, stored as 7F FF.
  const Case cases[] = {
      {0, {2, 0}},
      {127, {2, 0x7F}},
      {-128, {2, 0x80}},
      {128, {3, 0x80, 0x00}},
      {-129, {3, 0x7F, 0xFF}},
      {32767, {3, 0xFF, 0x7F}},
      {-32768, {3, 0x00, 0x80}},
      {32768, {4, 0x00, 0x80, 0x00, 0x00}},
      {65536, {4, 0x00, 0x00, 0x01, 0x00}},
      {INT32_MIN, {4, 0x00, 0x00, 0x00, 0x80}},
      {INT32_MAX, {4, 0xFF, 0xFF, 0xFF, 0x7F}},
      {int64_t{INT32_MAX} + 1, {19, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
      {INT64_MIN, {19, 0, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const Case& c : cases) {
    TnxValueWriter writer;
    writer.WriteInt64(c.value);
    EXPECT_EQ(writer.Bytes(), c.bytes) << c.value;
    // Reading to AtEnd shows that the reader consumes exactly what the writer produced, so that
    // the next value in a stream would start at the right byte.
    TnxValueReader reader(writer.Bytes());
    EXPECT_EQ(reader.ReadInt64(), c.value);
    EXPECT_TRUE(reader.AtEnd());
    // The first reader already stands at the end, so the 32-bit read needs a reader of its own on
    // the same bytes.
    TnxValueReader reader32(writer.Bytes());
    if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
      EXPECT_EQ(reader32.ReadInteger(), c.value);
    } else {
      // A value outside the 32-bit range must raise an error and not be cut down: INT32_MAX + 1
      // would otherwise come back as a negative number.
      ExpectError([&] { reader32.ReadInteger(); }, 15498, "Incompatible stream");
    }
  }
  // A wider form than needed is still read.
  const std::vector<uint8_t> wide = {4, 5, 0, 0, 0};
  // The writer would store 5 as {2, 5}. The reader goes by the tag and does not insist on the
  // smallest form.
  TnxValueReader reader(wide);
  EXPECT_EQ(reader.ReadInteger(), 5);
}

TEST(ValueStreamTest, StringsLongerThan255BytesAreLongStrings) {
  for (const size_t length : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{70000}}) {
    // A byte above 0x7F also shows up any place where text bytes are treated as signed or
    // converted on the way.
    const std::string text(length, '\xE8');
    TnxValueWriter writer;
    writer.WriteString(text);
    // The next line indexes the first byte, which needs a stream that is not empty.
    ASSERT_FALSE(writer.Bytes().empty());
    EXPECT_EQ(writer.Bytes()[0], length <= 255 ? 6 : 12) << length;
    // Short strings carry the tag and a one-byte length, long ones the tag and a four-byte length.
    // So 255 characters take 257 bytes and 256 take 261; an empty text still takes two.
    EXPECT_EQ(writer.Bytes().size(), text.size() + (length <= 255 ? 2 : 5)) << length;
    TnxValueReader reader(writer.Bytes());
    EXPECT_EQ(reader.ReadString(), text);
    EXPECT_TRUE(reader.AtEnd());
  }
}

// Every kind of damage, whether the data ends too early or has the wrong tag, has to surface as
// the same error 15498, so callers need to handle only one code.
TEST(ValueStreamTest, DamagedValuesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::function<void(TnxValueReader&)> read;
  };
  // The long string claims 0xFFFFFFFF bytes with one left, so the length has to be checked against
  // the remaining data before it is used. In {3, 1} the tag promises two bytes and only one
  // follows.
  const Case cases[] = {
      {"empty", {}, [](TnxValueReader& r) { r.ReadInteger(); }},
      {"integer cut short", {3, 1}, [](TnxValueReader& r) { r.ReadInteger(); }},
      {"string for an integer", {6, 0}, [](TnxValueReader& r) { r.ReadInteger(); }},
      {"integer for a Boolean", {2, 1}, [](TnxValueReader& r) { r.ReadBoolean(); }},
      {"string cut short", {6, 5, 'a', 'b'}, [](TnxValueReader& r) { r.ReadString(); }},
      {"long string beyond the end",
       {12, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
       [](TnxValueReader& r) { r.ReadString(); }},
      {"identifier for a string", {7, 1, 'a'}, [](TnxValueReader& r) { r.ReadString(); }},
      {"string for an identifier", {6, 1, 'a'}, [](TnxValueReader& r) { r.ReadIdent(); }},
      {"other identifier", {7, 1, 'a'}, [](TnxValueReader& r) { r.ReadIdent("b"); }},
      {"no list begin", {0}, [](TnxValueReader& r) { r.ReadListBegin(); }},
      {"unended list",
       {1, 6, 0},
       [](TnxValueReader& r) {
         // After the list begin and one empty string the data is used up. The loop must end by an
         // error from EndOfList or ReadString; a reader that kept answering "not at the end"
         // without raising would loop forever.
         r.ReadListBegin();
         while (!r.EndOfList()) r.ReadString();
       }},
      {"raw bytes cut short",
       {1, 2, 3},
       [](TnxValueReader& r) {
         // The target asks for four bytes and the stream has three, so the read must fail as a
         // whole.
         uint8_t target[4];
         r.ReadRaw(target);
       }},
  };
  for (const Case& c : cases) {
    TnxValueReader reader(c.bytes);
    SCOPED_TRACE(c.what);
    ExpectError([&] { c.read(reader); }, 15498, "Incompatible stream");
  }
}

// ---- Stored form
// ---------------------------------------------------------------------------------

// Appends the pieces of a hand-made stream.
class Bytes {
 public:
  // Each method returns the object itself, so that pieces can be chained in the order in which
  // they stand in the stream.
  Bytes& Raw(std::initializer_list<uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  Bytes& Text(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // Writes the short form only: tag 6, then the length in one byte. Texts above 255 bytes would
  // lose the upper part of their length here, so keep the expected texts short.
  Bytes& Str(std::string_view text) {
    return Raw({6, static_cast<uint8_t>(text.size())}).Text(text);
  }
  // Same shape as a string but with tag 7; the reader tells the two apart and refuses one in place
  // of the other.
  Bytes& Ident(std::string_view text) {
    return Raw({7, static_cast<uint8_t>(text.size())}).Text(text);
  }
  const std::vector<uint8_t>& Get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Builds the expected stream piece by piece, independently of the writer, so that a change made
// alike in writing and reading, which a round trip cannot notice, still fails here.
TEST(DictionaryStreamTest, StoredFormOfASmallDictionary) {
  TnxDataDictionary dictionary;
  // One field is added, yet the stream below also has a file and an index: a new dictionary starts
  // with the data file "nx1" and the sequential access index.
  dictionary.AddField("B", "d", T::nxtBoolean, 0);
  const std::vector<uint8_t> itemPart = {2, 1, 1, 0};
  Bytes expected;
  // The version is the tagged integer 2, but "NX!1" follows as four bare characters without tag or
  // length.
  expected.Ident("Tessera").Raw({2, 2}).Text("NX!1");
  expected.Str("").Str("nx1xDefault").Str("nx1xDefault").Str("nx1xDefault");
  // The byte 8 says that no record or BLOB descriptor follows; with a descriptor present the byte
  // is 9, as the damage cases rely on.
  expected.Ident("RecordDescriptor").Raw({8}).Ident("BlobDescriptor").Raw({8});
  // A section opens with its identifier and the count of its entries, then the entries themselves,
  // each led by its class name.
  expected.Ident("FileDescriptor").Raw({2, 1});
  expected.Str("TnxFileDescriptor").Str("nx1").Raw({2, 0});
  // The bytes 2, 1 are the body version and 1, 0 an empty list. The block size 4096 is 0x1000, too
  // large for one byte, and is stored as 3, 00, 10.
  expected.Raw({2, 1, 1, 0}).Raw({2, 1}).Str("Data/DataDict File").Raw({3, 0x00, 0x10});
  expected.Raw({2, 4, 2, 1});
  expected.Ident("FieldDescriptor").Raw({2, 1});
  // After the type name come units 0, decimals 0 and the byte 8 for a flag that is off.
  expected.Str("TnxFieldDescriptor").Str("B").Str("d").Str("nxtBoolean").Raw({2, 0, 2, 0, 8});
  // The pair 2, 0, 2, 1 places the field at offset 0 with a length of one byte.
  expected.Raw({2, 1, 1, 0}).Raw({2, 1}).Raw({2, 0, 2, 1}).Raw({8}).Raw({8});
  expected.Ident("IndexDescriptor").Raw({2, 1});
  expected.Str("TnxIndexDescriptor").Str("TnxRefKeyDescriptor").Str("Sequential Access Index");
  expected.Raw({2, 0});
  expected.Raw({2, 1, 1, 0}).Raw({2, 1}).Str("nx1xDefault").Str("Sequential Access Index");
  expected.Raw({8}).Raw({2, 1, 1, 0}).Raw({2, 1});
  // These three integers are the default index 0, the field bytes 1 and the null-flag offset 4:
  // one byte of fields rounded up to the next multiple of 4.
  expected.Raw({2, 0}).Raw({2, 1}).Raw({2, 4});
  expected.Ident("CustomDescriptor").Raw({2, 0});
  // The stream closes with the identifier it began with, which is how a reader can tell a complete
  // stream from one cut off at the end.
  expected.Ident("Tessera");
  EXPECT_EQ(dictionary.SaveToStream(), expected.Get());
}

TEST(DictionaryStreamTest, DatiDictionaryReadsBackToTheSameBytes) {
  const std::vector<uint8_t> stored = testing::MakeDatiDictionary()->SaveToStream();
  // The exact size makes any added, lost or differently encoded byte visible before the single
  // values are compared.
  ASSERT_EQ(stored.size(), 6801u);
  TnxServerDataDict dictionary;
  dictionary.ReadDictStream(stored);
  ASSERT_EQ(dictionary.FileCount(), 1);
  const TnxFileDescriptor& file = *dictionary.FileDescriptor(0);
  EXPECT_EQ(file.Extension(), "nx1");
  EXPECT_EQ(file.FileType(), 0);
  EXPECT_EQ(file.Description(), "");
  EXPECT_EQ(file.BlockSize(), 8192u);
  EXPECT_EQ(file.InitialSize(), 4);
  EXPECT_EQ(file.GrowSize(), 1);
  EXPECT_EQ(dictionary.FieldCount(), 83);
  ASSERT_EQ(dictionary.IndexCount(), 1);
  EXPECT_EQ(dictionary.IndexDescriptor(0)->Name(), "Sequential Access Index");
  EXPECT_EQ(dictionary.IndexDescriptor(0)->IndexEngineName(), "nx1xDefault");
  // The class name in the stream decides which key object is created; the cast proves that the
  // right class came back and not just some key descriptor.
  EXPECT_NE(dynamic_cast<TnxRefKeyDescriptor*>(dictionary.IndexDescriptor(0)->KeyDescriptor()),
            nullptr);
  EXPECT_EQ(dictionary.DefaultIndex(), 0);
  EXPECT_EQ(dictionary.FieldBytes(), 4170);
  // Field bytes 4170 are not a multiple of 4, so the null flags start at 4172.
  EXPECT_EQ(dictionary.NullFlagOffset(), 4172);
  // The byte E0 must come back unchanged, which shows that texts are kept as single bytes and not
  // converted to another encoding.
  EXPECT_EQ(dictionary.FieldDescriptor(19)->Description(), "idoneit\xE0 fisica al servizio");
  EXPECT_EQ(dictionary.DefaultValueFields().size(), 10u);
  // Writing what was read must give the stored bytes again, so that reading and saving a table's
  // dictionary does not alter it.
  EXPECT_EQ(dictionary.WriteDictStream(), stored);
}

// Dictionaries of many shapes; each must read back equal and write the same bytes again.
std::vector<std::pair<const char*, std::function<void(TnxDataDictionary&)>>> RoundTripCases() {
  return {
      {"one field of every type",
       [](TnxDataDictionary& d) {
         // The different divisors (4, 3, 5 and 2) mix decimals, the flags and the lines over the
         // types. For t = 6 that gives decimals 2, the last AddField argument true, not hidden,
         // and one line.
         for (int t = 0; t < kFieldTypeCount; ++t) {
           const T type = static_cast<T>(t);
           TnxFieldDescriptor* field =
               d.AddField("F" + std::to_string(t), "type " + std::string(FieldTypeName(type)), type,
                          12, t % 4, t % 3 == 0);
           field->SetHidden(t % 5 == 0);
           if (t % 2 == 0) field->SetLines({"line of " + std::to_string(t)});
         }
       }},
      {"defaults of every class",
       [](TnxDataDictionary& d) {
         // SetDefaultValue creates the object of the class named by the string, so the name and
         // the static_cast must agree; a mismatch would be undefined behavior and not a test
         // failure. The same holds for the other casts in this list.
         auto* c = static_cast<TnxConstDefaultValueDescriptor*>(
             d.AddField("C", "", T::nxtWideString, 3)
                 ->SetDefaultValue("TnxConstDefaultValueDescriptor"));
         c->SetFieldValue(std::u16string(u"\u20ACab"));
         c->SetLines({"constant"});
         d.AddField("D", "", T::nxtDate, 0)
             ->SetDefaultValue("TnxCurrentDateTimeDefaultValueDescriptor");
         d.AddField("T", "", T::nxtTime, 0)
             ->SetDefaultValue("TnxCurrentDateTimeDefaultValueDescriptor");
         d.AddField("S", "", T::nxtDateTime, 0)
             ->SetDefaultValue("TnxCurrentDateTimeDefaultValueDescriptor");
         d.AddField("E", "", T::nxtCurrency, 0)->SetDefaultValue("TnxEmptyDefaultValueDescriptor");
       }},
      {"composite keys of every key-field class",
       [](TnxDataDictionary& d) {
         d.AddField("Name", "", T::nxtShortString, 30);
         d.AddField("Code", "", T::nxtInt32, 0);
         d.AddField("Town", "", T::nxtNullString, 40);
         TnxIndexDescriptor* index =
             d.AddIndex("ByName", 0, "TnxIndexDescriptor", "TnxCompKeyDescriptor", "names", true);
         index->SetIndexEngineName("OtherEngine");
         auto* key = static_cast<TnxCompKeyDescriptor*>(index->KeyDescriptor());
         key->SetLines({"key note"});
         // The key fields are added in the order 1, 0, 2, which differs from the order of the
         // fields, so a key that was read back sorted by field number would be noticed.
         TnxKeyFieldDescriptor* plain = key->AddKeyField(1);
         plain->SetAscending(false);
         plain->SetText("first text");
         plain->SetComparisonEngineName("Special");
         static_cast<TnxTextKeyFieldDescriptor*>(key->AddKeyField(0, "TnxTextKeyFieldDescriptor"))
             ->SetIgnoreCase(true);
         auto* ext = static_cast<TnxExtTextKeyFieldDescriptor*>(
             key->AddKeyField(2, "TnxExtTextKeyFieldDescriptor"));
         ext->SetLocale(1040);
         ext->SetIgnoreKanaType(true);
         ext->SetIgnoreSymbols(true);
         ext->SetStringSort(true);
         // The new index has number 1, because the sequential access index already holds number 0.
         d.SetDefaultIndex(1);
       }},
      {"engine descriptors and custom descriptors",
       [](TnxDataDictionary& d) {
         d.AddField("F", "", T::nxtBlob, 0);
         auto* record = static_cast<TnxHeapRecordDescriptor*>(
             d.SetRecordDescriptor("TnxHeapRecordDescriptor"));
         record->SetEngineName("HeapRecords");
         TnxBaseHeapDescriptor* heap = record->SetHeapDescriptor("TnxBaseHeapDescriptor");
         heap->SetLines({"heap"});
         heap->SetBlockHeapDescriptor("TnxBaseBlockHeapDescriptor")->SetEngineName("Blocks");
         static_cast<TnxHeapBlobDescriptor*>(d.SetBlobDescriptor("TnxHeapBlobDescriptor"))
             ->SetHeapDescriptor("TnxBaseHeapDescriptor");
         // The empty line in the middle must survive as an entry of its own and must not be taken
         // for the end of the list.
         d.AddCustomDescriptor("TnxBaseCustomDescriptor", "first")->SetLines({"a", "", "c"});
         d.AddCustomDescriptor("TnxBaseCustomDescriptor", "second");
         d.SetEncryptionEngine("nx1xDefault");
         d.SetIndicesEngine("Other");
       }},
      {"long and high-byte texts",
       [](TnxDataDictionary& d) {
         // With 300 bytes the text has to use the long-string form, while the name and the short
         // lines next to it keep the short one.
         const std::string longText(300, '\x9C');
         d.AddField("\xC8\xE9\xFF", longText, T::nxtShortString, 255)
             ->SetLines({std::string(1000, 'x'), "\x80\x81\x8D"});
         d.FileDescriptor(0)->SetDescription(longText + "file");
       }},
      {"several files",
       [](TnxDataDictionary& d) {
         d.AddField("F", "", T::nxtInt8, 0);
         // File 0 is the data file every new dictionary has, so the files added below get the
         // numbers 1 and 2, and "OnFile2" refers to "ix1".
         d.FileDescriptor(0)->SetBlockSizeCode(4);
         TnxFileDescriptor* blob = d.AddFile("blb", 2, "TnxFileDescriptor", "memos", 2);
         // 100000 needs the four-byte integer form and 300 the two-byte one.
         blob->SetInitialSize(100000);
         blob->SetGrowSize(300);
         d.AddFile("ix1", 3, "TnxFileDescriptor", "keys", 5);
         d.AddIndex("OnFile2", 2, "TnxIndexDescriptor", "TnxRefKeyDescriptor", "", false);
       }},
      {"no index",
       [](TnxDataDictionary& d) {
         d.AddField("F", "", T::nxtInt64, 0);
         // Removes the index that a new dictionary brings along, so that the index section is
         // stored with a count of 0.
         d.RemoveIndex(0);
       }},
      {"large numbers",
       [](TnxDataDictionary& d) {
         d.AddField("Big", "", T::nxtNullString, 70000);
         // Negative units and decimals must keep their sign through the one-byte integer form.
         d.AddField("Neg", "", T::nxtDouble, -3, -2);
         d.AddField("Bytes", "", T::nxtByteArray, 0);
       }},
      {"version 1",
       [](TnxDataDictionary& d) {
         d.SetVersion(1);
         d.AddField("F", "", T::nxtByte, 0);
       }},
  };
}

TEST(DictionaryStreamTest, DictionariesOfManyShapesRoundTrip) {
  for (const auto& [what, build] : RoundTripCases()) {
    TnxDataDictionary original;
    build(original);
    // Saving comes before the comparison on purpose: for the version 1 case it raises the original
    // to version 2, and the copy has to match the state that was written.
    const std::vector<uint8_t> stored = original.SaveToStream();
    TnxDataDictionary copy;
    copy.LoadFromStream(stored);
    // Equality is asked in both directions, since a comparison that walks only one side would miss
    // something extra on the other.
    EXPECT_TRUE(copy.IsEqual(original)) << what;
    EXPECT_TRUE(original.IsEqual(copy)) << what;
    EXPECT_EQ(copy.SaveToStream(), stored) << what;
    EXPECT_EQ(copy.RecordLength(), original.RecordLength()) << what;

    // Assign does not go through the stream, so a member it forgets would show up here as
    // different bytes.
    TnxDataDictionary assigned;
    assigned.Assign(original);
    EXPECT_EQ(assigned.SaveToStream(), stored) << what;
  }
}

TEST(DictionaryStreamTest, VersionOneDictionaries) {
  TnxDataDictionary original;
  original.SetVersion(1);
  original.AddField("A", "", T::nxtShortString, 4);  // 5 field bytes
  TnxValueWriter writer;
  // WriteStoredForm keeps version 1 in the stream, whereas SaveToStream would raise it to 2 before
  // writing.
  original.WriteStoredForm(writer);

  TnxDataDictionary read;
  read.LoadFromStream(writer.Bytes());
  EXPECT_EQ(read.Version(), 1);
  EXPECT_EQ(read.FieldBytes(), 5);
  // In version 1 the null flags follow the fields directly, at offset 5 without rounding.
  EXPECT_EQ(read.NullFlagOffset(), 5);
  EXPECT_EQ(read.RecordLength(), 12);

  // Writing makes it version 2 with the null flags at the next multiple of 4.
  const std::vector<uint8_t> stored = read.SaveToStream();
  EXPECT_EQ(read.Version(), 2);
  EXPECT_EQ(read.NullFlagOffset(), 8);
  // Reading the rewritten stream shows that the version and the moved null flags were really
  // stored and not only changed in memory.
  TnxDataDictionary again;
  again.LoadFromStream(stored);
  EXPECT_EQ(again.Version(), 2);
  EXPECT_EQ(again.NullFlagOffset(), 8);
}

// A dictionary that uses every descriptor kind, the base of the damage cases.
std::vector<uint8_t> DamageBase() {
  // The names and numbers here are anchors for the damage cases; changing one can move or
  // duplicate the bytes that those cases look for.
  TnxDataDictionary d;
  // Gives the data file blocks of 65536 bytes, whose four-byte form 04 00 00 01 00 is the pattern
  // that the "block size 5000" case replaces.
  d.FileDescriptor(0)->SetBlockSizeCode(4);
  static_cast<TnxHeapRecordDescriptor*>(d.SetRecordDescriptor("TnxHeapRecordDescriptor"))
      ->SetHeapDescriptor("TnxBaseHeapDescriptor")
      ->SetBlockHeapDescriptor("TnxBaseBlockHeapDescriptor");
  d.SetBlobDescriptor("TnxBaseBlobDescriptor");
  // The last argument is the file type, 2 for the BLOB file. Two damage cases change this type and
  // that of "ix1", so that a second data file or a second BLOB file appears.
  d.AddFile("blb", 0, "TnxFileDescriptor", "", 2);
  d.AddFile("ix1", 0, "TnxFileDescriptor", "", 1);
  d.AddField("Nome", "", T::nxtInt32, 0)->SetDefaultValue("TnxConstDefaultValueDescriptor");
  // One letter away from "NOME", so that a same-length patch makes a duplicate of "Nome" that
  // differs only in case.
  d.AddField("Xome", "", T::nxtShortString, 100);
  // Changing the final Z to X collides with the "Sequential Access Index" of a new dictionary,
  // again only when case is ignored.
  auto* key = static_cast<TnxCompKeyDescriptor*>(d.AddIndex("SEQUENTIAL ACCESS INDEZ", 0,
                                                            "TnxIndexDescriptor",
                                                            "TnxCompKeyDescriptor", "", false)
                                                     ->KeyDescriptor());
  key->AddKeyField(1, "TnxTextKeyFieldDescriptor");
  d.AddCustomDescriptor("TnxBaseCustomDescriptor", "custom");
  return d.SaveToStream();
}

TEST(DictionaryStreamTest, DamagedStreamsAreRefusedAndLeaveTheDictionaryCleared) {
  using Damage = std::function<void(std::vector<uint8_t>&)>;
  auto patch = [](std::string from, std::string to) -> Damage {
    // The strings are captured by value because the returned function runs long after the
    // arguments are gone. Patch keeps the length, so every later offset stays valid.
    return [from, to](std::vector<uint8_t>& b) { testing::Patch(b, from, to); };
  };
  // Changes the byte `delta` bytes after the first occurrence of `anchor` from `old` (checked,
  // so that the case damages what it means to) to `value`.
  auto setAt = [](std::string anchor, std::ptrdiff_t delta, uint8_t old, uint8_t value) -> Damage {
    return [anchor, delta, old, value](std::vector<uint8_t>& b) {
      const size_t at = testing::Find(b, anchor);
      // A failed ASSERT leaves only this function; the stream then stays undamaged and the load
      // that follows fails the case as well.
      ASSERT_NE(at, std::string::npos) << anchor;
      uint8_t& byte = b.at(static_cast<size_t>(static_cast<std::ptrdiff_t>(at) + delta));
      ASSERT_EQ(byte, old) << anchor << " " << delta;
      byte = value;
    };
  };
  // Geometry values: the short string "Xome" (units 100, length 101 at offset 4); field bytes
  // 105 and null-flag offset 108, just before the "CustomDescriptor" identifier.
  const std::ptrdiff_t xomeLength = 14 + 2 + 2 + 1 + 4 + 2 + 2 + 1;
  struct Case {
    const char* what;
    Damage damage;
    int32_t code;
    std::string text;
  };
  // Offsets count from the first letter of the anchor. "RecordDescriptor" has 16 letters, so 16 is
  // the byte after it; before "CustomDescriptor" stand its tag and length, which puts the
  // null-flag offset at -3, the field bytes at -5 and the default index at -7. Xome ends at 4 +
  // 101 = 105, so field bytes of 104 are too few.
  const Case cases[] = {
      {"first identifier", patch("Tessera", "Tesserb"), 15498, "Incompatible stream"},
      {"closing identifier", [](std::vector<uint8_t>& b) { b[b.size() - 1] = 'b'; }, 15498,
       "Incompatible stream"},
      {"section identifier", patch("FieldDescriptor\x02", "FieldDescriptoR\x02"), 15498,
       "Incompatible stream"},
      {"dictionary version 3", setAt("NX!1", -1, 2, 3), 15498, "Incompatible stream"},
      {"dictionary version 0", setAt("NX!1", -1, 2, 0), 15498, "Incompatible stream"},
      {"body version 2", setAt("TnxFileDescriptor", 17 + 5 + 2 + 1, 1, 2), 15498,
       "Incompatible stream"},
      {"integer where a Boolean belongs", setAt("RecordDescriptor", 16, 9, 2), 15498,
       "Incompatible stream"},
      {"identifier where a string belongs", setAt("NX!1", 4, 6, 7), 15498, "Incompatible stream"},
      {"unknown value tag", setAt("NX!1", 4, 6, 0x55), 15498, "Incompatible stream"},
      {"trailing byte", [](std::vector<uint8_t>& b) { b.push_back(0); }, 15498,
       "Incompatible stream"},
      {"record class", patch("TnxHeapRecordDescriptor", "TnxHeapRecordDescriptoX"), 15499,
       "RecordDescriptor class is not supported: TnxHeapRecordDescriptoX"},
      {"heap class", patch("TnxBaseHeapDescriptor", "TnxBaseHeapDescriptoX"), 15499,
       "HeapDescriptor class is not supported: TnxBaseHeapDescriptoX"},
      {"block-heap class", patch("TnxBaseBlockHeapDescriptor", "TnxBaseBlockHeapDescriptoX"), 15499,
       "BlockHeapDescriptor class is not supported: TnxBaseBlockHeapDescriptoX"},
      {"BLOB class", patch("TnxBaseBlobDescriptor", "TnxBaseBlobDescriptoX"), 15499,
       "BlobDescriptor class is not supported: TnxBaseBlobDescriptoX"},
      {"file class", patch("TnxFileDescriptor", "TnxFileDescriptoX"), 15499,
       "FileDescriptor class is not supported: TnxFileDescriptoX"},
      {"field class", patch("TnxFieldDescriptor", "TnxFieldDescriptoX"), 15499,
       "FieldDescriptor class is not supported: TnxFieldDescriptoX"},
      {"default class", patch("TnxConstDefaultValueDescriptor", "TnxConstDefaultValueDescriptoX"),
       15499, "DefaultValueDescriptor class is not supported: TnxConstDefaultValueDescriptoX"},
      {"index class", patch("TnxIndexDescriptor", "TnxIndexDescriptoX"), 15499,
       "IndexDescriptor class is not supported: TnxIndexDescriptoX"},
      {"key class", patch("TnxCompKeyDescriptor", "TnxCompKeyDescriptoX"), 15499,
       "KeyDescriptor class is not supported: TnxCompKeyDescriptoX"},
      {"key-field class", patch("TnxTextKeyFieldDescriptor", "TnxTextKeyFieldDescriptoX"), 15499,
       "KeyFieldDescriptor class is not supported: TnxTextKeyFieldDescriptoX"},
      {"custom class", patch("TnxBaseCustomDescriptor", "TnxBaseCustomDescriptoX"), 15499,
       "CustomDescriptor class is not supported: TnxBaseCustomDescriptoX"},
      {"a key class given for a field", patch("TnxFieldDescriptor", "TnxRefKeyDescriptr"), 15499,
       "FieldDescriptor class is not supported: TnxRefKeyDescriptr"},
      {"field type name", patch("nxtInt32", "nxtInt33"), 10000, "Invalid field type."},
      {"block size 5000",
       patch(std::string("\x04\x00\x00\x01\x00", 5), std::string("\x04\x88\x13\x00\x00", 5)), 10004,
       "5000 is not a valid BlockSize"},
      {"second data file", setAt("blb", 3 + 1, 2, 0), 15498, "Incompatible stream"},
      {"second BLOB file", setAt("ix1", 3 + 1, 1, 2), 10004,
       "A BLOB file has already been defined"},
      {"extension with a slash", patch("blb", "b/b"), 10042, "Invalid file extension: \"b/b\""},
      {"extension with a full stop", patch("ix1", "..\\"), 10042,
       "Invalid file extension: \"..\\\""},
      {"field length not of its type", setAt("nxtShortString", xomeLength, 101, 102), 15498,
       "Incompatible stream"},
      {"field beyond the field bytes", setAt("CustomDescriptor", -5, 105, 104), 15498,
       "Incompatible stream"},
      {"null flags inside the fields", setAt("CustomDescriptor", -3, 108, 104), 15498,
       "Incompatible stream"},
      {"null flags beyond the record", setAt("CustomDescriptor", -3, 108, 112), 15498,
       "Incompatible stream"},
      {"negative count", setAt("FieldDescriptor", 16, 2, 0xFF), 15498, "Incompatible stream"},
      {"fields Nome and NOME", patch("Xome", "NOME"), 10009, "Duplicated field name: NOME"},
      {"duplicate file extension", patch("ix1", "BLB"), 10009,
       "Duplicated file extension: \"BLB\""},
      {"index on a file that is not there", setAt("SEQUENTIAL ACCESS INDEZ", 24, 0, 7), 9999,
       "Invalid file number: 7"},
      {"key field that is not a field", setAt("TnxTextKeyFieldDescriptor", 26, 1, 9), 9999,
       "Invalid field number: 9"},
      {"default index beyond the indexes", setAt("CustomDescriptor", -7, 0, 5), 9999,
       "Invalid default index number: 5"},
      {"duplicate index name", patch("INDEZ", "INDEX"), 10027,
       "Duplicated index name: SEQUENTIAL ACCESS INDEX"},
  };
  const std::vector<uint8_t> base = DamageBase();
  {
    // First proves that the undamaged stream loads; otherwise every case below could pass for a
    // reason other than its own damage.
    TnxDataDictionary sound;
    sound.LoadFromStream(base);
    EXPECT_EQ(sound.FieldBytes(), 105);
    EXPECT_EQ(sound.NullFlagOffset(), 108);
  }
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = base;
    c.damage(bytes);
    TnxDataDictionary dictionary;
    // The target must hold something beforehand, or a load that left old contents in place would
    // go unnoticed. Cleared means emptier than new: even the standard file and index are gone.
    dictionary.AddField("Before", "", T::nxtInt16, 0);
    SCOPED_TRACE(c.what);
    ExpectError([&] { dictionary.LoadFromStream(bytes); }, c.code, c.text);
    EXPECT_TRUE(IsCleared(dictionary));
  }
}

TEST(DictionaryStreamTest, EveryTruncationIsRefused) {
  const std::vector<uint8_t> base = DamageBase();
  // Covers every prefix from the empty stream to one byte short. Each must give the plain stream
  // error, even where the cut falls after complete sections.
  for (size_t length = 0; length < base.size(); ++length) {
    TnxDataDictionary dictionary;
    const std::vector<uint8_t> cut(base.begin(),
                                   base.begin() + static_cast<std::ptrdiff_t>(length));
    SCOPED_TRACE(length);
    ExpectError([&] { dictionary.LoadFromStream(cut); }, 15498, "Incompatible stream");
    // ASSERT ends the test at the first bad length, so one fault does not repeat its message for
    // every following prefix.
    ASSERT_TRUE(IsCleared(dictionary));
  }
}

TEST(DictionaryStreamTest, PrepareFailuresAfterReadingClearTheDictionary) {
  // The stored form of a dictionary without fields (written without Prepare) reads, but
  // Prepare refuses it.
  TnxDataDictionary empty;
  // Clear also removes the file and index of a new dictionary, so the stream holds sections with a
  // count of 0.
  empty.Clear();
  TnxValueWriter writer;
  empty.WriteStoredForm(writer);
  TnxDataDictionary target;
  target.AddField("F", "", T::nxtInt16, 0);
  // The stream is well formed, so the error is 10003 and not 15498; the clearing must therefore
  // also cover failures that come after the last byte was read.
  ExpectError([&] { target.LoadFromStream(writer.Bytes()); }, 10003,
              "DataDictionary requires a minimum of one field");
  EXPECT_TRUE(IsCleared(target));
}

}  // namespace
}  // namespace tessera

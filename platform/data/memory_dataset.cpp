/*
 * Keeps a data set's records in memory, each one packed into a single byte string and tagged with
 * an id that bookmarks carry. GetRecord moves the cursor and unpacks a record into a buffer; field
 * reads, field writes and BLOB streams work on that buffer, and InternalPost packs it back into
 * the list. A generation counter, raised whenever buffers or records may have changed, cuts off
 * BLOB streams opened earlier. Records outlive a close, and InternalInitFieldDefs converts them to
 * the current columns. Bulk appending bypasses the buffers: BeginBulkRecord, then the SetBulk
 * methods, then AppendBulkRecord for each record.
 */
#include "platform/data/memory_dataset.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/data/db_error.h"
#include "platform/locale/float_format.h"
#include "platform/text/cp1252.h"
#include "platform/time/date_time.h"

namespace platform {

// The memory set's record buffer: a copy of one record's values with its id and flag.
class TMemoryDataSet::Buffer : public TRecordBuffer {
 public:
  uint64_t id = 0;  // 0: a new record not yet stored
  TBookmarkFlag flag = TBookmarkFlag::bfCurrent;
  // One cell per field definition, in definition order; a cell without a value is a null field.
  Values values;
};

// A stream over one BLOB column of the active buffer. It works on its own copy of the content;
// in the writing modes every change is stored back into the active buffer at once, as long as
// the record it was opened on is still being edited.
class TMemoryDataSet::BlobStream : public TStream {
 public:
  // Remembers the owner's generation at the moment of opening; StoreBlob compares it on every
  // store. The stream holds a plain pointer to the data set, so it must not be used after the set
  // is destroyed.
  BlobStream(TMemoryDataSet* owner, int column, TBlobStreamMode mode, std::string content)
      : owner_(owner),
        column_(column),
        generation_(owner->generation_),
        writable_(mode != TBlobStreamMode::bmRead),
        data_(std::move(content)) {
    // Opening for writing discards the old content at once: the empty store makes the field null
    // even when nothing is written afterwards, and it raises an error here if the record is not
    // being edited.
    if (mode == TBlobStreamMode::bmWrite) {
      data_.Clear();
      Store();
    }
  }

  std::size_t Read(void* buffer, std::size_t count) override { return data_.Read(buffer, count); }

  // Each call stores the whole content again, not just the new part, so many small writes to a
  // large BLOB cost far more than one large write.
  std::size_t Write(const void* buffer, std::size_t count) override {
    if (!writable_) DatabaseError(TDbText::kStreamWriteError);
    const std::size_t n = data_.Write(buffer, count);
    Store();
    return n;
  }

  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return data_.Seek(offset, origin); }

  void SetSize(int64_t newSize) override {
    if (!writable_) DatabaseError(TDbText::kStreamWriteError);
    data_.SetSize(newSize);
    Store();
  }

  int64_t Size() override { return data_.Size(); }

 private:
  void Store() { owner_->StoreBlob(column_, generation_, data_.Bytes()); }

  TMemoryDataSet* owner_;
  int column_;
  uint64_t generation_;
  bool writable_;
  TMemoryStream data_;
};

namespace {

// Replaces the content of out with the n bytes at p as they lie in memory, so numbers keep the
// machine's byte order.
void PutBytes(std::string* out, const void* p, std::size_t n) {
  out->assign(static_cast<const char*>(p), n);
}

// Byte i receives bits 8i to 8i+7, whatever the machine's byte order: 0x0102 is written as 02 01
// followed by six zero bytes.
void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  // The cast to unsigned char matters: a plain char of 0x80 or more may be negative, and its sign
  // extension would set all the higher bits.
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Bookmark layout (8 bytes): offset 0, size 8, the record's id, little-endian.
constexpr std::size_t kBookmarkSize = 8;

// Fails on a wrong length and on id 0, which is what GetBookmarkData produces for a new record
// that has not been posted.
bool DecodeBookmark(const TBookmark& b, uint64_t* id) {
  if (b.size() != kBookmarkSize) return false;
  *id = GetU64(b.data());
  return *id != 0;
}

}  // namespace

TMemoryDataSet::TMemoryDataSet() = default;

// Closing has to happen here, while virtual calls still reach this class's overrides; once this
// destructor has finished they would go to the base class.
TMemoryDataSet::~TMemoryDataSet() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the records are dropped with the object anyway.
  }
}

// The cast is unchecked, so the buffer must be one that AllocRecordBuffer made.
TMemoryDataSet::Buffer& TMemoryDataSet::Cast(TRecordBuffer& buffer) {
  return static_cast<Buffer&>(buffer);
}

// A linear search, and it has to be one: records can be inserted in the middle, so ids are not
// sorted by position. The cost grows with the number of records.
int TMemoryDataSet::PositionOfId(uint64_t id) const {
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// Field numbers count from 1 and columns from 0, so field number 1 is column 0. A number of 0 or
// below, or one past the definitions, raises an error instead of indexing a cell.
int TMemoryDataSet::ColumnOf(const TField* field) const {
  const int col = field->FieldNo() - 1;
  if (col < 0 || col >= FieldDefs().Count())
    DatabaseError(TDbText::kFieldNotFound, {field->FieldName()});
  return col;
}

// Only stores the value, replacing an earlier default of the same field. The name is looked up and
// the value converted in InternalInitFieldDefs, so an unknown field or an unsuitable value is
// reported there, and a change made later has no effect until that method runs again.
void TMemoryDataSet::SetDefaultValue(const std::string& fieldName, const Variant& value) {
  for (auto& d : defaults_) {
    if (SameFieldName(d.first, fieldName)) {
      d.second = value;
      return;
    }
  }
  defaults_.emplace_back(fieldName, value);
}

// Converts a value to the bytes a cell of this column holds, or to no value for null. The sizes
// produced here must agree with those that the field reads and HasLayout expect.
std::optional<std::string> TMemoryDataSet::NativeOf(const TFieldDef& def,
                                                    const Variant& value) const {
  if (value.IsNull()) return std::nullopt;
  std::string out;
  auto asInt = [&]() -> int64_t {
    if (value.Type() == TVarType::varInteger) return value.AsInteger();
    if (value.Type() == TVarType::varBoolean) return value.AsBoolean() ? 1 : 0;
    if (value.Type() == TVarType::varString) {
      try {
        std::size_t used = 0;
        const long long n = std::stoll(value.AsString(), &used);
        // The text must be consumed to its end: for "12x" the conversion stops after 2 of 3
        // characters. That case, text that is no number and a number beyond 64 bits all end in the
        // same error below.
        if (used == value.AsString().size()) return n;
      } catch (const std::exception&) {
      }
      DatabaseError(TDbText::kInvalidIntegerValue, {value.AsString(), def.Name});
    }
    // Remaining types go through a double and are rounded to the nearest integer, halves away from
    // zero: 2.5 becomes 3 and -2.5 becomes -3.
    return std::llround(value.AsDouble());
  };
  auto asDouble = [&]() -> double {
    if (value.Type() == TVarType::varString) {
      double d = 0;
      if (!TryStrToFloat(value.AsString(), &d)) {
        DatabaseError(TDbText::kInvalidFloatValue, {value.AsString(), def.Name});
      }
      return d;
    }
    if (value.Type() == TVarType::varBoolean) return value.AsBoolean() ? 1 : 0;
    return value.AsDouble();
  };
  // Must run before the narrowing casts below, which would otherwise silently wrap a value such as
  // 40000 in a 16-bit column.
  auto checked = [&](int64_t v, int64_t lo, int64_t hi) {
    if (v < lo || v > hi) {
      DatabaseError(TDbText::kFieldRangeError,
                    {std::to_string(v), def.Name, std::to_string(lo), std::to_string(hi)});
    }
    return v;
  };
  switch (def.DataType) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar: {
      if (value.Type() != TVarType::varString)
        DatabaseError(TDbText::kInvalidFieldValue, {def.Name});
      // Cuts at the first zero character or at Size, whichever comes first. Without a zero
      // character, find returns the largest size_t, so the minimum is Size.
      std::string s = value.AsString().substr(
          0, std::min(value.AsString().find('\0'), static_cast<std::size_t>(def.Size)));
      // Pads to Size + 1 bytes, so at least one zero byte ends the text: with Size 5, "ab" takes 6
      // bytes, four of them zero. InternalInitFieldDefs relies on this fixed length to recognise a
      // resized column.
      s.resize(static_cast<std::size_t>(def.Size) + 1, '\0');
      return s;
    }
    case TFieldType::ftSmallint: {
      const int16_t v = static_cast<int16_t>(checked(asInt(), -32768, 32767));
      PutBytes(&out, &v, 2);
      return out;
    }
    case TFieldType::ftWord: {
      const uint16_t v = static_cast<uint16_t>(checked(asInt(), 0, 65535));
      PutBytes(&out, &v, 2);
      return out;
    }
    case TFieldType::ftBoolean: {
      // True is stored as a 16-bit -1, all bits set; SetBulkBoolean writes the same form.
      const int16_t v = asInt() != 0 ? -1 : 0;
      PutBytes(&out, &v, 2);
      return out;
    }
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc: {
      const int32_t v = static_cast<int32_t>(checked(asInt(), std::numeric_limits<int32_t>::min(),
                                                     std::numeric_limits<int32_t>::max()));
      PutBytes(&out, &v, 4);
      return out;
    }
    case TFieldType::ftLargeint: {
      const int64_t v = asInt();
      PutBytes(&out, &v, 8);
      return out;
    }
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: {
      const double v = asDouble();
      PutBytes(&out, &v, 8);
      return out;
    }
    case TFieldType::ftDate: {
      const int32_t v = DateTimeToNativeDate(asDouble());
      PutBytes(&out, &v, 4);
      return out;
    }
    case TFieldType::ftTime: {
      const int32_t v = DateTimeToNativeTime(asDouble());
      PutBytes(&out, &v, 4);
      return out;
    }
    case TFieldType::ftDateTime: {
      const double v = DateTimeToNativeDateTime(asDouble());
      PutBytes(&out, &v, 8);
      return out;
    }
    case TFieldType::ftBytes: {
      if (value.Type() != TVarType::varString)
        DatabaseError(TDbText::kInvalidFieldValue, {def.Name});
      std::string s = value.AsString();
      // Always exactly Size bytes: shorter content is filled with zero bytes, longer content is
      // cut.
      s.resize(static_cast<std::size_t>(def.Size), '\0');
      return s;
    }
    case TFieldType::ftWideString: {
      if (value.Type() != TVarType::varString)
        DatabaseError(TDbText::kInvalidFieldValue, {def.Name});
      std::u16string w = Cp1252ToUtf16(value.AsString());
      // Size counts UTF-16 units here, while the stored length is in bytes, two per unit. There is
      // no padding and no end mark, so the cell's length carries the text's length.
      if (w.size() > static_cast<std::size_t>(def.Size))
        w.resize(static_cast<std::size_t>(def.Size));
      return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    }
    default:
      if (IsBlobType(def.DataType)) {
        if (value.Type() != TVarType::varString) {
          DatabaseError(TDbText::kInvalidFieldValue, {def.Name});
        }
        // An empty BLOB and a null one are the same thing in this class; StoreBlob and
        // SetBulkString follow the same rule.
        if (value.AsString().empty()) return std::nullopt;
        return value.AsString();
      }
      DatabaseError(TDbText::kInvalidFieldValue, {def.Name});
  }
}

// --- packed records ------------------------------------------------------------------------------

std::string TMemoryDataSet::Pack(const Values& values) {
  // A first pass finds the total, so the string is allocated once. Each cell takes a 4-byte length
  // and then its bytes; a null takes only the marker kNullLength. A 2-byte value followed by a
  // null gives 4 + 2 + 4 = 10 bytes.
  std::size_t size = 0;
  for (const auto& v : values) size += 4 + (v ? v->size() : 0);
  std::string packed(size, '\0');
  char* p = packed.data();
  for (const auto& v : values) {
    const uint32_t length = v ? static_cast<uint32_t>(v->size()) : kNullLength;
    // Lengths follow values of any size and so may lie at unaligned addresses; memcpy reads and
    // writes them there without relying on alignment.
    std::memcpy(p, &length, 4);
    p += 4;
    if (v) {
      std::memcpy(p, v->data(), v->size());
      p += v->size();
    }
  }
  return packed;
}

// The caller sizes the vector, and that decides how many columns are read; packed cells beyond it
// are ignored. The lengths are not checked against the end, so the string must come from Pack or
// from the conversion in InternalInitFieldDefs.
void TMemoryDataSet::Unpack(const std::string& packed, Values* values) {
  const char* p = packed.data();
  const char* const end = p + packed.size();
  for (auto& v : *values) {
    if (p == end) {  // a column added after the record was stored
      v.reset();
      continue;
    }
    uint32_t length = 0;
    std::memcpy(&length, p, 4);
    p += 4;
    if (length == kNullLength) {
      v.reset();
    } else {
      v.emplace(p, length);
      p += length;
    }
  }
}

// Tells whether a packed record already fits the current columns: the same number of cells, and
// each non-null string cell at its exact native size. A size of 0 in textSizes accepts any length.
bool TMemoryDataSet::HasLayout(const std::string& packed,
                               const std::vector<std::size_t>& textSizes) {
  std::size_t column = 0;
  for (std::size_t at = 0; at < packed.size(); ++column) {
    uint32_t length = 0;
    std::memcpy(&length, packed.data() + at, 4);
    if (column >= textSizes.size()) return false;
    if (length == kNullLength) {
      at += 4;
      continue;
    }
    if (textSizes[column] != 0 && length != textSizes[column]) return false;
    at += 4 + length;
  }
  return column == textSizes.size();
}

// Counts the cells by hopping from length to length; a null advances 4 bytes because no content
// follows its marker.
std::size_t TMemoryDataSet::PackedCount(const std::string& packed) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < packed.size(); ++count) {
    uint32_t length = 0;
    std::memcpy(&length, packed.data() + at, 4);
    at += 4 + (length == kNullLength ? 0 : length);
  }
  return count;
}

// --- cursor --------------------------------------------------------------------------------------

void TMemoryDataSet::InternalOpen() {
  // The records are left alone, so those from before a close are still there; only the position
  // starts afresh, before the first record.
  open_ = true;
  cursor_ = -1;
  ++generation_;
}

// Settles the columns before any record is read: takes definitions from the fields if there are
// none, checks the sizes, converts the kept records, then prepares the auto-increment columns and
// the defaults.
void TMemoryDataSet::InternalInitFieldDefs() {
  TFieldDefs& defs = FieldDefs();
  if (defs.Count() == 0) {
    // Persistent fields describe the columns.
    for (int i = 0; i < Fields().Count(); ++i) {
      const TField* f = Fields()[i];
      if (f->FieldKind() != TFieldKind::fkData) continue;
      TFieldDef& d = defs.Add(f->FieldName(), f->DataType(), f->Size(), f->Required());
      (void)d;
    }
  }
  if (defs.Count() == 0) DatabaseError(TDbText::kNoFieldDefs);
  for (int i = 0; i < defs.Count(); ++i) {
    const TFieldDef& d = defs[i];
    if (d.DataType == TFieldType::ftString || d.DataType == TFieldType::ftFixedChar ||
        d.DataType == TFieldType::ftWideString || d.DataType == TFieldType::ftBytes) {
      // Checked for all columns before any record is touched, since the conversion below computes
      // cell sizes from Size.
      if (d.Size <= 0) DatabaseError(TDbText::kInvalidFieldValue, {d.Name});
    }
  }
  // Records kept from an earlier session with other columns get null values for new columns;
  // the texts of a string column whose size changed are cut or padded to the new size; the
  // values of a large integer column turned float become the nearest doubles, and the texts of
  // a string column turned memo become its contents (an empty text a null memo).
  const std::size_t columns = static_cast<std::size_t>(defs.Count());
  std::vector<std::size_t> textSizes(columns, 0);  // a string column's native size, else 0
  std::vector<TFieldType> types(columns);
  std::vector<Carry> carries(columns, Carry::kBytes);
  bool toFloat = false, toMemo = false;  // columns whose every present value is converted
  for (std::size_t c = 0; c < columns; ++c) {
    const TFieldDef& d = defs[static_cast<int>(c)];
    types[c] = d.DataType;
    if (d.DataType == TFieldType::ftString || d.DataType == TFieldType::ftFixedChar) {
      textSizes[c] = static_cast<std::size_t>(d.Size) + 1;
    }
    // Columns beyond the kept types are new, and on the first run that is every column; they stay
    // at Carry::kBytes.
    if (c >= keptTypes_.size()) continue;
    // Old and new columns are matched by position, not by name, so kept values follow their column
    // number when definitions are reordered.
    const TFieldType was = keptTypes_[c];
    if (was == TFieldType::ftLargeint && d.DataType == TFieldType::ftFloat) {
      carries[c] = Carry::kIntegerToFloat;
    } else if ((was == TFieldType::ftString || was == TFieldType::ftFixedChar) &&
               d.DataType == TFieldType::ftMemo) {
      carries[c] = Carry::kTextToMemo;
    }
    toFloat = toFloat || carries[c] == Carry::kIntegerToFloat;
    toMemo = toMemo || carries[c] == Carry::kTextToMemo;
  }
  std::vector<bool> fixedChars(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    fixedChars[c] = defs[static_cast<int>(c)].DataType == TFieldType::ftFixedChar;
  }
  for (Record& r : records_) {
    // The quick path for records whose cells keep their lengths. A text turned memo is excluded
    // even when its layout fits, because dropping the padding shortens it.
    if (!toMemo && HasLayout(r.packed, textSizes)) {
      // The integers turned float keep their 8 bytes: converted where they lie.
      if (!toFloat) continue;
      std::size_t at = 0;
      for (std::size_t c = 0; c < columns; ++c) {
        uint32_t length = 0;
        std::memcpy(&length, r.packed.data() + at, 4);
        at += 4;
        if (length == kNullLength) continue;
        if (carries[c] == Carry::kIntegerToFloat && length == 8) {
          int64_t n = 0;
          std::memcpy(&n, r.packed.data() + at, 8);
          // A double holds integers exactly only up to 2^53; beyond that the nearest one is taken,
          // so 9007199254740993 becomes 9007199254740992.
          const double number = static_cast<double>(n);
          std::memcpy(r.packed.data() + at, &number, 8);
        }
        at += length;
      }
      continue;
    }
    // Packed again value by value, straight from the packed form.
    std::string packed;
    packed.reserve(r.packed.size() + 4 * columns);
    std::size_t at = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      // Starts as null, so a column past the end of the stored record gets a null cell.
      uint32_t length = kNullLength;
      std::string_view bytes;
      if (at < r.packed.size()) {
        std::memcpy(&length, r.packed.data() + at, 4);
        at += 4;
        if (length != kNullLength) {
          bytes = std::string_view(r.packed.data() + at, length);
          at += length;
        }
      }
      // A string column whose stored length differs from the new one: going from Size 10 to Size
      // 20 changes the cell from 11 to 21 bytes.
      const bool relaid = length != kNullLength && textSizes[c] != 0 && length != textSizes[c];
      if (relaid) length = static_cast<uint32_t>(textSizes[c]);
      // Declared outside the branch because bytes may point at it until the copy at the end of
      // this pass.
      double number = 0;
      if (length != kNullLength && carries[c] == Carry::kIntegerToFloat && length == 8) {
        int64_t n = 0;
        std::memcpy(&n, bytes.data(), 8);
        number = static_cast<double>(n);
        bytes = std::string_view(reinterpret_cast<const char*>(&number), 8);
      } else if (length != kNullLength && carries[c] == Carry::kTextToMemo) {
        // Drops the zero padding: a 6-byte cell holding "abc" and three zeros becomes a 3-byte
        // memo. If nothing is left, the length becomes the null marker and no content is copied.
        bytes = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
        length = bytes.empty() ? kNullLength : static_cast<uint32_t>(bytes.size());
      }
      const std::size_t from = packed.size();
      packed.resize(from + 4 + (length == kNullLength ? 0 : length));
      std::memcpy(packed.data() + from, &length, 4);
      if (relaid) {
        // The native size includes the end byte, so the text size passed on is one less.
        TStringField::FormatNative(bytes, textSizes[c] - 1, fixedChars[c],
                                   packed.data() + from + 4);
      } else if (!bytes.empty()) {
        std::memcpy(packed.data() + from + 4, bytes.data(), bytes.size());
      }
    }
    // Replaced only after the last column, because bytes pointed into the old string throughout
    // the loop.
    r.packed = std::move(packed);
  }
  autoIncColumns_.clear();
  for (std::size_t c = 0; c < columns; ++c) {
    if (types[c] == TFieldType::ftAutoInc) autoIncColumns_.push_back(c);
  }
  // Has to follow the record conversion and precede the defaults, which can raise an error. The
  // kept types then match the converted records, and a second attempt to open does not take
  // doubles for integers. It also empties types, so nothing below may use it.
  keptTypes_ = std::move(types);
  nativeDefaults_.clear();
  for (const auto& [name, value] : defaults_) {
    const int col = defs.IndexOf(name);
    if (col < 0) DatabaseError(TDbText::kFieldNotFound, {name});
    auto native = NativeOf(defs[col], value);
    // Null defaults are left out because new buffers start with null cells anyway.
    if (native) nativeDefaults_.emplace_back(col, std::move(*native));
  }
}

void TMemoryDataSet::InternalClose() {
  open_ = false;
  cursor_ = -1;
  // Ends the life of open BLOB streams; the records stay for the next opening.
  ++generation_;
}

// The cursor has two resting places outside the records: -1 before the first and the record count
// after the last. From there, a step forward from -1 gives record 0, and a step back from the
// count gives the last record.
void TMemoryDataSet::InternalFirst() { cursor_ = -1; }

void TMemoryDataSet::InternalLast() { cursor_ = static_cast<int>(records_.size()); }

std::unique_ptr<TRecordBuffer> TMemoryDataSet::AllocRecordBuffer() {
  auto b = std::make_unique<Buffer>();
  b->values.resize(static_cast<std::size_t>(FieldDefs().Count()));
  return b;
}

// Moves the cursor as mode asks and fills the buffer from the record reached. On grBOF or grEOF
// the buffer keeps its old content, but the generation has still been raised.
TGetResult TMemoryDataSet::GetRecord(TRecordBuffer& buffer, TGetMode mode, bool /*doCheck*/) {
  ++generation_;
  const int size = static_cast<int>(records_.size());
  int pos = cursor_;
  switch (mode) {
    case TGetMode::gmCurrent:
      if (pos < 0) return TGetResult::grBOF;
      if (pos >= size) return TGetResult::grEOF;
      break;
    case TGetMode::gmNext:
      pos = pos < 0 ? 0 : pos + 1;
      if (pos >= size) {
        // Parks the cursor exactly at the count, so repeated calls at the end do not push it
        // further and one step back finds the last record.
        cursor_ = size;
        return TGetResult::grEOF;
      }
      break;
    case TGetMode::gmPrior:
      // Limits the position to the count before stepping back. With 3 records, a cursor of 3 or
      // more leads to position 2.
      pos = (pos > size ? size : pos) - 1;
      if (pos < 0) {
        cursor_ = -1;
        return TGetResult::grBOF;
      }
      break;
  }
  cursor_ = pos;
  Buffer& b = Cast(buffer);
  const Record& r = records_[static_cast<std::size_t>(pos)];
  b.id = r.id;
  b.flag = TBookmarkFlag::bfCurrent;
  b.values.resize(static_cast<std::size_t>(FieldDefs().Count()));
  Unpack(r.packed, &b.values);
  return TGetResult::grOK;
}

// Prepares a new record: all cells null first, because the buffer may still hold another record,
// then the converted defaults. Id 0 marks it as not stored, and the flag tells InternalPost to
// insert at the cursor.
void TMemoryDataSet::InternalInitRecord(TRecordBuffer& buffer) {
  ++generation_;
  Buffer& b = Cast(buffer);
  b.id = 0;
  b.flag = TBookmarkFlag::bfInserted;
  b.values.resize(static_cast<std::size_t>(FieldDefs().Count()));
  for (Cell& v : b.values) v.reset();
  for (const auto& [col, bytes] : nativeDefaults_) b.values[static_cast<std::size_t>(col)] = bytes;
}

void TMemoryDataSet::InternalSetToRecord(TRecordBuffer& buffer) {
  // Searches by id rather than by a remembered position, since insertions and deletions shift
  // positions.
  const int pos = PositionOfId(Cast(buffer).id);
  if (pos < 0) DatabaseError(TDbText::kRecordNotFound);
  cursor_ = pos;
}

void TMemoryDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  uint64_t id = 0;
  if (!DecodeBookmark(bookmark, &id)) DatabaseError(TDbText::kInvalidBookmark);
  const int pos = PositionOfId(id);
  if (pos < 0) DatabaseError(TDbText::kRecordNotFound);
  cursor_ = pos;
}

// The id stays with its record, so a bookmark survives insertions, deletions and edits of other
// records.
TBookmark TMemoryDataSet::GetBookmarkData(TRecordBuffer& buffer) {
  TBookmark b(kBookmarkSize, '\0');
  PutU64(b.data(), Cast(buffer).id);
  return b;
}

TBookmarkFlag TMemoryDataSet::GetBookmarkFlag(TRecordBuffer& buffer) { return Cast(buffer).flag; }

void TMemoryDataSet::SetBookmarkFlag(TRecordBuffer& buffer, TBookmarkFlag flag) {
  Cast(buffer).flag = flag;
}

bool TMemoryDataSet::BookmarkValid(const TBookmark& bookmark) {
  uint64_t id = 0;
  return DecodeBookmark(bookmark, &id) && PositionOfId(id) >= 0;
}

// Orders by current position, which can differ from id order after an insertion in the middle.
// Equal ids compare as equal even when the record is gone; empty bookmarks are left to the base
// class.
int TMemoryDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (a.empty() || b.empty()) return TDataSet::CompareBookmarks(a, b);
  uint64_t ia = 0, ib = 0;
  if (!DecodeBookmark(a, &ia) || !DecodeBookmark(b, &ib)) DatabaseError(TDbText::kInvalidBookmark);
  if (ia == ib) return 0;
  const int pa = PositionOfId(ia);
  const int pb = PositionOfId(ib);
  if (pa < 0 || pb < 0) return ia < ib ? -1 : 1;  // a deleted record: order of creation
  return pa < pb ? -1 : 1;
}

// Fills null auto-increment cells and moves the shared counter past any number given explicitly.
// With the counter at 5, a null cell becomes 5 and the counter 6; a given 10 moves it to 11, while
// a given 3 leaves it alone.
void TMemoryDataSet::NumberAutoIncrements(Values* values) {
  for (const std::size_t c : autoIncColumns_) {
    auto& v = (*values)[c];
    if (!v) {
      // The counter has 64 bits, so it can stand one past the largest 32-bit value; the error
      // comes only when another number is actually needed.
      if (nextAutoInc_ > std::numeric_limits<int32_t>::max()) {
        DatabaseError(TDbText::kFieldOutOfRange, {FieldDefs()[static_cast<int>(c)].Name});
      }
      const int32_t n = static_cast<int32_t>(nextAutoInc_);
      v.emplace(reinterpret_cast<const char*>(&n), 4);
    }
    int32_t given = 0;
    std::memcpy(&given, v->data(), 4);
    if (given >= nextAutoInc_) nextAutoInc_ = static_cast<int64_t>(given) + 1;
  }
}

// Stores the active buffer: a new record gets its number, its id and a place in the list, while an
// edited one replaces the packed bytes of the record with the same id.
void TMemoryDataSet::InternalPost() {
  ++generation_;
  Buffer& b = Cast(*ActiveBuffer());
  if (State() == TDataSetState::dsInsert) {
    // Writes into the buffer itself, so the assigned numbers can be read after the post without
    // fetching the record again.
    NumberAutoIncrements(&b.values);
    Record r;
    r.id = nextId_++;
    r.packed = Pack(b.values);
    int pos = static_cast<int>(records_.size());
    if (b.flag == TBookmarkFlag::bfInserted) {
      // An inserted record goes in front of the one at the cursor; -1 becomes 0, and a cursor past
      // the end means the end. Any other flag appends.
      pos = std::clamp(cursor_, 0, static_cast<int>(records_.size()));
    }
    records_.insert(records_.begin() + pos, std::move(r));
    // Read from the list because r has been moved from. With the id set, later edits and deletes
    // of this buffer find the record.
    b.id = records_[static_cast<std::size_t>(pos)].id;
    b.flag = TBookmarkFlag::bfCurrent;
    cursor_ = pos;
  } else {
    const int pos = PositionOfId(b.id);
    if (pos < 0) DatabaseError(TDbText::kRecordNotFound);
    records_[static_cast<std::size_t>(pos)].packed = Pack(b.values);
    cursor_ = pos;
  }
}

void TMemoryDataSet::InternalDelete() {
  ++generation_;
  const int pos = PositionOfId(Cast(*ActiveBuffer()).id);
  if (pos < 0) DatabaseError(TDbText::kRecordNotFound);
  // Shifts the following records down by one, which is why leaving the cursor at pos selects the
  // next record.
  records_.erase(records_.begin() + pos);
  cursor_ = pos;  // now on the next record, or past the end
}

// Gives the position counted from 1, or -1 when there is no current record, while inserting, or
// when the record is no longer in the list.
int TMemoryDataSet::GetRecNo() {
  if (!HasCurrentRecord() || State() == TDataSetState::dsInsert) return -1;
  const int pos = PositionOfId(Cast(*ActiveBuffer()).id);
  return pos < 0 ? -1 : pos + 1;
}

void TMemoryDataSet::EmptyDataSet() {
  if (!Active()) {
    records_.clear();
    return;
  }
  // Abandons a pending edit or insertion before its record disappears. The id and auto-increment
  // counters are not reset, so bookmarks to removed records do not match records added later.
  Cancel();
  records_.clear();
  ++generation_;
  First();
}

// --- field data ---------------------------------------------------------------------------------

bool TMemoryDataSet::GetFieldData(const TField* field, void* buffer) {
  TRecordBuffer* rb = ActiveBuffer();
  if (rb == nullptr) return false;
  const auto& v = Cast(*rb).values.at(static_cast<std::size_t>(ColumnOf(field)));
  if (!v) return false;
  // For a BLOB only its presence is reported and the buffer is not touched; the content is read
  // through a stream.
  if (field->IsBlob()) return !v->empty();
  // A null buffer asks only whether the field has a value.
  if (buffer == nullptr) return true;
  if (field->DataType() == TFieldType::ftWideString) {
    // For wide strings the caller's buffer is a std::u16string object, not raw memory. The stored
    // byte count is halved to get the number of units.
    std::u16string w(v->size() / 2, u'\0');
    std::memcpy(w.data(), v->data(), w.size() * 2);
    *static_cast<std::u16string*>(buffer) = std::move(w);
  } else {
    // The stored bytes have the column's native size; a field of another size (not possible
    // once bound) gets at most its own.
    std::memcpy(buffer, v->data(),
                std::min(v->size(), static_cast<std::size_t>(field->DataSize())));
  }
  return true;
}

// Offers the value without copying it. The view points into the active buffer, so it must not be
// used once that cell is changed or the buffer is filled again.
TFieldPeek TMemoryDataSet::PeekActiveFieldData(const TField* field, std::string_view* bytes) {
  TRecordBuffer* rb = ActiveBuffer();
  if (rb == nullptr) return TFieldPeek::kNull;
  const auto& v = Cast(*rb).values.at(static_cast<std::size_t>(ColumnOf(field)));
  if (!v) return TFieldPeek::kNull;
  // BLOB contents and wide strings are not native bytes of DataSize (GetFieldData converts).
  if (field->IsBlob() || field->DataType() == TFieldType::ftWideString) {
    return TFieldPeek::kNotKept;
  }
  *bytes = std::string_view(*v).substr(0, static_cast<std::size_t>(field->DataSize()));
  return TFieldPeek::kBytes;
}

// Changes only the active buffer; the stored record follows in InternalPost. A null buffer makes
// the field null.
void TMemoryDataSet::SetFieldData(TField* field, const void* buffer) {
  auto& v = Cast(*ActiveBuffer()).values.at(static_cast<std::size_t>(ColumnOf(field)));
  if (buffer == nullptr) {
    v.reset();
  } else if (field->DataType() == TFieldType::ftWideString) {
    const auto& w = *static_cast<const std::u16string*>(buffer);
    v = std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
  } else if (field->IsBlob()) {
    // BLOB contents travel through streams; a native write can only clear.
    v.reset();
  } else {
    // Reads DataSize() bytes from the caller, so the buffer must be at least that long even for a
    // short string.
    v.emplace(static_cast<const char*>(buffer), static_cast<std::size_t>(field->DataSize()));
  }
}

// Hands the stream a copy of the content; a null field opens as an empty stream.
std::unique_ptr<TStream> TMemoryDataSet::InternalCreateBlobStream(TField* field,
                                                                  TBlobStreamMode mode) {
  const int col = ColumnOf(field);
  const auto& v = Cast(*ActiveBuffer()).values.at(static_cast<std::size_t>(col));
  return std::make_unique<BlobStream>(this, col, mode, v ? *v : std::string());
}

// Refuses the store when anything has raised the generation since the stream was opened, as the
// active buffer may by then hold another record. The state check also rejects a store while the
// set is merely browsing.
void TMemoryDataSet::StoreBlob(int column, uint64_t generation, const std::string& content) {
  if (generation != generation_ ||
      (State() != TDataSetState::dsEdit && State() != TDataSetState::dsInsert)) {
    DatabaseError(TDbText::kBlobStreamClosed);
  }
  auto& v = Cast(*ActiveBuffer()).values.at(static_cast<std::size_t>(column));
  if (content.empty()) {
    v.reset();
  } else {
    v = content;
  }
}

// --- bulk appending ------------------------------------------------------------------------------

void TMemoryDataSet::BeginBulkRecord() {
  // What Append checks first: open, nothing pending, modifiable.
  CheckBrowseMode();
  if (!CanModify()) DatabaseError(TDbText::kDataSetReadOnly);
  // Resets the working record, which is separate from the record buffers, to nulls and defaults.
  // Without this, cells from the previous bulk record would carry over into the next.
  bulk_.resize(static_cast<std::size_t>(FieldDefs().Count()));
  for (Cell& v : bulk_) v.reset();
  for (const auto& [col, bytes] : nativeDefaults_) bulk_[static_cast<std::size_t>(col)] = bytes;
}

void TMemoryDataSet::BulkAccessError(const TField* field, std::string_view typeName) {
  DatabaseError(TDbText::kFieldAccessError, {field->DisplayName(), typeName});
}

// Finds the working cell for a field after the checks that the bulk setters share.
TMemoryDataSet::Cell& TMemoryDataSet::BulkCell(const TField* field) {
  // What a field write checks before it stores: an open set, a writable data field of this set.
  CheckActive();
  if (field->ReadOnly()) DatabaseError(TDbText::kFieldReadOnly, {field->DisplayName()});
  if (field->DataSet() != this || field->FieldKind() != TFieldKind::fkData) {
    DatabaseError(TDbText::kFieldNotFound, {field->FieldName()});
  }
  const int col = ColumnOf(field);
  // Reached when BeginBulkRecord has not run, leaving the working record without this column.
  if (static_cast<std::size_t>(col) >= bulk_.size()) DatabaseError(TDbText::kNoActiveBuffer);
  return bulk_[static_cast<std::size_t>(col)];
}

void TMemoryDataSet::SetBulkString(const TField* field, std::string_view text) {
  switch (field->DataType()) {
    case TFieldType::ftString:
    case TFieldType::ftFixedChar: {
      Cell& cell = BulkCell(field);
      std::string& native = cell.Fill();
      // The cell needs its full native size before FormatNative writes into it through a bare
      // pointer.
      native.resize(static_cast<std::size_t>(field->DataSize()));
      static_cast<const TStringField*>(field)->FormatNative(text, native.data());
      return;
    }
    case TFieldType::ftWideString: {
      Cell& cell = BulkCell(field);
      std::u16string w = Cp1252ToUtf16(text);
      // Ends at the first zero character, the text's end or Size units, whichever is shortest;
      // find yields the largest size_t when there is no zero character.
      w.resize(std::min({w.find(u'\0'), w.size(), static_cast<std::size_t>(field->Size())}));
      cell.emplace(reinterpret_cast<const char*>(w.data()), w.size() * 2);
      return;
    }
    case TFieldType::ftBytes: {
      Cell& cell = BulkCell(field);
      // An empty text clears the field rather than storing Size zero bytes.
      if (text.empty()) {
        cell.reset();
        return;
      }
      std::string& native = cell.Fill();
      native.assign(static_cast<std::size_t>(field->Size()), '\0');
      std::memcpy(native.data(), text.data(), std::min(text.size(), native.size()));
      return;
    }
    default:
      // The type is tested before BulkCell, so an unsuitable field is reported as an access error
      // first.
      if (!field->IsBlob()) BulkAccessError(field, "String");
      Cell& cell = BulkCell(field);
      if (text.empty()) {
        cell.reset();
      } else {
        cell.emplace(text.data(), text.size());
      }
  }
}

void TMemoryDataSet::SetBulkInteger(const TField* field, int64_t value) {
  std::size_t width = 0;
  switch (field->DataType()) {
    case TFieldType::ftSmallint:
    case TFieldType::ftWord:
      width = 2;
      break;
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      width = 4;
      break;
    case TFieldType::ftLargeint: {
      // No range check is needed, as the column holds every int64_t.
      BulkCell(field).emplace(reinterpret_cast<const char*>(&value), 8);
      return;
    }
    default:
      BulkAccessError(field, "LargeInt");
  }
  // The cast is valid because the switch has let only integer field types through. The check must
  // precede the narrowing below.
  static_cast<const TIntegerField*>(field)->CheckRange(value);
  Cell& cell = BulkCell(field);
  if (width == 2) {
    // One path serves both 16-bit types, since only the bits matter: 65535 in a Word column
    // becomes -1 here and is stored as the same two bytes, FF FF.
    const int16_t n = static_cast<int16_t>(static_cast<uint16_t>(value));
    cell.emplace(reinterpret_cast<const char*>(&n), 2);
  } else {
    const int32_t n = static_cast<int32_t>(value);
    cell.emplace(reinterpret_cast<const char*>(&n), 4);
  }
}

void TMemoryDataSet::SetBulkFloat(const TField* field, double value) {
  if (field->DataType() != TFieldType::ftFloat && field->DataType() != TFieldType::ftCurrency) {
    BulkAccessError(field, "Float");
  }
  // Checked before the cell is fetched, so a rejected value leaves the cell as it was.
  static_cast<const TFloatField*>(field)->CheckValue(value);
  BulkCell(field).emplace(reinterpret_cast<const char*>(&value), 8);
}

void TMemoryDataSet::SetBulkBoolean(const TField* field, bool value) {
  if (field->DataType() != TFieldType::ftBoolean) BulkAccessError(field, "Boolean");
  const int16_t n = value ? -1 : 0;
  BulkCell(field).emplace(reinterpret_cast<const char*>(&n), 2);
}

void TMemoryDataSet::SetBulkDateTime(const TField* field, TDateTime value) {
  const TFieldType type = field->DataType();
  if (type != TFieldType::ftDate && type != TFieldType::ftTime && type != TFieldType::ftDateTime) {
    BulkAccessError(field, "TDateTime");
  }
  // The date, time and date-time types share this check; below, each is stored in its own native
  // form, 4 bytes for a date or a time and 8 for both together.
  static_cast<const TDateTimeField*>(field)->CheckValue(value);
  Cell& cell = BulkCell(field);
  if (type == TFieldType::ftDate) {
    const int32_t n = DateTimeToNativeDate(value);
    cell.emplace(reinterpret_cast<const char*>(&n), 4);
  } else if (type == TFieldType::ftTime) {
    const int32_t n = DateTimeToNativeTime(value);
    cell.emplace(reinterpret_cast<const char*>(&n), 4);
  } else {
    const double n = DateTimeToNativeDateTime(value);
    cell.emplace(reinterpret_cast<const char*>(&n), 8);
  }
}

// Validates the working record and adds it at the end of the list without moving the cursor. The
// working record stays filled, numbers included, so BeginBulkRecord must come before the next one.
void TMemoryDataSet::AppendBulkRecord() {
  CheckBrowseMode();
  if (!CanModify()) DatabaseError(TDbText::kDataSetReadOnly);
  const std::size_t columns = static_cast<std::size_t>(FieldDefs().Count());
  // Catches a missing BeginBulkRecord and a column count that has changed since it ran.
  if (bulk_.size() != columns) DatabaseError(TDbText::kNoActiveBuffer);
  for (int i = 0; i < Fields().Count(); ++i) {
    const TField* f = Fields()[i];
    // Auto-increment fields are exempt because their numbers are assigned only after this loop.
    if (!f->Required() || f->ReadOnly() || f->FieldKind() != TFieldKind::fkData ||
        f->DataType() == TFieldType::ftAutoInc) {
      continue;
    }
    const int col = f->FieldNo() - 1;
    if (col < 0 || static_cast<std::size_t>(col) >= columns) continue;
    const Cell& v = bulk_[static_cast<std::size_t>(col)];
    // A null field, as IsNull sees it: no value, or an empty BLOB content.
    if (!v || (f->IsBlob() && v->empty())) {
      DatabaseError(TDbText::kFieldRequired, {f->DisplayName()});
    }
  }
  // Comes after the required-field checks, so a record refused there uses up no number.
  NumberAutoIncrements(&bulk_);
  ++generation_;
  records_.push_back(Record{nextId_++, Pack(bulk_)});
}

}  // namespace platform

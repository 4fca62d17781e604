// TMemoryDataSet: a data set whose records live in memory, for tests and tools.
//
// The columns are the FieldDefs given before Open (or the persistent fields added before Open,
// whose names, types and sizes then make the definitions). Records keep their insertion order:
// Insert puts the new record before the current one, Append at the end. Every field kind of
// field.h is supported, BLOB contents included. Bookmarks are 8 bytes (a record's id, stable for
// its life); CompareBookmarks orders by position. Closing keeps the records: opened again with
// more columns, the kept records have them null; with another size of a string column, their
// texts of it are cut or padded as the field's setter stores a text; with a large integer column
// turned float, their integers become the nearest doubles; with a string column turned memo,
// their texts become its contents, as the memo's setter stores a text (the values of other
// columns are kept as their bytes are). EmptyDataSet drops them. Auto-increment fields left null
// get the next number (1, 2, ...) when inserted. RecordCount counts every stored record (a filter
// aside); RecNo is the 1-based position.
//
// Not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/dataset.h"

namespace platform {

class TMemoryDataSet : public TDataSet {
 public:
  TMemoryDataSet();
  ~TMemoryDataSet() override;

  // Refuses changes ("Cannot modify a read-only dataset"). Default: false.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v) { readOnly_ = v; }
  bool CanModify() const override { return !readOnly_; }

  // Removes every record. Requires: open; a pending edit or insert is cancelled first. Leaves
  // the set empty (Eof and Bof).
  void EmptyDataSet();

  // Default values given to new records (by field name; applied by InternalInitRecord).
  // Requires: a field of that name when the set opens. Default: none.
  void SetDefaultValue(const std::string& fieldName, const Variant& value);

  bool BookmarkValid(const TBookmark& bookmark) override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) override;

  // Number of records held (also when closed).
  int StoredRecordCount() const { return static_cast<int>(records_.size()); }

  // --- bulk appending ---------------------------------------------------------------------------
  // For a loader that fills the set before anyone else reads it: a record is made from its
  // values (BeginBulkRecord, the SetBulk... calls, AppendBulkRecord) and stored at the end as
  // Append, the field setters and Post would store it: the same conversions and refusals of the
  // setters (the same messages), defaults, required fields, auto-increment numbers, record count
  // and bookmark order. What it leaves out: the edit states, the data set's and the fields'
  // events (BeforeInsert, OnNewRecord, BeforePost, AfterPost, OnValidate, OnChange ...), the
  // data sources' notifications and the re-reading of the stored record. The cursor's view is
  // not moved either: call First (or Last) after the last record before reading.
  // `field` is one of the set's own data fields. Each setter takes the kinds it names and refuses
  // the others ("Cannot access field '%s' as type %s"), also where the field's own setter would
  // convert (a text into a number, a date into a text).

  // Starts a record: every column null but those given a default value. Requires: open and
  // modifiable (a pending edit or insert is posted first, as Append does).
  void BeginBulkRecord();
  // As field->SetAsString: string kinds (cut at the first zero byte and at Size; "" is a value;
  // wide strings converted from Windows-1252), BLOB kinds and bytes ("" makes the value null).
  void SetBulkString(const TField* field, std::string_view text);
  // As field->SetAsLargeInt for the integer kinds (the kind's range, MinValue/MaxValue).
  void SetBulkInteger(const TField* field, int64_t value);
  // As field->SetAsFloat for float and currency fields (finite; MinValue/MaxValue).
  void SetBulkFloat(const TField* field, double value);
  // As field->SetAsBoolean for boolean fields.
  void SetBulkBoolean(const TField* field, bool value);
  // As field->SetAsDateTime for date, time and date-time fields.
  void SetBulkDateTime(const TField* field, TDateTime value);
  // Stores the record begun at the end of the set. Requires: open and modifiable (a pending edit
  // or insert is posted first, as Append does); the required fields other than auto-increment
  // ones have values. Auto-increment columns left null are numbered. Afterwards the record's
  // values are undefined until the next BeginBulkRecord.
  void AppendBulkRecord();

 protected:
  void InternalInitFieldDefs() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return open_; }
  void InternalFirst() override;
  void InternalLast() override;
  std::unique_ptr<TRecordBuffer> AllocRecordBuffer() override;
  TGetResult GetRecord(TRecordBuffer& buffer, TGetMode mode, bool doCheck) override;
  void InternalInitRecord(TRecordBuffer& buffer) override;
  void InternalSetToRecord(TRecordBuffer& buffer) override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  TBookmark GetBookmarkData(TRecordBuffer& buffer) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer& buffer) override;
  void SetBookmarkFlag(TRecordBuffer& buffer, TBookmarkFlag flag) override;
  void InternalPost() override;
  void InternalDelete() override;
  bool GetFieldData(const TField* field, void* buffer) override;
  TFieldPeek PeekActiveFieldData(const TField* field, std::string_view* bytes) override;
  void SetFieldData(TField* field, const void* buffer) override;
  std::unique_ptr<TStream> InternalCreateBlobStream(TField* field, TBlobStreamMode mode) override;
  int GetRecordCount() override { return static_cast<int>(records_.size()); }
  int GetRecNo() override;

 private:
  // One value of a record buffer: absent = null; otherwise the native bytes (for wide strings
  // the UTF-16 code units as bytes, for BLOB kinds the content; an empty content is null). Made
  // null it keeps its bytes (read only while present, undefined while null), so that a buffer
  // filled record after record allocates nothing once its values have grown to their sizes and
  // a value of the same size is copied over the one before.
  class Cell {
   public:
    explicit operator bool() const { return present_; }
    // Requires: present.
    const std::string& operator*() const { return bytes_; }
    const std::string* operator->() const { return &bytes_; }
    void reset() { present_ = false; }
    void emplace(const char* bytes, std::size_t size) {
      // A record after record fill of the same column has the size of the value before (the
      // native size of the fixed kinds): the bytes are copied over those, with no call into
      // the string's general replace (memmove: the bytes may be the cell's own).
      if (bytes_.size() == size && size != 0) {
        std::memmove(bytes_.data(), bytes, size);
      } else {
        bytes_.assign(bytes, size);
      }
      present_ = true;
    }
    // Makes the value present and hands its bytes to be filled in place (no allocation once
    // they have their room). Their size and contents are those of the value before: the caller
    // sets both.
    std::string& Fill() {
      present_ = true;
      return bytes_;
    }
    Cell& operator=(const std::string& bytes) {
      emplace(bytes.data(), bytes.size());
      return *this;
    }

   private:
    bool present_ = false;
    std::string bytes_;
  };
  using Values = std::vector<Cell>;
  // A stored record keeps its values packed in one string (one allocation per record, whatever
  // its number of columns): per column in order, a 4-byte length (host order; kNullLength for
  // null), then that many bytes. Buffers hold the unpacked form.
  struct Record {
    uint64_t id = 0;
    std::string packed;
  };
  static constexpr uint32_t kNullLength = 0xFFFFFFFF;
  static std::string Pack(const Values& values);
  // Unpacks into `values` (sized to the column count), reusing its strings' room.
  static void Unpack(const std::string& packed, Values* values);
  // The number of columns `packed` holds.
  static std::size_t PackedCount(const std::string& packed);
  // Whether `packed` holds one value per entry of `textSizes` and each present value of a
  // column with a nonzero entry has that many bytes.
  static bool HasLayout(const std::string& packed, const std::vector<std::size_t>& textSizes);
  // How the kept records' values of a column are carried into the definitions of an opening:
  // as their bytes are (a string column's texts cut or padded to its size), or converted.
  enum class Carry { kBytes, kIntegerToFloat, kTextToMemo };
  class Buffer;
  class BlobStream;

  int PositionOfId(uint64_t id) const;
  static Buffer& Cast(TRecordBuffer& buffer);
  int ColumnOf(const TField* field) const;
  // The native bytes of `value` for column `def` (defaults). Throws as the field setters would.
  std::optional<std::string> NativeOf(const TFieldDef& def, const Variant& value) const;
  // Stores a BLOB content written through a stream into the active buffer.
  void StoreBlob(int column, uint64_t generation, const std::string& content);
  // Gives auto-increment columns of a new record left null the next number, and moves the next
  // number past the values given.
  void NumberAutoIncrements(Values* values);
  // The bulk record's cell for `field`, after the checks of a field write. Throws as the
  // field's setter would.
  Cell& BulkCell(const TField* field);
  [[noreturn]] static void BulkAccessError(const TField* field, std::string_view typeName);

  std::vector<Record> records_;
  // The column types the stored records are laid out for (those of the last opening).
  std::vector<TFieldType> keptTypes_;
  // The auto-increment columns of the last opening, in order.
  std::vector<std::size_t> autoIncColumns_;
  uint64_t nextId_ = 1;
  int64_t nextAutoInc_ = 1;
  // Cursor: index of the current record; -1 before the first, records_.size() past the last.
  int cursor_ = -1;
  bool open_ = false;
  bool readOnly_ = false;
  // Changes whenever a record is posted, cancelled or the set moves: BLOB streams opened before
  // refuse further writes ("The stream has been disconnected").
  uint64_t generation_ = 1;
  std::vector<std::pair<std::string, Variant>> defaults_;
  // Defaults resolved at open: column and native bytes.
  std::vector<std::pair<int, std::string>> nativeDefaults_;
  // The record being made by the bulk path.
  Values bulk_;
};

}  // namespace platform

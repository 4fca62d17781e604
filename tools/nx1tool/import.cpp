// nx1tool import: records from JSON or CSV into a table, in one fail-safe transaction.
//
// The data is read in pieces and never held whole: a small scanner finds the bounds of each
// record in the top-level array (or in the "records" array of the object export --with-fields
// writes), and the record alone is parsed (simdjson On-Demand, no document tree) straight into
// the record buffer. Each JSON key is resolved to its field once for the whole import. CSV is
// read row by row the same way.
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "infra/exception.h"
#include "platform/text/cp1252.h"
#include "tools/nx1tool/command.h"
#include "tools/nx1tool/commands.h"
#include "tools/nx1tool/output.h"
#include "tools/nx1tool/table_access.h"
#include "tools/nx1tool/values.h"

namespace nx1tool {

namespace {

using tessera::TnxDataDictionary;
namespace ondemand = simdjson::ondemand;

// Feeds records from a stream into a table, with three parts working together. DataReader supplies
// bytes, JsonImport or CsvImport cuts them into records, and RecordBuilder maps keys to fields,
// fills the record buffer and inserts it. For each record the format class calls Begin, then Put
// for each value, then End. Problems with the content are gathered in the builder as refusals so
// that several can be reported together, while broken syntax throws at once. Import wraps it all
// in a transaction and commits only when there are no refusals.
constexpr const char* kImportHelp =
    "usage: nx1tool import FILE DATA [--json | --csv] [--replace] [--passphrase PFILE]\n"
    "\n"
    "Inserts the records of DATA (\"-\" = standard input) into the table FILE, all in one\n"
    "fail-safe transaction: either every record is stored or, when any is refused, none\n"
    "(every refusal is listed, naming the record and the field).\n"
    "\n"
    "  --json           DATA is JSON: an array of objects keyed by field name, or the object\n"
    "                   nx1tool export --json --with-fields writes (its \"fields\" must match\n"
    "                   the table's; the records are its \"records\")\n"
    "  --csv            DATA is CSV (RFC 4180) with a header row of field names; an empty\n"
    "                   cell is null, \"\" an empty text\n"
    "                   (without either, DATA starting with \"[\" or \"{\" is JSON, else CSV)\n"
    "  --replace        delete every record of the table first, in the same transaction\n"
    "  --passphrase PFILE  the pass phrase of an enciphered table is in PFILE\n"
    "  -h, --help       this text\n"
    "\n"
    "Fields not given take the table's defaults; a null auto-increment field takes the next\n"
    "number. Values have the forms nx1tool export writes (see nx1tool export --help).\n";

// At most this many refusals are listed; the data is not read further.
constexpr size_t kRefusalLimit = 20;

// ---- Reading the data in pieces --------------------------------------------------------------

class DataReader {
 public:
  // With `ownsFd` true the reader closes `fd` when it is destroyed; standard input is passed with
  // false and stays open.
  DataReader(int fd, std::string name, bool ownsFd)
      : fd_(fd), name_(std::move(name)), ownsFd_(ownsFd) {
    window_.resize(kWindow);
  }
  ~DataReader() {
    if (ownsFd_) close(fd_);
  }
  // Not copyable: two readers would close the same descriptor and compete for its bytes.
  DataReader(const DataReader&) = delete;
  DataReader& operator=(const DataReader&) = delete;

  const std::string& Name() const { return name_; }

  // The next byte without taking it; -1 at the end.
  int Peek() {
    if (pos_ == end_ && !Fill()) return -1;
    // The cast keeps a byte such as 0xFF at 255; as a negative char it could be taken for the -1
    // that marks the end.
    return static_cast<unsigned char>(window_[pos_]);
  }
  int Get() {
    const int c = Peek();
    if (c >= 0) ++pos_;
    return c;
  }
  void SkipSpace() {
    // Stepping pos_ directly is allowed here because Peek has just made sure that a byte is
    // loaded.
    for (int c = Peek(); c == ' ' || c == '\t' || c == '\r' || c == '\n'; c = Peek()) ++pos_;
  }
  // Everything taken from now until EndCapture() is appended to `into` (cleared first).
  void StartCapture(std::string& into) {
    // One capture at a time, and `into` must outlive it, since just its address is kept. Callers
    // skip white space first, so that it does not become part of the value.
    into.clear();
    capture_ = &into;
    captureFrom_ = pos_;
  }
  void EndCapture() {
    // Adds the part in the current window; Fill has already saved what lay in earlier ones. A
    // value that starts 6 bytes before the end of a window and runs 20 bytes into the next gets 6
    // bytes from Fill and 20 here.
    capture_->append(window_.data() + captureFrom_, pos_ - captureFrom_);
    capture_ = nullptr;
  }
  // Takes bytes up to and including the '"' that ends a string whose opening quote was taken.
  // Returns false at the end of the data.
  bool SkipStringRest() {
    for (;;) {
      if (pos_ == end_ && !Fill()) return false;
      const char c = window_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (pos_ == end_ && !Fill()) return false;
        ++pos_;
      }
    }
  }
  // The line (1-based) of the next byte. Each byte is counted once, however often it is asked.
  uint64_t Line() {
    // Counts just the stretch between countedTo_ and pos_, then moves countedTo_ up. Asking for
    // the line at each record therefore does not scan the window again from its start.
    linesInWindow_ +=
        static_cast<uint64_t>(std::count(window_.data() + countedTo_, window_.data() + pos_, '\n'));
    countedTo_ = pos_;
    return linesBefore_ + 1 + linesInWindow_;
  }

  [[noreturn]] void Invalid(const std::string& what) {
    throw ToolError(kExitFailed, name_ + ": not valid JSON at line " + std::to_string(Line()) +
                                     ": " + what + "; nothing was imported");
  }

 private:
  // One MiB, the most that a single read takes in. Values may be longer, because captures carry
  // over from window to window.
  static constexpr size_t kWindow = 1 << 20;

  // Replaces the used-up window with the next piece; false means the end of the data. Callers come
  // here only when pos_ has reached end_, as anything unread would be lost.
  bool Fill() {
    // Must happen before the read overwrites the window. The rest of the captured value then
    // starts at the beginning of the new one.
    if (capture_) {
      capture_->append(window_.data() + captureFrom_, end_ - captureFrom_);
      captureFrom_ = 0;
    }
    // Adds the line ends already counted in this window and those after countedTo_, while the old
    // bytes are still there.
    linesBefore_ += linesInWindow_ + static_cast<uint64_t>(std::count(window_.data() + countedTo_,
                                                                      window_.data() + end_, '\n'));
    linesInWindow_ = 0;
    countedTo_ = 0;
    pos_ = end_ = 0;
    for (;;) {
      // A read may bring less than the window holds, as pipes often do; 0 bytes alone means the
      // end.
      const ssize_t n = ::read(fd_, window_.data(), window_.size());
      if (n >= 0) {
        end_ = static_cast<size_t>(n);
        return n > 0;
      }
      if (errno != EINTR) {
        throw ToolError(kExitFailed, name_ + ": cannot be read: " + std::strerror(errno) +
                                         "; nothing was imported");
      }
      // A signal may have cut the read short: either the command was interrupted and this throws,
      // or the read is tried again.
      ThrowIfInterrupted();
    }
  }

  int fd_;
  std::string name_;
  bool ownsFd_;
  std::string window_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t linesBefore_ = 0;    // line ends in the windows before this one
  uint64_t linesInWindow_ = 0;  // line ends in this window before countedTo_
  size_t countedTo_ = 0;
  // Null while nothing is being captured; Fill goes by this.
  std::string* capture_ = nullptr;
  size_t captureFrom_ = 0;
};

// ---- Building records ------------------------------------------------------------------------

struct StringHash {
  using is_transparent = void;
  // Together with is_transparent and equal_to<> this lets the map be searched with a string_view,
  // without building a string for each key of each record.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Turns named values into inserted records. Call Begin, then Put for each value, then End; a
// caller that has refused a record may leave out End. One record buffer and one list of BLOBs
// serve all records. The table passed in must outlive the builder, which keeps references to it
// and its dictionary.
class RecordBuilder {
 public:
  explicit RecordBuilder(TableAccess& table)
      : table_(table), dictionary_(table.Dictionary()), blank_(table.NewRecord()) {
    for (int32_t f = 0; f < dictionary_.FieldCount(); ++f) {
      fields_.emplace(Utf8(dictionary_.FieldDescriptor(f)->Name()), f);
    }
    // Gives record_ the size of blank_, which the memcpy in Begin depends on.
    record_ = blank_;
  }

  // The field a key names: the exact name, else the name regardless of case; -1 for none.
  // Each distinct key is looked up once.
  int32_t FieldOf(std::string_view key) {
    if (const auto found = fields_.find(key); found != fields_.end()) return found->second;
    std::string cp1252;
    int32_t field = -1;
    // A key with a character that Windows-1252 lacks cannot name a field and stays at -1.
    if (platform::TryUtf8ToCp1252(key, &cp1252, nullptr)) field = dictionary_.FieldByName(cp1252);
    // Stores the answer under the spelling used, misses included. If the table has Cognome, then
    // COGNOME gets its own entry with the same field number and is found directly the next time.
    fields_.emplace(std::string(key), field);
    return field;
  }

  void Begin() {
    ++number_;
    // Starting again from the blank record keeps values of the previous one out of fields that
    // this record does not mention.
    std::memcpy(record_.data(), blank_.data(), blank_.size());
    // Resets the count but keeps the entries, whose memory is used again by BlobFor.
    blobCount_ = 0;
    failed_ = false;
  }
  uint64_t Number() const { return number_; }

  // Notes the problem without throwing, so the import goes on looking for more. Since refusals_ is
  // never cleared, one call is enough to stop all later inserts and to make Import roll back.
  void Refuse(const std::string& text) {
    failed_ = true;
    refusals_.push_back(text);
  }
  void RefuseRecord(const std::string& text) {
    Refuse("record " + std::to_string(number_) + ": " + text);
  }

  // Puts one value; `key` names the field in messages.
  void Put(int32_t field, std::string_view key, const InputValue& value) {
    const tessera::TnxFieldDescriptor& descriptor = *dictionary_.FieldDescriptor(field);
    std::optional<std::string> why;
    // Ordinary values go into the record buffer; BLOB contents are kept aside in blobs_ and handed
    // over with the record in End.
    if (!IsBlobField(descriptor)) {
      why = PutFieldValue(dictionary_, record_.data(), field, value, scratch_);
    } else if (value.kind == InputValue::Kind::kNull) {
      dictionary_.SetNull(record_.data(), field, true);
      // The same key may have come earlier in the record with a value: for {"Note": "a", "Note":
      // null} the entry made for "a" must go, or it would still be passed on with the record.
      DropBlob(field);
    } else {
      BlobValue& blob = BlobFor(field);
      why = BlobBytesFromValue(descriptor, value, blob.data);
    }
    if (why) {
      Refuse("record " + std::to_string(number_) + ", field \"" + std::string(key) + "\": " + *why);
    }
  }

  // Inserts the record unless it or an earlier one was refused.
  void End() {
    // After the first refusal nothing more is inserted, as the transaction will be rolled back
    // anyway. Later records are still read and their values checked, so that their refusals are
    // listed too.
    if (failed_ || !refusals_.empty()) return;
    // Cuts off entries left from an earlier record with more BLOBs; otherwise InsertRecord would
    // be given them as well.
    blobs_.resize(blobCount_);
    try {
      table_.InsertRecord(record_, blobs_);
      ++inserted_;
    } catch (const tessera::Exception& e) {
      RefuseRecord(e.Message());
    }
  }

  // The format classes ask this between records, so the record that reaches the limit is still
  // gone through to its end.
  bool Full() const { return refusals_.size() >= kRefusalLimit; }
  const std::vector<std::string>& Refusals() const { return refusals_; }
  uint64_t Inserted() const { return inserted_; }

 private:
  // Returns the field's entry if the record already has one, so a repeated key does not lead to
  // two BLOBs for one field. The reference holds until blobs_ is next resized.
  BlobValue& BlobFor(int32_t field) {
    for (size_t i = 0; i < blobCount_; ++i) {
      if (blobs_[i].field == field) return blobs_[i];
    }
    // Grows the list only when no entry of an earlier record is left to take over.
    if (blobs_.size() <= blobCount_) blobs_.resize(blobCount_ + 1);
    BlobValue& blob = blobs_[blobCount_++];
    blob.field = field;
    return blob;
  }
  void DropBlob(int32_t field) {
    for (size_t i = 0; i < blobCount_; ++i) {
      if (blobs_[i].field != field) continue;
      // Fills the gap with the last entry in use. The order changes, which does not matter because
      // entries are found by their field number.
      std::swap(blobs_[i], blobs_[blobCount_ - 1]);
      --blobCount_;
      return;
    }
  }

  TableAccess& table_;
  const TnxDataDictionary& dictionary_;
  std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>> fields_;
  const std::vector<uint8_t> blank_;
  std::vector<uint8_t> record_;
  std::vector<BlobValue> blobs_;
  // The number of entries of blobs_ that belong to the current record; those beyond it are
  // leftovers.
  size_t blobCount_ = 0;
  std::string scratch_;
  uint64_t number_ = 0;
  uint64_t inserted_ = 0;
  bool failed_ = false;
  std::vector<std::string> refusals_;
};

// ---- JSON ------------------------------------------------------------------------------------

std::string_view Trimmed(std::string_view s) {
  // Trims at the end only, which suits its use on a number token that may carry the white space
  // following it.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

class JsonImport {
 public:
  JsonImport(DataReader& in, RecordBuilder& builder, const TnxDataDictionary& dictionary)
      : in_(in), builder_(builder), dictionary_(dictionary) {}

  // Chooses by the first character that is not white space, so the array and the --with-fields
  // object need no option to tell them apart.
  void Run() {
    in_.SkipSpace();
    const int c = in_.Peek();
    if (c == '[') {
      Records();
    } else if (c == '{') {
      WithFields();
    } else if (c < 0) {
      in_.Invalid("the data is empty");
    } else {
      throw ToolError(kExitFailed, in_.Name() +
                                       ": must hold a JSON array of records (objects), or an "
                                       "object with \"records\"; nothing was imported");
    }
    in_.SkipSpace();
    // When the builder is full the reader has stopped in the middle of the data, and what follows
    // there is no error.
    if (!builder_.Full() && in_.Peek() >= 0) in_.Invalid("text follows the end of the data");
  }

 private:
  // A JSON value taken whole into `into` (for the scanner, not checked beyond its brackets).
  void CaptureValue(std::string& into) {
    in_.SkipSpace();
    in_.StartCapture(into);
    const int first = in_.Peek();
    if (first == '{' || first == '[') {
      // Counts both kinds of bracket alike: {"a":[1]} goes 1, 2, 1, 0 and ends at the last brace.
      // A mismatched pair such as [1} passes here and is left for the parser to reject.
      int depth = 0;
      for (;;) {
        const int c = in_.Get();
        if (c < 0) in_.Invalid("the data ends inside a record");
        if (c == '"') {
          // Jumps over whole strings, so brackets inside a text do not change the depth.
          if (!in_.SkipStringRest()) in_.Invalid("the data ends inside a text");
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) break;
        }
      }
    } else if (first == '"') {
      in_.Get();
      if (!in_.SkipStringRest()) in_.Invalid("the data ends inside a text");
    } else {
      // Numbers, true, false and null end at a separator, a closing bracket or white space, none
      // of which is taken. If one of these comes first, `into` stays empty, and the callers use
      // that to notice a missing element.
      for (int c = in_.Peek(); c >= 0 && c != ',' && c != ']' && c != '}' && c != ' ' &&
                               c != '\n' && c != '\r' && c != '\t';
           c = in_.Peek()) {
        in_.Get();
      }
    }
    in_.EndCapture();
  }

  // The array at the reader: each element one record.
  void Records() {
    in_.Get();  // '['
    in_.SkipSpace();
    if (in_.Peek() == ']') {
      in_.Get();
      return;
    }
    for (;;) {
      ThrowIfInterrupted();
      in_.SkipSpace();
      // Taken before the capture, so that an error names the line where the record begins and not
      // the one where it ends.
      const uint64_t line = in_.Line();
      CaptureValue(element_);
      // Catches a missing element: in [{},] the capture after the comma stops at once at the
      // bracket.
      if (element_.empty()) in_.Invalid("a record is expected");
      ParseRecord(line);
      // Leaves the reader in the middle of the array. WithFields and Run both ask Full() before
      // they expect anything further.
      if (builder_.Full()) return;
      in_.SkipSpace();
      const int c = in_.Get();
      if (c == ']') return;
      if (c != ',')
        in_.Invalid(c < 0 ? "the data ends inside the array" : "\",\" or \"]\" expected");
    }
  }

  // The object export --with-fields writes.
  void WithFields() {
    in_.Get();  // '{'
    bool records = false;
    in_.SkipSpace();
    if (in_.Peek() == '}') {
      in_.Get();
    } else {
      for (;;) {
        in_.SkipSpace();
        CaptureValue(element_);
        if (element_.size() < 2 || element_.front() != '"') in_.Invalid("a key is expected");
        // The key without its quotes, compared as written: escapes in it are not decoded.
        const std::string key = element_.substr(1, element_.size() - 2);
        in_.SkipSpace();
        if (in_.Get() != ':') in_.Invalid("\":\" expected after \"" + key + "\"");
        in_.SkipSpace();
        if (key == "records") {
          if (in_.Peek() != '[') in_.Invalid("\"records\" must be an array");
          records = true;
          // Records are inserted as they are read, even if "fields" comes after them. A mismatch
          // found later still undoes them, since any refusal leads to a rollback.
          Records();
          if (builder_.Full()) return;
        } else {
          const uint64_t line = in_.Line();
          // Values of other keys are captured merely to get past them. "fields" is the one that is
          // looked into.
          CaptureValue(element_);
          if (key == "fields") CheckFields(line);
        }
        in_.SkipSpace();
        const int c = in_.Get();
        if (c == '}') break;
        if (c != ',') in_.Invalid("\",\" or \"}\" expected");
      }
    }
    if (!records) {
      throw ToolError(kExitFailed, in_.Name() +
                                       ": must hold a JSON array of records (objects), or an "
                                       "object with \"records\"; nothing was imported");
    }
  }

  // simdjson may read some bytes past the end of its input, so room for them is reserved and the
  // capacity is passed along. The result points into `text`, which must not change while the
  // document is in use.
  simdjson::padded_string_view Padded(std::string& text) {
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(text.data(), text.size(), text.capacity());
  }

  // The parser sees just the captured value and not its place in the data, so the caller supplies
  // the line where it began. The full stop of simdjson's message is dropped because a bracket
  // follows.
  [[noreturn]] void Bad(uint64_t line, const simdjson::simdjson_error& e) {
    std::string what = e.what();
    if (!what.empty() && what.back() == '.') what.pop_back();
    throw ToolError(kExitFailed, in_.Name() + ": not valid JSON in the value that begins at line " +
                                     std::to_string(line) + " (" + what +
                                     "); nothing was imported");
  }

  // The "fields" list must name fields of the table with their types.
  void CheckFields(uint64_t line) {
    // A field that does not match is a refusal and the check goes on; a list of the wrong shape
    // raises a simdjson error and ends the import. An entry without "type" is checked by name
    // alone.
    try {
      ondemand::document doc = parser_.iterate(Padded(element_));
      ondemand::array list = doc.get_array();
      for (auto item : list) {
        ondemand::object field = item.get_object();
        std::string name, type;
        for (auto member : field) {
          const std::string_view key = member.unescaped_key();
          ondemand::value value = member.value();
          if (key == "name") name = std::string_view(value.get_string());
          if (key == "type") type = std::string_view(value.get_string());
        }
        const int32_t f = builder_.FieldOf(name);
        if (f < 0) {
          builder_.Refuse("fields: the table has no field \"" + name + "\"");
          continue;
        }
        const std::string_view actual =
            tessera::FieldTypeName(dictionary_.FieldDescriptor(f)->FieldType());
        if (!type.empty() && type != actual) {
          builder_.Refuse("fields: \"" + name + "\" is " + type + " in the data but " +
                          std::string(actual) + " in the table");
        }
      }
    } catch (const simdjson::simdjson_error& e) {
      Bad(line, e);
    }
  }

  // The texts in the result are views into the captured record or the parser's own buffer. They
  // must be used before the next record is captured or parsed, as Put does.
  static InputValue ToInput(ondemand::value& value) {
    InputValue in;
    switch (value.type()) {
      case ondemand::json_type::null:
        in.kind = InputValue::Kind::kNull;
        (void)value.is_null();
        break;
      case ondemand::json_type::boolean:
        in.kind = InputValue::Kind::kBoolean;
        in.boolean = value.get_bool();
        break;
      case ondemand::json_type::number: {
        // Keeps the number as it was written, next to its converted form; a double cannot hold
        // every long decimal exactly.
        in.raw = Trimmed(value.raw_json_token());
        ondemand::number_type type;
        // If the kind of number cannot be told, it is treated as floating point, and get_double
        // below then raises the error for a malformed token. Integers too large for 64 bits take
        // the double branch as well.
        if (value.get_number_type().get(type) != simdjson::SUCCESS) {
          type = ondemand::number_type::floating_point_number;
        }
        if (type == ondemand::number_type::signed_integer) {
          in.kind = InputValue::Kind::kInteger;
          in.integer = value.get_int64();
        } else if (type == ondemand::number_type::unsigned_integer) {
          in.kind = InputValue::Kind::kUnsigned;
          in.unsignedInteger = value.get_uint64();
        } else {
          in.kind = InputValue::Kind::kDouble;
          in.number = value.get_double();
        }
        break;
      }
      case ondemand::json_type::string:
        in.kind = InputValue::Kind::kText;
        in.text = value.get_string();
        break;
      case ondemand::json_type::array:
      case ondemand::json_type::object:
        break;  // refused by the caller
    }
    return in;
  }

  // Walks the object once, in the order of its keys, and puts values as they come. Broken JSON
  // throws before End is reached, so a record read in part is not inserted.
  void ParseRecord(uint64_t line) {
    builder_.Begin();
    try {
      ondemand::document doc = parser_.iterate(Padded(element_));
      if (doc.type() != ondemand::json_type::object) {
        builder_.RefuseRecord("a JSON object keyed by field name is expected");
        return;
      }
      ondemand::object object = doc.get_object();
      for (auto member : object) {
        const std::string_view key = member.unescaped_key();
        const int32_t field = builder_.FieldOf(key);
        if (field < 0) {
          builder_.RefuseRecord("the table has no field \"" + std::string(key) + "\"");
          // Goes on with the next key, so that one pass lists all the unknown or unsuitable fields
          // of the record.
          continue;
        }
        ondemand::value value = member.value();
        const ondemand::json_type type = value.type();
        if (type == ondemand::json_type::array || type == ondemand::json_type::object) {
          builder_.Refuse("record " + std::to_string(builder_.Number()) + ", field \"" +
                          std::string(key) + "\": an array or object is not a field value");
          continue;
        }
        builder_.Put(field, key, ToInput(value));
      }
    } catch (const simdjson::simdjson_error& e) {
      Bad(line, e);
    }
    builder_.End();
  }

  DataReader& in_;
  RecordBuilder& builder_;
  const TnxDataDictionary& dictionary_;
  // One parser for the whole import, so that its buffers are used again for each record.
  ondemand::parser parser_;
  std::string element_;
};

// ---- CSV -------------------------------------------------------------------------------------

struct Cell {
  // An offset, not a pointer or view, because text_ may move in memory while the rest of the row
  // is added to it.
  size_t offset = 0;
  size_t length = 0;
  // Tells the empty text "" from an empty cell, which is null; both have length 0.
  bool quoted = false;
};

class CsvImport {
 public:
  CsvImport(DataReader& in, RecordBuilder& builder) : in_(in), builder_(builder) {}

  // Resolves the header to field numbers once, then matches cells to them by position. Refusals of
  // header names do not stop the reading, so problems in the rows are listed along with them.
  void Run() {
    // A byte-order mark, as spreadsheets write it, is not part of the first name.
    if (in_.Peek() == 0xEF) {
      in_.Get();
      if (in_.Get() != 0xBB || in_.Get() != 0xBF) Invalid("the data is neither JSON nor CSV");
    }
    if (!ReadRow()) Invalid("the header row of field names is missing");
    std::vector<int32_t> columns;
    for (size_t i = 0; i < cells_.size(); ++i) {
      const std::string_view name = CellText(i);
      const int32_t field = builder_.FieldOf(name);
      if (field < 0) {
        builder_.Refuse("column " + std::to_string(i + 1) + ": the table has no field \"" +
                        std::string(name) + "\"");
      }
      // Unknown columns are kept as -1, so that the positions still agree with the cells of each
      // row.
      columns.push_back(field);
    }
    names_.clear();
    // Copies, because ReadRow overwrites the text that the header cells point into.
    for (size_t i = 0; i < cells_.size(); ++i) names_.emplace_back(CellText(i));
    while (!builder_.Full()) {
      ThrowIfInterrupted();
      if (!ReadRow()) break;
      builder_.Begin();
      // A row of the wrong width is refused whole, since its cells can no longer be matched to
      // columns with certainty.
      if (cells_.size() != columns.size()) {
        builder_.RefuseRecord(std::to_string(cells_.size()) + " cells where the header has " +
                              std::to_string(columns.size()));
        continue;
      }
      for (size_t i = 0; i < cells_.size(); ++i) {
        // The column was refused once at the header; repeating that for each row would fill up the
        // list.
        if (columns[i] < 0) continue;
        InputValue value;
        const Cell& cell = cells_[i];
        if (cell.length == 0 && !cell.quoted) {
          value.kind = InputValue::Kind::kNull;
        } else {
          value.kind = InputValue::Kind::kText;
          value.text = CellText(i);
          value.cell = true;
          value.raw = value.text;
        }
        builder_.Put(columns[i], names_[i], value);
      }
      builder_.End();
    }
  }

 private:
  [[noreturn]] void Invalid(const std::string& what) {
    throw ToolError(kExitFailed, in_.Name() + ": not valid CSV at line " +
                                     std::to_string(in_.Line()) + ": " + what +
                                     "; nothing was imported");
  }

  // The view is good until the next ReadRow, which clears the text behind it.
  std::string_view CellText(size_t i) const {
    return std::string_view(text_).substr(cells_[i].offset, cells_[i].length);
  }

  // One row into cells_; false at the end of the data. Blank lines are skipped.
  bool ReadRow() {
    // Collects the decoded characters of all the row's cells in text_, one behind the other, and
    // notes in cells_ where each begins and how long it is.
    cells_.clear();
    text_.clear();
    for (;;) {
      int c = in_.Peek();
      if (c < 0) return false;
      if (c == '\r' || c == '\n') {
        in_.Get();
        continue;
      }
      break;
    }
    for (;;) {
      Cell cell;
      cell.offset = text_.size();
      int c = in_.Peek();
      if (c == '"') {
        cell.quoted = true;
        in_.Get();
        for (;;) {
          c = in_.Get();
          if (c < 0) Invalid("the data ends inside a quoted cell");
          if (c == '"') {
            // Two quotes in a row stand for one: "a""b" gives a"b. A quote followed by anything
            // else ends the cell. Commas and line breaks before that point are part of the text.
            if (in_.Peek() != '"') break;
            in_.Get();
          }
          text_.push_back(static_cast<char>(c));
        }
        c = in_.Peek();
        if (c >= 0 && c != ',' && c != '\r' && c != '\n') Invalid("text after a quoted cell");
      } else {
        while (c >= 0 && c != ',' && c != '\r' && c != '\n') {
          if (c == '"') Invalid("a quote inside a cell that does not begin with one");
          text_.push_back(static_cast<char>(in_.Get()));
          c = in_.Peek();
        }
      }
      cell.length = text_.size() - cell.offset;
      cells_.push_back(cell);
      // Takes the separator. After a comma there is another cell even if nothing follows, so a,
      // gives two cells, the second empty. The end of the data closes the row too, so the last
      // line needs no line end.
      c = in_.Get();
      if (c == ',') continue;
      // CR LF counts as one line end, and a CR alone also ends the row.
      if (c == '\r' && in_.Peek() == '\n') in_.Get();
      return true;
    }
  }

  DataReader& in_;
  RecordBuilder& builder_;
  std::vector<Cell> cells_;
  std::vector<std::string> names_;
  std::string text_;
};

// ---- The command -----------------------------------------------------------------------------

std::unique_ptr<DataReader> OpenData(const std::string& name) {
  if (name == "-") return std::make_unique<DataReader>(STDIN_FILENO, "standard input", false);
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseCannotRead(name, errno);
  struct stat info {};
  // Opening a directory for reading succeeds and just the later read would fail. Checking here
  // reports it before the table is opened.
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    RaiseCannotRead(name, EISDIR);
  }
  return std::make_unique<DataReader>(fd, name, true);
}

// Everything from the deletion for --replace to the last insert lies between StartTransaction and
// Commit. The success line is written only after the commit and the closing of the table.
int Import(const Arguments& args) {
  const std::string& path = args.positional[0];
  // The data is opened first: a missing data file leaves the table untouched.
  std::unique_ptr<DataReader> data = OpenData(args.positional[1]);
  auto table = TableAccess::Open(path, TableMode::kWrite, args.Value("--passphrase"));
  Output out("-");
  RecordBuilder builder(*table);
  table->StartTransaction();
  // Must follow StartTransaction, so that a rollback brings the deleted records back.
  const uint64_t deleted = args.Has("--replace") ? table->DeleteAllRecords() : 0;
  bool csv = args.Has("--csv");
  // Looks at the first character without taking it, so the chosen format still sees it. Empty data
  // counts as JSON, whose Run reports that the data is empty.
  if (!csv && !args.Has("--json")) {
    data->SkipSpace();
    const int c = data->Peek();
    csv = c >= 0 && c != '[' && c != '{';
  }
  if (csv) {
    CsvImport(*data, builder).Run();
  } else {
    JsonImport(*data, builder, table->Dictionary()).Run();
  }
  // Even a single refusal undoes the whole import, including records already inserted before it.
  if (!builder.Refusals().empty()) {
    table->Rollback();
    std::string list;
    for (const std::string& refusal : builder.Refusals()) list += "\n  " + refusal;
    if (builder.Full()) list += "\n  (the data was not read further)";
    throw ToolError(kExitFailed, data->Name() + ": nothing was imported into " + path + ":" + list);
  }
  try {
    table->Commit();
    table->Close();
  } catch (const tessera::Exception& e) {
    throw ToolError(kExitFailed, path + ": the import could not be stored; the table is as it was",
                    e.Message());
  }
  const uint64_t n = builder.Inserted();
  std::string line = "imported " + std::to_string(n) + (n == 1 ? " record" : " records");
  if (args.Has("--replace")) {
    line += " in place of " + std::to_string(deleted) + (deleted == 1 ? " record" : " records");
  }
  out.Write(line + "\n");
  out.Finish();
  return kExitDone;
}

}  // namespace

int RunImportCommand(int argc, char** argv) {
  // Position 1 under `dashAllowed` is DATA, counting from 0, so "-" is accepted for the data but
  // not for the table.
  const CommandDef def{
      .name = "import",
      .help = kImportHelp,
      .options = {{"--json"}, {"--csv"}, {"--replace"}, {"--passphrase", true}},
      .minPositional = 2,
      .maxPositional = 2,
      .dashAllowed = {1},
      .exclusive = {{"--json", "--csv"}},
  };
  return RunCommand(def, argc, argv, Import);
}

}  // namespace nx1tool

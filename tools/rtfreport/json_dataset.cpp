#include "tools/rtfreport/json_dataset.h"

#include <fcntl.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/text/cp1252.h"
#include "platform/time/date_time.h"

namespace rtfreport {

namespace {

namespace od = simdjson::ondemand;
using platform::TFieldType;

struct TypeName {
  std::string_view name;
  TFieldType type;
};

// The tool's own type names, then the engine's as nx1tool writes them.
constexpr TypeName kTypes[] = {
    {"string", TFieldType::ftString},
    {"smallint", TFieldType::ftSmallint},
    {"integer", TFieldType::ftInteger},
    {"word", TFieldType::ftWord},
    {"largeint", TFieldType::ftLargeint},
    {"autoinc", TFieldType::ftAutoInc},
    {"float", TFieldType::ftFloat},
    {"currency", TFieldType::ftCurrency},
    {"boolean", TFieldType::ftBoolean},
    {"date", TFieldType::ftDate},
    {"time", TFieldType::ftTime},
    {"datetime", TFieldType::ftDateTime},
    {"memo", TFieldType::ftMemo},
    {"blob", TFieldType::ftBlob},
    {"graphic", TFieldType::ftGraphic},
    {"bytes", TFieldType::ftBytes},
    {"nxtBoolean", TFieldType::ftBoolean},
    {"nxtChar", TFieldType::ftString},
    {"nxtWideChar", TFieldType::ftString},
    {"nxtByte", TFieldType::ftWord},
    {"nxtWord16", TFieldType::ftWord},
    {"nxtWord32", TFieldType::ftLargeint},
    {"nxtInt8", TFieldType::ftSmallint},
    {"nxtInt16", TFieldType::ftSmallint},
    {"nxtInt32", TFieldType::ftInteger},
    {"nxtInt64", TFieldType::ftLargeint},
    {"nxtAutoInc", TFieldType::ftLargeint},
    {"nxtSingle", TFieldType::ftFloat},
    {"nxtDouble", TFieldType::ftFloat},
    {"nxtExtended", TFieldType::ftFloat},
    {"nxtCurrency", TFieldType::ftCurrency},
    {"nxtDate", TFieldType::ftDate},
    {"nxtTime", TFieldType::ftTime},
    {"nxtDateTime", TFieldType::ftDateTime},
    {"nxtInterval", TFieldType::ftFloat},
    {"nxtBlob", TFieldType::ftBlob},
    {"nxtBlobMemo", TFieldType::ftMemo},
    {"nxtBlobGraphic", TFieldType::ftGraphic},
    {"nxtByteArray", TFieldType::ftBytes},
    {"nxtShortString", TFieldType::ftString},
    {"nxtNullString", TFieldType::ftString},
    {"nxtWideString", TFieldType::ftString},
    {"nxtRecRev", TFieldType::ftLargeint},
};

const TypeName* FindType(std::string_view name) {
  for (const TypeName& t : kTypes) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The longest text a string field takes when no size is given.
constexpr int kDefaultStringSize = 255;

int Digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool ReadDate(std::string_view s, platform::TDateTime* out) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  const int y = Digits(s, 0, 4), m = Digits(s, 5, 2), d = Digits(s, 8, 2);
  return y >= 0 && m >= 0 && d >= 0 && platform::TryEncodeDate(y, m, d, out);
}

// "hh:mm:ss" with an optional ".mmm".
bool ReadTime(std::string_view s, platform::TDateTime* out) {
  if ((s.size() != 8 && s.size() != 12) || s[2] != ':' || s[5] != ':') return false;
  int ms = 0;
  if (s.size() == 12) {
    if (s[8] != '.') return false;
    ms = Digits(s, 9, 3);
  }
  const int h = Digits(s, 0, 2), n = Digits(s, 3, 2), sec = Digits(s, 6, 2);
  return h >= 0 && n >= 0 && sec >= 0 && ms >= 0 && platform::TryEncodeTime(h, n, sec, ms, out);
}

bool ReadDateTime(std::string_view s, platform::TDateTime* out) {
  if (s.size() < 19 || (s[10] != ' ' && s[10] != 'T')) return false;
  platform::TDateTime date = 0, time = 0;
  if (!ReadDate(s.substr(0, 10), &date) || !ReadTime(s.substr(11), &time)) return false;
  *out = date + time;
  return true;
}

// The text of a key as the JSON writes it (escapes and all, without the quotes), read no further
// than `end`, the end of the text: a key the text cuts off comes back as far as it goes (its
// unescaping then fails with simdjson's own error).
std::string_view RawKey(od::raw_json_string key, const char* end) {
  const char* s = key.raw();
  std::size_t n = 0;
  const std::size_t room = static_cast<std::size_t>(end - s);
  while (n < room && s[n] != '"') n += s[n] == '\\' ? 2 : 1;
  return {s, std::min(n, room)};
}

// Whether `key` is written exactly as `raw` (a RawKey): the same bytes, then the closing quote,
// all before `end`, the end of the text. Keys written alike name the same field, so a record's
// keys are compared without unescaping.
bool WrittenAs(od::raw_json_string key, std::string_view raw, const char* end) {
  const char* s = key.raw();
  return static_cast<std::size_t>(end - s) > raw.size() &&
         std::memcmp(s, raw.data(), raw.size()) == 0 && s[raw.size()] == '"';
}

// Whether the JSON text `raw` holds a backslash followed by "n" or "r" (one pass over its
// backslashes).
bool HasLineBreakEscape(std::string_view raw) {
  for (std::size_t at = raw.find('\\'); at != raw.npos && at + 1 < raw.size();
       at = raw.find('\\', at + 1)) {
    if (raw[at + 1] == 'n' || raw[at + 1] == 'r') return true;
  }
  return false;
}

// The number of bytes of `word` (eight bytes as they lie in memory) before the first that a JSON
// string cannot copy as it stands: a quote, a backslash, a control character or a byte from 0x80
// up.
std::size_t PlainBytes(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // The high bit of each zero byte of x; a byte above a flagged one may be flagged wrongly
  // (a borrow), never one below, so the lowest flag is exact.
  auto zeroBytes = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  const uint64_t special = zeroBytes(word ^ (kOnes * '"')) | zeroBytes(word ^ (kOnes * '\\')) |
                           ((word - kOnes * 0x20) & ~word & kHigh) | (word & kHigh);
  return special == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(special)) / 8;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the values of one key of the array form were, to choose its field type.
struct SeenKind {
  bool boolean = false, integer = false, number = false, text = false, memo = false;
  std::size_t longest = 0;  // the longest text's raw token, quotes and escapes included
  // The one walk has stored an integer of the key written "-0", which a float field reads as
  // -0.0 (the integer 0 converts to +0.0).
  bool minusZero = false;
};

struct FieldDef {
  std::string name;  // Windows-1252
  TFieldType type = TFieldType::ftString;
  int size = 0;
};

class Loader {
 public:
  // `oneWalk`: the array form is read in one walk where it can be (false: always in two).
  Loader(const std::string& name, const std::string& where, bool oneWalk = true)
      : name_(name), where_(where), oneWalk_(oneWalk) {
    ds_ = std::make_unique<platform::TMemoryDataSet>();
    ds_->SetName(name);
  }

  std::unique_ptr<platform::TMemoryDataSet> Load(simdjson::padded_string_view json) {
    end_ = json.data() + json.size();
    size_ = json.size();
    try {
      // One indexing of the text; the array form's second pass rewinds over the same index.
      od::document doc = parser_.iterate(json);
      if (doc.type() == od::json_type::array) {
        doc.rewind();
        const Walk walk = oneWalk_ ? ReadInOneWalk(doc.get_array()) : Walk::kGaveUp;
        if (walk == Walk::kGaveUp) {
          Restart();
          // An iteration that met a fault cannot be rewound: the text is indexed again.
          if (faulted_) {
            doc = parser_.iterate(json);
          } else {
            doc.rewind();
          }
          InferFields(doc);
        } else if (walk == Walk::kTypesOnly) {
          ChooseTypes();
          NewDataSet();
        }
        if (walk != Walk::kLoaded) {
          doc.rewind();
          Open();
          ReadRecords(doc.get_array());
        }
      } else if (doc.type() == od::json_type::object) {
        LoadObject(doc.get_object());
      } else {
        Fail("an array of records, or an object with \"fields\" and \"records\", is expected");
      }
    } catch (const simdjson::simdjson_error& e) {
      Fail(Context() + "not valid JSON (" + e.what() + ")");
    }
    ds_->First();
    return std::move(ds_);
  }

 private:
  [[noreturn]] void Fail(const std::string& message) const {
    throw EDataSetJson(where_ + ": " + message);
  }

  // "record N, field F: " for the value being read.
  std::string Context() const {
    std::string c;
    if (record_ > 0) c = "record " + std::to_string(record_) + ", ";
    if (fieldName_ != nullptr) c += "field " + platform::Cp1252ToUtf8(*fieldName_) + ", ";
    if (!c.empty()) c.replace(c.size() - 2, 2, ": ");
    return c;
  }

  // Converts UTF-8 `utf8` into the reused buffer text_.
  const std::string& ToCp1252(std::string_view utf8) {
    // ASCII and the letters of U+00A0..U+00FF (two bytes C2 A0..C3 BF in UTF-8), the same code
    // points in Windows-1252, are converted here in one pass (the common case); any other text
    // from its start by the full conversion, which also reports what it refuses.
    text_.resize(utf8.size());
    std::size_t n = 0;
    bool plain = true;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      const auto c = static_cast<unsigned char>(utf8[i]);
      if (c < 0x80) {
        text_[n++] = static_cast<char>(c);
        continue;
      }
      const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
      if ((c == 0xC2 && next >= 0xA0 && next <= 0xBF) ||
          (c == 0xC3 && next >= 0x80 && next <= 0xBF)) {
        text_[n++] = static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
        ++i;
        continue;
      }
      plain = false;
      break;
    }
    if (plain) {
      text_.resize(n);
      return text_;
    }
    platform::Cp1252Failure failure;
    text_.clear();
    if (platform::TryUtf8ToCp1252(utf8, &text_, &failure)) return text_;
    if (failure.kind == platform::Cp1252FailureKind::kNotRepresentable) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(failure.codePoint));
      Fail(Context() + "character " + code + " is not in Windows-1252");
    }
    Fail(Context() + "the text is not valid UTF-8");
  }

  // Converts the JSON string token `raw` (from its opening quote) straight into text_, when all
  // it holds is ASCII other than control characters, U+00A0..U+00FF, the escapes \" \\ \/ \b
  // \f \n \r \t, and \u escapes of those code points (the common case: the same code points in
  // Windows-1252, and nothing to report). False for anything else, with text_ undefined: the
  // caller then unescapes through simdjson and converts in full, which reports what it refuses.
  // `*lineBreak` (when given) tells whether the token holds a backslash followed by "n" or "r"
  // (as HasLineBreakEscape). A zero byte (\u0000) sets zeroByte_.
  bool PlainString(std::string_view raw, bool* lineBreak = nullptr) {
    bool breaks = false;
    if (lineBreak != nullptr) *lineBreak = false;
    if (raw.empty() || raw[0] != '"') return false;
    text_.resize(raw.size());
    std::size_t n = 0;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      // Eight bytes at a time up to the first that needs a look of its own.
      while (i + 8 <= raw.size()) {
        uint64_t word = 0;
        std::memcpy(&word, raw.data() + i, 8);
        const std::size_t plain = PlainBytes(word);
        std::memcpy(text_.data() + n, &word, 8);  // the output never overtakes the input
        n += plain;
        i += plain;
        if (plain < 8) break;
      }
      if (i >= raw.size()) break;
      const auto c = static_cast<unsigned char>(raw[i]);
      if (c == '"') {
        text_.resize(n);
        if (lineBreak != nullptr) *lineBreak = breaks;
        return true;
      }
      if (c >= 0x20 && c < 0x80 && c != '\\') {
        text_[n++] = static_cast<char>(c);
        continue;
      }
      if (i + 1 >= raw.size()) return false;
      const auto next = static_cast<unsigned char>(raw[i + 1]);
      if ((c == 0xC2 && next >= 0xA0 && next <= 0xBF) ||
          (c == 0xC3 && next >= 0x80 && next <= 0xBF)) {
        text_[n++] = static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
        ++i;
        continue;
      }
      if (c != '\\') return false;
      ++i;
      switch (next) {
        case '\\':
          // The escaped backslash is a backslash of the token too: "\\n" counts as a line
          // break for HasLineBreakEscape. The token ends with its quote, so i + 1 is in it.
          if (raw[i + 1] == 'n' || raw[i + 1] == 'r') breaks = true;
          text_[n++] = static_cast<char>(next);
          continue;
        case '"':
        case '/':
          text_[n++] = static_cast<char>(next);
          continue;
        case 'b':
          text_[n++] = '\b';
          continue;
        case 'f':
          text_[n++] = '\f';
          continue;
        case 'n':
          text_[n++] = '\n';
          breaks = true;
          continue;
        case 'r':
          text_[n++] = '\r';
          breaks = true;
          continue;
        case 't':
          text_[n++] = '\t';
          continue;
        case 'u': {
          if (i + 4 >= raw.size()) return false;
          int code = 0;
          for (std::size_t k = 1; k <= 4; ++k) {
            const int d = HexDigit(raw[i + k]);
            if (d < 0) return false;
            code = code * 16 + d;
          }
          if (code >= 0x80 && (code < 0xA0 || code > 0xFF)) return false;
          if (code == 0) zeroByte_ = true;
          text_[n++] = static_cast<char>(code);
          i += 4;
          continue;
        }
        default:
          return false;
      }
    }
    return false;
  }

  void LoadObject(od::object object) {
    bool haveFields = false;
    for (od::field member : object) {
      const std::string_view key = member.unescaped_key();
      if (key == "fields") {
        od::array list;
        if (member.value().get_array().get(list)) Fail("\"fields\" must be an array");
        ReadFieldList(list);
        haveFields = true;
        Open();
      } else if (key == "records") {
        if (!haveFields) Fail("\"fields\" must come before \"records\"");
        od::array records;
        if (member.value().get_array().get(records)) Fail("\"records\" must be an array");
        ReadRecords(records);
      }
    }
    if (!haveFields) Fail("\"fields\" must be an array");
  }

  void ReadFieldList(od::array list) {
    for (od::value item : list) {
      od::object f;
      if (item.get_object().get(f)) Fail("every field needs a \"name\" and a \"type\"");
      FieldDef def;
      std::string typeName;
      bool haveName = false, haveType = false, haveSize = false;
      for (od::field member : f) {
        const std::string_view key = member.unescaped_key();
        od::value v = member.value();
        if (key == "name") {
          std::string_view s;
          if (v.get_string().get(s)) Fail("every field needs a \"name\" and a \"type\"");
          def.name = ToCp1252(s);
          haveName = true;
        } else if (key == "type") {
          std::string_view s;
          if (v.get_string().get(s)) Fail("every field needs a \"name\" and a \"type\"");
          typeName = std::string(s);
          haveType = true;
        } else if (key == "size" || key == "units") {
          int64_t n = 0;
          if (v.get_int64().get(n) || n < 0 || n > 65535) {
            Fail("field " + platform::Cp1252ToUtf8(def.name) + ": invalid size");
          }
          def.size = static_cast<int>(n);
          haveSize = true;
        }
      }
      if (!haveName || !haveType) Fail("every field needs a \"name\" and a \"type\"");
      const TypeName* type = FindType(typeName);
      if (type == nullptr) {
        Fail("field " + platform::Cp1252ToUtf8(def.name) + ": unknown type \"" + typeName + "\"");
      }
      def.type = type->type;
      if (!haveSize || (def.type == TFieldType::ftString && def.size == 0)) {
        def.size = (def.type == TFieldType::ftString || def.type == TFieldType::ftBytes)
                       ? kDefaultStringSize
                       : 0;
      }
      if (def.type != TFieldType::ftString && def.type != TFieldType::ftBytes) def.size = 0;
      defs_.push_back(std::move(def));
    }
  }

  // The array form's field of the key `member` at `position` of its record, a new one (with
  // `*added` set) for a key not seen before. Records name their keys in the same order as a
  // rule: the key at the same position of the record before is compared first (as written), the
  // map of keys searched only when it differs.
  std::size_t DefOf(od::field& member, std::size_t position, bool* added) {
    if (position < positionKeys_.size() && WrittenAs(member.key(), positionKeys_[position], end_)) {
      return positionDefs_[position];
    }
    const std::string_view raw = RawKey(member.key(), end_);
    const std::string_view key = member.unescaped_key();
    auto at = defByKey_.find(std::string(key));
    if (at == defByKey_.end()) {
      at = defByKey_.emplace(std::string(key), defs_.size()).first;
      FieldDef newDef;
      newDef.name = ToCp1252(key);
      defs_.push_back(std::move(newDef));
      seen_.emplace_back();
      *added = true;
    }
    if (position >= positionKeys_.size()) {
      positionKeys_.resize(position + 1);
      positionDefs_.resize(position + 1);
    }
    positionKeys_[position] = std::string(raw);
    positionDefs_[position] = at->second;
    return at->second;
  }

  // Notes what the value `v` of field `def` says of the field's type. Returns whether it told
  // something not known before (noting a value again changes nothing). Throws for a value no
  // field takes.
  bool Note(std::size_t def, od::value& v) {
    SeenKind& kind = seen_[def];
    auto set = [](bool& flag) {
      const bool was = flag;
      flag = true;
      return !was;
    };
    switch (v.type()) {
      case od::json_type::boolean:
        return set(kind.boolean);
      case od::json_type::number:
        return v.get_number_type() == od::number_type::floating_point_number ? set(kind.number)
                                                                             : set(kind.integer);
      case od::json_type::string: {
        // The raw token (quotes and escapes included) is enough to choose: a memo for a line
        // break ("\n", "\r") or a text that may be longer than a string field takes.
        const std::string_view raw = v.raw_json_token();
        bool changed = set(kind.text);
        if (raw.size() > kind.longest) {
          kind.longest = raw.size();
          changed = true;
        }
        if (!kind.memo && (raw.size() > kDefaultStringSize + 2 || HasLineBreakEscape(raw))) {
          kind.memo = true;
          changed = true;
        }
        return changed;
      }
      case od::json_type::null:
        return false;
      default:
        fieldName_ = &defs_[def].name;
        Fail(Context() + "a text, number, true, false or null is expected");
    }
  }

  // The type and size the values noted in `k` choose, into `*def`; false for values of more
  // than one kind.
  static bool ChooseType(const SeenKind& k, FieldDef* def) {
    const int kinds = int{k.boolean} + int{k.integer || k.number} + int{k.text};
    if (kinds > 1) return false;
    def->size = 0;
    if (k.boolean) {
      def->type = TFieldType::ftBoolean;
    } else if (k.number) {
      def->type = TFieldType::ftFloat;
    } else if (k.integer) {
      def->type = TFieldType::ftLargeint;
    } else if (k.memo) {
      def->type = TFieldType::ftMemo;
    } else {
      // As long as the longest text (its raw token bounds its length), so that records take no
      // more room than their data need.
      def->type = TFieldType::ftString;
      def->size = static_cast<int>(
          std::clamp<std::size_t>(k.longest > 2 ? k.longest - 2 : 1, 1, kDefaultStringSize));
    }
    return true;
  }

  // Drops the set the one walk filled, for an empty one.
  void NewDataSet() {
    ds_ = std::make_unique<platform::TMemoryDataSet>();
    ds_->SetName(name_);
    layout_.clear();
    fields_.clear();
  }

  // Forgets the fields and records of a walk that gave up.
  void Restart() {
    NewDataSet();
    defs_.clear();
    seen_.clear();
    defByKey_.clear();
    positionKeys_.clear();
    positionDefs_.clear();
    fieldName_ = nullptr;
    record_ = 0;
  }

  // What the one walk did: loaded the records; only noted the types from some record on (the
  // records stored could not take them), so that the records are to be read in the second walk
  // of two (ReadRecords, after ChooseTypes); or gave up (a value refused), so that the file is
  // to be read in two walks from the start.
  enum class Walk { kLoaded, kTypesOnly, kGaveUp };

  // The array form in one walk: each record is stored as it is read, in fields of the types its
  // values and those before it choose; a record that chooses another type (a longer text, a key
  // or a kind of value not seen before) opens the set again with the types it chooses, the
  // records before it kept (see Relayout), and is read once more. The types, values and
  // refusals are those of the two walks (InferFields, then ReadRecords): a refusal of the first
  // walk is made where it would be. When the records already stored cannot take what a record
  // chooses, the walk goes on as the first of two walks (noting types only, as InferFields);
  // for a value the set or the conversions refuse it gives up, and the two walks load the file
  // from the start instead: so every message stays theirs, in their order.
  Walk ReadInOneWalk(od::array records) {
    record_ = 0;
    bool noting = false;  // only the types from here on
    try {
      for (od::value item : records) {
        ++record_;
        od::object r;
        if (item.get_object().get(r)) Fail(Context() + "an object is expected");
        const std::size_t unescapedBefore = unescaped_;
        bool fill = !noting && !layout_.empty();
        if (fill && !Begin()) return Walk::kGaveUp;
        std::size_t position = 0;
        for (od::field member : r) {
          bool added = false;
          const std::size_t def = DefOf(member, position++, &added);
          od::value v = member.value();
          if (fill && !added) {
            const Stored stored = StoreIfSame(def, v);
            if (stored == Stored::kFailed) return Walk::kGaveUp;
            if (stored == Stored::kYes) continue;
          }
          const bool changed = Note(def, v);
          if (!fill) continue;
          if (added || (changed && !Fits(def))) {
            fill = false;  // the rest of the record is still noted, for its types
            continue;
          }
          if (!Store(def, v)) return Walk::kGaveUp;
        }
        if (fill) {
          if (!Append()) return Walk::kGaveUp;
          continue;
        }
        if (noting) continue;
        // The texts the parser has unescaped of this record are unescaped once more: its room for
        // them is about that of one unescaping of every text in the file (5/3 of its size, with
        // keys and structure taking their share of the file), so a walk gives up before the texts
        // read twice come near a quarter of the file.
        unescapedTwice_ += unescaped_ - unescapedBefore;
        if (unescapedTwice_ > size_ / 4 || !Relayout()) {
          noting = true;
          continue;
        }
        if (r.reset().error() || !Begin()) return Walk::kGaveUp;
        position = 0;
        for (od::field member : r) {
          bool added = false;
          const std::size_t def = DefOf(member, position++, &added);
          od::value v = member.value();
          if (!Store(def, v)) return Walk::kGaveUp;
        }
        if (!Append()) return Walk::kGaveUp;
      }
    } catch (const simdjson::simdjson_error&) {
      // The records stored were read as the second walk of two reads them, every value parsed,
      // which finds faults of the structure that the first walk (noting the kinds of the values
      // only) passes over: the two walks then refuse a later record first, or name a field.
      // While only noting, the walk is their first one.
      if (noting) throw;
      faulted_ = true;
      return Walk::kGaveUp;
    }
    // No field at all: the two walks' Open refuses it as it does.
    return noting || layout_.empty() ? Walk::kTypesOnly : Walk::kLoaded;
  }

  enum class Stored { kYes, kNo, kFailed };

  // The common case of a value of field `def` read and stored at once: a value of the kind the
  // field is open for, which tells nothing new of its type (Note would change nothing but a
  // float field's seeing an integer, which chooses nothing: a float field stays one). kNo for
  // any other value, which is then still unread (every read here that fails leaves it so);
  // kFailed when the set refuses it.
  Stored StoreIfSame(std::size_t def, od::value& v) {
    platform::TField* field = fields_[def];
    SeenKind& kind = seen_[def];
    try {
      switch (layout_[def].type) {
        case TFieldType::ftString:
        case TFieldType::ftMemo: {
          if (v.type() != od::json_type::string) return Stored::kNo;
          const std::string_view raw = v.raw_json_token();
          bool lineBreak = false;
          if (raw.size() > kind.longest || !PlainString(raw, &lineBreak)) return Stored::kNo;
          if (!kind.memo && lineBreak) return Stored::kNo;
          ds_->SetBulkString(field, text_);
          return Stored::kYes;
        }
        case TFieldType::ftLargeint: {
          int64_t n = 0;
          if (v.type() != od::json_type::number || v.get_int64().get(n)) return Stored::kNo;
          ds_->SetBulkInteger(field, n);
          // raw_json_token is the value's own token, also once the value is read.
          if (n == 0 && v.raw_json_token()[0] == '-') kind.minusZero = true;
          return Stored::kYes;
        }
        case TFieldType::ftFloat: {
          double d = 0;
          if (v.type() != od::json_type::number || v.get_double().get(d)) return Stored::kNo;
          ds_->SetBulkFloat(field, d);
          return Stored::kYes;
        }
        case TFieldType::ftBoolean: {
          bool b = false;
          if (v.type() != od::json_type::boolean || v.get_bool().get(b)) return Stored::kNo;
          ds_->SetBulkBoolean(field, b);
          return Stored::kYes;
        }
        default:
          return Stored::kNo;
      }
    } catch (const std::exception&) {
      return Stored::kFailed;
    }
  }

  // Whether field `def` is open with the type its values so far choose.
  bool Fits(std::size_t def) const {
    if (def >= layout_.size()) return false;
    FieldDef chosen;
    return ChooseType(seen_[def], &chosen) && chosen.type == layout_[def].type &&
           chosen.size == layout_[def].size;
  }

  // Opens the set again with the types the values so far choose. The records kept take the
  // change when a field is new (null in them), had no value so far (null in all of them), is a
  // string field grown longer (none of its texts was cut), a large integer field turned float or
  // a string field turned memo (their values converted as the two walks would read them; not
  // for an integer written "-0", nor for any text after one with a zero byte, which a string
  // field cuts); false for anything else, or
  // for the set's refusal. False too once the walk has made the set copy its records more often
  // than a few times their number (every record bringing a longer text, say): a second walk
  // costs less then.
  bool Relayout() {
    std::vector<FieldDef> next = defs_;
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (!ChooseType(seen_[i], &next[i])) return false;
      if (i >= layout_.size() || !layoutHadValues_[i]) continue;
      const FieldDef& before = layout_[i];
      const bool same = next[i].type == before.type && next[i].size == before.size;
      const bool longer = next[i].type == TFieldType::ftString &&
                          before.type == TFieldType::ftString && next[i].size > before.size;
      // The set converts the kept values (see TMemoryDataSet): an integer into the double
      // nearest to it, what get_double gives for its token (an integer token but "-0" has one
      // value, and both round it to nearest); a text, never cut, into the same bytes as a memo.
      const bool toFloat = before.type == TFieldType::ftLargeint &&
                           next[i].type == TFieldType::ftFloat && !seen_[i].minusZero;
      const bool toMemo =
          before.type == TFieldType::ftString && next[i].type == TFieldType::ftMemo && !zeroByte_;
      if (!same && !longer && !toFloat && !toMemo) return false;
    }
    copied_ += static_cast<std::size_t>(ds_->StoredRecordCount());
    if (copied_ > 4 * static_cast<std::size_t>(record_) + kCopiesAtAnyCount) return false;
    try {
      ds_->Close();
      ds_->FieldDefs().Clear();
      for (const FieldDef& def : next) ds_->FieldDefs().Add(def.name, def.type, def.size);
      ds_->Open();
    } catch (const std::exception&) {
      return false;
    }
    layout_ = std::move(next);
    layoutHadValues_.resize(layout_.size());
    fields_.clear();
    for (std::size_t i = 0; i < layout_.size(); ++i) {
      const SeenKind& k = seen_[i];
      layoutHadValues_[i] = k.boolean || k.integer || k.number || k.text;
      fields_.push_back(ds_->FindField(layout_[i].name));
    }
    return true;
  }

  // The steps of ReadRecords for one record, false for any refusal.
  bool Begin() { return Succeeds([this] { ds_->BeginBulkRecord(); }); }
  bool Append() { return Succeeds([this] { ds_->AppendBulkRecord(); }); }
  // Runs `step`; false when it throws.
  template <typename Step>
  static bool Succeeds(Step step) {
    try {
      step();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool Store(std::size_t def, od::value& v) {
    platform::TField* field = fields_[def];
    try {
      if (v.is_null() || field->DataType() == TFieldType::ftAutoInc) return true;
      SeenKind& kind = seen_[def];
      const TFieldType type = field->DataType();
      // The token stays where it is in the text once read; an integer written from "-0" is -0.
      const std::string_view raw =
          type == TFieldType::ftLargeint ? v.raw_json_token() : std::string_view();
      SetValue(field, v);
      if (raw.size() >= 2 && raw[0] == '-' && raw[1] == '0') kind.minusZero = true;
      // SetValue converts a text into text_.
      if (type == TFieldType::ftString && text_.find('\0') != text_.npos) zeroByte_ = true;
      return true;
    } catch (const std::exception&) {
      fieldName_ = nullptr;
      return false;
    }
  }

  // The array form's first walk of two: the keys and the kinds of their values, for the types.
  void InferFields(od::document& doc) {
    record_ = 0;
    for (od::value item : doc.get_array()) {
      ++record_;
      od::object r;
      if (item.get_object().get(r)) Fail(Context() + "an object is expected");
      std::size_t position = 0;
      for (od::field member : r) {
        bool added = false;
        const std::size_t def = DefOf(member, position++, &added);
        od::value v = member.value();
        Note(def, v);
      }
    }
    ChooseTypes();
  }

  // The end of the first walk of two: the type of each field from its values noted.
  void ChooseTypes() {
    record_ = 0;
    positionKeys_.clear();  // the record pass maps positions to fields
    for (std::size_t i = 0; i < defs_.size(); ++i) {
      if (!ChooseType(seen_[i], &defs_[i])) {
        Fail("field " + platform::Cp1252ToUtf8(defs_[i].name) +
             ": values of different kinds (give the field types: {\"fields\": ..., \"records\": "
             "...})");
      }
    }
  }

  void Open() {
    for (const FieldDef& def : defs_) ds_->FieldDefs().Add(def.name, def.type, def.size);
    try {
      ds_->Open();
    } catch (const std::exception& e) {
      Fail(e.what());
    }
    fields_.clear();
    for (const FieldDef& def : defs_) fields_.push_back(ds_->FindField(def.name));
  }

  // The field a record key names: looked up once per key text and position.
  platform::TField* FieldOf(od::field& member, std::size_t position) {
    if (position < positionKeys_.size() && WrittenAs(member.key(), positionKeys_[position], end_)) {
      return positionFields_[position];
    }
    const std::string_view raw = RawKey(member.key(), end_);
    const std::string_view key = member.unescaped_key();
    platform::TField* field = nullptr;
    const auto known = byKey_.find(std::string(key));
    if (known != byKey_.end()) {
      field = known->second;
    } else {
      const std::string& name = ToCp1252(key);
      field = ds_->FindField(name);
      if (field == nullptr) Fail(Context() + "unknown field " + std::string(key));
      byKey_.emplace(std::string(key), field);
    }
    if (position >= positionKeys_.size()) {
      positionKeys_.resize(position + 1);
      positionFields_.resize(position + 1, nullptr);
    }
    positionKeys_[position] = std::string(raw);
    positionFields_[position] = field;
    return field;
  }

  void ReadRecords(od::array records) {
    record_ = 0;
    for (od::value item : records) {
      ++record_;
      fieldName_ = nullptr;
      od::object r;
      if (item.get_object().get(r)) Fail(Context() + "an object is expected");
      // The set is not handed out yet: each record is made from its values and stored at the
      // end at once (the bulk path: Append, the setters and Post without states or events).
      ds_->BeginBulkRecord();
      try {
        std::size_t position = 0;
        for (od::field member : r) {
          fieldName_ = nullptr;
          platform::TField* field = FieldOf(member, position++);
          fieldName_ = &field->FieldName();
          od::value v = member.value();
          if (v.is_null() || field->DataType() == TFieldType::ftAutoInc) continue;
          SetValue(field, v);
        }
        fieldName_ = nullptr;
        ds_->AppendBulkRecord();
      } catch (const EDataSetJson&) {
        throw;
      } catch (const simdjson::simdjson_error&) {
        throw;
      } catch (const std::exception& e) {
        Fail(Context() + e.what());
      }
    }
    record_ = 0;
  }

  std::string_view Text(od::value& v) {
    unescaped_ += v.raw_json_token().size();
    std::string_view s;
    if (v.get_string().get(s)) Fail(Context() + "a text is expected");
    return s;
  }

  void SetValue(platform::TField* field, od::value& v) {
    const TFieldType type = field->DataType();
    switch (type) {
      case TFieldType::ftString:
      case TFieldType::ftMemo:
        ds_->SetBulkString(field, PlainString(v.raw_json_token()) ? text_ : ToCp1252(Text(v)));
        return;
      case TFieldType::ftSmallint:
      case TFieldType::ftInteger:
      case TFieldType::ftWord:
      case TFieldType::ftLargeint: {
        int64_t n = 0;
        if (v.get_int64().get(n)) Fail(Context() + "an integer is expected");
        ds_->SetBulkInteger(field, n);
        return;
      }
      case TFieldType::ftFloat:
      case TFieldType::ftCurrency: {
        double d = 0;
        if (v.get_double().get(d)) Fail(Context() + "a number is expected");
        ds_->SetBulkFloat(field, d);
        return;
      }
      case TFieldType::ftBoolean: {
        bool b = false;
        if (v.get_bool().get(b)) Fail(Context() + "true or false is expected");
        ds_->SetBulkBoolean(field, b);
        return;
      }
      case TFieldType::ftDate:
      case TFieldType::ftTime:
      case TFieldType::ftDateTime: {
        platform::TDateTime when = 0;
        const std::string_view s = Text(v);
        const bool ok = type == TFieldType::ftDate   ? ReadDate(s, &when)
                        : type == TFieldType::ftTime ? ReadTime(s, &when)
                                                     : ReadDateTime(s, &when);
        if (!ok) Fail(Context() + "\"" + std::string(s) + "\" is not a valid value of its type");
        ds_->SetBulkDateTime(field, when);
        return;
      }
      case TFieldType::ftBlob:
      case TFieldType::ftGraphic:
      case TFieldType::ftBytes:
        if (!DecodeBase64(Text(v), &text_)) Fail(Context() + "invalid base64");
        ds_->SetBulkString(field, text_);
        return;
      default:
        Fail(Context() + "the field takes no value");
    }
  }

  // The copies of records a walk may make on relayouts beside four per record walked.
  static constexpr std::size_t kCopiesAtAnyCount = 4096;

  std::string name_;
  std::string where_;
  bool oneWalk_;
  od::parser parser_;
  std::unique_ptr<platform::TMemoryDataSet> ds_;
  std::vector<FieldDef> defs_;
  std::vector<platform::TField*> fields_;
  std::unordered_map<std::string, platform::TField*> byKey_;
  std::vector<std::string> positionKeys_;  // as written (RawKey)
  const char* end_ = nullptr;              // the end of the text being loaded
  std::vector<platform::TField*> positionFields_;
  // The array form's fields: the kinds of their values, each key's field (unescaped key), and
  // by position the field of positionKeys_.
  std::vector<SeenKind> seen_;
  std::unordered_map<std::string, std::size_t> defByKey_;
  std::vector<std::size_t> positionDefs_;
  // The one walk's open fields (types and sizes), whether each had a value when opened so, and
  // the records copied by relayouts so far.
  std::vector<FieldDef> layout_;
  std::vector<bool> layoutHadValues_;
  std::size_t copied_ = 0;
  // The raw size of the texts unescaped by the parser (Text), and of those the one walk has had
  // unescaped twice (a record read once more); the size of the text being loaded.
  std::size_t unescaped_ = 0;
  std::size_t unescapedTwice_ = 0;
  std::size_t size_ = 0;
  std::string text_;                        // the reused conversion buffer
  bool zeroByte_ = false;                   // a text converted held a zero byte
  bool faulted_ = false;                    // the one walk met a fault of the JSON text
  const std::string* fieldName_ = nullptr;  // the field being read (Windows-1252), for messages
  int record_ = 0;
};

// While a JSON file is mapped, the bus errors of its pages: a mapped file that another process
// cuts short while it is read raises SIGBUS at the first access past its new end. The handler
// puts a page of zeros in place of the page that faulted, notes it and returns, so that the load
// reads on and fails as the reading of such a file fails ("cannot be read"); a bus error
// anywhere else goes to the disposition there was before (set again, the access then faults
// again). One mapping at a time: a second load meanwhile (another thread) reads its file.
class MappedFileGuard {
 public:
  // Guards [begin, begin + size); false when another mapping is guarded or the handler cannot
  // be set.
  static bool Start(char* begin, std::size_t size) {
    if (busy_.exchange(true)) return false;
    begin_ = begin;
    size_ = size;
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    cutShort_ = 0;
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &previous_) != 0) {
      busy_ = false;
      return false;
    }
    return true;
  }
  // Ends the guard; answers whether a page of the mapping faulted (the file was cut short).
  static bool Stop() {
    sigaction(SIGBUS, &previous_, nullptr);
    begin_ = nullptr;
    const bool cut = cutShort_ != 0;
    busy_ = false;
    return cut;
  }

 private:
  static void OnBusError(int, siginfo_t* info, void*) {
    char* at = static_cast<char*>(info->si_addr);
    char* begin = begin_;
    if (begin != nullptr && at >= begin && at < begin + size_) {
      const auto page = reinterpret_cast<uintptr_t>(at) & ~(static_cast<uintptr_t>(page_) - 1);
      if (mmap(reinterpret_cast<void*>(page), page_, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        cutShort_ = 1;
        return;
      }
    }
    sigaction(SIGBUS, &previous_, nullptr);
  }

  static inline std::atomic<bool> busy_{false};
  static inline char* volatile begin_ = nullptr;
  static inline volatile std::size_t size_ = 0;
  static inline volatile std::size_t page_ = 4096;
  static inline volatile sig_atomic_t cutShort_ = 0;
  static inline struct sigaction previous_ {};
};

// The text of a JSON file followed by simdjson's padding. A large regular file is mapped
// read-only over an anonymous reservation of its size and the padding, its pages made present in
// the same call: nothing is zeroed or copied (reading 28 MB into memory of our own cost about 30
// ms here, and 13 to 70 ms in 2 MiB pages, depending on how long the kernel took to find them).
// The padding, and the rest of the file's last page, read as zeros. While it is mapped,
// MappedFileGuard turns a file cut short into an error (Unmap tells), never a SIGBUS. Every other
// file (small, not regular, or when the mapping or its guard is refused) goes through
// padded_string::load.
class JsonText {
 public:
  JsonText() = default;
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;
  ~JsonText() { Unmap(); }

  // False when the file cannot be opened or read whole (as padded_string::load fails).
  // `afterMapping` (tests): called once a file is mapped, before anything of it is read.
  bool Load(const std::string& path, const std::function<void()>& afterMapping = {}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (Map(fd)) {
        fd_ = fd;
        if (afterMapping) afterMapping();
        return true;
      }
      ::close(fd);
    }
    return !simdjson::padded_string::load(path).get(small_);
  }

  simdjson::padded_string_view View() const {
    if (memory_ != nullptr) return simdjson::padded_string_view(memory_, size_, room_);
    return simdjson::padded_string_view(small_);
  }

  // Ends the mapping, if any; answers whether the file was cut short while it was mapped (what
  // was read of it then is not the file's text): a page of it faulted, or it is shorter now (a
  // cut inside the last page faults nothing, its bytes past the end read as zeros).
  bool Unmap() {
    if (memory_ == nullptr) return false;
    bool cut = MappedFileGuard::Stop();
    struct stat st;
    if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < size_) cut = true;
    ::close(fd_);
    munmap(memory_, room_);
    memory_ = nullptr;
    return cut;
  }

 private:
  // Below this size the 4 KiB pages cost little; padded_string::load reads the file.
  static constexpr std::size_t kLargeFile = 4u << 20;

  bool Map(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < kLargeFile) {
      return false;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t room = (size + simdjson::SIMDJSON_PADDING + page - 1) & ~(page - 1);
    void* memory = mmap(nullptr, room, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    if (!MappedFileGuard::Start(static_cast<char*>(memory), room)) {
      munmap(memory, room);
      return false;
    }
    if (mmap(memory, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) ==
        MAP_FAILED) {
      MappedFileGuard::Stop();
      munmap(memory, room);
      return false;
    }
    memory_ = static_cast<char*>(memory);
    room_ = room;
    size_ = size;
    return true;
  }

  char* memory_ = nullptr;
  int fd_ = -1;  // the mapped file, open while it is mapped
  std::size_t room_ = 0;
  std::size_t size_ = 0;
  simdjson::padded_string small_;
};

// LoadJsonDataSet, with `afterMapping` for JsonText::Load.
std::unique_ptr<platform::TMemoryDataSet> LoadFile(const std::string& name,
                                                   const std::string& path,
                                                   const std::function<void()>& afterMapping) {
  JsonText json;
  if (!json.Load(path, afterMapping)) throw EDataSetJson(path + ": cannot be read", true);
  std::unique_ptr<platform::TMemoryDataSet> ds;
  try {
    ds = Loader(name, path).Load(json.View());
  } catch (const EDataSetJson&) {
    if (json.Unmap()) throw EDataSetJson(path + ": cannot be read", true);
    throw;
  }
  if (json.Unmap()) throw EDataSetJson(path + ": cannot be read", true);
  return ds;
}

}  // namespace

bool DecodeBase64(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    if (v < 0 || padding) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

std::unique_ptr<platform::TMemoryDataSet> LoadJsonDataSetFromText(const std::string& name,
                                                                  const std::string& text,
                                                                  const std::string& where) {
  const simdjson::padded_string json(text);
  return Loader(name, where).Load(json);
}

std::unique_ptr<platform::TMemoryDataSet> testOnlyLoadJsonInTwoWalks(const std::string& name,
                                                                     const std::string& text,
                                                                     const std::string& where) {
  const simdjson::padded_string json(text);
  return Loader(name, where, false).Load(json);
}

std::unique_ptr<platform::TMemoryDataSet> LoadJsonDataSet(const std::string& name,
                                                          const std::string& path) {
  return LoadFile(name, path, {});
}

std::unique_ptr<platform::TMemoryDataSet> testOnlyLoadJsonDataSetCutShort(
    const std::string& name, const std::string& path, std::size_t size) {
  return LoadFile(name, path, [&path, size] {
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
      throw std::runtime_error(path + ": cannot be cut short");
    }
  });
}

}  // namespace rtfreport

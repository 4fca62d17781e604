// Field values of a record as text for `nx1tool export`, and back from `nx1tool import`, without
// a document tree in between: export appends each value to its output buffer, import puts each
// value it parses straight into the record buffer.
//
// Value forms by field type (texts are UTF-8; the table holds Windows-1252):
//   nxtBoolean                               true / false
//   integer types, nxtAutoInc, nxtRecRev     integer
//   nxtSingle, nxtDouble, nxtExtended,       number (shortest form that reads back the same)
//   nxtInterval (milliseconds)
//   nxtCurrency                              number (the amount; 4 decimals kept)
//   nxtDate                                  "YYYY-MM-DD"
//   nxtTime                                  "HH:MM:SS.mmm" (".mmm" optional on import)
//   nxtDateTime                              "YYYY-MM-DDTHH:MM:SS.mmm"
//   nxtChar, nxtShortString, nxtNullString,  text
//   nxtWideChar, nxtWideString, nxtBlobMemo
//   nxtBlob, nxtBlobGraphic, nxtByteArray    base64 text (RFC 4648, padded)
//   a null field                             null (JSON); an empty cell (CSV)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/dict/data_dictionary.h"

namespace nx1tool {

// True for the three BLOB types.
bool IsBlobField(const tessera::TnxFieldDescriptor& field);

// ---- Export ---------------------------------------------------------------------------------

enum class ValueKind { kNull, kFalse, kTrue, kNumber, kText };

// The UTF-8 form of a Windows-1252 byte of the upper half (0x80-0xFF): 2 or 3 bytes.
struct Cp1252Utf8 {
  uint8_t size = 0;
  char bytes[4] = {};
};
const Cp1252Utf8& Cp1252HighHalfAsUtf8(uint8_t byte);

// Appends the Windows-1252 text `bytes` to `out` as UTF-8.
void AppendCp1252AsUtf8(std::string_view bytes, std::string& out);

// The Windows-1252 bytes of the text field `field` of `record` (nxtShortString,
// nxtNullString, nxtChar), without a copy: true with `bytes` pointing into the record; false
// for a null field or a field of another type (`bytes` unchanged). The text is the one
// FieldValueText gives, before its conversion to UTF-8.
bool FieldCp1252Text(const tessera::TnxDataDictionary& dictionary, const uint8_t* record,
                     int32_t field, std::string_view& bytes);

// The value of the non-BLOB field `field` of `record`. For kNumber the number's text and for
// kText the UTF-8 text is put into `text` (cleared first; its capacity is reused).
ValueKind FieldValueText(const tessera::TnxDataDictionary& dictionary, const uint8_t* record,
                         int32_t field, std::string& text);

// The text of a BLOB field's bytes into `text`: a memo's Windows-1252 text as UTF-8, base64
// otherwise.
void BlobValueText(const tessera::TnxFieldDescriptor& field, std::string_view bytes,
                   std::string& text);

// ---- Import ---------------------------------------------------------------------------------

// One value as the parser found it.
struct InputValue {
  enum class Kind { kNull, kBoolean, kInteger, kUnsigned, kDouble, kText };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  double number = 0;
  // kText: the UTF-8 text. For kText from a CSV cell `cell` is set: the text is then also read
  // as a number or true/false where the field wants one.
  std::string_view text;
  bool cell = false;
  // The value as written in the input, for messages.
  std::string_view raw;
};

// Puts `value` into field `field` of `record` (a non-BLOB field); null makes the field null.
// `scratch` is reused for conversions. Returns the reason when it cannot ("the text is 40
// characters long; the field holds at most 35", "character U+4E2D at position 3 is not in
// Windows-1252", ...), nothing on success.
std::optional<std::string> PutFieldValue(const tessera::TnxDataDictionary& dictionary,
                                         uint8_t* record, int32_t field, const InputValue& value,
                                         std::string& scratch);

// The bytes of a BLOB field from `value` (a memo's text in Windows-1252, base64 otherwise) into
// `data`; the reason when it cannot. Null is not handled here.
std::optional<std::string> BlobBytesFromValue(const tessera::TnxFieldDescriptor& field,
                                              const InputValue& value, std::string& data);

// ---- Base64 (RFC 4648, with padding) --------------------------------------------------------

void AppendBase64(std::string_view bytes, std::string& out);
std::string Base64Encode(std::string_view bytes);
// Decodes into `out` (cleared first). Returns false for text that is not padded base64.
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace nx1tool

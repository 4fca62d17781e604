// Field values of a record as JSON and back, for `nx1tool export` and `nx1tool import`.
//
// JSON form by field type (texts are UTF-8; the table holds Windows-1252):
//   nxtBoolean                               true / false
//   integer types, nxtAutoInc, nxtRecRev     integer
//   nxtSingle, nxtDouble, nxtExtended,       number
//   nxtInterval (milliseconds)
//   nxtCurrency                              number (the amount; 4 decimals kept)
//   nxtDate                                  "YYYY-MM-DD"
//   nxtTime                                  "HH:MM:SS.mmm" (".mmm" optional on import)
//   nxtDateTime                              "YYYY-MM-DDTHH:MM:SS.mmm"
//   nxtChar, nxtShortString, nxtNullString,  text
//   nxtWideChar, nxtWideString, nxtBlobMemo
//   nxtBlob, nxtBlobGraphic, nxtByteArray    base64 text
//   a null field                             null
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "storage/dict/data_dictionary.h"

namespace nx1tool {

// True for the three BLOB types.
bool IsBlobField(const tessera::TnxFieldDescriptor& field);

// The JSON value of a non-BLOB field of `record` (null when the field is null).
nlohmann::ordered_json FieldJson(const tessera::TnxDataDictionary& dictionary,
                                 const uint8_t* record, int32_t field);

// The JSON value of a BLOB field's bytes: the text of a memo, base64 otherwise.
nlohmann::ordered_json BlobJson(const tessera::TnxFieldDescriptor& field, const std::string& data);

// Puts the JSON value of field `field` into `record` (a non-BLOB field). Returns the reason
// when it cannot ("the text is 40 characters long; the field holds at most 35", "character
// U+4E2D at position 3 is not in Windows-1252", ...), nothing on success. Null makes the
// field null.
std::optional<std::string> PutFieldJson(const tessera::TnxDataDictionary& dictionary,
                                        uint8_t* record, int32_t field,
                                        const nlohmann::json& value);

// The bytes of a BLOB field from its JSON value (a memo's text in Windows-1252, base64
// otherwise) into `data`; the reason when it cannot. Null is not handled here.
std::optional<std::string> BlobBytesFromJson(const tessera::TnxFieldDescriptor& field,
                                             const nlohmann::json& value, std::string& data);

// Base64 (RFC 4648, with padding).
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace nx1tool

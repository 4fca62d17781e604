// Memory data sets described in JSON, for the rtfreport tool.
//
// The form: {"fields": [{"name": ..., "type": ..., "size": n}...], "records": [{...}...]}.
// Types: string, smallint, integer, word, largeint, autoinc, float, currency, boolean, date
// ("YYYY-MM-DD"), time ("hh:mm:ss"), datetime ("YYYY-MM-DD hh:mm:ss", or with "T"), memo,
// blob, graphic, bytes (the last three base64). A record names its fields by name; a missing
// field or null stays null; autoinc fields are numbered by the data set and take no value.
// JSON text is UTF-8 and becomes Windows-1252.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/data/memory_dataset.h"

namespace rtfreport {

// A data set description that cannot be read; the message says where.
class EDataSetJson : public std::runtime_error {
 public:
  explicit EDataSetJson(const std::string& message) : std::runtime_error(message) {}
};

// Reads the file `path` into an open memory data set named `name`, positioned on its first
// record. Throws: EDataSetJson.
std::unique_ptr<platform::TMemoryDataSet> LoadJsonDataSet(const std::string& name,
                                                          const std::string& path);

// Decodes base64 (padding optional, white space ignored). Returns false for any other character.
bool DecodeBase64(const std::string& text, std::string* out);

}  // namespace rtfreport

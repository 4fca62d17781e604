// TnxWriter / TnxReader: a component's settings stored as named properties in a
// TnxMemoryStream, and read back.
//
// Stream layout (little-endian), written by TnxWriter and checked by TnxReader:
//   offset size meaning
//   0      1    format version, 1
//   1      ...  properties, each:
//                 2      name length n
//                 n      name bytes
//                 1      kind: 1 integer, 2 text, 3 boolean, 0 end of properties
//                 value: integer 8 bytes (signed); text 4-byte length m and m bytes;
//                        boolean 1 byte (0/1)
//   last   3    an end marker: name length 0, kind 0
// A stream with another format version raises EnxBaseException 15498 ("Incompatible stream").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "infra/memory_stream.h"

namespace tessera {

constexpr uint8_t kSettingsFormatVersion = 1;

// Writes properties into a stream. Thread-safety: none.
class TnxWriter {
 public:
  // Writes the format version at the stream's position. The stream is borrowed.
  explicit TnxWriter(TnxMemoryStream& stream);
  TnxWriter(const TnxWriter&) = delete;
  TnxWriter& operator=(const TnxWriter&) = delete;

  void WriteInteger(const std::string& name, int64_t value);
  void WriteString(const std::string& name, const std::string& value);
  void WriteBoolean(const std::string& name, bool value);
  // Writes the end marker; nothing may be written afterwards.
  void Finish();

 private:
  void WriteName(const std::string& name, uint8_t kind);
  TnxMemoryStream& stream_;
  bool finished_ = false;
};

using TnxPropertyValue = std::variant<int64_t, std::string, bool>;

// Reads every property written by TnxWriter from the stream's position.
// Raises EnxBaseException 15498 for another format version or a damaged stream.
std::map<std::string, TnxPropertyValue> nxReadProperties(TnxMemoryStream& stream);

}  // namespace tessera

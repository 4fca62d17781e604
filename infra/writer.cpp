/*
 * Saves named, typed values as a flat byte stream and loads them back into a map. The writer puts
 * out the version byte when constructed, then a name, a kind byte and a value for each property,
 * and Finish closes the list. The reader follows the same order until the end marker, and raises
 * one and the same error for a wrong version, an unknown kind or data that stops short.
 */
#include "infra/writer.h"

#include <cassert>

#include "infra/endian.h"
#include "infra/exception.h"

namespace tessera {
namespace {

enum class Kind : uint8_t { End = 0, Integer = 1, Text = 2, Boolean = 3 };

void ReadExact(TnxMemoryStream& stream, void* buffer, size_t count) {
  // A short count means the stream ended early; throwing here lets callers use the buffer without
  // a check of their own.
  if (stream.Read(buffer, count) != count) throw EnxBaseException(nxe_IncompatibleStream);
}

}  // namespace

TnxWriter::TnxWriter(TnxMemoryStream& stream) : stream_(stream) {
  stream_.Write(&kSettingsFormatVersion, 1);
}

// Writes the part common to all three kinds. WriteBoolean("A", true) gives 01 00 41 03 from here
// and then 01 as the value.
void TnxWriter::WriteName(const std::string& name, uint8_t kind) {
  assert(!finished_ && "write after Finish");
  assert(!name.empty() && name.size() <= 0xFFFF && "property names are 1..65535 bytes");
  uint8_t length[2];
  putU16(length, static_cast<uint16_t>(name.size()));
  stream_.Write(length, 2);
  stream_.Write(name.data(), name.size());
  stream_.Write(&kind, 1);
}

void TnxWriter::WriteInteger(const std::string& name, int64_t value) {
  WriteName(name, static_cast<uint8_t>(Kind::Integer));
  uint8_t bytes[8];
  putI64(bytes, value);
  stream_.Write(bytes, 8);
}

void TnxWriter::WriteString(const std::string& name, const std::string& value) {
  WriteName(name, static_cast<uint8_t>(Kind::Text));
  uint8_t length[4];
  putU32(length, static_cast<uint32_t>(value.size()));
  stream_.Write(length, 4);
  stream_.Write(value.data(), value.size());
}

void TnxWriter::WriteBoolean(const std::string& name, bool value) {
  WriteName(name, static_cast<uint8_t>(Kind::Boolean));
  const uint8_t byte = value ? 1 : 0;
  stream_.Write(&byte, 1);
}

void TnxWriter::Finish() {
  // Two bytes of zero name length and one of Kind::End, written directly because WriteName asserts
  // a non-empty name.
  const uint8_t end[3] = {0, 0, 0};
  stream_.Write(end, 3);
  finished_ = true;
}

std::map<std::string, TnxPropertyValue> nxReadProperties(TnxMemoryStream& stream) {
  uint8_t version = 0;
  ReadExact(stream, &version, 1);
  if (version != kSettingsFormatVersion) throw EnxBaseException(nxe_IncompatibleStream);
  std::map<std::string, TnxPropertyValue> properties;
  for (;;) {
    uint8_t header[2];
    ReadExact(stream, header, 2);
    std::string name(getU16(header), '\0');
    ReadExact(stream, name.data(), name.size());
    uint8_t kind = 0;
    ReadExact(stream, &kind, 1);
    switch (static_cast<Kind>(kind)) {
      case Kind::End:
        if (!name.empty()) throw EnxBaseException(nxe_IncompatibleStream);
        return properties;
      case Kind::Integer: {
        uint8_t bytes[8];
        ReadExact(stream, bytes, 8);
        // A repeated name overwrites the earlier value, whatever the kinds.
        properties[name] = getI64(bytes);
        break;
      }
      case Kind::Text: {
        uint8_t length[4];
        ReadExact(stream, length, 4);
        const uint32_t size = getU32(length);
        // Checked before allocating, so a damaged length cannot ask for up to 4 GiB. Names need no
        // such check, as their length is at most 65,535.
        if (size > stream.Size() - stream.Position()) {
          throw EnxBaseException(nxe_IncompatibleStream);
        }
        std::string value(size, '\0');
        ReadExact(stream, value.data(), size);
        properties[name] = std::move(value);
        break;
      }
      case Kind::Boolean: {
        uint8_t byte = 0;
        ReadExact(stream, &byte, 1);
        properties[name] = byte != 0;
        break;
      }
      default:
        throw EnxBaseException(nxe_IncompatibleStream);
    }
  }
}

}  // namespace tessera

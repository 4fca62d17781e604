/*
 * Writes and reads streams of tagged values. The writer appends a tag and its payload to one
 * growing buffer. The reader moves a single position forward through a borrowed buffer, and its
 * reads get their bytes from Take or look ahead with NextTag, which hold the bounds checks. Lists
 * carry no item count, so reading calls must follow the order of the writing calls up to the end
 * marker. A failed read does not restore the position, so the reader should be given up after an
 * exception.
 */
#include "storage/dict/value_stream.h"

#include <cstring>
#include <limits>

#include "infra/endian.h"

namespace tessera {

// ---- Writer -------------------------------------------------------------------------------

void TnxValueWriter::WriteListBegin() { PutTag(TnxValueTag::kList); }

void TnxValueWriter::WriteListEnd() { PutTag(TnxValueTag::kNull); }

// Uses the 64-bit path; a 32-bit value never reaches its 8-byte form.
void TnxValueWriter::WriteInteger(int32_t value) { WriteInt64(value); }

void TnxValueWriter::WriteInt64(int64_t value) {
  uint8_t payload[8];
  size_t size;
  // Tests run from the narrowest range up, so the first match is the smallest form. 127 is written
  // as 02 7F, 128 as 03 80 00 and -129 as 03 7F FF.
  if (value >= std::numeric_limits<int8_t>::min() && value <= std::numeric_limits<int8_t>::max()) {
    PutTag(TnxValueTag::kInt8);
    putI8(payload, static_cast<int8_t>(value));
    size = 1;
  } else if (value >= std::numeric_limits<int16_t>::min() &&
             value <= std::numeric_limits<int16_t>::max()) {
    PutTag(TnxValueTag::kInt16);
    putI16(payload, static_cast<int16_t>(value));
    size = 2;
  } else if (value >= std::numeric_limits<int32_t>::min() &&
             value <= std::numeric_limits<int32_t>::max()) {
    PutTag(TnxValueTag::kInt32);
    putI32(payload, static_cast<int32_t>(value));
    size = 4;
  } else {
    PutTag(TnxValueTag::kInt64);
    putI64(payload, value);
    size = 8;
  }
  bytes_.insert(bytes_.end(), payload, payload + size);
}

void TnxValueWriter::WriteBoolean(bool value) {
  PutTag(value ? TnxValueTag::kTrue : TnxValueTag::kFalse);
}

void TnxValueWriter::WriteString(std::string_view text) {
  // 255 is the most one length byte can hold. A text of 256 bytes starts with tag 12 and the
  // length 00 01 00 00.
  if (text.size() <= 255) {
    PutTag(TnxValueTag::kString);
    bytes_.push_back(static_cast<uint8_t>(text.size()));
  } else {
    PutTag(TnxValueTag::kLString);
    uint8_t length[4];
    putU32(length, static_cast<uint32_t>(text.size()));
    bytes_.insert(bytes_.end(), length, length + 4);
  }
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void TnxValueWriter::WriteIdent(std::string_view name) {
  PutTag(TnxValueTag::kIdent);
  // A longer name is cut to 255 bytes so that the length byte and the characters still agree;
  // otherwise every later value would be misread.
  const size_t size = name.size() <= 255 ? name.size() : 255;
  bytes_.push_back(static_cast<uint8_t>(size));
  bytes_.insert(bytes_.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(size));
}

// No length is stored, so the reader must know the count and pass a target of that size to
// ReadRaw.
void TnxValueWriter::WriteRaw(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

// ---- Reader -------------------------------------------------------------------------------

uint8_t TnxValueReader::TakeByte() { return *Take(1); }

const uint8_t* TnxValueReader::Take(size_t count) {
  // Comparing with the bytes left avoids adding count to pos_, which could overflow for a huge
  // count. It also keeps pos_ within the buffer, so Remaining cannot wrap.
  if (count > Remaining()) throw EnxDictionaryStreamError();
  const uint8_t* p = bytes_.data() + pos_;
  pos_ += count;
  return p;
}

TnxValueTag TnxValueReader::NextTag() const {
  if (AtEnd()) throw EnxDictionaryStreamError();
  // The byte is not checked against the known tags; an unknown one comes back as an unnamed enum
  // value.
  return static_cast<TnxValueTag>(bytes_[pos_]);
}

void TnxValueReader::ReadListBegin() {
  if (static_cast<TnxValueTag>(TakeByte()) != TnxValueTag::kList) {
    throw EnxDictionaryStreamError();
  }
}

// Meant as a loop condition: false leaves the next item in place. A stream cut off inside a list
// raises through NextTag, so such a loop cannot run on. Once this returns true the marker is gone,
// and ReadListEnd must not follow for the same list.
bool TnxValueReader::EndOfList() {
  if (NextTag() != TnxValueTag::kNull) return false;
  ++pos_;
  return true;
}

// For lists whose items are known in advance; an unexpected further item raises here.
void TnxValueReader::ReadListEnd() {
  if (static_cast<TnxValueTag>(TakeByte()) != TnxValueTag::kNull) {
    throw EnxDictionaryStreamError();
  }
}

int64_t TnxValueReader::ReadInt64() {
  switch (static_cast<TnxValueTag>(TakeByte())) {
    case TnxValueTag::kInt8:
      return getI8(Take(1));
    case TnxValueTag::kInt16:
      return getI16(Take(2));
    case TnxValueTag::kInt32:
      return getI32(Take(4));
    case TnxValueTag::kInt64:
      return getI64(Take(8));
    default:
      throw EnxDictionaryStreamError();
  }
}

int32_t TnxValueReader::ReadInteger() {
  const int64_t value = ReadInt64();
  // The value is tested, not its form, so a 5 stored in 8 bytes is accepted.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw EnxDictionaryStreamError();
  }
  return static_cast<int32_t>(value);
}

bool TnxValueReader::ReadBoolean() {
  switch (static_cast<TnxValueTag>(TakeByte())) {
    case TnxValueTag::kFalse:
      return false;
    case TnxValueTag::kTrue:
      return true;
    default:
      throw EnxDictionaryStreamError();
  }
}

std::string TnxValueReader::ReadString() {
  size_t length;
  switch (static_cast<TnxValueTag>(TakeByte())) {
    case TnxValueTag::kString:
      length = TakeByte();
      break;
    case TnxValueTag::kLString:
      length = getU32(Take(4));
      break;
    default:
      throw EnxDictionaryStreamError();
  }
  // Take checks the length before the string is built, so a damaged 4-byte length raises instead
  // of causing a huge allocation.
  const uint8_t* p = Take(length);
  return std::string(reinterpret_cast<const char*>(p), length);
}

std::string TnxValueReader::ReadIdent() {
  if (static_cast<TnxValueTag>(TakeByte()) != TnxValueTag::kIdent) {
    throw EnxDictionaryStreamError();
  }
  const size_t length = TakeByte();
  const uint8_t* p = Take(length);
  return std::string(reinterpret_cast<const char*>(p), length);
}

void TnxValueReader::ReadIdent(std::string_view expected) {
  // The identifier is consumed even when it does not match.
  if (ReadIdent() != expected) throw EnxDictionaryStreamError();
}

void TnxValueReader::ReadRaw(std::span<uint8_t> target) {
  const uint8_t* p = Take(target.size());
  // An empty target may have a null data pointer, which memcpy must not receive.
  if (!target.empty()) std::memcpy(target.data(), p, target.size());
}

}  // namespace tessera

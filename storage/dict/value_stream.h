// The value encoding of a component stream, in which the data dictionary is stored: every value
// is a one-byte tag followed by its payload (integers little-endian). Raw bytes may also be
// written without a tag where a format says so.
//
//   Tag  Value          Payload
//   0    end of list    -
//   1    list begin     -
//   2    integer        1 byte, signed
//   3    integer        2 bytes, signed
//   4    integer        4 bytes, signed
//   6    string         1 length byte, then the characters
//   7    identifier     1 length byte, then the characters
//   8    false          -
//   9    true           -
//   12   long string    4-byte length, then the characters
//   19   integer        8 bytes, signed
//
// A writer puts an integer in the smallest of the 1-, 2- and 4-byte forms that holds it (also a
// 64-bit integer that fits 32 bits), a string of more than 255 bytes as a long string. A reader
// accepts every integer form that holds the value and both string forms. Texts are bytes
// (Windows-1252 for this system) and are not converted.
//
// Any read that finds the wrong tag, runs past the end or holds a value out of range raises
// EnxDictionaryStreamError (code 15498, "Incompatible stream"), so a damaged stream never yields
// a partial value.
//
// Thread-safety: an instance is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/dict/dictionary_error.h"

namespace tessera {

// The value tags.
enum class TnxValueTag : uint8_t {
  kNull = 0,  // end of list
  kList = 1,
  kInt8 = 2,
  kInt16 = 3,
  kInt32 = 4,
  kString = 6,
  kIdent = 7,
  kFalse = 8,
  kTrue = 9,
  kLString = 12,
  kInt64 = 19,
};

// Appends values to a byte buffer it owns.
class TnxValueWriter {
 public:
  TnxValueWriter() = default;
  TnxValueWriter(const TnxValueWriter&) = delete;
  TnxValueWriter& operator=(const TnxValueWriter&) = delete;

  void WriteListBegin();
  void WriteListEnd();
  // Integer in the smallest form that holds it (tags 2, 3, 4).
  void WriteInteger(int32_t value);
  // Integer in the smallest of the forms 2, 3, 4, 19.
  void WriteInt64(int64_t value);
  void WriteBoolean(bool value);
  // String (tag 6), or long string (tag 12) when longer than 255 bytes.
  void WriteString(std::string_view text);
  // Identifier (tag 7). Requires: at most 255 bytes.
  void WriteIdent(std::string_view name);
  // Bytes without a tag.
  void WriteRaw(std::span<const uint8_t> bytes);

  // The bytes written so far.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  // Moves the bytes out; the writer is empty afterwards.
  std::vector<uint8_t> TakeBytes() { return std::move(bytes_); }

 private:
  void PutTag(TnxValueTag tag) { bytes_.push_back(static_cast<uint8_t>(tag)); }
  std::vector<uint8_t> bytes_;
};

// Reads values from a borrowed byte buffer. Every Read* raises EnxDictionaryStreamError on a
// wrong tag, a truncated payload or a value its target cannot hold.
class TnxValueReader {
 public:
  // Requires: `bytes` outlives the reader.
  explicit TnxValueReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  TnxValueReader(const TnxValueReader&) = delete;
  TnxValueReader& operator=(const TnxValueReader&) = delete;

  void ReadListBegin();
  // True (and the end marker consumed) when the next value is the end of a list.
  bool EndOfList();
  void ReadListEnd();
  // Any integer form whose value fits 32 bits.
  int32_t ReadInteger();
  // Any integer form.
  int64_t ReadInt64();
  bool ReadBoolean();
  // A string or long string.
  std::string ReadString();
  // An identifier.
  std::string ReadIdent();
  // An identifier that must equal `expected` (exact bytes).
  void ReadIdent(std::string_view expected);
  // Exactly `count` bytes without a tag.
  void ReadRaw(std::span<uint8_t> target);

  // The tag of the next value without consuming it. Raises when at the end.
  TnxValueTag NextTag() const;
  // Bytes consumed so far / left.
  size_t Position() const { return pos_; }
  size_t Remaining() const { return bytes_.size() - pos_; }
  bool AtEnd() const { return pos_ == bytes_.size(); }

 private:
  uint8_t TakeByte();
  const uint8_t* Take(size_t count);
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace tessera

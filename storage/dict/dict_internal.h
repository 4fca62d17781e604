// Helpers shared by the implementation files of the data dictionary; not part of its interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/text/cp1252.h"
#include "storage/dict/data_dictionary.h"

namespace tessera::dict_internal {

// Creates a descriptor of a registered class as its kind's base class T (15499 otherwise).
template <typename T>
std::unique_ptr<T> CreateAs(TnxDescriptorKind kind, std::string_view className,
                            TnxDictionaryItem* owner) {
  std::unique_ptr<TnxDictionaryItem> item = CreateDescriptor(kind, className, owner);
  // CreateDescriptor has checked that the object is of the kind's base class.
  return std::unique_ptr<T>(static_cast<T*>(item.release()));
}

// Names compare without regard to case (Windows-1252 case mapping).
inline bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::Cp1252UpperCase(a) == platform::Cp1252UpperCase(b);
}

// Reads an integer that must be 1 (a body's version); 15498 otherwise.
inline void ReadVersion1(TnxValueReader& reader) {
  if (reader.ReadInteger() != 1) throw EnxDictionaryStreamError();
}

// An optional sub-descriptor stored as "Boolean present; if true: string class name, body".
// An optional sub-descriptor that follows "Boolean present; string class name; body".
template <typename T>
void ReadOptional(TnxValueReader& reader, TnxDescriptorKind kind, TnxDictionaryItem* owner,
                  std::unique_ptr<T>* target) {
  target->reset();
  if (!reader.ReadBoolean()) return;
  const std::string className = reader.ReadString();
  *target = CreateAs<T>(kind, className, owner);
  (*target)->ReadBody(reader);
}

inline void WriteOptional(TnxValueWriter& writer, const TnxDictionaryItem* item) {
  writer.WriteBoolean(item != nullptr);
  if (item == nullptr) return;
  writer.WriteString(item->ClassName());
  item->WriteBody(writer);
}

template <typename T>
T* ReplaceOptional(TnxDescriptorKind kind, std::string_view className, TnxDictionaryItem* owner,
                   std::unique_ptr<T>* target) {
  if (className.empty()) {
    target->reset();
  } else {
    *target = CreateAs<T>(kind, className, owner);
  }
  return target->get();
}

// Raises 10001 "\"%s\" is not supported for field type \"%s\"".
[[noreturn]] void ThrowDefaultNotSupported(std::string_view className, TnxFieldType type);

// Raises 10042 "Invalid file extension: \"%s\"" for an empty extension or one holding a
// character that a file name extension may not hold.
void CheckFileExtension(std::string_view extension);

// Raises 9999 with `format` ("Invalid field number: %d" ...).
[[noreturn]] void ThrowInvalidNumber(const char* format, int32_t number);

}  // namespace tessera::dict_internal

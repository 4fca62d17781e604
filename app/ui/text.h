// Text at the edge between Qt (UTF-16 QString) and the data layer (Windows-1252 bytes in fields,
// UTF-8 in the document commands).
#pragma once

#include <QString>
#include <string>

#include "platform/text/cp1252.h"

namespace ostrevia::ui {

inline QString FromCp1252(const std::string& bytes) {
  const std::u16string u = platform::Cp1252ToUtf16(bytes);
  return QString::fromUtf16(u.data(), static_cast<qsizetype>(u.size()));
}
inline std::string ToCp1252(const QString& text) {
  return platform::Utf16ToCp1252(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
}
inline QString FromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), s.size()); }
inline std::string ToUtf8(const QString& s) { return s.toUtf8().toStdString(); }
// A message of unknown origin: UTF-8 when it is valid UTF-8, else Windows-1252.
QString FromMessage(const std::string& message);

}  // namespace ostrevia::ui

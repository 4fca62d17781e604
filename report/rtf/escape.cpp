#include "report/rtf/escape.h"

#include <cstdint>

namespace rg {

void AppendEscapedRtf(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const uint8_t b = static_cast<uint8_t>(c);
    switch (b) {
      case '\t':
        out->append("\\tab ");
        break;
      case 11:
        out->append("\\line ");
        break;
      case 12:
        out->append("\\page ");
        break;
      case '\r':
        out->append("\\par ");
        break;
      case '\\':
      case '{':
      case '}':
        out->push_back('\\');
        out->push_back(c);
        break;
      default:
        if (b >= 128) {
          out->append("\\'");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 15]);
        } else {
          out->push_back(c);
        }
    }
  }
}

std::string EscapeRtf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedRtf(&out, text);
  return out;
}

}  // namespace rg

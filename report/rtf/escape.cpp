#include "report/rtf/escape.h"

#include <cstdint>

namespace rg {

namespace {

// Whether a byte needs escaping: tab, line feed, 11, 12, carriage return, "\\", "{", "}" and
// bytes from 128.
constexpr bool NeedsEscape(uint8_t b) {
  return b >= 128 || b == '\t' || b == '\n' || b == 11 || b == 12 || b == '\r' || b == '\\' ||
         b == '{' || b == '}';
}

// NeedsEscape by byte, for the scan over the plain bytes.
struct EscapeTable {
  bool needs[256];
  constexpr EscapeTable() : needs() {
    for (int b = 0; b < 256; ++b) needs[b] = NeedsEscape(static_cast<uint8_t>(b));
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void AppendEscapedRtf(std::string* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t plain = 0;  // start of the bytes not yet written that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    if (!kEscape.needs[b]) continue;
    out->append(text.data() + plain, i - plain);
    plain = i + 1;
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
      case '\n':
        // A line feed after a carriage return is the second half of one line break (kept as it
        // is, which RTF ignores); a bare line feed is a line break of its own.
        if (i > 0 && text[i - 1] == '\r') {
          out->push_back('\n');
        } else {
          out->append("\\par ");
        }
        break;
      case '\\':
      case '{':
      case '}':
        out->push_back('\\');
        out->push_back(text[i]);
        break;
      default: {
        const char hex[4] = {'\\', '\'', kHex[b >> 4], kHex[b & 15]};
        out->append(hex, 4);
      }
    }
  }
  out->append(text.data() + plain, text.size() - plain);
}

std::string EscapeRtf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedRtf(&out, text);
  return out;
}

}  // namespace rg

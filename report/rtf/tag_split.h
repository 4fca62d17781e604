// Splitting a tag's raw content into what the author typed and the RTF formatting inside it.
//
// A word processor puts formatting between the characters of a visible tag, as in
// "nxDati:}{\i\f1 Data}{\i\f1 ". SplitTag separates the tag text ("nxDati:Data") from the
// formatting remainder ("}{\i\f1 }{\i\f1 "), which the execution writes after the tag's value so
// that the document keeps its formatting. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "report/base/text.h"

namespace rg {

struct TRgSplitTag {
  std::string text;        // the tag text, trimmed and compacted (CompactTagText)
  std::string formatting;  // the RTF formatting remainder, in order
};

// Splits the raw content of a tag (without its delimiters).
TRgSplitTag SplitTag(std::string_view raw);

// Compacts tag text: outside quoted strings spaces are dropped except between "[" and "]", and the
// brackets themselves are dropped; quoted strings keep their spaces and quote characters. The
// result is trimmed.
std::string CompactTagText(std::string_view text);

}  // namespace rg

// Merging an inserted RTF fragment into the document's header tables.
#include "report/rtf/rtf_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rg {
namespace {

// Feeds RTF fragments to a stream bound to a document's header tables, then checks both the
// rewritten body and the merged tables. A case seeds the font, colour and style lists, inserts its
// fragment once and compares the output and the three lists with what is expected. The numbers in
// the body must agree with the entries in the tables, so the two are checked together. Other cases
// cover fragments with missing or surplus braces and with binary data.
struct Case {
  const char* name;
  std::vector<std::string> fonts;    // the document's font entries
  // A colour carries no number of its own: its position in the list is the N of \cfN, and the lone
  // ";" at position 0 is the automatic colour.
  std::vector<std::string> colours;  // the document's colour entries
  std::vector<std::string> styles;   // the document's style entries
  std::string fragment;
  std::string body;  // what is written
  std::vector<std::string> fontsAfter;
  std::vector<std::string> coloursAfter;
  std::vector<std::string> stylesAfter;
};

TEST(RtfStreamTest, FragmentsAreMergedAndBalanced) {
  // In the first case the document's highest font is 3 and highest style 2, so Courier becomes \f4
  // and the two styles \s3 and \s4, with \sbasedon0 and \f0 inside them following as \sbasedon3
  // and \f4. Red already stands at position 1 and is reused, so \cf2 turns into \cf1, while green
  // is appended at 2 and \cf1 turns into \cf2.
  const Case cases[] = {
      {"fonts, colours and styles get numbers of their own",
       {"{\\f0\\froman\\fcharset1 Times;}", "{\\f3\\fswiss\\fcharset1 Arial;}"},
       {";", "\\red255\\green0\\blue0;"},
       {"{\\s0 Normal;}", "{\\s2\\sbasedon0 Titolo;}"},
       "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 Courier;}}"
       "{\\colortbl;\\red0\\green128\\blue0;\\red255\\green0\\blue0;}"
       "{\\stylesheet{\\s0 Normal;}{\\s1\\sbasedon0\\f0 Code;}}"
       "{\\info{\\author x}}{\\*\\generator Writer;}\\pard\\s1\\f0\\cf1 A\\cf2 B\\par}",
       "{\\pard\\s4\\f4\\cf2 A\\cf1 B\\par}",
       {"{\\f0\\froman\\fcharset1 Times;}", "{\\f3\\fswiss\\fcharset1 Arial;}",
        "{\\f4\\fnil\\fcharset1 Courier;}"},
       {";", "\\red255\\green0\\blue0;", "\\red0\\green128\\blue0;"},
       {"{\\s0 Normal;}", "{\\s2\\sbasedon0 Titolo;}", "{\\s3 Normal;}",
        "{\\s4\\sbasedon3\\f4 Code;}"}},
      {"a document without colours gains a colour table starting with the automatic colour",
       {},
       {},
       {},
       "{\\rtf1{\\colortbl;\\red1\\green2\\blue3;}\\cf1 x}",
       "{\\cf1 x}",
       {},
       {";", "\\red1\\green2\\blue3;"},
       {}},
      {"a body fragment keeps its text and its braces balance",
       {},
       {},
       {},
       "}{\\b bold}{\\i open",
       "{{\\b bold}{\\i open}}",
       {},
       {},
       {}},
      {"an unclosed document is closed", {}, {}, {}, "{\\rtf1 {\\b x", "{{\\b x}}", {}, {}, {}},
      {"binary picture data are copied untouched",
       {},
       {},
       {},
       "{\\rtf1 {\\pict\\bin3 }{\\}}",
       "{{\\pict\\bin3 }{\\}}",
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    // Insert changes the tables, so each case needs its own set; otherwise the numbers given out
    // would depend on the cases before it.
    TRgHeaderTables tables;
    tables.fontEntries = c.fonts;
    tables.colourEntries = c.colours;
    tables.styleEntries = c.styles;
    TRgStream stream(&tables, 1);
    std::string out;
    stream.Insert(c.fragment, &out);
    EXPECT_EQ(out, c.body) << c.name;
    EXPECT_EQ(tables.fontEntries, c.fontsAfter) << c.name;
    EXPECT_EQ(tables.colourEntries, c.coloursAfter) << c.name;
    EXPECT_EQ(tables.styleEntries, c.stylesAfter) << c.name;
  }
}

}  // namespace
}  // namespace rg

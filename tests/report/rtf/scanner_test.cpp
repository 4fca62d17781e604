// Tests of the template scanner, the tag split, the header tables and escaping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/data/stream.h"
#include "platform/file/forwarding_file_system.h"
#include "report/base/errors.h"
#include "report/report_test_util.h"
#include "report/rtf/escape.h"
#include "report/base/quotes.h"
#include "report/rtf/tag_split.h"

namespace rg {
namespace {

using testing::Compile;
using testing::Context;
using testing::CopyPass;

// Checks the way from raw template bytes to compiled commands, and from plain text to escaped RTF.
// The lower tests call the tag split, quote check, template reader, escaping and entry lists
// directly. The scanner tests compile a small template held in memory and then inspect the command
// positions, the tag contents and the header tables. Where the header tables matter, the copy pass
// puts the document together again, so that what was taken out of the text can be compared with
// what is put back.
struct SplitCase {
  const char* raw;
  const char* text;
  const char* formatting;
};

// The split sends each byte to the tag text or to the formatting, or drops it. In the first case
// the name is broken by a group change: "nxDati:" and "Data" join in the text, while the braces
// and control words between and after them join in the formatting. Spaces survive only inside
// quotes or square brackets, and the brackets themselves are removed. A byte written as \'e0 is
// decoded into the text, but the raw byte 0xE9 goes to the formatting.
TEST(SplitTagTest, SeparatesTagTextFromFormatting) {
  const SplitCase cases[] = {
      {"nxDati:}{\\i\\f1\\insrsid12209671 Data}{\\i\\f1 ", "nxDati:Data",
       "}{\\i\\f1\\insrsid12209671 }{\\i\\f1 "},
      {"nxDati: Cognome ", "nxDati:Cognome", ""},
      {"nxDati:[Data di nascita]", "nxDati:Data di nascita", ""},
      {"\"a b\" + x", "\"a b\"+x", ""},
      {"\\'e0x", "\xe0x", ""},
      {"a\\'00b", "ab", ""},
      {"\\{\\}\\\\", "{}\\", ""},
      {"a\\~b", "ab", ""},  // the non-breaking space is a space, then compacted away
      {"[a\\~b]", "a b", ""},
      {"\\lquote x\\rquote ", "'x'", ""},
      {"\\ldblquote x\\rdblquote ", "\x93x\x94", ""},
      {"a\nb\tc", "abc", "\n\t"},
      {"x{\\*\\pn \\pnlvl{\\pntxta .}}y", "xy", "{\\*\\pn \\pnlvl{\\pntxta .}}"},
      {"a^b\x7f", "ab", "^\x7f"},
      {"a\xe9", "a", "\xe9"},
  };
  for (const SplitCase& c : cases) {
    const TRgSplitTag s = SplitTag(c.raw);
    EXPECT_EQ(s.text, c.text) << c.raw;
    EXPECT_EQ(s.formatting, c.formatting) << c.raw;
  }
}

// An empty pair of quotes does not count as a quoted string, nor does a text with the same quote
// inside it. The opening and closing quotes must match in kind, though 0x94 is accepted at both
// ends.
TEST(QuoteTest, WholeQuotedString) {
  const struct {
    const char* text;
    bool quoted;
  } cases[] = {{"\"abc\"", true},   {"\"\"", false},     {"\"a\"b\"", false},
               {"'x'", true},       {"\x93x\x94", true}, {"\x94x\x94", true},
               {"\xabx\xbb", true}, {"\"x'", false},     {"x", false}};
  for (const auto& c : cases) EXPECT_EQ(IsQuotedString(c.text), c.quoted) << c.text;
}

// The kinds and template positions of the commands of a compiled template.
std::string Shape(const testing::Compiled& c) {
  std::string out;
  for (const TRgCommand& cmd : c.commands.commands) {
    // Indexed by the numeric value of the command kind, so the names must stay in the order of the
    // enumeration; a kind inserted there needs its name at the same place here.
    static const char* kNames[] = {"text",  "lit",  "rows",   "rowe",    "font",  "colr",
                                   "style", "info", "var",    "litag",   "field", "fmt",
                                   "fn",    "op",   "apply",  "fnend",   "scan",  "wscan",
                                   "entry", "body", "footer", "endscan", "if",    "endif"};
    out += kNames[static_cast<int>(cmd.kind)];
    // The end is the offset just past the command's last byte, and the next command starts there.
    // In "{\rtf1 \\x\\}" the first text ends at 7, the tag at 12 and the closing brace at 13.
    out += "@" + std::to_string(cmd.end) + " ";
  }
  return out;
}

struct ScanCase {
  const char* name;
  std::string rtf;
  std::string shape;
};

TEST(ScannerTest, FindsTagsAndStructure) {
  Context ctx;
  const ScanCase cases[] = {
      {"plain text", "{\\rtf1 abc}", "text@11 "},
      {"one tag", "{\\rtf1 \\\\x\\\\}", "text@7 var@12 text@13 "},
      {"hexadecimal delimiters", "{\\rtf1 \\'5cx\\'5C}", "text@7 var@16 text@17 "},
      {"delimiter before an asterisk is text", "{\\rtf1 \\\\*x\\\\}", "text@14 "},
      {"backslash before a paragraph mark is text", "{\\rtf1 \\\\ab\\par cd\\\\}", "text@21 "},
      {"tag broken by a cell mark", "{\\rtf1 \\\\a\\cell b\\\\}", "text@20 "},
      {"table rows", "{\\rtf1 \\trowd x\\row y}", "text@7 rows@7 text@19 rowe@19 text@22 "},
      {"tag split over a line break", "{\\rtf1 \\\\nx\r\nDati:A\\\\}", "text@7 field@21 text@22 "},
      {"field group is literal",
       "{\\rtf1 {\\field{\\*\\fldinst SYMBOL 183 \\\\f \"Symbol\" \\\\s 10}}z}",
       "text@7 lit@58 text@60 "},
      {"picture with binary data", "{\\rtf1 {\\pict\\bin3 }\\\\}x}", "text@7 lit@23 text@25 "},
      {"unclosed tag is text", "{\\rtf1 \\\\abc}", "text@13 "},
      {"quoted backslash", "{\\rtf1 \\\\\"a\\\\b\"\\\\}", "text@7 litag@17 text@18 "},
      {"quoted closing delimiter control word", "{\\rtf1 \\\\\\ldblquote a\\\\b\\rdblquote \\\\}",
       "text@7 litag@37 text@38 "},
  };
  for (const ScanCase& c : cases) {
    auto compiled = Compile(c.rtf, ctx);
    EXPECT_EQ(Shape(*compiled), c.shape) << c.name;
  }
}

TEST(ScannerTest, TagTextOfSplitAndQuotedTags) {
  Context ctx;
  const struct {
    std::string rtf;
    std::string text;
  } cases[] = {
      {"{\\rtf1 \\\\nx\r\nDati:A\\\\}", "A"},
      {"{\\rtf1 \\\\\"a\\\\b\"\\\\}", "a\\b"},
      {"{\\rtf1 \\\\nxDati:}{\\i\\f1\\insrsid12209671 Data}{\\i\\f1 \\\\}", "Data"},
  };
  for (const auto& c : cases) {
    auto compiled = Compile(c.rtf, ctx);
    ASSERT_GE(compiled->commands.contents.size(), 1u) << c.rtf;
    EXPECT_EQ(compiled->commands.contents[0].text, c.text);
  }
  auto split = Compile("{\\rtf1 \\\\nx\r\nDati:A\\\\}", ctx);
  // Of the line break inside the tag only the line feed is kept as formatting; the carriage return
  // is gone.
  EXPECT_EQ(split->commands.contents[0].formatting, "\n");
}

TEST(ScannerTest, EveryQuoteKindKeepsABackslashInside) {
  Context ctx;
  // The raw bytes are written in octal because an octal escape stops after three digits, whereas
  // "\x93a" would take the letter a as a further hexadecimal digit.
  const char* cases[] = {
      "\\'93a\\\\b\\'94",                // 1: hexadecimal typographic quotes
      "\223a\\\\b\224",                  // 1: the bytes themselves (octal 223, 224: 0x93, 0x94)
      "\\lquote a\\\\b\\rquote ",        // 2
      "\\'aba\\\\b\\'bb",                // 3: guillemets
      "\"a\\\\b\"",                      // 4
      "'a\\\\b'",                        // 5
      "`a\\\\b`",                        // 6
      "~a\\\\b~",                        // 7
      "\\ldblquote a\\\\b\\rdblquote ",  // 8
  };
  for (const char* quoted : cases) {
    auto compiled = Compile("{\\rtf1 \\\\" + std::string(quoted) + "\\\\}", ctx);
    // The doubled backslash between the quotes must not end the tag. It stands for one backslash
    // in the text, and the quotes are removed whichever kind they are.
    ASSERT_EQ(compiled->commands.contents.size(), 1u) << quoted;
    EXPECT_EQ(compiled->commands.contents[0].literalKind, TRgLiteralKind::lkString) << quoted;
    EXPECT_EQ(compiled->commands.contents[0].text, "a\\b") << quoted;
  }
}

TEST(ScannerTest, TagLengthIsBounded) {
  Context ctx;
  const struct {
    std::size_t length;
    std::size_t tags;
  } cases[] = {{kMaxTagLength, 1}, {kMaxTagLength + 1, 0}};
  // The limit counts the bytes between the delimiters. A tag one byte too long raises no error: it
  // stays ordinary text and leaves no tag content.
  for (const auto& c : cases) {
    auto compiled = Compile("{\\rtf1 \\\\" + std::string(c.length, 'a') + "\\\\}", ctx);
    EXPECT_EQ(compiled->commands.contents.size(), c.tags) << c.length;
  }
}

TEST(ScannerTest, ParagraphMarkIsAbsorbedOnlyOnALineOfItsOwn) {
  platform::TMemoryDataSet ds;
  // The name has to be set before AddDataSet, which reads it at that moment for the alias list;
  // SCAN(TT) would not resolve otherwise.
  ds.SetName("TT");
  Context ctx;
  ctx.AddDataSet(&ds);
  const struct {
    const char* rtf;
    // What stood between the tag and the paragraph mark and must not be lost with it; the mark
    // itself is not recorded.
    const char* absorbed;
    // In the first case the tag stands alone between two \par marks, so the second goes, with its
    // space, and "x" follows. A "y" before the tag or a "z" after it keeps the mark in the
    // template. In the fourth case \par2 has a parameter and does not count as the mark, so it is
    // kept with \pard and \plain, and the \par after it is absorbed. The start of the template's
    // text also counts as the start of a line.
    const char* next;  // template text right after the command
  } cases[] = {
      {"{\\rtf1 \\par \\\\SCAN(TT)\\\\\\par x\\\\ENDSCAN\\\\}", "", "x"},
      {"{\\rtf1 \\par y\\\\SCAN(TT)\\\\\\par x\\\\ENDSCAN\\\\}", "", "\\"},
      {"{\\rtf1 \\par \\\\SCAN(TT)\\\\ z\\par x\\\\ENDSCAN\\\\}", "", " "},
      {"{\\rtf1 \\par \\\\SCAN(TT)\\\\\\pard\\plain\\par2\\par x\\\\ENDSCAN\\\\}",
       "\\pard\\plain\\par2", "x"},
      {"{\\rtf1 \\\\SCAN(TT)\\\\{\\b }\\par\\\\ENDSCAN\\\\}", "{\\b }", "\\"},
  };
  for (const auto& c : cases) {
    auto compiled = Compile(c.rtf, ctx);
    const std::string rtf = c.rtf;
    for (const TRgCommand& cmd : compiled->commands.commands) {
      if (cmd.kind != TRgCommandKind::ckScan) continue;
      EXPECT_EQ(cmd.absorbed, c.absorbed) << c.rtf;
      EXPECT_EQ(rtf.substr(cmd.end, 1), c.next) << c.rtf;
    }
  }
}

TEST(ScannerTest, ReassemblesATemplateWithoutTagsByteForByte) {
  Context ctx;
  // The fonts here already carry the charset that Compile passes by default, so taking the font
  // table apart and writing it back changes nothing. The doubled backslash in the field belongs to
  // a literal block and opens no tag.
  const std::string rtf =
      "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\froman\\fcharset1\\fprq2 Times New Roman;}"
      "{\\f1\\fswiss\\fcharset1 Arial;}}\r\n{\\colortbl;\\red0\\green0\\blue0;\\red255\\green0"
      "\\blue0;}{\\stylesheet{\\s0 Normal;}{\\*\\cs10 Default;}}\r\n"
      "\\pard\\plain\\f0 Universit\\'e0 {\\field{\\*\\fldinst SYMBOL 183 \\\\f \"Symbol\"}}"
      "\\par \\trowd\\cellx100 a\\cell\\row\r\n}";
  auto compiled = Compile(rtf, ctx);
  EXPECT_EQ(CopyPass(*compiled), rtf);
}

TEST(ScannerTest, FontTableTakesTheReportCharset) {
  Context ctx;
  const std::string rtf =
      "{\\rtf1{\\fonttbl{\\f0\\froman\\fcharset0\\fprq2{\\*\\panose 02020603050405020304}Times "
      "New Roman;}{\\f1 Arial;}}x}";
  // Compile passes charset 1 by default, which replaces the \fcharset0 of the first font. The
  // second font names no charset and gains none, and the nested \panose group is left as it is.
  auto compiled = Compile(rtf, ctx);
  ASSERT_EQ(compiled->tables.fontEntries.size(), 2u);
  EXPECT_EQ(compiled->tables.fontEntries[0],
            "{\\f0\\froman\\fcharset1\\fprq2{\\*\\panose 02020603050405020304}Times New Roman;}");
  EXPECT_EQ(compiled->tables.fontEntries[1], "{\\f1 Arial;}");
  EXPECT_EQ(CopyPass(*compiled),
            "{\\rtf1{\\fonttbl{\\f0\\froman\\fcharset1\\fprq2{\\*\\panose "
            "02020603050405020304}Times New Roman;}{\\f1 Arial;}}x}");
}

TEST(ScannerTest, ColourTableAndAddedColours) {
  Context ctx;
  auto withTable = Compile("{\\rtf1{\\colortbl;\\red1\\green2\\blue3;}x}", ctx);
  // The automatic colour before the first ";" is not counted here, so the list holds one colour
  // although that colour's number is 1.
  ASSERT_EQ(withTable->tables.colours.size(), 1u);
  EXPECT_EQ(withTable->tables.colours[0].blue, 3);
  // Adding a colour that is already there returns its existing number and leaves the table as it
  // was; a new one takes the next number, here 2.
  EXPECT_EQ(withTable->tables.AddColour("\\red1\\green2\\blue3;"), 1);
  EXPECT_EQ(withTable->tables.AddColour("\\red255\\green0\\blue0;"), 2);
  EXPECT_EQ(CopyPass(*withTable),
            "{\\rtf1{\\colortbl;\\red1\\green2\\blue3;\\red255\\green0\\blue0;}x}");

  // Without a colour table, an added colour puts one right after the font table.
  auto noTable = Compile("{\\rtf1{\\fonttbl{\\f0 A;}}x}", ctx);
  // The first colour gets number 1, not 0, because the new table opens with ";" for the automatic
  // colour.
  EXPECT_EQ(noTable->tables.AddColour("\\red0\\green0\\blue0;"), 1);
  EXPECT_EQ(CopyPass(*noTable), "{\\rtf1{\\fonttbl{\\f0 A;}}{\\colortbl;\\red0\\green0\\blue0;}x}");
}

TEST(ScannerTest, InformationGroupIsReplaced) {
  Context ctx;
  auto compiled = Compile("{\\rtf1{\\info{\\author Someone}}x}", ctx);
  ASSERT_EQ(compiled->tables.infoEntries.size(), 1u);
  // The original group is kept among the entries, but the output carries the fixed group
  // kRgInfoGroup in its place.
  EXPECT_EQ(CopyPass(*compiled), "{\\rtf1" + std::string(kRgInfoGroup) + "x}");
}

// The first template has \fcharset without a number. The others end while the table's group is
// still open: in the font table case the one closing brace belongs to the entry for \f0. Each
// table reports its own message, so the text shows which one was cut short.
TEST(ScannerTest, HeaderTableErrors) {
  Context ctx;
  const struct {
    const char* rtf;
    const char* message;
  } cases[] = {
      {"{\\rtf1{\\fonttbl{\\f0\\fcharset Arial;}}}", "Can't define font charset in input file"},
      {"{\\rtf1{\\fonttbl{\\f0 Arial;}", "Can't read font table from input file"},
      {"{\\rtf1{\\colortbl;\\red0", "Can't read color table from input file"},
      {"{\\rtf1{\\stylesheet{\\s0 Normal;}", "Can't read style sheet from input file"},
      {"{\\rtf1{\\info{\\author x}", "Can't read information group from input file"},
  };
  for (const auto& c : cases) {
    testing::ExpectMessage<EBadRtfFormat>([&] { Compile(c.rtf, ctx); }, c.message, c.rtf);
  }
}

TEST(TemplateTextTest, ReadErrorsAndRtfCheck) {
  TRgTemplateText text;
  try {
    text.LoadFromFile("/nonexistent/dir/template.rtf");
    ADD_FAILURE();
  } catch (const EIOError& e) {
    EXPECT_STREQ(e.what(), "Can't read report template from file: /nonexistent/dir/template.rtf");
  }
  // The signature must begin at the very first byte: a byte order mark or a space before it is
  // refused, as are a signature cut short and an empty template.
  for (const char* bad : {"\xef\xbb\xbf{\\rtf1}", " {\\rtf1}", "{\\rt", ""}) {
    TRgTemplateText t{std::string(bad)};
    try {
      t.CheckRtf();
      ADD_FAILURE() << bad;
    } catch (const EBadRtfFormat& e) {
      EXPECT_STREQ(e.what(), "Template is not RTF file.");
    }
  }
  TRgTemplateText ok{std::string("{\\rtf1 x\r\ny}")};
  EXPECT_NO_THROW(ok.CheckRtf());
  // Offset 8 is the carriage return: "{\rtf1 " takes up 0 to 6 and "x" is 7.
  std::size_t pos = 8;
  EXPECT_EQ(ok.ReadChar(&pos), '\n');  // the carriage return is passed over
  pos = ok.Size();
  EXPECT_EQ(ok.ReadChar(&pos), kEndOfTemplate);
}

// Reads through the real file system, but a read stops after `limit` bytes.
class ShortReadFileSystem : public platform::ForwardingFileSystem {
 public:
  std::size_t limit = 0;
  int ReadAt(int fd, void* buffer, size_t count, int64_t position, size_t* done) override {
    // Past the limit a read returns 0 with no bytes, as at the end of a file. The test must come
    // before the subtraction below, which is unsigned and would wrap round if the position were
    // beyond the limit.
    if (static_cast<std::size_t>(position) >= limit) {
      *done = 0;
      return 0;
    }
    return ForwardingFileSystem::ReadAt(fd, buffer, std::min(count, limit - position), position,
                                        done);
  }
};

TEST(TemplateTextTest, ReadsAFileWholeAndReportsAShortRead) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dirTemplate[] = "/tmp/rgtplXXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string path = dir + "/relazione.rtf";
  const std::string content = "{\\rtf1 \\\\nxDati:Cognome\\\\}";
  {
    platform::TMemoryStream m(content);
    m.SaveToFile(path);
  }
  ShortReadFileSystem fs;
  const struct {
    std::size_t limit;
    bool ok;
  } cases[] = {{content.size(), true}, {content.size() - 1, false}, {0, false}};
  // The content is 26 bytes long. With a limit of 25 only the last byte is missing, yet the load
  // must fail with the same message as when nothing can be read.
  for (const auto& c : cases) {
    fs.limit = c.limit;
    TRgTemplateText text;
    if (c.ok) {
      text.LoadFromFile(path, fs);
      EXPECT_EQ(text.Bytes(), content);
    } else {
      testing::ExpectMessage<EIOError>([&] { text.LoadFromFile(path, fs); },
                                       "Can't read report template from file: " + path, path);
      // A failed load leaves no partial text behind.
      EXPECT_EQ(text.Size(), 0u);
    }
  }
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(path.c_str());
  rmdir(dir.c_str());
}

TEST(EscapeTest, EveryByteClass) {
  // The literal is broken after \x0b and \x0c because the letters that follow are hexadecimal
  // digits and would be read as part of the escape.
  EXPECT_EQ(EscapeRtf("a\tb\x0b"
                      "c\x0c"
                      "d\r\ne\\{}Universit\xe0"),
            "a\\tab b\\line c\\page d\\par \ne\\\\\\{\\}Universit\\'E0");
}

// A byte that needs escaping, at every place of a longer text, beside plain bytes of every
// other kind (control characters and punctuation next to the escaped ones).
TEST(EscapeTest, AnEscapedByteAtAnyPlace) {
  const std::string plain = std::string("abc\x01z|[]~\x7F 0") + "\x1F" + "xyzABCDE";
  const std::pair<char, std::string> escaped[] = {
      {'\t', "\\tab "},  {'\x0b', "\\line "}, {'\x0c', "\\page "}, {'\r', "\\par "},
      {'\n', "\\par "},  {'\\', "\\\\"},      {'{', "\\{"},        {'}', "\\}"},
      {'\x80', "\\'80"}, {'\xE8', "\\'E8"},   {'\xFF', "\\'FF"},
  };
  EXPECT_EQ(EscapeRtf(plain), plain);
  for (const auto& [byte, rtf] : escaped) {
    // The upper bound is included so that the byte is also tried after the last plain one.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + byte + plain.substr(at);
      EXPECT_EQ(EscapeRtf(text), plain.substr(0, at) + rtf + plain.substr(at)) << at << " " << rtf;
    }
  }
}

// Every byte value, alone and before its successor, at every place of a text longer than the
// eight bytes the scan takes at a time, against the escaping written out byte by byte from the
// rules of escape.h. The neighbours of the escaped ranges (8 and 14 beside tab to carriage
// return, "[" "|" "~" beside the braces and the backslash, 127 beside 128) are among them.
TEST(EscapeTest, EveryByteValueAtEveryPlace) {
  // The byte before matters only for a line feed: after a carriage return, which has already given
  // "\par ", it is written as it is; alone it gives a "\par " of its own.
  auto one = [](unsigned char b, char before) -> std::string {
    switch (b) {
      case '\t':
        return "\\tab ";
      case 11:
        return "\\line ";
      case 12:
        return "\\page ";
      case '\r':
        return "\\par ";
      case '\n':
        return before == '\r' ? "\n" : "\\par ";
      case '\\':
      case '{':
      case '}':
        return std::string("\\") + static_cast<char>(b);
      default:
        break;
    }
    if (b < 128) return std::string(1, static_cast<char>(b));
    // Room for the backslash, the apostrophe, two digits and the terminating zero.
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\'%02X", b);
    return hex;
  };
  const std::string plain = "abcdefghijklmnopqrst";
  // The counter is an int because an unsigned char could not reach 256 and the loop would not end.
  for (int v = 0; v < 256; ++v) {
    const auto b = static_cast<unsigned char>(v);
    // The mask makes 0 the successor of 255.
    const auto next = static_cast<unsigned char>((v + 1) & 0xFF);
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string head = plain.substr(0, at), tail = plain.substr(at);
      const char last = at > 0 ? plain[at - 1] : '\0';
      EXPECT_EQ(EscapeRtf(head + static_cast<char>(b) + tail), head + one(b, last) + tail)
          << v << " at " << at;
      EXPECT_EQ(EscapeRtf(head + static_cast<char>(b) + static_cast<char>(next) + tail),
                head + one(b, last) + one(next, static_cast<char>(b)) + tail)
          << v << " and the next at " << at;
    }
  }
}

// A memo typed on Linux (or read from most JSON) has bare line feeds; an old Mac text bare
// carriage returns. Each is a line break, and CR LF is one.
TEST(EscapeTest, EveryLineBreakFormIsAParagraph) {
  // In the last case the first line feed is a break by itself and the CR LF after it a second one,
  // hence two "\par " and one raw line feed, which RTF readers ignore.
  struct Case {
    const char* text;
    const char* rtf;
  } cases[] = {
      {"uno\ndue", "uno\\par due"},
      {"uno\rdue", "uno\\par due"},
      {"uno\r\ndue", "uno\\par \ndue"},
      {"uno\n\ndue\n", "uno\\par \\par due\\par "},
      {"uno\n\r\ndue", "uno\\par \\par \ndue"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeRtf(c.text), c.rtf) << c.text;
}

TEST(ReplTableTest, ParsesAndWritesBack) {
  TRGFontStrings fonts;
  EXPECT_TRUE(fonts.Add("{\\f12\\fswiss Arial;}"));
  // Refused because \f has no number; the next entry is refused because it has no name. Neither
  // affects the highest number, which stays 12.
  EXPECT_FALSE(fonts.Add("{\\fx Arial;}"));
  EXPECT_FALSE(fonts.Add("{\\f1}"));
  EXPECT_EQ(fonts.Text(0), "{\\f12\\fswiss Arial;}");
  EXPECT_EQ(fonts.MaxNumber(), 12);

  TRGColorStrings colours;
  EXPECT_TRUE(colours.Add("\\red1\\green2\\blue3;"));
  // A colour needs all three components.
  EXPECT_FALSE(colours.Add("\\red1"));

  TRGStyleStrings styles;
  EXPECT_TRUE(styles.Add("{\\s3\\fi10 Heading;}"));
  EXPECT_TRUE(styles.Add("{\\*\\cs7 Char;}"));
  EXPECT_TRUE(styles.Add("{\\ds2 Section;}"));
  // An entry without a style number is taken as paragraph style 0, and \s0 is put in when it is
  // written back.
  EXPECT_TRUE(styles.Add("{\\widctlpar Normal;}"));
  // Refused because the name is not ended by ";".
  EXPECT_FALSE(styles.Add("{\\s1 x}"));
  EXPECT_EQ(styles.At(1).kind, TRGStyleStrings::Kind::kCharacter);
  EXPECT_EQ(styles.Text(1), "{\\*\\cs7 Char;}");
  EXPECT_EQ(styles.Text(2), "{\\ds2 Section;}");
  EXPECT_EQ(styles.Text(3), "{\\s0\\widctlpar Normal;}");
  // Paragraph, character and section styles share one highest number: of 3, 7, 2 and 0 the 7 comes
  // from the character style.
  EXPECT_EQ(styles.MaxNumber(), 7);
}

}  // namespace
}  // namespace rg

// The template scanner: finds tags and header tables in the RTF text.
//
// NextTag walks the template from the current position and adds to the command list the text
// runs, literal blocks (skipped field, picture and object groups), table-row marks and header
// table commands met on the way, until it finds a tag; it returns the tag's raw content. The
// compiler (a separate class) decides what the tag means; a tag that turns out to be no tag is
// handed back with RejectTag and stays text. The scanner understands RTF structure only, never
// tag text. Not thread-safe; one scanner per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "report/commands/command_list.h"
#include "report/rtf/header_tables.h"
#include "report/rtf/template_text.h"

namespace rg {

// The most characters of raw content a tag may hold.
inline constexpr std::size_t kMaxTagLength = 10000;

// A tag found in the template.
struct TRgRawTag {
  std::size_t start = 0;     // position of the opening delimiter
  std::size_t delimLen = 0;  // 2 for "\\", 4 for "\'5c"
  std::size_t end = 0;       // position after the closing delimiter
  std::string content;       // raw content between the delimiters, carriage returns skipped
};

class TRgRtfScanner {
 public:
  // Requires: `text`, `tables` and `commands` outlive the scanner. `charset` is written into
  // every font entry in place of the template's character set numbers.
  TRgRtfScanner(const TRgTemplateText& text, TRgHeaderTables* tables, TRgCommandList* commands,
                uint8_t charset);
  TRgRtfScanner(const TRgRtfScanner&) = delete;
  TRgRtfScanner& operator=(const TRgRtfScanner&) = delete;

  // Scans to the next tag. Returns true with `*tag` filled (the text before it already added as
  // a text run); returns false at the end of the template, all remaining text added.
  // Throws EBadRtfFormat when a header table cannot be read.
  bool NextTag(TRgRawTag* tag);

  // The tag last returned is no tag: its opening delimiter stays text and scanning resumes right
  // after it.
  void RejectTag(const TRgRawTag& tag);

  // The tag last returned has been compiled: scanning resumes after it.
  void AcceptTag(const TRgRawTag& tag) { pos_ = tag.end; }

  // For a block command: when the command stands alone on its line, swallows the paragraph mark
  // after it. Returns the formatting between the command and the "\par" (or empty), and moves the
  // scan position past "\par" and one following space. Call after AcceptTag.
  std::string AbsorbParagraph(const TRgRawTag& tag);

  // The current scan position.
  std::size_t Position() const { return pos_; }
  // Position of the last paragraph-like control word, or -1.
  long LastBreak() const { return lastBreak_; }

 private:
  // The end of the text scanned now: the end of the current shape text, or of the template.
  std::size_t Limit() const {
    return InShapeText() ? shapeTexts_[shapeIndex_].second : text_.Size();
  }
  bool InShapeText() const { return shapeIndex_ < shapeTexts_.size(); }
  bool ScanTo(std::size_t limit, TRgRawTag* tag);
  // For a field group [fieldStart, fieldEnd) holding shape texts ("{\shptxt ...}", the text of a
  // text box): adds the group up to the first one as a literal block and scans on inside it.
  // Returns false (nothing done) when the group holds none.
  bool EnterShapeTexts(std::size_t fieldStart, std::size_t fieldEnd);
  // The end of the data of "\binN" at `pos`, or 0 when no "\bin" stands there.
  std::size_t BinaryEnd(std::size_t pos) const;
  bool BreakWordAt(std::size_t pos) const;
  bool GroupWordAt(std::size_t pos, std::string_view word) const;
  bool SkippedGroupAt(std::size_t pos) const;
  std::size_t DelimiterAt(std::size_t pos) const;
  bool ReadTag(std::size_t start, std::size_t delimLen, TRgRawTag* tag) const;
  std::size_t SkipGroup(std::size_t pos) const;
  std::size_t ReadGroups(std::size_t pos, std::size_t wordLen, std::vector<std::string>* entries,
                         bool* complete) const;
  std::size_t ReadFontTable(std::size_t pos);
  std::size_t ReadColourTable(std::size_t pos);
  std::size_t ReadEntryTable(std::size_t pos, std::size_t wordLen, std::vector<std::string>* out,
                             const char* error);

  const TRgTemplateText& text_;
  TRgHeaderTables* tables_;
  TRgCommandList* commands_;
  uint8_t charset_;
  std::size_t pos_ = 0;
  long lastBreak_ = -1;
  // The shape texts of the field group being scanned: [content start, closing brace) each.
  std::vector<std::pair<std::size_t, std::size_t>> shapeTexts_;
  std::size_t shapeIndex_ = 0;
  std::size_t shapeFieldEnd_ = 0;
};

}  // namespace rg

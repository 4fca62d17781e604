// The header tables of a template (fonts, colours, style sheet, information group).
//
// The scanner lifts the tables out of the template; the execution pass writes each table where
// it stood, as it reads at that moment, and records the bytes it wrote (a table place); the fonts
// carry the report's character set. A run may still add colours (picture borders) or fonts and
// styles (inserted RTF fragments) after a table was written: when PlacesCurrent says one has
// changed, Assemble writes the final output with the tables as they read at the end put in place
// of the bytes written for them. Not thread-safe; owned by the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/stream.h"

namespace rg {

enum class TRgTableKind : uint8_t { tkFontTable, tkColorTable, tkStyleSheet, tkInfo, tkEnd };

// One header table met in the template: where it stands in the intermediate output. The bytes
// from start to end are the text written for it then (`written`); Assemble replaces them.
struct TRgOutTab {
  std::size_t start = 0;
  std::size_t end = 0;
  TRgTableKind kind = TRgTableKind::tkEnd;
  std::string written;
};
using TRgOutTabArray = std::vector<TRgOutTab>;

struct TRgColor {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
};
using TRgColorArray = std::vector<TRgColor>;

// Each font entry is one top-level group of the font table, as text.
using TRgFontStringList = std::vector<std::string>;
// The output colour table: optionally ";" first, then one "\redR\greenG\blueB;" per colour.
using TRgColorStringList = std::vector<std::string>;

// The text the generator writes in place of the template's information group.
inline constexpr std::string_view kRgInfoGroup = "{\\info{\\comment Ostrevia report generator}}";

class TRgHeaderTables {
 public:
  TRgHeaderTables() = default;
  TRgHeaderTables(const TRgHeaderTables&) = delete;
  TRgHeaderTables& operator=(const TRgHeaderTables&) = delete;

  // Forgets every table and place (start of a run).
  void Clear();

  // Returns the index of `entry` (a colour entry of the form above) in the colour entries, adding
  // it when missing; ";" is put first when the list is empty, so that index 0 stays the automatic
  // colour.
  int AddColour(const std::string& entry);

  // Records that a header table of `kind` stood at `position` of the intermediate output,
  // where nothing was written for it.
  void AddPlace(TRgTableKind kind, std::size_t position);
  // Appends the table of `kind` as it reads now (TableText) to `out`, whose first byte stands at
  // `position` of the intermediate output, and records the place as covering what it wrote.
  void WritePlace(TRgTableKind kind, std::size_t position, std::string* out);
  // What a place of `kind` holds in the final output, from the tables as they read now:
  // "{\fonttbl" + the font entries + "}" (followed by the colour table when the template has
  // none and the run added colours), "{\colortbl" + the colour entries + "}", "{\stylesheet" +
  // the style entries + "}", the generator's information group, or nothing for tkEnd.
  std::string TableText(TRgTableKind kind) const;
  // Whether every place holds the text its table reads as now, so that the intermediate output
  // is the final output as it stands (true without places).
  bool PlacesCurrent() const;

  // Writes `intermediate` to `out` with the header tables at their places: a place of kind tkEnd
  // is added at the end; then the bytes before each place are copied, the bytes it covers are
  // stepped over, and that place's table (TableText) is written. With no places the
  // intermediate output is copied whole.
  void Assemble(std::string_view intermediate, platform::TStream& out);
  // As above, reading the intermediate output from `intermediate` (all of it, from position 0)
  // in pieces, for an intermediate output kept in a file.
  void Assemble(platform::TStream& intermediate, platform::TStream& out);

  TRgFontStringList fontEntries;
  TRgColorStringList colourEntries;
  TRgColorArray colours;
  std::vector<std::string> styleEntries;
  std::vector<std::string> infoEntries;  // kept, never written
  bool fontTableSeen = false;
  bool colourTableSeen = false;
  bool styleSheetSeen = false;
  bool infoSeen = false;
  TRgOutTabArray places;
};

// The header tables in parsed form, for merging an inserted RTF fragment into the document.
// Each keeps its entries in order and the highest number it holds.
class TRGReplTable {
 public:
  TRGReplTable() = default;
  TRGReplTable(const TRGReplTable&) = delete;
  TRGReplTable& operator=(const TRGReplTable&) = delete;
  virtual ~TRGReplTable() = default;

  // Parses `entry` and appends it; returns false (and keeps nothing) when it does not parse.
  virtual bool Add(std::string_view entry) = 0;
  // Returns the entry at `index` written back as text. Requires: index < Count().
  virtual std::string Text(std::size_t index) const = 0;
  virtual std::size_t Count() const = 0;
  // The highest number held; -1 when empty.
  int MaxNumber() const { return maxNumber_; }

 protected:
  void NoteNumber(int number) {
    if (number > maxNumber_) maxNumber_ = number;
  }

 private:
  int maxNumber_ = -1;
};

// Font entries "{\fN...}" of 6 or more characters: number N (16-bit) and the rest after it.
class TRGFontStrings : public TRGReplTable {
 public:
  struct Entry {
    uint16_t number = 0;
    std::string rest;
  };
  bool Add(std::string_view entry) override;
  std::string Text(std::size_t index) const override;
  std::size_t Count() const override { return entries_.size(); }
  const Entry& At(std::size_t index) const { return entries_[index]; }

 private:
  std::vector<Entry> entries_;
};

// Colour entries: non-empty texts ending ";", kept as they are.
class TRGColorStrings : public TRGReplTable {
 public:
  bool Add(std::string_view entry) override;
  std::string Text(std::size_t index) const override { return entries_[index]; }
  std::size_t Count() const override { return entries_.size(); }

 private:
  std::vector<std::string> entries_;
};

// Style entries "{...;}" of 6 or more characters (control bytes removed): number, kind and rest.
class TRGStyleStrings : public TRGReplTable {
 public:
  enum class Kind : uint8_t { kParagraph = 1, kCharacter = 2, kSection = 3 };
  struct Entry {
    uint16_t number = 0;
    Kind kind = Kind::kParagraph;
    std::string rest;
  };
  bool Add(std::string_view entry) override;
  std::string Text(std::size_t index) const override;
  std::size_t Count() const override { return entries_.size(); }
  const Entry& At(std::size_t index) const { return entries_[index]; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace rg

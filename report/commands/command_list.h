// The compiled form of a template: a flat list of commands in template order.
//
// The scanner and the tag compiler fill it once per run; the execution pass walks it and parses
// nothing. Commands refer to the template by byte positions only: each carries the template
// position where it ends, and a text command covers the bytes from the end of the command before
// it to its own end, so literal text is never copied into the list. Tags carry a TRgRowContent
// with what compilation found out (names, literal, format, function id) and room for the field
// resolution that the first execution stores in place.
//
// A function command is stored in prefix order: ckFunction (header), then for each argument an
// ckOperand or the entries of a nested call, then ckApply (function id, argument count), and at
// last ckFunctionEnd. The header and the nested entries carry no function of their own beyond the
// ckApply entries, so evaluation is a walk with a value stack.
//
// Not thread-safe; owned by the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rg {

enum class TRgCommandKind : uint8_t {
  ckText,          // literal template text
  ckLiteralBlock,  // a skipped field, picture or object group, copied as it is
  ckRowStart,      // "\trowd": writes nothing
  ckRowEnd,        // "\row": writes nothing
  ckFontTable,     // header tables: write nothing, record a table place
  ckColorTable,
  ckStyleSheet,
  ckInfo,
  ckVariable,     // a tag naming a report variable
  ckLiteral,      // a tag holding a literal
  ckField,        // a tag naming a data-set field
  ckFormatOnly,   // an unknown function with eoClearMissedFields: writes `formatting`
  ckFunction,     // header of a function command
  ckOperand,      // one argument: variable, literal or field
  ckApply,        // application of `functionId` to the `argCount` values on top of the stack
  ckFunctionEnd,  // end of a function command
  ckScan,         // SCAN(alias)
  ckWhileScan,    // SCAN with a WHILE condition
  ckScanEntry,    // SCANENTRY
  ckEndBody,      // end of a scan's repeated part
  ckScanFooter,   // SCANFOOTER
  ckEndScan,      // ENDSCAN
  ckIf,           // IF, or the else part when `isElse`
  ckEndIf,        // ENDIF, and before each ELSE
};

// Format functions that may wrap a whole tag. The numbers are stored with the tag.
enum class TRgBaseFormatIDs : uint8_t {
  fiNoFormat = 0,
  fiExp = 1,
  fiFix = 2,
  fiNum = 3,
  fiCur = 4,
  fiImg = 5,
  fiLnk = 6,
  fiFixR = 7,
  fiNumR = 8,
  fiDtm = 9,
  fiBool = 10,
  fiRtf = 11,
};

// Returns whether `id` is one of the numeric formats (FEXP, FFIX, FNUM, FCUR, FFIXR, FNUMR).
bool IsNumericFormat(TRgBaseFormatIDs id);

enum class TRgLiteralKind : uint8_t { lkNone, lkNumber, lkString, lkBoolean, lkDate };

enum class TRgOperandKind : uint8_t { okNone, okVariable, okLiteral, okField };

// The compiled record of one tag or operand.
struct TRgRowContent {
  std::size_t rawStart = 0;  // the raw tag in the template, delimiters included: [rawStart, rawEnd)
  std::size_t rawEnd = 0;
  std::string alias;          // data set alias (upper case) or single letter, for fields
  std::string text;           // field name, variable name, or literal text (strings unquoted)
  std::string formatting;     // formatting remainder, written after the value
  std::string expression;     // the tag text as compiled, for messages
  int functionId = -1;        // function commands: the function; -1 when none
  bool userFunction = false;  // functionId indexes the user-defined functions
  TRgOperandKind operandKind = TRgOperandKind::okNone;
  TRgLiteralKind literalKind = TRgLiteralKind::lkNone;
  int fieldNumber = -1;  // field given as "(n)": its number from 0; -1 for a name
  TRgBaseFormatIDs format = TRgBaseFormatIDs::fiNoFormat;
  int precision = 18;      // numeric formats; Default: 18
  int digits = 2;          // numeric formats; Default: 2
  int imageIndex = 0;      // FIMG: the format index handed to the picture event; Default: 0
  bool hasDigits = false;  // the format parameter gave the digit count
  std::string dateFormat;  // FDTM: the date format, or the name of the variable holding it
  bool dateFormatIsVariable = false;
  // Filled by the first execution of a field (the compiled list is changed in place).
  bool resolved = false;
  bool notFound = false;
  int dataSetIndex = -1;
  int resolvedField = -1;
};

struct TRgCommand {
  TRgCommandKind kind = TRgCommandKind::ckText;
  std::size_t end = 0;        // template position where the command ends
  int content = -1;           // index into TRgCommandList::contents, for tags and operands
  int block = 0;              // block number (1, 2, ...) of block commands and conditions
  bool writeResult = false;   // function commands: the result is written
  bool isCondition = false;   // function commands: the result becomes the current condition
  bool isElse = false;        // ckIf: this is the else part
  int functionId = 0;         // ckApply
  bool userFunction = false;  // ckApply: functionId indexes the user-defined functions
  int argCount = 0;           // ckApply
  std::string formatting;     // block commands and ckFormatOnly: formatting remainder
  std::string absorbed;       // block commands: formatting of an absorbed paragraph mark
};

class TRgCommandList {
 public:
  TRgCommandList() = default;
  TRgCommandList(const TRgCommandList&) = delete;
  TRgCommandList& operator=(const TRgCommandList&) = delete;

  // Makes the text up to `pos` a text run: extends the last command when it is a text run,
  // otherwise adds one. Does nothing when `pos` is not beyond the end of the last command.
  void AddTextUpTo(std::size_t pos);

  // Adds a command of `kind` ending at `end` and returns its index. The caller first makes the
  // text before it a text run (AddTextUpTo) where the command does not cover that text.
  int Add(TRgCommandKind kind, std::size_t end);

  // Adds a tag record and returns its index.
  int AddContent(TRgRowContent content);

  // Template position where the last command ends (0 when empty).
  std::size_t LastEnd() const { return commands.empty() ? 0 : commands.back().end; }

  void Clear() {
    commands.clear();
    contents.clear();
  }

  std::vector<TRgCommand> commands;
  std::vector<TRgRowContent> contents;
};

}  // namespace rg

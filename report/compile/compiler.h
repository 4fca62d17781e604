// The tag compiler: turns the tags that the scanner finds into compiled commands.
//
// It classifies each tag's text (block commands, format functions, then the first token:
// variable, literal, field, function call or expression), checks it, and appends the commands of
// the tag to the command list, with the block registry that pairs SCAN/ENDSCAN and IF/ELSE/ENDIF.
// Every error of the tag language is raised here, while compiling, before any output exists.
// Not thread-safe; one compiler per run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/dataset.h"
#include "report/base/options.h"
#include "report/commands/blocks.h"
#include "report/commands/command_list.h"
#include "report/func/function_table.h"
#include "report/func/udf.h"
#include "report/rtf/scanner.h"

namespace rg {

// Kinds of tag text.
enum class TRgTagKind {
  tgUnrecognised,
  tgScan,
  tgScanEntry,
  tgScanFooter,
  tgEndScan,
  tgIf,
  tgEndIf,
  tgElse,
  tgVariable,
  tgFunction,
  tgNumber,
  tgString,
  tgBoolean,
  tgDate,
  tgField,
  tgExpression,
};

// A tag text with its format function peeled off.
struct TRgPeeledTag {
  std::string text;  // the tag text inside the format function (the whole text without one)
  std::string formatName;
  std::string parameter;
  bool hasParameter = false;
  TRgBaseFormatIDs format = TRgBaseFormatIDs::fiNoFormat;
  int precision = 18;
  int digits = 2;
  bool hasDigits = false;
  int imageIndex = 0;
  std::string dateFormat;
  bool dateFormatIsVariable = false;
};

// Returns the block command kind of `text` (steps 1 to 3 of the classification), or
// tgUnrecognised when it is none.
TRgTagKind ClassifyBlock(std::string_view text);

// When `text` is a format function call (other than NOFORMAT), sets `*name` (upper case).
bool IsFormatFunctionCall(std::string_view text, std::string* name);

// Peels a format function off `text`. Throws EIllegalFunctionUse for bad brackets, argument
// counts and parameters.
TRgPeeledTag PeelFormat(std::string_view text);

// How deep calls may nest inside the outermost call of one expression (each operator is a call
// too). A deeper one is refused with EIllegalFunctionUse "Expression nested more than 100 levels
// deep: ..." (the expression's first 60 characters).
inline constexpr int kRgMaxExpressionDepth = 100;

class TRgCompiler {
 public:
  // Requires: all arguments outlive the compiler. `udfs` may be null.
  TRgCompiler(TRgRtfScanner* scanner, TRgCommandList* commands, TRgBlocks* blocks,
              const TRgAliasList* aliases, const TRgUDFList* udfs, TRgRTFOptions options);
  TRgCompiler(const TRgCompiler&) = delete;
  TRgCompiler& operator=(const TRgCompiler&) = delete;

  // Scans and compiles the whole template. Throws the errors of the tag language and of the
  // header tables; raises the end-of-document nesting errors when blocks stay open.
  void CompileTemplate();

  // Compiles one tag found by the scanner; returns false when it is no tag (text).
  bool CompileTag(const TRgRawTag& tag);

  // Raises EIllegalScanUse / EIllegalIFUse when a block is still open.
  void CheckEnd() const;

  // Called for each tag that calls a function that is not found. Default: none.
  void SetMissedTagHandler(TRgMissedTagEvent handler) { onMissed_ = std::move(handler); }

 private:
  struct Call {
    std::string name;
    std::vector<std::string> args;
  };
  Call ParseCall(const std::string& text) const;
  int AddContent(const TRgRawTag& tag, const std::string& formatting, const std::string& expr,
                 const TRgPeeledTag* peeled);
  void ApplyFormat(TRgRowContent* c, const TRgPeeledTag& peeled) const;
  void EmitCallBody(const std::string& text, const TRgFunctionRef& ref, const Call& call,
                    const std::string& expression, std::size_t end);
  void EmitArgument(const std::string& arg, const std::string& expression, std::size_t end);
  void EmitNestedCall(const std::string& text, const std::string& expression, std::size_t end);
  void CheckCount(const std::string& text, const TRgFunctionRef& ref, std::size_t count) const;
  int EmitFunctionCommand(const std::string& callText, const TRgFunctionRef& ref,
                          const TRgRawTag& tag, const std::string& formatting,
                          const TRgPeeledTag* peeled, bool writeResult, bool isCondition, int block,
                          std::size_t end);
  bool IsBracketCall(const std::string& text) const;
  std::string ToCallText(const std::string& expression) const;
  void CheckScanItem(const std::string& item, const std::string& tagText) const;
  void EmitScanItems(const std::vector<std::string>& items, std::size_t from, const TRgRawTag& tag,
                     int block, std::size_t end);
  void EmitCondition(const std::string& conditionItem, int functionId, const TRgRawTag& tag,
                     int block, std::size_t end);
  int AddBlockCommand(TRgCommandKind kind, std::size_t end, int block,
                      const std::string& formatting, const std::string& absorbed);
  // A block tag being compiled: the tag, its text, its formatting remainder, and its text
  // split at top-level commas (the command first, then its options and function items).
  struct BlockTag {
    const TRgRawTag& raw;
    const std::string& text;
    const std::string& formatting;
    std::vector<std::string> items;
  };
  // Where a block tag's commands go: after the tag and the paragraph mark it absorbed.
  struct BlockPlace {
    std::string absorbed;  // the formatting of the absorbed paragraph mark, or empty
    std::size_t end = 0;   // the template position the block's commands end at
  };
  // The steps every block tag shares once its checks passed: takes the tag and absorbs the
  // paragraph mark of a line that holds nothing else.
  BlockPlace TakeBlockTag(const TRgRawTag& tag);
  TRgBlock* Innermost() const;
  bool CompileBlock(TRgTagKind kind, const TRgRawTag& tag, const std::string& text,
                    const std::string& formatting);
  void CompileScan(const BlockTag& b);
  void CompileScanEntry(const BlockTag& b);
  void CompileScanEnd(const BlockTag& b, bool footer);
  void CompileIf(const BlockTag& b);
  void CompileElse(const BlockTag& b);
  void CompileEndIf(const BlockTag& b);
  bool CompileValueTag(const TRgRawTag& tag, const std::string& text,
                       const std::string& formatting);

  TRgRtfScanner* scanner_;
  TRgCommandList* commands_;
  TRgBlocks* blocks_;
  const TRgAliasList* aliases_;
  const TRgUDFList* udfs_;
  TRgRTFOptions options_;
  std::vector<int> open_;  // numbers of the open blocks, innermost last
  TRgMissedTagEvent onMissed_;
  int depth_ = 0;  // calls being compiled inside one another
};

}  // namespace rg

/*
 * Compiles the tags of a template into a flat command list. CompileTemplate pulls raw tags from
 * the scanner; each is split into text and formatting, then handled as a block keyword or as a
 * value. A value loses its outer format function, and the rest becomes one operand command or, for
 * functions and formulas, a header, the arguments, their applications and an end mark. Block tags
 * share open_, a stack of block numbers that pairs openers with closers. Handlers check what they
 * can before the scanner accepts the tag, and a malformed tag ends compilation with an exception.
 */
#include "report/compile/compiler.h"

#include <algorithm>
#include <cmath>

#include "platform/locale/float_format.h"
#include "platform/locale/format_settings.h"
#include "platform/text/cp1252.h"
#include "report/base/errors.h"
#include "report/base/quotes.h"
#include "report/base/text.h"
#include "report/expr/expression.h"
#include "report/expr/report_variable.h"
#include "report/expr/token.h"
#include "report/rtf/tag_split.h"

namespace rg {

namespace {

std::string Upper(std::string_view s) { return platform::Cp1252UpperCase(s); }
// substr stops at the end of s, so an s shorter than p compares unequal instead of throwing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The limits count the wrapped expression as an argument: 1 to 2 means an optional parameter,
// while FDTM with 2 to 2 must be given its date format.
struct FormatInfo {
  std::string_view name;
  TRgBaseFormatIDs id;
  int minArgs;
  int maxArgs;
};

constexpr FormatInfo kFormats[] = {
    {"FEXP", TRgBaseFormatIDs::fiExp, 1, 2},   {"FFIX", TRgBaseFormatIDs::fiFix, 1, 2},
    {"FNUM", TRgBaseFormatIDs::fiNum, 1, 2},   {"FCUR", TRgBaseFormatIDs::fiCur, 1, 2},
    {"FIMG", TRgBaseFormatIDs::fiImg, 1, 2},   {"FLNK", TRgBaseFormatIDs::fiLnk, 1, 1},
    {"FFIXR", TRgBaseFormatIDs::fiFixR, 1, 2}, {"FNUMR", TRgBaseFormatIDs::fiNumR, 1, 2},
    {"FDTM", TRgBaseFormatIDs::fiDtm, 2, 2},   {"FBOOL", TRgBaseFormatIDs::fiBool, 1, 1},
    {"FRTF", TRgBaseFormatIDs::fiRtf, 1, 1},
};

// The comparison is case-sensitive, so callers pass an upper-cased name. The returned pointer
// refers to the static table and stays valid.
const FormatInfo* FindFormat(std::string_view upperName) {
  for (const FormatInfo& f : kFormats) {
    if (f.name == upperName) return &f;
  }
  return nullptr;
}

// Reads "d" or "p:d" (digits and spaces, one inner colon). False when it is anything else.
bool ParseFormatParameter(std::string_view param, int* p, int* d, bool* hasColon) {
  const std::string_view t = TrimSpaces(param);
  if (t.empty()) return false;
  int colons = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == ':') {
      // The text is already trimmed, so this refuses ":2", "2:" and "1:2:3", but lets "10 : 2"
      // through.
      if (i == 0 || i + 1 == t.size() || ++colons > 1) return false;
    } else if (!IsDigit(c) && c != ' ') {
      return false;
    }
  }
  // Spaces between digits are skipped, so "1 2" reads as 12. Capping the value after every digit
  // keeps a very long digit run from overflowing.
  auto number = [](std::string_view s, int* out) {
    long v = 0;
    bool any = false;
    for (char c : s) {
      if (IsDigit(c)) {
        v = std::min(v * 10 + (c - '0'), 1000000L);
        any = true;
      }
    }
    *out = static_cast<int>(v);
    return any;
  };
  const std::size_t colon = t.find(':');
  *hasColon = colon != std::string_view::npos;
  // "12:3" gives p = 12 and d = 3. A lone "3" gives p = 0 and d = 3, and PeelFormat takes p = 0 as
  // "not given".
  if (*hasColon) return number(t.substr(0, colon), p) && number(t.substr(colon + 1), d);
  *p = 0;
  return number(t, d);
}

}  // namespace

TRgTagKind ClassifyBlock(std::string_view text) {
  const std::string u = Upper(text);
  // The search starts at index 5, right after the bracket, so "SCAN()" counts as a scan without an
  // alias. For IF it starts at 4, one past the first character inside, so "IF()" is no block tag
  // and goes on as a value.
  if (StartsWith(u, "SCAN(") && u.find(')', 5) != std::string::npos) return TRgTagKind::tgScan;
  if (StartsWith(u, "SCANENTRY")) return TRgTagKind::tgScanEntry;
  if (StartsWith(u, "SCANFOOTER")) return TRgTagKind::tgScanFooter;
  if (StartsWith(u, "ENDSCAN")) return TRgTagKind::tgEndScan;
  if (StartsWith(u, "IF(") && u.find(')', 4) != std::string::npos) return TRgTagKind::tgIf;
  if (StartsWith(u, "ENDIF")) return TRgTagKind::tgEndIf;
  if (StartsWith(u, "ELSE")) return TRgTagKind::tgElse;
  return TRgTagKind::tgUnrecognised;
}

// `name` is written only on success. The last character merely has to be a closing bracket here;
// whether it pairs with the first opening one is left to PeelFormat.
bool IsFormatFunctionCall(std::string_view text, std::string* name) {
  std::size_t i = 0;
  while (i < text.size() && IsLetter(text[i])) ++i;
  // A letter run, "(", at least one more character, and ")" at the end.
  if (i == 0 || i + 2 >= text.size() || text[i] != '(' || text.back() != ')') return false;
  const std::string upper = Upper(text.substr(0, i));
  if (FindFormat(upper) == nullptr) return false;
  *name = upper;
  return true;
}

// Removes one format function from around a tag's text: "FNUM(A.X,10:2)" yields the text "A.X"
// with precision 10 and digits 2. Text without such a wrapper comes back unchanged with no format
// set.
TRgPeeledTag PeelFormat(std::string_view input) {
  TRgPeeledTag out;
  const std::string text(input);
  std::string name;
  if (!IsFormatFunctionCall(text, &name)) {
    out.text = text;
    return out;
  }
  const FormatInfo* f = FindFormat(name);
  // name.size() is also the index of the opening bracket. For "FFIX(x,2)", nine characters with a
  // name of four, this takes three characters from index 5: "x,2".
  const std::string inner = text.substr(name.size() + 1, text.size() - name.size() - 2);
  std::vector<std::string> items;
  // "FFIX(a)+FFIX(b)" has the outer shape of a format call, but its first bracket closes at index
  // 6 and not at the end, so it is refused here instead of being cut in the wrong places.
  if (MatchingBracket(text, name.size()) != text.size() - 1 || !SplitTopLevel(inner, &items)) {
    throw EIllegalFunctionUse("Brackets balance violation in format function " + text);
  }
  const int count = static_cast<int>(items.size());
  if (count < f->minArgs) {
    throw EIllegalFunctionUse("Illegal format function use: " + text +
                              " - number of arguments is less than minimum required");
  }
  if (count > f->maxArgs) {
    throw EIllegalFunctionUse("Illegal format function use: " + text +
                              " - number of arguments is more than maximum allowed");
  }
  out.formatName = name;
  out.format = f->id;
  out.text = items[0];
  if (count == 2) {
    out.hasParameter = true;
    out.parameter = items[1];
    if (IsNumericFormat(f->id) || f->id == TRgBaseFormatIDs::fiImg) {
      int p = 0, d = 0;
      bool colon = false;
      if (!ParseFormatParameter(out.parameter, &p, &d, &colon)) {
        throw EIllegalFunctionUse("Illegal use of format function " + text +
                                  " - cannot understand argument " + out.parameter);
      }
      if (f->id == TRgBaseFormatIDs::fiImg) {
        // An image index may stand on either side of the colon: "5" gives 5, "3:1" gives 3 and
        // "0:4" gives 4.
        out.imageIndex = (colon && p > 0) ? p : d;
      } else {
        out.digits = d;
        out.hasDigits = true;
        // "10:2" sets both values, while "2" or "0:2" sets only the digits and leaves the
        // precision at its default.
        if (p > 0) out.precision = p;
      }
    } else if (f->id == TRgBaseFormatIDs::fiDtm) {
      const std::string_view param = TrimSpaces(out.parameter);
      // Quotes decide the meaning: 'dd.mm' is stored without them as the format itself, a bare
      // word as the name of a report variable. A parameter of spaces only sets neither and raises
      // no error.
      if (IsQuotedString(param)) {
        out.dateFormat = std::string(param.substr(1, param.size() - 2));
      } else if (!param.empty()) {
        out.dateFormat = std::string(param);
        out.dateFormatIsVariable = true;
      }
    }
  }
  return out;
}

TRgCompiler::TRgCompiler(TRgRtfScanner* scanner, TRgCommandList* commands, TRgBlocks* blocks,
                         const TRgAliasList* aliases, const TRgUDFList* udfs, TRgRTFOptions options)
    : scanner_(scanner),
      commands_(commands),
      blocks_(blocks),
      aliases_(aliases),
      udfs_(udfs),
      options_(options) {}

void TRgCompiler::CompileTemplate() {
  TRgRawTag tag;
  while (scanner_->NextTag(&tag)) {
    // CompileTag returns false only before it has accepted the tag, and true only after. Every tag
    // that does not throw is therefore either accepted or rejected, never both; a new path through
    // the compiler must keep to this.
    if (!CompileTag(tag)) scanner_->RejectTag(tag);
  }
  CheckEnd();
}

// Only the innermost open block is reported: an IF left open inside an open SCAN asks for the
// endif. An else part also ends with ENDIF, so it shares the second message.
void TRgCompiler::CheckEnd() const {
  if (open_.empty()) return;
  const TRgBlock& inner = blocks_->ByNumber(open_.back());
  if (inner.kind == TRgBlockKind::bkScan) {
    throw EIllegalScanUse("Nesting error - endscan expected, but end of document found");
  }
  throw EIllegalIFUse("Endif expected, but end of document found");
}

bool TRgCompiler::CompileTag(const TRgRawTag& tag) {
  const TRgSplitTag split = SplitTag(tag.content);
  if (split.text.empty()) return false;
  // Keywords are tested before values, so a tag that reads as a block command is never looked up
  // as a variable, field or function.
  const TRgTagKind block = ClassifyBlock(split.text);
  if (block != TRgTagKind::tgUnrecognised) {
    return CompileBlock(block, tag, split.text, split.formatting);
  }
  return CompileValueTag(tag, split.text, split.formatting);
}

// Copies the format settings only. The wrapped expression, peeled.text, reaches the record
// separately as its `expression`.
void TRgCompiler::ApplyFormat(TRgRowContent* c, const TRgPeeledTag& peeled) const {
  c->format = peeled.format;
  c->precision = peeled.precision;
  c->digits = peeled.digits;
  c->hasDigits = peeled.hasDigits;
  c->imageIndex = peeled.imageIndex;
  c->dateFormat = peeled.dateFormat;
  c->dateFormatIsVariable = peeled.dateFormatIsVariable;
}

// A null `peeled` leaves the record's format defaults in place. Conditions and scan items come
// this way, since their results are not written to the report.
int TRgCompiler::AddContent(const TRgRawTag& tag, const std::string& formatting,
                            const std::string& expr, const TRgPeeledTag* peeled) {
  TRgRowContent c;
  c.rawStart = tag.start;
  c.rawEnd = tag.end;
  c.formatting = formatting;
  c.expression = expr;
  if (peeled != nullptr) ApplyFormat(&c, *peeled);
  return commands_->AddContent(std::move(c));
}

namespace {

// Fills the operand part of a record from a token of kind variable, literal or field.
bool FillOperand(const TRgToken& tok, TRgRowContent* c) {
  // Both callers deal with unrecognised, expression and function tokens before coming here, so
  // they do not look at the result.
  switch (tok.kind) {
    case TRgTokenKind::tkVariable:
      c->operandKind = TRgOperandKind::okVariable;
      c->text = tok.text;
      return true;
    case TRgTokenKind::tkNumber: {
      c->operandKind = TRgOperandKind::okLiteral;
      c->literalKind = TRgLiteralKind::lkNumber;
      // Numbers in a template are written with a decimal point whatever the user's locale is.
      // Working on a copy of the current settings makes "1.5" parse on a system with a decimal
      // comma without changing those settings for others.
      platform::TFormatSettings dot = *platform::CurrentFormatSettings();
      dot.DecimalSeparator = ".";
      dot.ThousandSeparator = "";
      double v = 0;
      std::string t = tok.text;
      if (!t.empty() && t[0] == '+') t.erase(0, 1);
      // The plus sign is dropped before parsing, so "+5" and "5" are stored alike. If parsing
      // fails, the token is kept as written, with its sign.
      c->text = platform::TryStrToFloat(t, &v, dot) ? NumberToStoredText(v) : tok.text;
      return true;
    }
    case TRgTokenKind::tkString:
      c->operandKind = TRgOperandKind::okLiteral;
      c->literalKind = TRgLiteralKind::lkString;
      c->text = tok.text.substr(1, tok.text.size() - 2);
      return true;
    case TRgTokenKind::tkBoolean:
      c->operandKind = TRgOperandKind::okLiteral;
      c->literalKind = TRgLiteralKind::lkBoolean;
      c->text = Upper(tok.text);
      return true;
    case TRgTokenKind::tkDate:
      c->operandKind = TRgOperandKind::okLiteral;
      c->literalKind = TRgLiteralKind::lkDate;
      c->text = tok.text;
      return true;
    case TRgTokenKind::tkField: {
      c->operandKind = TRgOperandKind::okField;
      // A single-letter alias keeps its case, so a and A remain distinct; a longer one such as
      // Orders is stored as ORDERS.
      c->alias = tok.alias.size() == 1 ? tok.alias : Upper(tok.alias);
      c->text = tok.field;
      // A field given by number keeps its text and gains a number: for "(12)" the loop visits only
      // the two characters between the brackets and yields 12. A plain name leaves fieldNumber at
      // -1.
      if (tok.field.size() > 2 && tok.field.front() == '(') {
        // The token holds digits only; a number beyond any field count stays not found.
        long number = 0;
        for (std::size_t i = 1; i + 1 < tok.field.size(); ++i) {
          number = std::min(number * 10 + (tok.field[i] - '0'), 1000000000L);
        }
        c->fieldNumber = static_cast<int>(number);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Splits "name(arg, ...)" into its name and top-level arguments. The text must be exactly one
// call: with anything after the closing bracket, as in "F(a)+1", it throws.
TRgCompiler::Call TRgCompiler::ParseCall(const std::string& text) const {
  Call call;
  const std::size_t open = text.find('(');
  call.name = std::string(TrimSpaces(std::string_view(text).substr(0, open)));
  const std::size_t close =
      open == std::string::npos ? std::string::npos : MatchingBracket(text, open);
  if (open == std::string::npos || close != text.size() - 1) {
    throw EIllegalFunctionUse("Brackets balance violation in function " + text);
  }
  const std::string inner = text.substr(open + 1, close - open - 1);
  // Without this return, "F()" would go through the splitter; here it ends with an empty argument
  // list, which the count check sees as zero arguments.
  if (TrimSpaces(inner).empty()) return call;
  if (!SplitTopLevel(inner, &call.args)) {
    throw EIllegalFunctionUse("Brackets balance violation in function " + text);
  }
  return call;
}

void TRgCompiler::CheckCount(const std::string& text, const TRgFunctionRef& ref,
                             std::size_t count) const {
  int minArgs = 0, maxArgs = 0;
  FunctionLimits(ref, udfs_, &minArgs, &maxArgs);
  if (static_cast<int>(count) < minArgs) {
    throw EIllegalFunctionUse("Illegal function use: " + text +
                              " - number of arguments is less than minimum required");
  }
  if (static_cast<int>(count) > maxArgs) {
    throw EIllegalFunctionUse("Illegal function use: " + text +
                              " - number of arguments is more than maximum allowed");
  }
}

bool TRgCompiler::IsBracketCall(const std::string& text) const {
  // "(a)+(b)" also starts and ends with brackets, but its first one closes at index 2, so it is
  // not one bracketed whole. The emptiness test comes first because size() - 1 would wrap around.
  return !text.empty() && text.front() == '(' && MatchingBracket(text, 0) == text.size() - 1;
}

// Turns a formula into call notation, the only form ParseCall reads. Text that is one bracket pair
// as a whole is passed on as it is, and ParseCall then sees a call with an empty name.
std::string TRgCompiler::ToCallText(const std::string& expression) const {
  if (IsBracketCall(expression)) return expression;
  TRgExpression converter(expression, options_.Has(TRgRTFOption::eoDotAsColon));
  return converter.ToCalls();
}

// Emits the commands for one argument, either a single ckOperand or a nested call ending in its
// ckApply. Each leaves one value on the evaluation stack, which is what the argCount of the
// enclosing ckApply relies on. Block commands and format functions are refused, as they yield no
// value for another expression to use.
void TRgCompiler::EmitArgument(const std::string& arg, const std::string& expression,
                               std::size_t end) {
  if (arg.empty()) {
    throw EIllegalFunctionUse("Cannot use empty string as argument for another expression");
  }
  if (ClassifyBlock(arg) != TRgTagKind::tgUnrecognised) {
    throw EIllegalFunctionUse("Cannot use " + arg + " as argument for another expression");
  }
  std::string formatName;
  if (IsFormatFunctionCall(arg, &formatName)) {
    throw EIllegalFunctionUse("Illegal function use: expression " + arg + " has format function " +
                              formatName + ", which is not allowed within another expression");
  }
  const TRgToken tok = ReadFirstToken(arg, options_.Has(TRgRTFOption::eoDotAsColon));
  if (tok.kind == TRgTokenKind::tkUnrecognised) {
    throw EIllegalFunctionUse("Cannot use " + arg + " as argument for another expression");
  }
  // Text after the first token, as in "F(a)+1", makes the argument a formula, so this test
  // precedes the one for functions. Handed on unconverted, such text would fail in ParseCall
  // because its bracket does not end it.
  if (tok.kind == TRgTokenKind::tkExpression || !tok.rest.empty()) {
    EmitNestedCall(ToCallText(arg), expression, end);
    return;
  }
  if (tok.kind == TRgTokenKind::tkFunction) {
    EmitNestedCall(arg, expression, end);
    return;
  }
  // An operand's record has no raw range of its own. It carries the text of the whole expression,
  // so that messages can show where the operand belongs.
  TRgRowContent c;
  c.expression = expression;
  FillOperand(tok, &c);
  const int content = commands_->AddContent(std::move(c));
  const int index = commands_->Add(TRgCommandKind::ckOperand, end);
  commands_->commands[static_cast<std::size_t>(index)].content = content;
}

void TRgCompiler::EmitNestedCall(const std::string& text, const std::string& expression,
                                 std::size_t end) {
  // The recursion runs through EmitArgument and back here, so this limit bounds the stack use of
  // deeply bracketed templates. The outermost call is emitted by EmitFunctionCommand and is not
  // counted. Throwing before the increment leaves depth_ as it was.
  if (depth_ >= kRgMaxExpressionDepth) {
    constexpr std::size_t kShown = 60;
    throw EIllegalFunctionUse(
        "Expression nested more than " + std::to_string(kRgMaxExpressionDepth) + " levels deep: " +
        (expression.size() > kShown ? expression.substr(0, kShown) + "..." : expression));
  }
  // ++depth_ yields a reference to depth_ itself, which the guard holds and decrements on every
  // way out, including the exceptions thrown below or by a deeper call.
  struct Level {
    int& depth;
    ~Level() { --depth; }
  } level{++depth_};
  const Call call = ParseCall(text);
  const TRgFunctionRef ref = FindFunction(call.name, udfs_);
  if (!ref.found) throw EIllegalFunctionUse("Function not found: " + text);
  CheckCount(text, ref, call.args.size());
  EmitCallBody(text, ref, call, expression, end);
}

void TRgCompiler::EmitCallBody(const std::string& /*text*/, const TRgFunctionRef& ref,
                               const Call& call, const std::string& expression, std::size_t end) {
  // Arguments come first and the application last: F(a, G(b)) becomes operand a, operand b, apply
  // G with 1, apply F with 2. A stack walk then finds the values of each call on top when it
  // reaches its ckApply.
  for (const std::string& arg : call.args) EmitArgument(arg, expression, end);
  const int index = commands_->Add(TRgCommandKind::ckApply, end);
  // This reference is taken only after the arguments are emitted, because every Add may move the
  // vector.
  TRgCommand& apply = commands_->commands[static_cast<std::size_t>(index)];
  apply.functionId = ref.id;
  apply.userFunction = ref.user;
  apply.argCount = static_cast<int>(call.args.size());
}

// Writes a complete function command and returns the index of its header. The caller supplies the
// resolved function, which lets EmitCondition insist on a built-in one. The two flags tell the
// uses apart: value tags write their result, conditions set the current condition, and scan items
// do neither and are just evaluated.
int TRgCompiler::EmitFunctionCommand(const std::string& callText, const TRgFunctionRef& ref,
                                     const TRgRawTag& tag, const std::string& formatting,
                                     const TRgPeeledTag* peeled, bool writeResult, bool isCondition,
                                     int block, std::size_t end) {
  // Parsing and counting come before the first append, so a call that is wrong at its outer level
  // adds nothing to the list.
  const Call call = ParseCall(callText);
  CheckCount(callText, ref, call.args.size());
  const std::string expression = peeled != nullptr ? peeled->text : callText;
  const int content = AddContent(tag, formatting, expression, peeled);
  commands_->contents[static_cast<std::size_t>(content)].functionId = ref.id;
  commands_->contents[static_cast<std::size_t>(content)].userFunction = ref.user;
  const int header = commands_->Add(TRgCommandKind::ckFunction, end);
  {
    // The reference lives in a scope of its own because EmitCallBody appends commands and may
    // leave it dangling.
    TRgCommand& h = commands_->commands[static_cast<std::size_t>(header)];
    h.content = content;
    h.writeResult = writeResult;
    h.isCondition = isCondition;
    h.block = block;
    h.functionId = ref.id;
    h.userFunction = ref.user;
  }
  EmitCallBody(callText, ref, call, expression, end);
  commands_->Add(TRgCommandKind::ckFunctionEnd, end);
  return header;
}

// Compiles a tag that is not a block command. False means the text is nothing this compiler knows,
// and the caller then rejects the tag.
bool TRgCompiler::CompileValueTag(const TRgRawTag& tag, const std::string& text,
                                  const std::string& formatting) {
  const TRgPeeledTag peeled = PeelFormat(text);
  const TRgToken tok = ReadFirstToken(peeled.text, options_.Has(TRgRTFOption::eoDotAsColon));
  const bool expression = tok.kind == TRgTokenKind::tkExpression ||
                          (tok.kind != TRgTokenKind::tkUnrecognised && !tok.rest.empty());
  if (tok.kind == TRgTokenKind::tkUnrecognised) return false;
  if (expression || tok.kind == TRgTokenKind::tkFunction) {
    // A formula is converted from its whole text, while a plain call is already complete in its
    // token.
    const std::string callText =
        expression ? ToCallText(std::string(TrimSpaces(peeled.text))) : tok.text;
    if (!tok.balanced)
      throw EIllegalFunctionUse("Brackets balance violation in function " + callText);
    const std::size_t open = callText.find('(');
    const TRgFunctionRef ref = FindFunction(callText.substr(0, open), udfs_);
    if (!ref.found) {
      // The handler is told about an unknown function whichever way the option is set. Without
      // eoClearMissedFields the tag is then rejected; with it the tag is accepted and only its
      // formatting remains in the output.
      if (onMissed_) onMissed_(TRgMissedKind::mkFunction, peeled.text);
      if (!options_.Has(TRgRTFOption::eoClearMissedFields)) return false;
      scanner_->AcceptTag(tag);
      const int index = commands_->Add(TRgCommandKind::ckFormatOnly, tag.end);
      commands_->commands[static_cast<std::size_t>(index)].formatting = formatting;
      return true;
    }
    // EmitFunctionCommand repeats this parse and count, but by then the tag is accepted. Doing it
    // here first raises these errors while the scanner is still untouched.
    const Call call = ParseCall(callText);
    CheckCount(callText, ref, call.args.size());
    // The result type of a function is known at compile time, so an unsuitable format fails now.
    // For a single variable, field or literal no such test is made here.
    if (!FormatFits(peeled.format, FunctionResult(ref, udfs_))) {
      throw EIllegalFunctionUse("Format function " + peeled.formatName +
                                " doesn't conform to it's expression: " + text);
    }
    scanner_->AcceptTag(tag);
    EmitFunctionCommand(callText, ref, tag, formatting, &peeled, true, false, 0, tag.end);
    return true;
  }
  TRgRowContent c;
  c.rawStart = tag.start;
  c.rawEnd = tag.end;
  c.formatting = formatting;
  c.expression = peeled.text;
  ApplyFormat(&c, peeled);
  FillOperand(tok, &c);
  TRgCommandKind kind = TRgCommandKind::ckLiteral;
  if (tok.kind == TRgTokenKind::tkVariable) kind = TRgCommandKind::ckVariable;
  if (tok.kind == TRgTokenKind::tkField) kind = TRgCommandKind::ckField;
  // A bare boolean literal is treated as if it had been wrapped in FBOOL; an explicit format is
  // left alone.
  if (tok.kind == TRgTokenKind::tkBoolean && c.format == TRgBaseFormatIDs::fiNoFormat) {
    c.format = TRgBaseFormatIDs::fiBool;
  }
  scanner_->AcceptTag(tag);
  const int content = commands_->AddContent(std::move(c));
  const int index = commands_->Add(kind, tag.end);
  commands_->commands[static_cast<std::size_t>(index)].content = content;
  return true;
}

int TRgCompiler::AddBlockCommand(TRgCommandKind kind, std::size_t end, int block,
                                 const std::string& formatting, const std::string& absorbed) {
  // `content` stays -1, since a block command has no tag record. Its formatting is kept in the
  // command itself.
  const int index = commands_->Add(kind, end);
  TRgCommand& c = commands_->commands[static_cast<std::size_t>(index)];
  c.block = block;
  c.formatting = formatting;
  c.absorbed = absorbed;
  return index;
}

// Checks an extra item of a SCAN, SCANENTRY, SCANFOOTER or ENDSCAN tag before anything is emitted.
// It must be one call of a known function with nothing after it. Arguments of user functions, and
// of built-in ones not named below, are not examined here.
void TRgCompiler::CheckScanItem(const std::string& item, const std::string& tagText) const {
  std::string formatName;
  if (IsFormatFunctionCall(item, &formatName)) {
    throw EIllegalScanUse("Format function " + item + " not allowed in scan command " + tagText);
  }
  const bool dot = options_.Has(TRgRTFOption::eoDotAsColon);
  const TRgToken tok = ReadFirstToken(item, dot);
  if (tok.kind != TRgTokenKind::tkFunction || !tok.rest.empty()) {
    throw EIllegalScanUse("Cannot process expression " + item + " in scan command " + tagText);
  }
  const Call call = ParseCall(item);
  const TRgFunctionRef ref = FindFunction(call.name, udfs_);
  if (!ref.found) throw EIllegalFunctionUse("Function not found: " + item);
  if (ref.user) return;
  const std::string prefix = "Illegal function use: " + item;
  auto argToken = [&](const std::string& arg) {
    std::string name;
    if (IsFormatFunctionCall(arg, &name)) {
      throw EIllegalFunctionUse(
          prefix + " - format function not allowed in scan command in expression " + item);
    }
    return ReadFirstToken(arg, dot);
  };
  auto isVariable = [](const TRgToken& t) {
    return t.kind == TRgTokenKind::tkVariable && t.rest.empty();
  };
  if (ref.id == fnVar) {
    for (const std::string& arg : call.args) {
      if (!isVariable(argToken(arg))) {
        throw EIllegalFunctionUse(prefix +
                                  " - report variable expected as argument in expression " + item);
      }
    }
  } else if (ref.id == fnSum || ref.id == fnCtn || ref.id == fnCts) {
    // Each position is checked only when it is present, as in SUM(A.X, total, noreset). Too few or
    // too many arguments are found later by CheckCount, when the item is emitted.
    if (!call.args.empty()) {
      const TRgToken first = argToken(call.args[0]);
      const bool ok = first.rest.empty() && (first.kind == TRgTokenKind::tkField ||
                                             first.kind == TRgTokenKind::tkVariable ||
                                             first.kind == TRgTokenKind::tkFunction);
      if (!ok) {
        throw EIllegalFunctionUse(
            prefix + " - datafield, variable or UDF expected as first argument in expression " +
            item);
      }
    }
    if (call.args.size() > 1 && !isVariable(argToken(call.args[1]))) {
      throw EIllegalFunctionUse(
          prefix + " - report variable expected as second argument in expression " + item);
    }
    if (call.args.size() > 2 && Upper(call.args[2]) != "NORESET") {
      throw EIllegalFunctionUse(
          prefix +
          " - symbol \")\" or keyword \"NORESET\" expected as third argument in expression " +
          item);
    }
  }
}

void TRgCompiler::EmitScanItems(const std::vector<std::string>& items, std::size_t from,
                                const TRgRawTag& tag, int block, std::size_t end) {
  // The items must have passed CheckScanItem, because ref.found is not tested again. Starting at
  // `from` skips the item that holds the block keyword.
  for (std::size_t i = from; i < items.size(); ++i) {
    const Call call = ParseCall(items[i]);
    const TRgFunctionRef ref = FindFunction(call.name, udfs_);
    EmitFunctionCommand(items[i], ref, tag, std::string(), nullptr, false, false, block, end);
  }
}

void TRgCompiler::EmitCondition(const std::string& conditionItem, int functionId,
                                const TRgRawTag& tag, int block, std::size_t end) {
  // The condition is a call of the built-in IF or WHILE, never of a user function of that name.
  const std::size_t open = conditionItem.find('(');
  // Only the part from the bracket on is kept, so "while(x>0)" becomes "WHILE(x>0)". Callers
  // guarantee the bracket: ClassifyBlock demands "IF(" and CompileScan demands "while(".
  const std::string callText = (functionId == fnIf ? "IF" : "WHILE") + conditionItem.substr(open);
  TRgFunctionRef ref;
  ref.found = true;
  ref.id = functionId;
  EmitFunctionCommand(callText, ref, tag, std::string(), nullptr, false, true, block, end);
}

namespace {

// The error of a block tag whose brackets do not pair (one ")" too many, or a "(" left open):
// the message its keyword has for a malformed command.
[[noreturn]] void RaiseUnbalancedBlock(TRgTagKind kind, const std::string& text) {
  const std::string upper = Upper(text);
  std::size_t keyword = 0;
  while (keyword < upper.size() && upper[keyword] >= 'A' && upper[keyword] <= 'Z') ++keyword;
  // For "SCANENTRY, SUM(a" the keyword and the comma are removed, so the message names "SUM(a" as
  // the faulty expression.
  std::string rest(TrimSpaces(std::string_view(text).substr(keyword)));
  if (!rest.empty() && rest.front() == ',') rest = std::string(TrimSpaces(rest.substr(1)));
  switch (kind) {
    case TRgTagKind::tgScan:
      throw EIllegalScanUse("Illegal using of \"scan\" keyword: " + text);
    case TRgTagKind::tgScanEntry:
    case TRgTagKind::tgScanFooter:
    case TRgTagKind::tgEndScan:
      throw EIllegalScanUse("Cannot process expression " + rest + " in scan command " + text);
    case TRgTagKind::tgIf:
      throw EIllegalIFUse("Illegal using of \"if\" keyword: " + text);
    case TRgTagKind::tgElse:
      throw EIllegalIFUse("Illegal using of \"Else\" command: " + text);
    default:
      throw EIllegalIFUse("Illegal using of \"endif\" command: " + text);
  }
}

}  // namespace

TRgCompiler::BlockPlace TRgCompiler::TakeBlockTag(const TRgRawTag& tag) {
  // The order matters: the position is read last, so that place.end also covers a paragraph mark
  // taken along with the tag. The block then starts or ends behind that mark.
  scanner_->AcceptTag(tag);
  BlockPlace place;
  place.absorbed = scanner_->AbsorbParagraph(tag);
  place.end = scanner_->Position();
  return place;
}

// The pointer leads into the block vector and is valid only until the next blocks_->Add, so
// callers copy the number and level they need before adding a block.
TRgBlock* TRgCompiler::Innermost() const {
  return open_.empty() ? nullptr : &blocks_->ByNumber(open_.back());
}

bool TRgCompiler::CompileBlock(TRgTagKind kind, const TRgRawTag& tag, const std::string& text,
                               const std::string& formatting) {
  BlockTag block{tag, text, formatting, {}};
  if (!SplitTopLevel(text, &block.items)) RaiseUnbalancedBlock(kind, text);
  // Each compiler checks what needs no position first, so that a failing tag leaves the scanner
  // alone.
  switch (kind) {
    case TRgTagKind::tgScan:
      CompileScan(block);
      return true;
    case TRgTagKind::tgScanEntry:
      CompileScanEntry(block);
      return true;
    case TRgTagKind::tgScanFooter:
    case TRgTagKind::tgEndScan:
      CompileScanEnd(block, kind == TRgTagKind::tgScanFooter);
      return true;
    case TRgTagKind::tgIf:
      CompileIf(block);
      return true;
    case TRgTagKind::tgElse:
      CompileElse(block);
      return true;
    case TRgTagKind::tgEndIf:
      CompileEndIf(block);
      return true;
    default:
      return false;
  }
}

void TRgCompiler::CompileScan(const BlockTag& b) {
  const std::string& first = b.items[0];
  // ClassifyBlock only asked for a closing bracket somewhere in the tag; here it must end the
  // first item, since the alias is cut out by position. "SCAN(cust)" has ten characters, so four
  // are taken from index 5.
  if (first.empty() || first.back() != ')') {
    throw EIllegalScanUse("Illegal using of \"scan\" keyword: " + first);
  }
  const std::string alias(TrimSpaces(std::string_view(first).substr(5, first.size() - 6)));
  int dataSet = -1;
  if (!alias.empty()) {
    dataSet = aliases_->Lookup(alias);
    if (dataSet < 0) throw EIllegalScanUse("Scan Alias not found: " + alias);
  }
  bool page = false, noEof = false, hasWhile = false;
  std::string whileItem;
  // The SCAN item is kept at index 0 so that the function items start at 1, as they do in the item
  // lists of the other scan tags.
  std::vector<std::string> functionItems{first};
  for (std::size_t i = 1; i < b.items.size(); ++i) {
    // Options are recognised in any letter case and order. Repeating page or noeof changes
    // nothing, but a second while is an error. Whatever is left must be a function item.
    const std::string lower = platform::Cp1252LowerCase(b.items[i]);
    if (lower == "page") {
      page = true;
    } else if (lower == "noeof") {
      noEof = true;
    } else if (StartsWith(lower, "while(") && lower.back() == ')') {
      if (hasWhile) {
        throw EIllegalScanUse("More than one \"while\" function is not allowed in command " +
                              b.text);
      }
      hasWhile = true;
      whileItem = b.items[i];
    } else {
      CheckScanItem(b.items[i], b.text);
      functionItems.push_back(b.items[i]);
    }
  }
  if (alias.empty() && !hasWhile) {
    throw EIllegalScanUse(
        "Either \"scan\" with DataSet or \"while\" function must be present in command " + b.text);
  }
  const BlockPlace place = TakeBlockTag(b.raw);
  // Open scans and open if or else parts both count towards the level, so an outermost block gets
  // 1. The number is copied at once, and the block is fetched by number from then on.
  const int number = blocks_->Add(TRgBlockKind::bkScan, static_cast<int>(open_.size()) + 1).number;
  {
    TRgBlock& info = blocks_->ByNumber(number);
    info.dataSet = dataSet;
    info.page = page;
    info.noEof = noEof;
    info.hasWhile = hasWhile;
    info.whileText = whileItem;
  }
  // The condition goes ahead of the ckWhileScan command, so its result is known when the walk
  // reaches the scan.
  if (hasWhile) EmitCondition(whileItem, fnWhile, b.raw, number, place.end);
  const int cmd = AddBlockCommand(hasWhile ? TRgCommandKind::ckWhileScan : TRgCommandKind::ckScan,
                                  place.end, number, b.formatting, place.absorbed);
  TRgBlock& info = blocks_->ByNumber(number);
  info.startCommand = cmd;
  info.startPos = place.end;
  open_.push_back(number);
  // The items follow the scan command and thus lie inside the block, after startCommand.
  EmitScanItems(functionItems, 1, b.raw, number, place.end);
}

// Accepts one entry per scan, ahead of its footer. The scan must be the innermost open block:
// inside an IF that is still open, the tag is refused even if a scan surrounds it.
void TRgCompiler::CompileScanEntry(const BlockTag& b) {
  TRgBlock* top = Innermost();
  if (top == nullptr) throw EIllegalScanUse("Error: Scanentry must be after scan: " + b.text);
  if (top->kind != TRgBlockKind::bkScan) {
    throw EIllegalScanUse("Error: Scanentry is not expected: " + b.text);
  }
  if (top->hasEntry) {
    throw EIllegalScanUse("Error: Scanentry already exists for scan block: " + b.text);
  }
  if (top->hasFooter) {
    throw EIllegalScanUse("Error: Scanentry not allowed after scanfooter: " + b.text);
  }
  for (std::size_t i = 1; i < b.items.size(); ++i) CheckScanItem(b.items[i], b.text);
  // The number is copied before the tag is taken, and the block is then looked up again by it.
  const int number = top->number;
  const BlockPlace place = TakeBlockTag(b.raw);
  const int cmd =
      AddBlockCommand(TRgCommandKind::ckScanEntry, place.end, number, b.formatting, place.absorbed);
  TRgBlock& info = blocks_->ByNumber(number);
  info.hasEntry = true;
  info.entryCommand = cmd;
  info.entryPos = place.end;
  EmitScanItems(b.items, 1, b.raw, number, place.end);
}

// Handles SCANFOOTER and ENDSCAN together, because whichever comes first after the repeated part
// has to close that part.
void TRgCompiler::CompileScanEnd(const BlockTag& b, bool footer) {
  TRgBlock* top = Innermost();
  const bool inScan = top != nullptr && top->kind == TRgBlockKind::bkScan;
  if (top == nullptr) {
    throw EIllegalScanUse(footer ? "Error: Scanfooter must be after Scan: " + b.text
                                 : "Error: Endscan must be after scan: " + b.text);
  }
  if (footer && inScan && top->hasFooter) {
    throw EIllegalScanUse("Error: Scanfooter already exists for scan block: " + b.text);
  }
  if (!inScan) {
    throw EIllegalScanUse(footer ? "Error: Scanfooter is not expected: " + b.text
                                 : "Error: Endscan is not expected: " + b.text);
  }
  for (std::size_t i = 1; i < b.items.size(); ++i) CheckScanItem(b.items[i], b.text);
  const int number = top->number;
  const BlockPlace place = TakeBlockTag(b.raw);
  // Function items come before the command, so that they run on each pass.
  EmitScanItems(b.items, 1, b.raw, number, place.end);
  const TRgBlock& info = blocks_->ByNumber(number);
  // ckEndBody is emitted once per scan. With a footer, SCANFOOTER emits it and the later ENDSCAN
  // adds only its own items and ckEndScan; without one, ENDSCAN emits it.
  if (footer || !info.hasFooter) {
    AddBlockCommand(TRgCommandKind::ckEndBody, place.end, number, std::string(), std::string());
    // The WHILE condition is compiled a second time behind the body, so that it can be evaluated
    // anew with the values the finished pass has left.
    if (info.hasWhile) EmitCondition(info.whileText, fnWhile, b.raw, number, place.end);
  }
  const int cmd = AddBlockCommand(footer ? TRgCommandKind::ckScanFooter : TRgCommandKind::ckEndScan,
                                  place.end, number, b.formatting, place.absorbed);
  if (footer) {
    TRgBlock& after = blocks_->ByNumber(number);
    after.hasFooter = true;
    after.footerCommand = cmd;
    after.footerPos = place.end;
  } else {
    // A footer leaves the block on the stack, since the text after it still belongs to the scan;
    // only ENDSCAN takes it off.
    open_.pop_back();
  }
}

void TRgCompiler::CompileIf(const BlockTag& b) {
  // Items are split at top-level commas only, so commas inside the condition's brackets do no
  // harm, while "IF(a), b" is refused.
  if (b.items.size() != 1) throw EIllegalIFUse("Illegal using of \"if\" command: " + b.text);
  const std::string& first = b.items[0];
  if (first.back() != ')') throw EIllegalIFUse("Illegal using of \"if\" keyword: " + first);
  const BlockPlace place = TakeBlockTag(b.raw);
  const int number = blocks_->Add(TRgBlockKind::bkIf, static_cast<int>(open_.size()) + 1).number;
  // The condition's commands precede ckIf, which acts on the result they leave.
  EmitCondition(first, fnIf, b.raw, number, place.end);
  const int cmd =
      AddBlockCommand(TRgCommandKind::ckIf, place.end, number, b.formatting, place.absorbed);
  TRgBlock& info = blocks_->ByNumber(number);
  info.startCommand = cmd;
  info.startPos = place.end;
  open_.push_back(number);
}

void TRgCompiler::CompileElse(const BlockTag& b) {
  if (b.items.size() != 1) throw EIllegalIFUse("Illegal using of \"Else\" command: " + b.text);
  TRgBlock* top = Innermost();
  if (top == nullptr) throw EIllegalIFUse("Error: \"else\" must be after \"if\": " + b.text);
  // Once an ELSE is compiled, the innermost block is of kind bkElse, so a second ELSE for the same
  // IF also fails here.
  if (top->kind != TRgBlockKind::bkIf) {
    throw EIllegalIFUse("Error: \"else\" is not expected: " + b.text);
  }
  // Both values are copied now because `top` may dangle after the Add below.
  const int ifNumber = top->number;
  const int level = top->level;
  const BlockPlace place = TakeBlockTag(b.raw);
  AddBlockCommand(TRgCommandKind::ckEndIf, place.end, ifNumber, b.formatting, place.absorbed);
  // The else part is a block with its own number but the level of the if part, as it stands beside
  // that part and not inside it.
  const int number = blocks_->Add(TRgBlockKind::bkElse, level).number;
  // The ELSE tag's formatting is written once, by the end of the if part before it.
  const int cmd =
      AddBlockCommand(TRgCommandKind::ckIf, place.end, number, std::string(), std::string());
  // No condition is compiled for the else part; this flag is what distinguishes its ckIf from that
  // of an if part.
  commands_->commands[static_cast<std::size_t>(cmd)].isElse = true;
  TRgBlock& info = blocks_->ByNumber(number);
  info.startCommand = cmd;
  info.startPos = place.end;
  // The if part is replaced on the stack, not joined, so the nesting depth stays the same and one
  // ENDIF closes the whole construct.
  open_.back() = number;
}

void TRgCompiler::CompileEndIf(const BlockTag& b) {
  if (b.items.size() != 1) throw EIllegalIFUse("Illegal using of \"endif\" command: " + b.text);
  TRgBlock* top = Innermost();
  if (top == nullptr) throw EIllegalIFUse("Error: \"endif\" must be after \"if\": " + b.text);
  if (top->kind == TRgBlockKind::bkScan) {
    throw EIllegalIFUse("Error: \"endif\" is not expected: " + b.text);
  }
  // After an ELSE this is the number of the else part; the if part already received its own
  // ckEndIf from CompileElse.
  const int number = top->number;
  const BlockPlace place = TakeBlockTag(b.raw);
  AddBlockCommand(TRgCommandKind::ckEndIf, place.end, number, b.formatting, place.absorbed);
  open_.pop_back();
}

}  // namespace rg

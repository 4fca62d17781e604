// Reading the first token of a tag text or operand, and reading operators.
//
// Used when a tag is classified and by the expression converter for each operand. Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rg {

enum class TRgTokenKind {
  tkUnrecognised,
  tkDate,     // {YYYY-MM-DD}
  tkBoolean,  // TRUE / FALSE
  tkNumber,
  tkString,  // with its quotes
  tkVariable,
  tkFunction,    // name(...) up to the matching bracket
  tkField,       // alias:field or alias:(n)
  tkExpression,  // starts with "!", "(", "+" or "-" and is none of the above
};

struct TRgToken {
  TRgTokenKind kind = TRgTokenKind::tkUnrecognised;
  std::string text;  // the token as it stands (for fields with dotAsColon: the colon form)
  std::string rest;  // what follows it, trimmed
  // Fields: the alias and the field text ("(3)" for the number form), both trimmed.
  std::string alias;
  std::string field;
  // Functions: whether the brackets after the name balance.
  bool balanced = true;
};

// Reads the first token of `text` (trimmed first). With `dotAsColon` the point between an alias
// and a field name is given as ":".
TRgToken ReadFirstToken(std::string_view text, bool dotAsColon);

// Reads an operator at the start of `text` (after spaces): "&&", "||", "<=", ">=", "<>", "!=" or
// one of "!%()*+-/<=>". Returns its length (0 when none) and sets `*op`.
std::size_t ReadOperator(std::string_view text, std::string* op);

// Splits `text` at commas on bracket depth 0, quoted strings respected. Returns false when the
// brackets do not balance.
bool SplitTopLevel(std::string_view text, std::vector<std::string>* items);

// Returns the position of the bracket that closes the one at `open`, or npos.
std::size_t MatchingBracket(std::string_view text, std::size_t open);

}  // namespace rg

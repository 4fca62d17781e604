/*
 * Takes a tag or expression text apart from the front: one function reads the leading operand,
 * another the leading operator, and the trimmed rest of a token is where reading can go on. The
 * forms of an operand are tried in a fixed order and the first that fits wins, so a signed number
 * is taken before a signed expression. Bracket matching and comma splitting jump over quoted
 * strings, so brackets and commas inside quotes do not count. No state is kept between calls;
 * failure shows as an unrecognised kind, a cleared balanced flag, npos, a length of 0 or false.
 */
#include "report/expr/token.h"

#include <cstdint>

#include "platform/text/cp1252.h"
#include "report/base/quotes.h"
#include "report/base/text.h"

namespace rg {

namespace {

// The cast matters where char is signed: bytes from 192 up would be negative there and could not
// start a name.
bool IsNameStart(char c) { return IsLetter(c) || c == '_' || static_cast<uint8_t>(c) >= 192; }
// A space belongs to a name, so "unit price * 2" gives the name "unit price"; the run also takes
// the space before "*", which ReadFirstToken trims off.
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c) || c == ' '; }

// Reads a number at the start of `s`; returns its length, 0 when there is none.
std::size_t ReadNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  bool point = false;
  while (i < s.size() && (IsDigit(s[i]) || (s[i] == '.' && !point))) {
    if (s[i] == '.') {
      point = true;
    } else {
      ++digits;
    }
    ++i;
  }
  // A sign or point without digits is no number, which lets "-a" go on to become an expression.
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // The exponent counts only when a digit follows: "12e3" has length 4, while "12e+" stops at 2
    // and leaves "e+" unread.
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t expStart = j;
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j > expStart) i = j;
  }
  return i;
}

// `prefix` must be in upper case, because only `s` is converted before the comparison.
bool StartsWithCi(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return platform::Cp1252UpperCase(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::size_t MatchingBracket(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (IsQuoteOpener(c)) {
      const std::size_t end = SkipQuoted(text, i);
      if (end == std::string_view::npos) return std::string_view::npos;
      // One less than the end of the quoted part, because the loop's ++i then lands on the first
      // character after it.
      i = end - 1;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Empty text gives one empty item, and a trailing comma gives an empty last item. When the result
// is false, `items` may already hold some pieces, so use them only on true.
bool SplitTopLevel(std::string_view text, std::vector<std::string>* items) {
  items->clear();
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsQuoteOpener(c)) {
      const std::size_t end = SkipQuoted(text, i);
      if (end == std::string_view::npos) break;  // an open quote runs to the end
      i = end - 1;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return false;
    if (c == ',' && depth == 0) {
      items->emplace_back(TrimSpaces(text.substr(from, i - from)));
      from = i + 1;
    }
  }
  items->emplace_back(TrimSpaces(text.substr(from)));
  return depth == 0;
}

TRgToken ReadFirstToken(std::string_view input, bool dotAsColon) {
  const std::string_view s = TrimSpaces(input);
  TRgToken tok;
  auto finish = [&](TRgTokenKind kind, std::size_t len) {
    tok.kind = kind;
    // A text set beforehand is kept: fields and variables store a normalised form, which can
    // differ from the raw input.
    if (tok.text.empty()) tok.text = std::string(s.substr(0, len));
    tok.rest = std::string(TrimSpaces(s.substr(len)));
    return tok;
  };
  if (s.empty()) return tok;
  const char c = s[0];
  switch (c) {
    case ')':
    case ':':
    case '<':
    case '>':
    case '=':
    case '*':
    case '/':
    case '%':
      return tok;
    default:
      break;
  }
  // 2. Date literal.
  if (s.size() > 11 && c == '{' && IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[3]) &&
      IsDigit(s[4]) && s[5] == '-' && IsDigit(s[6]) && IsDigit(s[7]) && s[8] == '-' &&
      IsDigit(s[9]) && IsDigit(s[10]) && s[11] == '}') {
    return finish(TRgTokenKind::tkDate, 12);
  }
  // 3. Boolean literal.
  if (s.size() > 3 && StartsWithCi(s, "TRUE")) return finish(TRgTokenKind::tkBoolean, 4);
  if (s.size() > 4 && StartsWithCi(s, "FALSE")) return finish(TRgTokenKind::tkBoolean, 5);
  // 4. Number.
  if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
    const std::size_t len = ReadNumber(s);
    if (len > 0) return finish(TRgTokenKind::tkNumber, len);
  }
  // 5. String literal.
  if (IsQuoteOpener(c) && s.size() > 1) {
    const std::size_t end = SkipQuoted(s, 0);
    if (end == std::string_view::npos) return tok;
    return finish(TRgTokenKind::tkString, end);
  }
  // 6. Name: variable, function call or data-set field.
  if (IsNameStart(c)) {
    std::size_t i = 0;
    while (i < s.size() && IsNameChar(s[i])) ++i;
    const std::string_view name = TrimSpaces(s.substr(0, i));
    if (i < s.size() && s[i] == '(') {
      const std::size_t close = MatchingBracket(s, i);
      if (close == std::string_view::npos) {
        tok.balanced = false;
        return finish(TRgTokenKind::tkFunction, s.size());
      }
      return finish(TRgTokenKind::tkFunction, close + 1);
    }
    if (i < s.size() && (s[i] == ':' || s[i] == '.')) {
      const char sep = s[i];
      std::size_t j = i + 1;
      if (j < s.size() && s[j] == '(') {
        std::size_t k = j + 1;
        while (k < s.size() && IsDigit(s[k])) ++k;
        // Only digits may stand in the brackets: "a:(3)" is a field, while "a:(b)" ends as the
        // variable "a" with the rest ":(b)".
        if (k > j + 1 && k < s.size() && s[k] == ')') {
          tok.alias = std::string(name);
          tok.field = std::string(s.substr(j, k + 1 - j));
          tok.text = tok.alias + (sep == '.' && !dotAsColon ? "." : ":") + tok.field;
          return finish(TRgTokenKind::tkField, k + 1);
        }
      } else if (j < s.size() && IsNameChar(s[j])) {
        while (j < s.size() && IsNameChar(s[j])) ++j;
        tok.alias = std::string(name);
        tok.field = std::string(TrimSpaces(s.substr(i + 1, j - i - 1)));
        if (!tok.field.empty()) {
          tok.text = tok.alias + (sep == '.' && !dotAsColon ? "." : ":") + tok.field;
          return finish(TRgTokenKind::tkField, j);
        }
        // Only spaces followed the separator, as in "a: +b". The half-filled field is dropped and
        // "a" becomes a variable with ": +b" as its rest.
        tok.alias.clear();
        tok.field.clear();
      }
    }
    tok.text = std::string(name);
    return finish(TRgTokenKind::tkVariable, i);
  }
  // 7. Expression.
  if (c == '!' || c == '(' || c == '+' || c == '-') {
    // The whole trimmed text becomes the token and the rest stays empty, so the caller has to take
    // the expression apart itself.
    tok.text = std::string(s);
    tok.kind = TRgTokenKind::tkExpression;
    return tok;
  }
  return tok;
}

std::size_t ReadOperator(std::string_view text, std::string* op) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const std::string_view s = text.substr(i);
  // Two-character operators are tried first; otherwise "<=" would be read as "<" and leave "="
  // behind.
  static constexpr std::string_view kTwo[] = {"&&", "||", "<=", ">=", "<>", "!="};
  for (std::string_view t : kTwo) {
    if (s.substr(0, 2) == t) {
      *op = std::string(t);
      // The length includes the skipped spaces, so "  <= b" returns 4 and the caller can cut the
      // text there.
      return i + 2;
    }
  }
  static constexpr std::string_view kOne = "!%()*+-/<=>";
  if (!s.empty() && kOne.find(s[0]) != std::string_view::npos) {
    *op = std::string(1, s[0]);
    return i + 1;
  }
  op->clear();
  return 0;
}

}  // namespace rg

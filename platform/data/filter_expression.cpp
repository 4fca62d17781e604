/*
 * Turns filter text such as Age >= 18 and Name = 'Sm*' into one flat block of bytes, and checks
 * the structure of such a block. Parsing is by recursive descent with one token of lookahead: the
 * grammar methods append nodes to a shared list and hand back list indexes. Literals stay text
 * until both sides of a comparison are read, because a date or time field changes how a string is
 * encoded. Once the whole text is used up, the nodes are renumbered from the root and written as
 * header, node table and literal bytes. Parse errors throw EDatabaseError, while the checker just
 * returns false.
 */
#include "platform/data/filter_expression.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/time/date_time.h"
#include "platform/data/db_error.h"

namespace platform {

namespace {

// Stores the low byte first whatever the host's byte order, so 0x1234 becomes 34 12. Get16 reads
// the same order back.
void Put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  // Each byte is widened to unsigned before shifting; as a plain int, a high p[3] moved by 24
  // would run into the sign bit.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Keywords have no kind of their own: they arrive as Name and are recognised by IsKeyword where
// the grammar allows them.
enum class Tok { End, Name, String, Number, LParen, RParen, Op };

struct Token {
  Tok kind = Tok::End;
  std::string text;
  // Zero-based offset of the token's first character; for End it is the length of the text.
  size_t position = 0;
};

bool IsDateType(TFieldType t) { return t == TFieldType::ftDate; }
bool IsTimeType(TFieldType t) { return t == TFieldType::ftTime; }
bool IsTimeStampType(TFieldType t) {
  return t == TFieldType::ftDateTime || t == TFieldType::ftTimeStamp;
}

// An operand before it becomes a node: a field, or a literal still as text.
struct Operand {
  // Node stands for a parenthesised expression, whose nodes are already in the list; the other
  // kinds get a node later, in OperandNode.
  enum Kind { FieldRef, StringLit, NumberLit, BoolLit, Node } kind = Node;
  int node = -1;
  // Points into the caller's field list and owns nothing.
  const TFilterField* field = nullptr;
  std::string text;
  bool boolean = false;
  // Kept because a bad literal is reported only after later tokens have been read.
  size_t position = 0;
};

// Meant for one run: construct, then call Parse once. The text and the field list are referenced,
// not copied, so both must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, const std::vector<TFilterField>& fields,
         const TFilterParseOptions& options)
      : text_(text), fields_(fields), options_(options) {
    // The grammar methods expect token_ to hold the current token already. A bad first character
    // therefore throws from the constructor.
    Next();
  }

  std::vector<uint8_t> Parse() {
    if (token_.kind == Tok::End) Fail("an expression is expected", token_.position);
    const int root = Expression();
    // Expression stops at the first token it can't use. Without this test, the tail of "A = 1 B"
    // would be silently dropped.
    if (token_.kind != Tok::End) Fail("end of the expression expected", token_.position);
    return Assemble(root);
  }

 private:
  // The class decides what a to d mean. Field: number and type. Constant: type, byte count and
  // literal offset. Compare: operand indexes, case flag and partial length. Unary and Binary:
  // operand indexes. Continue: the truth value in a.
  struct NodeData {
    TFilterNodeClass cls;
    TFilterOperator op;
    uint16_t a = 0, b = 0, c = 0, d = 0;
    int left = -1, right = -1;  // node references, renumbered on assembly
    std::vector<uint8_t> literal;
  };

  // Takes a zero-based position and reports it one-based, so 0 reads "at 1".
  [[noreturn]] void Fail(const std::string& what, size_t position) const {
    throw EDatabaseError("Filter: " + what + " at " + std::to_string(position + 1) + " in \"" +
                         std::string(text_) + "\"");
  }

  // Replaces token_ with the next token and moves pos_ just past it.
  void Next() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // The reset makes End the result when only spaces are left.
    token_ = Token{};
    token_.position = pos_;
    if (pos_ >= text_.size()) return;
    const char c = text_[pos_];
    if (c == '(') {
      token_.kind = Tok::LParen;
      ++pos_;
    } else if (c == ')') {
      token_.kind = Tok::RParen;
      ++pos_;
    } else if (c == '\'' || c == '"') {
      const char quote = c;
      ++pos_;
      std::string value;
      for (;;) {
        if (pos_ >= text_.size()) Fail("unterminated string", token_.position);
        if (text_[pos_] == quote) {
          // A doubled quote stands for one quote character: 'it''s' yields it's. The other kind of
          // quote needs no doubling.
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == quote) {
            value += quote;
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        value += text_[pos_++];
      }
      token_.kind = Tok::String;
      token_.text = value;
    } else if (c == '[') {
      // Brackets allow names with spaces or punctuation. The name runs to the first "]", with no
      // way to escape one.
      const size_t close = text_.find(']', pos_);
      if (close == std::string_view::npos) Fail("\"]\" expected", pos_);
      token_.kind = Tok::Name;
      token_.text = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '-' && pos_ + 1 < text_.size() &&
                std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
      // Takes digits and dots without judging them; a text like 1.2.3 passes here and is refused
      // in OperandNode. A minus sign gets here only with a digit right after it.
      size_t end = pos_ + 1;
      while (end < text_.size() &&
             (std::isdigit(static_cast<unsigned char>(text_[end])) || text_[end] == '.')) {
        ++end;
      }
      token_.kind = Tok::Number;
      token_.text = std::string(text_.substr(pos_, end - pos_));
      pos_ = end;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80) {
      // Bytes from 0x80 up count as letters, so UTF-8 names work without brackets.
      size_t end = pos_ + 1;
      while (end < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_' ||
              static_cast<unsigned char>(text_[end]) >= 0x80)) {
        ++end;
      }
      token_.kind = Tok::Name;
      token_.text = std::string(text_.substr(pos_, end - pos_));
      pos_ = end;
    } else if (c == '<' || c == '>' || c == '=') {
      std::string op(1, c);
      if (pos_ + 1 < text_.size()) {
        const char n = text_[pos_ + 1];
        // Only <>, <= and >= join into one token; "=<" comes out as two.
        if ((c == '<' && (n == '>' || n == '=')) || (c == '>' && n == '=')) op += n;
      }
      token_.kind = Tok::Op;
      token_.text = op;
      pos_ += op.size();
    } else {
      Fail(std::string("unexpected character '") + c + "'", pos_);
    }
  }

  // Ignores case, and tests the token kind so that a quoted 'and' stays a string.
  bool IsKeyword(const char* word) const {
    return token_.kind == Tok::Name && strcasecmp(token_.text.c_str(), word) == 0;
  }

  // Nodes are referred to by index because push_back may move the list and would invalidate
  // pointers into it.
  int AddNode(NodeData node) {
    nodes_.push_back(std::move(node));
    return static_cast<int>(nodes_.size() - 1);
  }

  // Lowest precedence. Term takes up any "and" first, so A or B and C becomes Or(A, And(B, C)).
  // Repeated "or" groups to the left.
  int Expression() {
    int left = Term();
    while (IsKeyword("or")) {
      Next();
      const int right = Term();
      left = AddNode({TFilterNodeClass::Binary, TFilterOperator::Or, 0, 0, 0, 0, left, right, {}});
    }
    return left;
  }

  int Term() {
    int left = Factor();
    while (IsKeyword("and")) {
      Next();
      const int right = Factor();
      left = AddNode({TFilterNodeClass::Binary, TFilterOperator::And, 0, 0, 0, 0, left, right, {}});
    }
    return left;
  }

  // "not" covers a whole comparison: not A = 1 means not (A = 1). The recursion also allows "not
  // not X".
  int Factor() {
    if (IsKeyword("not")) {
      Next();
      const int operand = Factor();
      return AddNode({TFilterNodeClass::Unary, TFilterOperator::Not, 0, 0, 0, 0, operand, -1, {}});
    }
    return Comparison();
  }

  // On return, token_ is the first token after the operand, which is where Comparison looks for
  // "is" or an operator.
  Operand ReadOperand() {
    Operand operand;
    operand.position = token_.position;
    switch (token_.kind) {
      case Tok::LParen: {
        Next();
        // The parentheses hold a complete condition, so a lone number or string inside them fails:
        // (5) = A is rejected.
        operand.node = Expression();
        if (token_.kind != Tok::RParen) Fail("\")\" expected", token_.position);
        Next();
        operand.kind = Operand::Node;
        return operand;
      }
      case Tok::String:
        operand.kind = Operand::StringLit;
        operand.text = token_.text;
        Next();
        return operand;
      case Tok::Number:
        operand.kind = Operand::NumberLit;
        operand.text = token_.text;
        Next();
        return operand;
      case Tok::Name: {
        if (IsKeyword("true") || IsKeyword("false")) {
          operand.kind = Operand::BoolLit;
          // Must be read before Next replaces the token.
          operand.boolean = IsKeyword("true");
          Next();
          return operand;
        }
        for (const TFilterField& field : fields_) {
          // Case is ignored, and the first match wins if names repeat.
          if (strcasecmp(field.name.c_str(), token_.text.c_str()) == 0) {
            operand.kind = Operand::FieldRef;
            operand.field = &field;
            Next();
            return operand;
          }
        }
        Fail("unknown field '" + token_.text + "'", token_.position);
      }
      default:
        Fail("a field name or a value is expected", token_.position);
    }
  }

  // Reads a year-month-day date at offset i. i and day change only on success, and text after the
  // date is left for the caller to judge.
  static bool ParseDatePart(const std::string& s, size_t& i, int32_t& day) {
    int y = 0, m = 0, d = 0;
    int n = 0;
    // %n stores the number of characters used and doesn't add to the result, so 3 means that all
    // three numbers were read.
    if (std::sscanf(s.c_str() + i, "%4d-%2d-%2d%n", &y, &m, &d, &n) != 3) return false;
    TDateTime value = 0;
    if (!TryEncodeDate(y, m, d, &value)) return false;
    // Rounds the encoded date to a whole day number, then shifts it by kDateDelta to the day count
    // that filters store.
    day = static_cast<int32_t>(std::lround(value)) + kDateDelta;
    i += static_cast<size_t>(n);
    return true;
  }

  static bool ParseTimePart(const std::string& s, size_t& i, int32_t& ms) {
    int h = 0, mi = 0, sec = 0;
    int n = 0;
    // Seconds are optional. "12:30" gives 2 matches with n = 5; "12:30:15" gives 3 with the second
    // %n raising n to 8, and the result is 45015000 ms.
    const int got = std::sscanf(s.c_str() + i, "%2d:%2d%n:%2d%n", &h, &mi, &n, &sec, &n);
    if (got < 2) return false;
    if (!IsValidTime(h, mi, sec, 0)) return false;
    ms = ((h * 60 + mi) * 60 + sec) * 1000;
    i += static_cast<size_t>(n);
    return true;
  }

  template <typename T>
  static std::vector<uint8_t> Bytes(T value) {
    // Copies the value in the host's byte order, unlike Put16.
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
  }

  // The node of an operand, given the field it is compared with (for literals).
  int OperandNode(Operand& operand, const TFilterField* other, bool& partial, uint16_t& length) {
    // Both outputs stay at these values unless the operand is a string ending in a partial-match
    // "*".
    partial = false;
    length = 0;
    switch (operand.kind) {
      case Operand::Node:
        return operand.node;
      case Operand::FieldRef:
        return AddNode({TFilterNodeClass::Field,
                        TFilterOperator::None,
                        operand.field->number,
                        static_cast<uint16_t>(operand.field->type),
                        0,
                        0,
                        -1,
                        -1,
                        {}});
      case Operand::BoolLit:
        return Constant(TFilterConstantType::Boolean, {static_cast<uint8_t>(operand.boolean)});
      case Operand::NumberLit: {
        const std::string& t = operand.text;
        // The dot alone decides the type: 5.0 becomes Float, 5 an integer.
        if (t.find('.') != std::string::npos) {
          char* end = nullptr;
          const double v = std::strtod(t.c_str(), &end);
          // strtod stops at the second dot of 1.2.3, and the leftover text exposes the mistake.
          if (*end != '\0') Fail("invalid number '" + t + "'", operand.position);
          return Constant(TFilterConstantType::Float, Bytes(v));
        }
        // strtoll sets errno on overflow but doesn't clear it on success, so an old value would
        // look like a range error.
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(t.c_str(), &end, 10);
        if (errno != 0 || *end != '\0') Fail("number out of range '" + t + "'", operand.position);
        // The narrower type is used when it fits: 2147483647 is Int32, 2147483648 is Int64.
        if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
          return Constant(TFilterConstantType::Int32, Bytes(static_cast<int32_t>(v)));
        }
        return Constant(TFilterConstantType::Int64, Bytes(static_cast<int64_t>(v)));
      }
      case Operand::StringLit: {
        std::string text = operand.text;
        // Strings are read as dates or times only opposite a field of such a type; elsewhere
        // '2024-03-05' stays plain text.
        if (other != nullptr &&
            (IsDateType(other->type) || IsTimeType(other->type) || IsTimeStampType(other->type))) {
          size_t i = 0;
          int32_t day = 0;
          int32_t ms = 0;
          bool ok = false;
          if (IsDateType(other->type)) {
            // Requiring i to reach the end rejects trailing characters, as in '2024-03-05x'.
            ok = ParseDatePart(text, i, day) && i == text.size();
            if (ok) return Constant(TFilterConstantType::Date, Bytes(day));
          } else if (IsTimeType(other->type)) {
            ok = ParseTimePart(text, i, ms) && i == text.size();
            if (ok) return Constant(TFilterConstantType::Time, Bytes(ms));
          } else {
            ok = ParseDatePart(text, i, day);
            // The time may be left out, in which case ms stays 0 and the value means midnight. If
            // anything follows the date, a valid time is required.
            if (ok && i < text.size()) {
              while (i < text.size() && (text[i] == ' ' || text[i] == 'T')) ++i;
              ok = ParseTimePart(text, i, ms);
            }
            ok = ok && i == text.size();
            if (ok) {
              // Computed as double because a day is 86400000 ms, and a 32-bit integer would
              // overflow after 24 days.
              const double v = static_cast<double>(day) * kMSecsPerDay + ms;
              return Constant(TFilterConstantType::TimeStamp, Bytes(v));
            }
          }
          Fail("'" + text + "' is not a valid value for field '" + other->name + "'",
               operand.position);
        }
        // 'Sm*' is stored as Sm with length 2. A lone '*' stays an ordinary string, since removing
        // it would leave no prefix to compare.
        if (!options_.noPartialCompare && text.size() > 1 && text.back() == '*') {
          text.pop_back();
          partial = true;
          length = static_cast<uint16_t>(text.size());
        }
        return Constant(TFilterConstantType::String,
                        std::vector<uint8_t>(text.begin(), text.end()));
      }
    }
    return -1;
  }

  int Constant(TFilterConstantType type, std::vector<uint8_t> bytes) {
    // Braced initialisers are evaluated left to right, so the size is taken before the bytes are
    // moved out.
    NodeData node{TFilterNodeClass::Constant,
                  TFilterOperator::None,
                  static_cast<uint16_t>(type),
                  static_cast<uint16_t>(bytes.size()),
                  0,
                  0,
                  -1,
                  -1,
                  std::move(bytes)};
    return AddNode(std::move(node));
  }

  // Handles "is [not] null", a condition with no operator, and operand-operator-operand, in that
  // order.
  int Comparison() {
    Operand left = ReadOperand();
    if (IsKeyword("is")) {
      Next();
      bool negate = false;
      if (IsKeyword("not")) {
        negate = true;
        Next();
      }
      if (!IsKeyword("null")) Fail("\"null\" expected", token_.position);
      Next();
      bool partial = false;
      uint16_t length = 0;
      const int operand = OperandNode(left, nullptr, partial, length);
      return AddNode({TFilterNodeClass::Unary,
                      negate ? TFilterOperator::NotBlank : TFilterOperator::IsBlank,
                      0,
                      0,
                      0,
                      0,
                      operand,
                      -1,
                      {}});
    }
    if (token_.kind != Tok::Op) {
      // A parenthesised condition is complete in itself and needs no new node.
      if (left.kind == Operand::Node) return left.node;
      // A Boolean field standing alone is a condition: Active is stored as Active = true.
      if (left.kind == Operand::FieldRef && left.field->type == TFieldType::ftBoolean) {
        bool partial = false;
        uint16_t length = 0;
        const int field = OperandNode(left, nullptr, partial, length);
        const int truth = Constant(TFilterConstantType::Boolean, {1});
        return AddNode(
            {TFilterNodeClass::Compare, TFilterOperator::Equal, 0, 0, 0, 0, field, truth, {}});
      }
      // A bare true or false becomes a Continue node with 1 or 0 in a.
      if (left.kind == Operand::BoolLit) {
        return AddNode({TFilterNodeClass::Continue,
                        TFilterOperator::None,
                        static_cast<uint16_t>(left.boolean),
                        0,
                        0,
                        0,
                        -1,
                        -1,
                        {}});
      }
      Fail("a comparison operator is expected", token_.position);
    }
    // Copied because Next overwrites token_.
    const std::string op = token_.text;
    Next();
    Operand right = ReadOperand();
    TFilterOperator oper = TFilterOperator::Equal;
    if (op == "=")
      oper = TFilterOperator::Equal;
    else if (op == "<>")
      oper = TFilterOperator::NotEqual;
    else if (op == "<")
      oper = TFilterOperator::Less;
    else if (op == ">")
      oper = TFilterOperator::Greater;
    else if (op == "<=")
      oper = TFilterOperator::LessOrEqual;
    else if (op == ">=")
      oper = TFilterOperator::GreaterOrEqual;
    bool partialLeft = false, partialRight = false;
    uint16_t lengthLeft = 0, lengthRight = 0;
    // Nodes are made only after both operands are read, since each literal may need the type of
    // the field on the other side.
    const int l = OperandNode(left, right.kind == Operand::FieldRef ? right.field : nullptr,
                              partialLeft, lengthLeft);
    const int r = OperandNode(right, left.kind == Operand::FieldRef ? left.field : nullptr,
                              partialRight, lengthRight);
    const bool equality = oper == TFilterOperator::Equal || oper == TFilterOperator::NotEqual;
    const uint16_t partialLength =
        equality ? (partialRight ? lengthRight : (partialLeft ? lengthLeft : 0)) : 0;
    if ((partialLeft || partialRight) && !equality) {
      // "*" is an ordinary character outside = and <>: put it back.
      for (int n : {l, r}) {
        // No node is added inside this loop, so the reference stays valid.
        NodeData& node = nodes_[static_cast<size_t>(n)];
        if (node.cls == TFilterNodeClass::Constant &&
            node.a == static_cast<uint16_t>(TFilterConstantType::String) &&
            ((n == l && partialLeft) || (n == r && partialRight))) {
          node.literal.push_back('*');
          // The stored size must follow the literal: for Name < 'Sm*' it goes from 2 back to 3.
          node.b = static_cast<uint16_t>(node.literal.size());
        }
      }
    }
    const bool partialMatch = equality && (partialLeft || partialRight);
    return AddNode({TFilterNodeClass::Compare,
                    oper,
                    0,
                    0,
                    static_cast<uint16_t>(options_.caseInsensitive ? 1 : 0),
                    static_cast<uint16_t>(partialMatch ? partialLength : 0),
                    l,
                    r,
                    {}});
  }

  // Lays the nodes out with the root first (operands follow their parents).
  std::vector<uint8_t> Assemble(int root) {
    std::vector<int> order;
    // Maps list indexes to output positions; -1 marks a node not yet placed. For A = 1 the list
    // order is field, constant, compare, while the output order is compare, field, constant.
    std::vector<int> index(nodes_.size(), -1);
    std::vector<int> stack{root};
    while (!stack.empty()) {
      const int n = stack.back();
      stack.pop_back();
      if (index[static_cast<size_t>(n)] >= 0) continue;
      index[static_cast<size_t>(n)] = static_cast<int>(order.size());
      order.push_back(n);
      const NodeData& node = nodes_[static_cast<size_t>(n)];
      // The right operand is pushed first so that the left one is popped, and numbered, first.
      if (node.right >= 0) stack.push_back(node.right);
      if (node.left >= 0) stack.push_back(node.left);
    }
    size_t literalSize = 0;
    for (int n : order) literalSize += nodes_[static_cast<size_t>(n)].literal.size();
    const size_t literalOffset = kFilterHeaderSize + order.size() * kFilterNodeSize;
    const size_t total = literalOffset + literalSize;
    // Offsets and sizes are stored in 16 bits, so a larger tree couldn't be addressed.
    if (total > 0xFFFF) Fail("the expression is too long", 0);
    std::vector<uint8_t> out(total, 0);
    // The total is a 32-bit number, but the limit above keeps its upper two bytes at the zero they
    // were filled with.
    out[0] = static_cast<uint8_t>(total);
    out[1] = static_cast<uint8_t>(total >> 8);
    Put16(out, 4, kFilterHeaderSize);
    Put16(out, 6, static_cast<uint16_t>(literalOffset));
    size_t literalAt = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      NodeData node = nodes_[static_cast<size_t>(order[i])];
      const size_t at = kFilterHeaderSize + i * kFilterNodeSize;
      out[at] = static_cast<uint8_t>(node.cls);
      out[at + 1] = static_cast<uint8_t>(node.op);
      uint16_t a = node.a, b = node.b, c = node.c;
      const uint16_t d = node.d;
      // Replaces list indexes with output positions. Classes without operands or literals keep
      // their values as they are.
      switch (node.cls) {
        case TFilterNodeClass::Unary:
          a = static_cast<uint16_t>(index[static_cast<size_t>(node.left)]);
          break;
        case TFilterNodeClass::Binary:
        case TFilterNodeClass::Compare:
          a = static_cast<uint16_t>(index[static_cast<size_t>(node.left)]);
          b = static_cast<uint16_t>(index[static_cast<size_t>(node.right)]);
          break;
        case TFilterNodeClass::Constant:
          // The offset counts from the start of the literal area, not of the tree. Literals are
          // packed in node order without gaps.
          c = static_cast<uint16_t>(literalAt);
          std::memcpy(out.data() + literalOffset + literalAt, node.literal.data(),
                      node.literal.size());
          literalAt += node.literal.size();
          break;
        default:
          break;
      }
      Put16(out, at + 2, a);
      Put16(out, at + 4, b);
      Put16(out, at + 6, c);
      Put16(out, at + 8, d);
    }
    return out;
  }

  std::string_view text_;
  const std::vector<TFilterField>& fields_;
  TFilterParseOptions options_;
  size_t pos_ = 0;
  Token token_;
  // Operands are added before their parents, so the root isn't at the front until Assemble
  // reorders the nodes.
  std::vector<NodeData> nodes_;
};

}  // namespace

std::vector<uint8_t> ParseFilterExpression(std::string_view text,
                                           const std::vector<TFilterField>& fields,
                                           const TFilterParseOptions& options) {
  return Parser(text, fields, options).Parse();
}

// Tests the layout that Assemble writes: header, node table, literals. Operators, field types and
// constant types are not examined.
bool CheckFilterTree(const uint8_t* tree, size_t size) {
  if (tree == nullptr || size < kFilterHeaderSize) return false;
  const uint32_t total = Get32(tree);
  const uint16_t nodes = Get16(tree + 4);
  const uint16_t literals = Get16(tree + 6);
  // The literal offset must lie within the tree, or the subtractions below would wrap around.
  if (total != size || nodes != kFilterHeaderSize || literals < nodes || literals > size) {
    return false;
  }
  // The table must hold a whole number of nodes and at least one, the root.
  if ((literals - nodes) % kFilterNodeSize != 0 || literals == nodes) return false;
  const size_t count = (literals - nodes) / kFilterNodeSize;
  const size_t literalSize = size - literals;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* node = tree + nodes + i * kFilterNodeSize;
    const uint16_t a = Get16(node + 2);
    const uint16_t b = Get16(node + 4);
    const uint16_t c = Get16(node + 6);
    switch (static_cast<TFilterNodeClass>(node[0])) {
      case TFilterNodeClass::Unary:
        // Operands must come after their parent, as Assemble places them. This rules out cycles,
        // so following operand indexes from the root comes to an end.
        if (a <= i || a >= count) return false;
        break;
      case TFilterNodeClass::Binary:
      case TFilterNodeClass::Compare:
        if (a <= i || a >= count || b <= i || b >= count) return false;
        break;
      case TFilterNodeClass::Field:
        // Field number 0 is refused.
        if (a == 0) return false;
        break;
      case TFilterNodeClass::Constant:
        // The literal must end inside the literal area: with 10 bytes there, offset 8 and size 2
        // pass, while size 3 fails.
        if (size_t{c} + b > literalSize) return false;
        break;
      case TFilterNodeClass::Continue:
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace platform

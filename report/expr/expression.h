// Conversion of an infix expression into nested calls of the operator functions.
//
// "a-b*c" becomes "SYS_SUB(SYS_MULT(c,b),a)": the expression is read as operands and operators,
// turned into postfix order with an operator stack (equal precedence binds to the left), and the
// postfix list is built into call text, a binary operator listing its right operand first. The
// call text is then compiled like any function call. Not thread-safe; one converter per use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rg {

// One entry of the converter: an operand or an operator.
struct TRgOperand {
  std::string text;  // operand text, or the operator ("u-", "u+" for the unary forms)
  bool isOperand = false;
  int arity = 0;       // operators: 1 or 2
  int precedence = 0;  // operators: 0 "(", 1 ")", 2 to 7 (table in the .cpp)
};

// The stack of pending operators.
class TRgOperationStack {
 public:
  void Push(TRgOperand op) { items_.push_back(std::move(op)); }
  TRgOperand Pop() {
    TRgOperand top = std::move(items_.back());
    items_.pop_back();
    return top;
  }
  const TRgOperand& Top() const { return items_.back(); }
  bool Empty() const { return items_.empty(); }

 private:
  std::vector<TRgOperand> items_;
};

class TRgExpression {
 public:
  // Requires: `expression` is compacted tag text. `dotAsColon` as for the first-token reader.
  TRgExpression(std::string_view expression, bool dotAsColon);
  TRgExpression(const TRgExpression&) = delete;
  TRgExpression& operator=(const TRgExpression&) = delete;

  // Returns the call text of the expression. Throws EIllegalFunctionUse with the messages
  // "Cannot process an expression: ...", "Unexpected end of expression: ..." and
  // "Operation or function name missed in expression: ...".
  std::string ToCalls();

  // The entries in postfix order (valid after ToCalls).
  const std::vector<TRgOperand>& Postfix() const { return postfix_; }

  // The operator function named by an operator text ("u-" -> "SYS_UMINUS"); empty when none.
  static std::string FunctionName(std::string_view op);

 private:
  void Read();
  void ToPostfix();
  std::string Build() const;

  std::string expression_;
  bool dotAsColon_;
  std::vector<TRgOperand> infix_;
  std::vector<TRgOperand> postfix_;
};

}  // namespace rg

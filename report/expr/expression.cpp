/*
 * Turns infix text into nested call text in three passes that must run in order. ToCalls clears
 * both lists, then Read fills infix_, ToPostfix reorders it into postfix_ and Build folds that
 * into one string. Read rejects misplaced operators, missing operands and unbalanced brackets by
 * throwing EIllegalFunctionUse, which is why the later passes pop their stacks without checking.
 * One operator table supplies precedence, arity and function name to all three passes.
 */
#include "report/expr/expression.h"

#include "report/base/errors.h"
#include "report/base/text.h"
#include "report/expr/token.h"

namespace rg {

namespace {

// One row of the operator table. A higher precedence binds tighter; brackets have arity 0 and no
// function because they never reach the postfix list.
struct OperatorInfo {
  std::string_view op;
  int precedence;
  int arity;
  std::string_view function;
};

// Operators, their precedence, arity and function. "=>" is named too, though the operator reader
// never produces it.
constexpr OperatorInfo kOperators[] = {
    {"u+", 7, 1, "SYS_UPLUS"}, {"u-", 7, 1, "SYS_UMINUS"},
    {"!", 7, 1, "SYS_NOT"},    {"*", 6, 2, "SYS_MULT"},
    {"/", 6, 2, "SYS_DIV"},    {"%", 6, 2, "SYS_PERCENT"},
    {"+", 5, 2, "SYS_ADD"},    {"-", 5, 2, "SYS_SUB"},
    {"<", 4, 2, "SYS_LT"},     {">", 4, 2, "SYS_GT"},
    {"<=", 4, 2, "SYS_LTEQ"},  {">=", 4, 2, "SYS_GTEQ"},
    {"=>", 4, 2, "SYS_GTEQ"},  {"=", 3, 2, "SYS_EQ"},
    {"<>", 3, 2, "SYS_NOTEQ"}, {"!=", 3, 2, "SYS_NOTEQ"},
    {"&&", 2, 2, "SYS_AND"},   {"||", 2, 2, "SYS_OR"},
    {")", 1, 0, ""},           {"(", 0, 0, ""},
};

// Returns null for a text without a row. Read's pushOp uses the result unchecked, so an operator
// added to the operator reader needs a row here too.
const OperatorInfo* Find(std::string_view op) {
  for (const OperatorInfo& o : kOperators) {
    if (o.op == op) return &o;
  }
  return nullptr;
}

// What may come next while reading.
enum class Expect {
  kStart,         // operand, "u+", "u-", "!", "("
  kAfterOperand,  // binary operator or ")"
  kAfterOpen,     // after "(" or a unary operator: operand, unary operator, "("
  kAfterLogic,    // after "&&" / "||": operand, "!", "("
  kAfterOther,    // after a comparison or arithmetic operator: operand, "(", "u+", "u-"
};

}  // namespace

TRgExpression::TRgExpression(std::string_view expression, bool dotAsColon)
    : expression_(expression), dotAsColon_(dotAsColon) {}

std::string TRgExpression::FunctionName(std::string_view op) {
  const OperatorInfo* o = Find(op);
  return o ? std::string(o->function) : std::string();
}

// Consumes one operator or operand per turn; `expect` decides how the next piece is read. In
// "a*-b" the "*" leaves kAfterOther, so "-" is taken as the sign "u-" and not as a subtraction.
void TRgExpression::Read() {
  const std::string prefix = "Cannot process an expression: " + expression_;
  const std::string_view s = expression_;
  std::size_t pos = 0;
  int depth = 0;
  Expect expect = Expect::kStart;
  // Captures pos by reference. pos moves only once a piece is accepted, so the message quotes
  // exactly the part read so far.
  auto where = [&]() {
    return pos == 0 ? std::string(" error at the beginning")
                    : " error after " + std::string(s.substr(0, pos));
  };
  auto notExpected = [&](const std::string& op) {
    throw EIllegalFunctionUse(prefix + where() + " \"" + op + "\" not expected");
  };
  auto pushOp = [&](const std::string& op) {
    const OperatorInfo* o = Find(op);
    infix_.push_back(TRgOperand{op, false, o->arity, o->precedence});
  };
  while (pos < s.size()) {
    std::string op;
    const std::size_t opLen = ReadOperator(s.substr(pos), &op);
    if (expect == Expect::kAfterOperand) {
      if (opLen == 0) {
        // The token is read only to choose the message: a recognisable one means that an operator
        // is missing between two operands.
        const TRgToken tok = ReadFirstToken(s.substr(pos), dotAsColon_);
        if (tok.kind != TRgTokenKind::tkUnrecognised) {
          throw EIllegalFunctionUse(prefix + where() + " operation expected");
        }
        throw EIllegalFunctionUse(prefix + " error after " + std::string(s.substr(0, pos)));
      }
      if (op == "(" || op == "!") notExpected(op);
      if (op == ")") {
        if (depth == 0) {
          throw EIllegalFunctionUse(prefix +
                                    " - number of \")\" is more than number of \"(\" brackets");
        }
        // `expect` stays kAfterOperand, since a closed group counts as an operand: "(a)*b" and
        // "((a))" both read on from here.
        --depth;
        pushOp(op);
      } else {
        pushOp(op);
        expect = (op == "&&" || op == "||") ? Expect::kAfterLogic : Expect::kAfterOther;
      }
      pos += opLen;
      continue;
    }
    // An operand is expected.
    if (opLen != 0) {
      // The renamed sign finds the unary row with precedence 7 in place of 5, so "-a*b" becomes
      // "SYS_MULT(b,SYS_UMINUS(a))".
      if (op == "+" || op == "-") op = "u" + op;
      const bool unary = op == "u+" || op == "u-";
      bool allowed = false;
      switch (expect) {
        case Expect::kStart:
        case Expect::kAfterOpen:
          allowed = unary || op == "!" || op == "(";
          break;
        case Expect::kAfterLogic:
          allowed = op == "!" || op == "(";
          break;
        case Expect::kAfterOther:
          allowed = unary || op == "(";
          break;
        // Not reached, as the branch above has already continued or thrown; it completes the
        // switch.
        case Expect::kAfterOperand:
          break;
      }
      if (!allowed) {
        // Restores the sign as the template wrote it, for the message.
        if (op == "u+" || op == "u-") op = op.substr(1);
        notExpected(op);
      }
      if (op == "(") ++depth;
      pushOp(op);
      expect = Expect::kAfterOpen;
      pos += opLen;
      continue;
    }
    const TRgToken tok = ReadFirstToken(s.substr(pos), dotAsColon_);
    if (tok.kind == TRgTokenKind::tkUnrecognised || tok.kind == TRgTokenKind::tkExpression) {
      if (pos == 0) throw EIllegalFunctionUse(prefix);
      throw EIllegalFunctionUse(prefix + " error after " + std::string(s.substr(0, pos)));
    }
    if (tok.kind == TRgTokenKind::tkFunction && !tok.balanced) {
      throw EIllegalFunctionUse("Brackets balance violation in function " + tok.text);
    }
    // The operand's length is what the input loses to tok.rest, so tok.rest must be the unread
    // tail. For "a+b" the tail "+b" gives length 1 and a next pos of 1.
    const std::string_view rest = TrimSpaces(s.substr(pos));
    const std::size_t len = rest.size() - tok.rest.size();
    // A field is given in its colon form; every other operand as written.
    std::string text =
        tok.kind == TRgTokenKind::tkField ? tok.text : std::string(TrimSpaces(rest.substr(0, len)));
    infix_.push_back(TRgOperand{std::move(text), true, 0, 0});
    pos = s.size() - tok.rest.size();
    expect = Expect::kAfterOperand;
  }
  // Catches a trailing operator such as "a+", and also an empty expression, for which the loop
  // never runs.
  if (expect != Expect::kAfterOperand) {
    throw EIllegalFunctionUse("Unexpected end of expression: " + expression_);
  }
  if (depth > 0) throw EIllegalFunctionUse(prefix + " \")\" expected");
}

// For "a-b*c", "-" waits on the stack, "*" binds tighter and is stacked above it, and the final
// drain yields a b c * -.
void TRgExpression::ToPostfix() {
  TRgOperationStack stack;
  for (const TRgOperand& e : infix_) {
    if (e.isOperand) {
      postfix_.push_back(e);
    } else if (e.text == "(") {
      stack.Push(e);
    } else if (e.text == ")") {
      while (!stack.Empty() && stack.Top().text != "(") postfix_.push_back(stack.Pop());
      // Drops the "(" itself, so Build needs no case for brackets.
      if (!stack.Empty()) stack.Pop();
    } else if (e.arity == 1) {
      // A unary operator applies to what follows it: it waits on the stack.
      stack.Push(e);
    } else {
      // Popping on equal precedence groups to the left: "a-b-c" gives a b - c -. Stacked unary
      // operators leave here too, so "!a=b" negates only a.
      while (!stack.Empty() && stack.Top().text != "(" && stack.Top().precedence >= e.precedence) {
        postfix_.push_back(stack.Pop());
      }
      stack.Push(e);
    }
  }
  while (!stack.Empty()) postfix_.push_back(stack.Pop());
}

// Works as a stack of texts: an operand adds one, a unary operator rewrites the top, and a binary
// one replaces two with one, leaving the whole call at the end.
std::string TRgExpression::Build() const {
  std::vector<std::string> built;
  for (const TRgOperand& e : postfix_) {
    if (e.isOperand) {
      built.push_back(e.text);
      continue;
    }
    const std::string name = FunctionName(e.text);
    if (e.arity == 1) {
      std::string a = std::move(built.back());
      built.back() = name + "(" + a + ")";
    } else {
      // The right operand was pushed last, so it comes off first.
      std::string right = std::move(built.back());
      built.pop_back();
      std::string left = std::move(built.back());
      built.back() = name + "(" + right + "," + left + ")";
    }
  }
  return built.empty() ? std::string() : built.back();
}

std::string TRgExpression::ToCalls() {
  infix_.clear();
  postfix_.clear();
  Read();
  ToPostfix();
  // Catches "a" and also "(a)", since brackets leave no postfix entry.
  if (postfix_.size() == 1 && postfix_[0].isOperand) {
    throw EIllegalFunctionUse("Operation or function name missed in expression: " + expression_ +
                              ", operand: " + postfix_[0].text);
  }
  return Build();
}

}  // namespace rg

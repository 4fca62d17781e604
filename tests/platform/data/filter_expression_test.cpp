// The filter-expression parser: the tree it lays out for each construct, and its errors.
#include "platform/data/filter_expression.h"

#include <gtest/gtest.h>

#include "platform/data/db_error.h"

namespace platform {
namespace {

// The second member is the number a field node carries in its first argument, so Name answers 1.
// "Two Words" holds a space and is written in brackets in the expressions.
const std::vector<TFilterField> kFields = {{"Name", 1, TFieldType::ftString},
                                           {"Age", 2, TFieldType::ftInteger},
                                           {"Born", 3, TFieldType::ftDate},
                                           {"Active", 4, TFieldType::ftBoolean},
                                           {"Two Words", 5, TFieldType::ftString}};

// Reads a 16-bit value low byte first: the bytes 2C 01 give 0x012C, which is 300. Nothing checks
// the range, so `at + 1` must lie inside the tree.
uint16_t U16(const std::vector<uint8_t>& t, size_t at) {
  return static_cast<uint16_t>(t[at] | (t[at + 1] << 8));
}
// Nodes have one fixed size and follow the header, so an index is enough to find one; node 0 is
// the root.
const uint8_t* Node(const std::vector<uint8_t>& t, size_t i) {
  return t.data() + kFilterHeaderSize + i * kFilterNodeSize;
}
TFilterNodeClass ClassOf(const std::vector<uint8_t>& t, size_t i) {
  return static_cast<TFilterNodeClass>(Node(t, i)[0]);
}
TFilterOperator OperatorOf(const std::vector<uint8_t>& t, size_t i) {
  return static_cast<TFilterOperator>(Node(t, i)[1]);
}
// A node starts with its class byte and operator byte, then come 16-bit arguments: argument 3
// begins at byte 8 of the node. What an argument means depends on the class: a node index, a
// length, an offset or a flag.
uint16_t Arg(const std::vector<uint8_t>& t, size_t i, int n) {
  return U16(t, kFilterHeaderSize + i * kFilterNodeSize + 2 + 2 * n);
}

TEST(FilterExpression, RootOperatorsOfEachConstruct) {
  struct Case {
    const char* text;
    TFilterNodeClass cls;
    TFilterOperator op;
  };
  const Case cases[] = {
      {"Name = 'Rossi'", TFilterNodeClass::Compare, TFilterOperator::Equal},
      {"Age <> 3", TFilterNodeClass::Compare, TFilterOperator::NotEqual},
      {"Age >= 3 and Age < 10", TFilterNodeClass::Binary, TFilterOperator::And},
      {"Age > 3 or not (Age <= 1)", TFilterNodeClass::Binary, TFilterOperator::Or},
      {"not Active", TFilterNodeClass::Unary, TFilterOperator::Not},
      {"Name is null", TFilterNodeClass::Unary, TFilterOperator::IsBlank},
      {"[Two Words] IS NOT NULL", TFilterNodeClass::Unary, TFilterOperator::NotBlank},
      {"Born > '2020-01-31'", TFilterNodeClass::Compare, TFilterOperator::Greater},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> tree = ParseFilterExpression(c.text, kFields);
    // Fatal on purpose: the helpers below read at fixed offsets and need a well-formed tree.
    ASSERT_TRUE(CheckFilterTree(tree.data(), tree.size())) << c.text;
    EXPECT_EQ(ClassOf(tree, 0), c.cls) << c.text;
    EXPECT_EQ(OperatorOf(tree, 0), c.op) << c.text;
  }
}

TEST(FilterExpression, AndBindsTighterThanOr) {
  const std::vector<uint8_t> tree =
      ParseFilterExpression("Age = 1 or Age = 2 and Name = 'x'", kFields);
  // The expected grouping is Age = 1 or (Age = 2 and Name = 'x'). Read strictly from left to
  // right, the root would be And instead.
  ASSERT_EQ(OperatorOf(tree, 0), TFilterOperator::Or);
  EXPECT_EQ(OperatorOf(tree, Arg(tree, 0, 1)), TFilterOperator::And);
}

TEST(FilterExpression, FieldsLiteralsAndPartialStrings) {
  // The field is written in lower case here, yet must resolve to Name.
  const std::vector<uint8_t> tree = ParseFilterExpression("name = 'Ros*'", kFields);
  ASSERT_EQ(ClassOf(tree, 0), TFilterNodeClass::Compare);
  EXPECT_EQ(Arg(tree, 0, 3), 3);  // partial length
  const size_t field = Arg(tree, 0, 0);
  const size_t constant = Arg(tree, 0, 1);
  ASSERT_EQ(ClassOf(tree, field), TFilterNodeClass::Field);
  // This 1 is the number from kFields, not a node index.
  EXPECT_EQ(Arg(tree, field, 0), 1);
  ASSERT_EQ(ClassOf(tree, constant), TFilterNodeClass::Constant);
  EXPECT_EQ(static_cast<TFilterConstantType>(Arg(tree, constant, 0)), TFilterConstantType::String);
  // Bytes 6 and 7 of the header say where the literals start. The constant adds its own offset
  // (argument 2) and length (argument 1), and the star is left out of the stored text.
  const size_t literals = U16(tree, 6);
  EXPECT_EQ(std::string(tree.begin() + static_cast<long>(literals + Arg(tree, constant, 2)),
                        tree.begin() + static_cast<long>(literals + Arg(tree, constant, 2) +
                                                         Arg(tree, constant, 1))),
            "Ros");
  // Outside = and <> the star is a character; with noPartialCompare always.
  const std::vector<uint8_t> less = ParseFilterExpression("Name < 'Ros*'", kFields);
  EXPECT_EQ(Arg(less, 0, 3), 0);
  TFilterParseOptions options;
  options.noPartialCompare = true;
  options.caseInsensitive = true;
  const std::vector<uint8_t> plain = ParseFilterExpression("Name = 'Ros*'", kFields, options);
  EXPECT_EQ(Arg(plain, 0, 3), 0);
  // Argument 2 of a comparison carries the case-insensitive option.
  EXPECT_EQ(Arg(plain, 0, 2), 1);
  // A quote doubled inside a string.
  const std::vector<uint8_t> quoted = ParseFilterExpression("Name = 'D''Amico'", kFields);
  // The length counts the pair of quotes once: D'Amico has 7 characters, against 8 in the source
  // text.
  EXPECT_EQ(Arg(quoted, Arg(quoted, 0, 1), 1), 7);
}

TEST(FilterExpression, ErrorsNameTheProblemAndThePosition) {
  struct Case {
    const char* text;
    const char* words;
  };
  // Each message is searched for these words, so the text around them may change freely. Positions
  // count from 1.
  const Case cases[] = {
      {"Nome = 'x'", "unknown field 'Nome' at 1"},
      {"Name = 'x", "unterminated string"},
      {"Age = ", "a field name or a value is expected"},
      {"(Age = 1", "\")\" expected"},
      {"Age = 1 Age", "end of the expression expected"},
      {"Born = 'yesterday'", "not a valid value for field 'Born'"},
      {"Age = 99999999999999999999", "number out of range"},
      {"Age ! 3", "unexpected character '!'"},
      {"", "an expression is expected"},
      {"Age", "a comparison operator is expected"},
  };
  for (const Case& c : cases) {
    try {
      ParseFilterExpression(c.text, kFields);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EDatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos)
          << c.text << ": " << e.what();
    }
  }
}

TEST(FilterExpression, MalformedTreesAreRecognised) {
  std::vector<uint8_t> tree = ParseFilterExpression("Age = 3", kFields);
  EXPECT_TRUE(CheckFilterTree(tree.data(), tree.size()));
  EXPECT_FALSE(CheckFilterTree(tree.data(), tree.size() - 1));
  std::vector<uint8_t> loop = tree;
  loop[kFilterHeaderSize + 2] = 0;  // the root's left operand points at itself
  // Following such an index would never reach a leaf, so the check must refuse it even though the
  // size is right.
  EXPECT_FALSE(CheckFilterTree(loop.data(), loop.size()));
  EXPECT_FALSE(CheckFilterTree(nullptr, 0));
}

}  // namespace
}  // namespace platform

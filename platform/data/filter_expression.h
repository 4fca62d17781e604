// The data-set filter format: a parser that turns a data set's Filter text into a filter tree,
// the byte form a server filter evaluates on each record.
//
// Filter syntax (keywords without regard to case):
//   expression := term { "or" term }
//   term       := factor { "and" factor }
//   factor     := "not" factor | "(" expression ")" | comparison
//   comparison := operand [ ("=" | "<>" | "<" | ">" | "<=" | ">=") operand ]
//               | operand "is" ["not"] "null"
//   operand    := field name | "[" field name "]" | 'string' (quote doubled inside)
//               | number | "true" | "false"
// A string literal ending in "*" compared with "=" or "<>" is a partial comparison over the
// characters before the "*" (unless noPartialCompare). A string literal compared with a date,
// time or date-time field is read as "YYYY-MM-DD", "hh:mm[:ss]" or "YYYY-MM-DD hh:mm[:ss]".
// A lone field (or "not" field) of a Boolean field tests it.
//
// Tree layout (little-endian):
//   header   0  4  total size in bytes
//            4  2  offset of the node area (8)
//            6  2  offset of the literal area
//   nodes    12 bytes each, node 0 is the root:
//            0  1  node class (TFilterNodeClass)
//            1  1  operator (TFilterOperator)
//            2  2  a      4  2  b      6  2  c      8  2  d      10 2  reserved (0)
//     unary:    a = operand node
//     binary:   a = left node, b = right node (and, or, comparisons without options)
//     compare:  a = left node, b = right node, c = 1 when case-insensitive, d = partial length
//               (0 = whole values)
//     field:    a = field number (1-based), b = TFieldType ordinal of the data-set field
//     constant: a = TFilterConstantType, b = size in bytes, c = offset in the literal area
//     continue: a = the stored flag (0/1)
//   literals: the constants' bytes: strings as their characters (Windows-1252, no end byte);
//             date int32 day number (1 = 0001-01-01); time int32 milliseconds since midnight;
//             timestamp binary64 day number x 86,400,000 + milliseconds; Boolean 1 byte;
//             integers of their width; float and extended binary64.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/field.h"

namespace platform {

enum class TFilterNodeClass : uint8_t {
  Unary = 1,
  Binary = 2,
  Compare = 3,
  Field = 4,
  Constant = 5,
  Continue = 6,
};

enum class TFilterOperator : uint8_t {
  None = 0,
  Not = 1,
  IsBlank = 2,
  NotBlank = 3,
  And = 4,
  Or = 5,
  Equal = 6,
  NotEqual = 7,
  Greater = 8,
  Less = 9,
  GreaterOrEqual = 10,
  LessOrEqual = 11,
};

enum class TFilterConstantType : uint16_t {
  String = 1,
  Date = 2,
  Boolean = 3,
  Int16 = 4,
  Word16 = 5,
  Int32 = 6,
  Word32 = 7,
  Float = 8,
  Time = 9,
  TimeStamp = 10,
  Extended = 11,
  Int64 = 12,
};

inline constexpr uint16_t kFilterHeaderSize = 8;
inline constexpr uint16_t kFilterNodeSize = 12;

// A field the filter text may name.
struct TFilterField {
  std::string name;     // compared without regard to case
  uint16_t number = 0;  // the number stored in the tree (1-based)
  TFieldType type = TFieldType::ftUnknown;
};

struct TFilterParseOptions {
  // Comparisons of strings ignore case. Default: false.
  bool caseInsensitive = false;
  // A trailing "*" is an ordinary character. Default: false.
  bool noPartialCompare = false;
};

// Parses `text` into a filter tree. Errors: EDatabaseError naming the position and the
// problem ("Filter: unknown field 'x' at 5", "Filter: ... expected at 12", an unterminated
// string, a number out of range, a literal not valid for its field).
std::vector<uint8_t> ParseFilterExpression(std::string_view text,
                                           const std::vector<TFilterField>& fields,
                                           const TFilterParseOptions& options = {});

// Checks a tree's header and node references (every node index and literal inside the tree,
// no cycles: operands point forward); returns false when malformed.
bool CheckFilterTree(const uint8_t* tree, size_t size);

}  // namespace platform

/*
 * Runs a table of texts through ValIntegerText and checks the value together with the error
 * position, which is 0 on success and otherwise the one-based place where reading stopped.
 */
#include "platform/locale/integer_text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Case {
  const char* text;
  int32_t value;
  int errorPosition;
};

TEST(IntegerTextTest, ConvertsAsThePlatformDoes) {
  // After an error the digits read so far remain, without their sign: "-7a" gives 7 at position 3.
  const Case cases[] = {
      {"", 0, 0},
      {"7", 7, 0},
      {"-7", -7, 0},
      {"7-", 7, 2},
      {"-", 0, 0},
      {"-7a", 7, 3},
      {"  12", 12, 0},
      {"+5", 5, 0},
      {"61", 61, 0},
      {"6 1", 6, 2},
      {"$1F", 31, 0},
      {"0x10", 16, 0},
      {"x10", 16, 0},
      {"-$10", -16, 0},
      {"2147483647", 2147483647, 0},
      {"-2147483648", INT32_MIN, 0},
      {"2147483648", 214748364, 10},
      {"1.5", 1, 2},
      {"12 ", 12, 3},
  };
  for (const Case& c : cases) {
    const IntegerTextResult r = ValIntegerText(c.text);
    EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(r.errorPosition, c.errorPosition) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace platform

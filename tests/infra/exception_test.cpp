/*
 * Checks the error code table, the exception classes and the texts made from operating system
 * errors. The code tests compare nxErrorMessage with a table read from a data file and probe codes
 * outside it. The exception tests build objects through each constructor form and compare the
 * visible message, which has the shape "Tessera: text [$hex/decimal]". The last tests cover
 * nxOSErrorText alone and then inside an exception raised from errno.
 */
#include "infra/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "infra/error_codes.h"

namespace tessera {
namespace {

struct TableRow {
  int32_t code;
  std::string hex;
  std::string message;
};

// The message table kept as test data, independent of the code under test.
std::vector<TableRow> LoadMessageTable() {
  // Without the environment variable the file is looked for in the current directory. A file that
  // can't be opened gives no rows, which the caller's row count check reports.
  const char* dir = std::getenv("OSTREVIA_TEST_DATA");
  std::ifstream in(std::string(dir != nullptr ? dir : ".") + "/error_messages.txt");
  std::vector<TableRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first two bars separate fields, so a message may itself contain bars. A row reads
    // code|hex|message.
    const size_t first = line.find('|');
    const size_t second = line.find('|', first + 1);
    rows.push_back({std::stoi(line.substr(0, first)), line.substr(first + 1, second - first - 1),
                    line.substr(second + 1)});
  }
  return rows;
}

TEST(ErrorCodes, EveryCodeHasItsExactText) {
  const std::vector<TableRow> rows = LoadMessageTable();
  ASSERT_EQ(rows.size(), 119u) << "test data missing or incomplete";
  for (const TableRow& row : rows) {
    SCOPED_TRACE(row.code);
    // Guards the data itself: the hex column must name the same number as the decimal one.
    EXPECT_EQ(std::stoi(row.hex, nullptr, 16), row.code);
    EXPECT_TRUE(nxIsKnownErrorCode(row.code));
    EXPECT_EQ(nxErrorMessage(row.code), row.message);
  }
}

TEST(ErrorCodes, CodesOutsideTheTableGetTheUnknownText) {
  // 8454 and 8456 are the direct neighbours of the known code 8455, so a lookup that is off by one
  // would show here.
  for (int32_t code : {0, 1, -1, 8454, 8456, 15520, 15523, 0x7FFFFFFF}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(nxIsKnownErrorCode(code));
    EXPECT_EQ(nxErrorMessage(code), "Unknown (server exception object has unknown error code)");
  }
}

TEST(ErrorCodes, CategoryAndNumber) {
  // The high byte is the category and the low byte the number: 8455 is 0x2107, hence 0x21 and
  // 0x07.
  EXPECT_EQ(nxErrorCategory(nxe_IllegalReentry), 0x21);
  EXPECT_EQ(nxErrorNumber(nxe_IllegalReentry), 0x07);
}

// A module exception with texts of its own, as a subclass may supply them.
class EnxOwnTextsException : public EnxBaseException {
 public:
  explicit EnxOwnTextsException(int32_t code) : EnxBaseException(code, &OwnText) {}
  static std::string OwnText(int32_t code) { return "own text " + std::to_string(code); }
};

TEST(BaseException, VisibleMessageOfEachConstructor) {
  struct Case {
    const char* name;
    // Held by value as the base class, so the subclass row is sliced when it is copied in. Its own
    // text must therefore survive without the subclass object.
    EnxBaseException error;
    int32_t code;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"code alone", EnxBaseException(nxe_IllegalReentry), 8455,
       "System has been illegally re-entered.",
       "Tessera: System has been illegally re-entered. [$2107/8455]"},
      {"code and text", EnxBaseException(nxe_FileInvalidData, "bad"), 15360, "bad",
       "Tessera: bad [$3c00/15360]"},
      {"code and format", EnxBaseException(nxe_ReadFailure, "block %d of \"%s\"", 7, "t.nx1"), 9217,
       "block 7 of \"t.nx1\"", "Tessera: block 7 of \"t.nx1\" [$2401/9217]"},
      {"unknown code", EnxBaseException(4711), 4711,
       "Unknown (server exception object has unknown error code)",
       "Tessera: Unknown (server exception object has unknown error code) [$1267/4711]"},
      {"negative code", EnxBaseException(-2, "neg"), -2, "neg", "Tessera: neg [$fffffffe/-2]"},
      {"subclass texts", EnxOwnTextsException(12), 12, "own text 12",
       "Tessera: own text 12 [$c/12]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.ErrorCode(), c.code);
    EXPECT_TRUE(c.error.ErrorCodeSet());
    EXPECT_EQ(c.error.ErrorText(), c.text);
    EXPECT_EQ(c.error.Message(), c.message);
    EXPECT_STREQ(c.error.what(), c.message);
  }
}

TEST(BaseException, ModuleClassesAreCaughtAsTheirBasesAndNamed) {
  try {
    throw EnxServerEngineException(nxe_TableFull);
  } catch (const EnxServerException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_TableFull);
    // The reference has the base type, yet the name is that of the class thrown.
    EXPECT_EQ(e.ClassName(), "EnxServerEngineException");
    EXPECT_EQ(nxExceptionClassName(e), "EnxServerEngineException");
  }
  EXPECT_EQ(EnxOutOfMemory().ErrorCode(), 9473);
}

TEST(OSError, FourTexts) {
  struct Case {
    int osError;
    const char* description;
    std::string expected;
  };
  // The system's wording is fetched at run time because it differs between platforms; only the
  // frame around it is fixed here.
  const std::string noent = std::string(strerror(ENOENT));
  const Case cases[] = {
      {ENOENT, "opening a file",
       "Operating system error while opening a file: " + noent + " ($2/2)"},
      {ENOENT, "", "Operating system error: " + noent + " ($2/2)"},
      {EACCES, "x",
       "Operating system error while x: " + std::string(strerror(EACCES)) + " ($d/13)"},
      {0, "closing", "A call to an OS function failed while closing"},
      {0, "", "A call to an OS function failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(nxOSErrorText(c.osError, c.description), c.expected);
  }
}

TEST(OSError, RaisedWithTheCallersCodeAndLastError) {
  // Set directly before the call, since any library call in between could change errno.
  errno = ENOENT;
  try {
    nxRaiseLastOSError<EnxServerOSException>(nxe_FileInUse, "opening \"a\"");
  } catch (const EnxServerOSException& e) {
    EXPECT_EQ(e.ErrorCode(), nxe_FileInUse);
    EXPECT_EQ(e.ErrorText(), "Operating system error while opening \"a\": " +
                                 std::string(strerror(ENOENT)) + " ($2/2)");
    // Two codes appear: ($2/2) inside the text is the system's error, while [$2405/9221] is the
    // code the caller chose.
    EXPECT_EQ(e.Message(), "Tessera: " + e.ErrorText() + " [$2405/9221]");
    return;
  }
  // Reached only if the call returns, because the handler leaves the test.
  FAIL() << "nothing raised";
}

}  // namespace
}  // namespace tessera

/*
 * Checks the memory stream and the formatting of database error texts. Reads, writes and seeks
 * share one position in the stream, so each step of the first test starts where the previous one
 * ended and the order of its lines matters.
 */
#include "platform/data/stream.h"

#include <gtest/gtest.h>

#include "platform/data/db_error.h"

namespace platform {
namespace {

TEST(MemoryStream, ReadWriteSeekAndSize) {
  TMemoryStream s;
  s.WriteString("hello");
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(s.Seek(-2, TSeekOrigin::soCurrent), 3);
  // Written at position 3, this replaces "lo" and adds one byte, so the size grows from 5 to 6.
  s.WriteString("LO!");
  EXPECT_EQ(s.Bytes(), "helLO!");
  EXPECT_EQ(s.Seek(-100, TSeekOrigin::soEnd), 0) << "clamped at the start";
  char buf[4] = {};
  EXPECT_EQ(s.Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "helL");
  s.Seek(10, TSeekOrigin::soBeginning);  // beyond the end: a write fills the gap with zeros
  EXPECT_EQ(s.Read(buf, 4), 0u);
  s.WriteString("x");
  EXPECT_EQ(s.Bytes(), std::string("helLO!\0\0\0\0x", 11));
  s.SetSize(2);
  // Cutting the stream to 2 bytes also pulls the position back from 11.
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(s.Bytes(), "he");
  s.SetPosition(0);
  EXPECT_EQ(s.ReadRemaining(), "he");
  try {
    s.ReadBuffer(buf, 1);
    ADD_FAILURE();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
}

TEST(MemoryStream, CopyFromCopiesWholeOrPart) {
  TMemoryStream src(std::string(200000, 'a') + "tail");
  TMemoryStream dst;
  // A count of 0 asks for the whole source, here 200000 + 4 bytes.
  EXPECT_EQ(dst.CopyFrom(src, 0), 200004);
  EXPECT_EQ(dst.Bytes(), src.Bytes());
  src.SetPosition(200000);
  TMemoryStream part;
  part.CopyFrom(src, 4);
  EXPECT_EQ(part.Bytes(), "tail");
  src.SetPosition(200002);
  // Only 2 of the 4 bytes are left; a short source throws.
  EXPECT_THROW(part.CopyFrom(src, 4), EDatabaseError);
}

TEST(DbText, FormatsArgumentsInOrder) {
  EXPECT_EQ(FormatDbText("%s is not a valid value for field '%s'. The allowed range is %s to %s",
                         {"7", "Peso", "0", "5"}),
            "7 is not a valid value for field 'Peso'. The allowed range is 0 to 5");
  EXPECT_EQ(FormatDbText("100%% of %d", {"3"}), "100% of 3");
  EXPECT_EQ(FormatDbText("'%s' and '%s'", {"a"}), "'a' and '%s'") << "missing arguments stay";
  const EDatabaseError e(TDbText::kFieldNotFound, {"Cognome"});
  EXPECT_STREQ(e.what(), "Field 'Cognome' not found");
  EXPECT_TRUE(e.HasText());
  EXPECT_EQ(e.Text(), TDbText::kFieldNotFound);
  EXPECT_FALSE(EDatabaseError("own text").HasText());
}

}  // namespace
}  // namespace platform

/*
 * Checks a growable in-memory byte stream and the property reader and writer that run on top of
 * it. The stream tests first compare requested with reserved sizes, then write 1000-byte chunks
 * while watching the committed size, the region count and the data pointer, and then move the
 * position and size past both ends. The last test sends three typed properties through one stream,
 * rewinding between writing and reading, and then hands the reader damaged input.
 */
#include "infra/memory_stream.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "infra/exception.h"
#include "infra/writer.h"

namespace tessera {
namespace {

TEST(MemoryStream, InitialReservation) {
  struct Case {
    size_t requested;
    size_t reserved;
  };
  // Requests below 65536 get the 512 KiB default. Larger ones are rounded up: 65537 to 2 * 65536 =
  // 131072, and 1000000 to 16 * 65536 = 1048576.
  const Case cases[] = {
      {0, 512 * 1024}, {65535, 512 * 1024}, {65536, 65536}, {65537, 131072}, {1000000, 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    TnxMemoryStream stream(c.requested);
    EXPECT_EQ(stream.Reserved(), c.reserved);
    EXPECT_EQ(stream.Committed(), 0u);
  }
}

TEST(MemoryStream, GrowingCommitsIn4KiBStepsWithoutMovingTheData) {
  TnxMemoryStream stream(65536);
  const uint8_t* start = nullptr;
  std::vector<uint8_t> chunk(1000);
  for (int i = 0; i < 60; ++i) {  // 60,000 bytes: inside the first reservation
    std::memset(chunk.data(), i, chunk.size());
    stream.Write(chunk.data(), chunk.size());
    // Taken after the first write, because a new stream has nothing committed.
    if (start == nullptr) start = stream.Memory();
    EXPECT_EQ(stream.Memory(), start);
    EXPECT_EQ(stream.Committed() % 4096, 0u);
    EXPECT_GE(stream.Committed(), stream.Size());
    // With the two checks above this pins the committed size to Size() rounded up to 4096: after
    // five chunks, 5000 bytes need 8192, which is below 5000 + 4096 = 9096.
    EXPECT_LT(stream.Committed(), static_cast<size_t>(stream.Size()) + 4096);
  }
  EXPECT_EQ(stream.RegionCount(), 1u);
  // Past the reservation: more regions; the bytes written before are all still there.
  for (int i = 60; i < 300; ++i) {
    std::memset(chunk.data(), i, chunk.size());
    stream.Write(chunk.data(), chunk.size());
  }
  EXPECT_GT(stream.RegionCount(), 1u);
  EXPECT_EQ(stream.Size(), 300000);
  for (int i = 0; i < 300; ++i) {
    // memset stores only the low byte of i, so chunk 256 holds 0 and chunk 299 holds 43.
    ASSERT_EQ(stream.Memory()[i * 1000], i & 0xFF);
    ASSERT_EQ(stream.Memory()[i * 1000 + 999], i & 0xFF);
  }
  // The first region is still readable for pointers taken earlier.
  EXPECT_EQ(start[59999], 59);
}

TEST(MemoryStream, ReadSeekAndSize) {
  TnxMemoryStream stream;
  stream.Write("abcdef", 6);
  EXPECT_EQ(stream.Seek(-4, TnxSeekOrigin::End), 2);
  char buffer[8] = {};
  // Only four bytes are left after position 2, so the read comes back short; the zeroed buffer
  // supplies the terminator for the string comparison.
  EXPECT_EQ(stream.Read(buffer, 8), 4u);
  EXPECT_STREQ(buffer, "cdef");
  EXPECT_EQ(stream.Read(buffer, 1), 0u);
  stream.Seek(2, TnxSeekOrigin::Current);  // 8: beyond the end
  stream.Write("z", 1);
  EXPECT_EQ(stream.Size(), 9);
  EXPECT_EQ(stream.Memory()[6], 0);
  EXPECT_EQ(stream.Memory()[7], 0);
  stream.SetSize(3);
  EXPECT_EQ(stream.Position(), 3);
  // Index 3 held 'd' before the cut to 3, so growing again must clear it instead of bringing the
  // old byte back.
  stream.SetSize(5);
  EXPECT_EQ(stream.Memory()[3], 0) << "grown bytes read as zero";
  EXPECT_THROW(stream.Seek(-1, TnxSeekOrigin::Beginning), EnxMemoryStream);
  EXPECT_THROW(stream.SetSize(-1), EnxMemoryStream);
}

TEST(Writer, PropertiesRoundTripAndOtherVersionsAreRefused) {
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    writer.WriteInteger("Timeout", -15000);
    writer.WriteString("Name", "Server Engine");
    writer.WriteBoolean("Enabled", true);
    writer.Finish();
  }
  stream.SetPosition(0);
  auto properties = nxReadProperties(stream);
  // std::get throws when the variant holds another alternative, so the stored kind is checked
  // along with the value.
  EXPECT_EQ(std::get<int64_t>(properties.at("Timeout")), -15000);
  EXPECT_EQ(std::get<std::string>(properties.at("Name")), "Server Engine");
  EXPECT_TRUE(std::get<bool>(properties.at("Enabled")));

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case bad[] = {
      {"version 2", {2, 0, 0, 0}},
      {"version 0", {0, 0, 0, 0}},
      {"empty", {}},
      {"truncated", {1, 4, 0, 'N', 'a'}},
      {"unknown kind", {1, 1, 0, 'x', 9}},
      {"text longer than the stream", {1, 1, 0, 'x', 2, 0xFF, 0xFF, 0, 0, 'a'}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    TnxMemoryStream damaged;
    // data() of an empty vector may be null, so that case skips the write and reads a stream of
    // length 0.
    if (!c.bytes.empty()) damaged.Write(c.bytes.data(), c.bytes.size());
    damaged.SetPosition(0);
    try {
      nxReadProperties(damaged);
      ADD_FAILURE() << "accepted";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxe_IncompatibleStream);
      EXPECT_EQ(e.ErrorText(), "Incompatible stream");
    }
  }
}

}  // namespace
}  // namespace tessera

/*
 * Pins down how the fault file system models a disk, by writing through its handles and reading
 * the real file back. Writes show in the file at once but stay volatile until a flush or
 * write-through makes them durable; Crash then cuts the file back to its durable image plus as
 * many volatile changes as it is told to keep. The parameterized test checks that image, the
 * countdown test checks armed faults and the frozen state after a crash, and the last one checks
 * flush scope and renames.
 */
#include "support/fault/fault_file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/journal/journal_test_support.h"

namespace tessera {
namespace {

using testing::FaultFileSystem;
using testing::JournalScratchDir;
using testing::ReadWholeFile;
using testing::WriteWholeFile;
using Op = FaultFileSystem::Operation;
using Fault = FaultFileSystem::Fault;

// What a file holds after a few calls and a crash that keeps `keep` volatile changes.
struct ModelCase {
  const char* name;
  bool writeThrough;
  bool flushAfterFirst;  // flush between the two writes
  // Changes are kept from the oldest on: with 1, the unflushed XY survives and Z is lost, giving
  // "XYcd".
  size_t keep;
  std::string expected;  // "abcd" before; the writes put "XY" at 0 and "Z" at 4
};

class FaultModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FaultModelTest, CrashKeepsTheDurableImage) {
  const ModelCase& c = GetParam();
  JournalScratchDir dir;
  const std::string path = dir.File("f");
  // Written around the fault file system, yet these bytes count as durable: with nothing kept, the
  // crash brings back "abcd".
  WriteWholeFile(path, {'a', 'b', 'c', 'd'});
  FaultFileSystem fs;
  {
    platform::FileHandle handle;
    platform::OpenOptions options;
    options.access = platform::FileAccess::kReadWrite;
    options.writeThrough = c.writeThrough;
    ASSERT_EQ(fs.Open(path, options, &handle), 0);
    size_t done = 0;
    ASSERT_EQ(handle.WriteAt("XY", 2, 0, &done), 0);
    // The flush covers XY only; Z comes after it and is lost with keep 0, so "XYcd" is left.
    if (c.flushAfterFirst) {
      ASSERT_EQ(handle.Flush(), 0);
    }
    ASSERT_EQ(handle.WriteAt("Z", 1, 4, &done), 0);
  }
  EXPECT_EQ(ReadWholeFile(path), (std::vector<uint8_t>{'X', 'Y', 'c', 'd', 'Z'}));
  // The handle is closed by now, which makes nothing durable by itself: NothingFlushed still ends
  // as "abcd".
  fs.Crash(c.keep);
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Model, FaultModelTest,
                         ::testing::Values(ModelCase{"NothingFlushed", false, false, 0, "abcd"},
                                           ModelCase{"FirstWriteOnly", false, false, 1, "XYcd"},
                                           ModelCase{"AllWritten", false, false,
                                                     FaultFileSystem::kKeepAll, "XYcdZ"},
                                           ModelCase{"Flushed", false, true, 0, "XYcd"},
                                           ModelCase{"WriteThrough", true, false, 0, "XYcdZ"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FaultFileSystemTest, CountdownFaults) {
  const struct {
    Fault fault;
    int error;
    // Bytes the hit 4-byte write reports: 2 when half of it went through, although the call
    // returns an error.
    size_t done;
    bool frozen;
  } cases[] = {
      {Fault::kFail, EIO, 0, false},
      {Fault::kCutShort, ENOSPC, 2, false},
      {Fault::kCrash, EIO, 0, true},
      {Fault::kTornCrash, EIO, 2, true},
  };
  for (const auto& c : cases) {
    JournalScratchDir dir;
    FaultFileSystem fs;
    platform::FileHandle handle;
    platform::OpenOptions options;
    options.access = platform::FileAccess::kReadWrite;
    options.creation = platform::FileCreation::kCreateAlways;
    ASSERT_EQ(fs.Open(dir.File("f"), options, &handle), 0);
    // Counting starts here: "ab" passes as call 1, "wxyz" is hit as call 2.
    fs.Arm(Op::kWrite, 2, c.fault);
    size_t done = 0;
    EXPECT_EQ(handle.WriteAt("ab", 2, 0, &done), 0);
    EXPECT_FALSE(fs.Fired());
    EXPECT_EQ(handle.WriteAt("wxyz", 4, 2, &done), c.error);
    EXPECT_EQ(done, c.done);
    EXPECT_TRUE(fs.Fired());
    EXPECT_EQ(fs.Frozen(), c.frozen);
    // After a crash fault nothing reaches the disk any more.
    EXPECT_EQ(handle.WriteAt("q", 1, 0, &done), c.frozen ? EIO : 0);
    EXPECT_EQ(handle.Flush(), c.frozen ? EIO : 0);
    EXPECT_EQ(fs.DeleteFile(dir.File("f")) == 0, !c.frozen);
    // Refused writes count too, so the total is 3 whether frozen or not.
    EXPECT_EQ(fs.Calls(Op::kWrite), 3u);
    handle.Close();
  }
}

TEST(FaultFileSystemTest, FlushOnlyMakesItsOwnFileDurable) {
  JournalScratchDir dir;
  FaultFileSystem fs;
  platform::OpenOptions options;
  options.access = platform::FileAccess::kReadWrite;
  options.creation = platform::FileCreation::kCreateAlways;
  {
    platform::FileHandle a, b;
    ASSERT_EQ(fs.Open(dir.File("a"), options, &a), 0);
    ASSERT_EQ(fs.Open(dir.File("b"), options, &b), 0);
    size_t done = 0;
    ASSERT_EQ(a.WriteAt("1", 1, 0, &done), 0);
    ASSERT_EQ(b.WriteAt("2", 1, 0, &done), 0);
    ASSERT_EQ(a.Flush(), 0);
  }
  // The rename outlives the crash without a flush, while the unflushed "2" stays volatile under
  // the new name and is dropped.
  ASSERT_EQ(fs.RenameFile(dir.File("b"), dir.File("c")), 0);
  fs.Crash();
  EXPECT_EQ(ReadWholeFile(dir.File("a")), std::vector<uint8_t>{'1'});
  EXPECT_TRUE(ReadWholeFile(dir.File("c")).empty()) << "created durably, written volatile";
  EXPECT_FALSE(std::filesystem::exists(dir.File("b")));
}

}  // namespace
}  // namespace tessera

// Runs the table-file fuzz targets (fuzz/storage_targets.h) as plain tests on every seed of
// their corpora (fuzz/corpus/<target>/) and on every input that once made one crash
// (tests/storage/data/fuzz/<target>/): each must be refused or read through with the engines'
// exceptions, under the sanitizers too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/storage_targets.h"

namespace {

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"table_file", ostrevia_fuzz::RunTableFile},
    {"blob_tree", ostrevia_fuzz::RunBlobTree},
    {"journal", ostrevia_fuzz::RunJournal},
};

std::filesystem::path TestData() {
  const char* data = std::getenv("OSTREVIA_TEST_DATA");
  return data != nullptr ? std::filesystem::path(data)
                         : std::filesystem::path("tests/storage/data");
}

std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzInputsTest : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputsTest, SeedsAndFormerCrashesAreHandled) {
  const Target& target = GetParam();
  const std::filesystem::path seeds =
      TestData() / ".." / ".." / ".." / "fuzz" / "corpus" / target.name;
  const std::vector<std::filesystem::path> seedFiles = FilesIn(seeds);
  EXPECT_FALSE(seedFiles.empty()) << "no seeds in " << seeds;
  std::vector<std::filesystem::path> inputs = seedFiles;
  for (const auto& file : FilesIn(TestData() / "fuzz" / target.name)) inputs.push_back(file);
  for (const auto& file : inputs) {
    SCOPED_TRACE(file.string());
    const std::vector<uint8_t> bytes = ostrevia_fuzz::ReadBytes(file.string());
    EXPECT_EQ(target.run(bytes.data(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputsTest, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

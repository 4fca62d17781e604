// Writes the seed corpora of the table-file fuzz targets into the directory given (one
// subdirectory per target): make_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/storage_targets.h"

namespace {

void Write(const std::filesystem::path& directory, const std::string& name,
           const std::vector<uint8_t>& bytes) {
  // Missing parents are created too, so the corpus root need not exist beforehand; a directory
  // already there is no error, which lets several seeds share one subdirectory.
  std::filesystem::create_directories(directory);
  ostrevia_fuzz::WriteBytes((directory / name).string(), bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program name, so exactly one argument is accepted; otherwise nothing is
  // written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds CORPUS-DIRECTORY\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  Write(root / "table_file", "sample.nx1", ostrevia_fuzz::MakeSampleTable());
  Write(root / "table_file", "small.nx1", ostrevia_fuzz::MakeSampleTable(2));
  Write(root / "blob_tree", "sample-heap", ostrevia_fuzz::BlobTreeSeed());
  const std::vector<std::vector<uint8_t>> journals = ostrevia_fuzz::JournalSeeds();
  for (size_t i = 0; i < journals.size(); ++i) {
    // Names count from 1: journals[0] becomes "journal-1.n$1". With no journals, the subdirectory
    // is not created either.
    Write(root / "journal", "journal-" + std::to_string(i + 1) + ".n$1", journals[i]);
  }
  return 0;
}

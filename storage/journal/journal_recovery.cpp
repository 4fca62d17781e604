#include "storage/journal/journal_recovery.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "infra/endian.h"
#include "infra/error_codes.h"
#include "storage/file/posix_file.h"
#include "storage/file/file_header_layout.h"
#include "storage/journal/journal_file.h"

namespace tessera {

namespace {

// One record of a journal as the check pass found it.
struct RecordEntry {
  TnxJournalRecordHeader header;
  int64_t imagePosition = 0;
  std::string target;  // the resolved table file
};

// Raised for a journal that is broken or unsafe before anything was written: the journal is
// reported as failed (not as failed while applying).
class JournalRefused : public EnxJournalException {
 public:
  using EnxJournalException::EnxJournalException;
};

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool HasExtension(const std::string& name, const std::vector<std::string>& extensions) {
  for (const std::string& extension : extensions) {
    if (name.size() > extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      return true;
    }
  }
  return false;
}

// The table file a record may write into, or a refusal naming why not. `directory` is the
// resolved journal directory.
std::string ResolveTarget(const std::string& named, const std::string& directory,
                          const TnxJournalRecoveryContext& context,
                          const std::string& journalName) {
  const std::optional<std::string> resolved = RealPath(named);
  bool safe = resolved.has_value();
  if (safe) {
    const size_t slash = resolved->rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : resolved->substr(0, slash);
    struct stat info;
    safe = parent == directory && ::stat(resolved->c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           HasExtension(*resolved, context.tableExtensions);
  }
  if (!safe) {
    throw JournalRefused(nxe_InvalidParameter,
                         "Journal \"%s\" names \"%s\", which is not a table file in the "
                         "journal's directory; the journal was not applied",
                         journalName.c_str(), named.c_str());
  }
  return *resolved;
}

// Reads every record header of a complete journal and checks it before anything is applied.
std::vector<RecordEntry> ReadRecords(TnxBaseFile& journal, const std::string& directory,
                                     const TnxJournalRecoveryContext& context,
                                     const std::string& journalName) {
  std::vector<RecordEntry> records;
  const int64_t size = journal.Size();
  int64_t position = kJournalHeaderSize;
  uint8_t header[kJournalRecordHeaderSize];
  while (position < size) {
    RecordEntry entry;
    std::string problem;
    if (size - position < kJournalRecordHeaderSize) {
      problem = "record length";
    } else {
      journal.ReadAt(sizeof header, header, position);
      if (nxDecodeJournalRecordHeader(header, &entry.header, &problem) &&
          size - position - kJournalRecordHeaderSize < entry.header.BlockSize()) {
        problem = "record length";
      }
    }
    if (!problem.empty()) {
      throw JournalRefused(nxe_CannotOpenFile,
                           "Journal \"%s\" is corrupt: %s of the record at offset %lld",
                           journalName.c_str(), problem.c_str(), static_cast<long long>(position));
    }
    entry.target = ResolveTarget(entry.header.fileName, directory, context, journalName);
    entry.imagePosition = position + kJournalRecordHeaderSize;
    position = entry.imagePosition + entry.header.BlockSize();
    records.push_back(std::move(entry));
  }
  return records;
}

// True when the `size` (< 12) bytes at `bytes` are all that reached the disk of a header
// being written: zeros (the length got there, the bytes did not) or the first bytes of a fresh
// header ("NXJH", complete flag 0, a kind of 0 to 2).
bool IsUnwrittenHeader(const uint8_t* bytes, int64_t size) {
  if (std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; })) return true;
  for (int64_t i = 0; i < size; ++i) {
    const uint8_t expected = i < 4 ? static_cast<uint8_t>(kJournalHeaderSignature[i]) : 0;
    if (i == kJournalOffsetKind) {
      if (bytes[i] > static_cast<uint8_t>(TnxJournalKind::kBeforeImages)) return false;
    } else if (bytes[i] != expected) {
      return false;
    }
  }
  return true;
}

// What one table file of a journal looks like before anything is written into it.
struct TargetShape {
  uint32_t blockSizeCode = 0;
  uint32_t blockCount = 0;  // the count its header holds now
};

TargetShape ReadTargetShape(TnxBaseFile& file, const std::string& target,
                            const std::string& journalName) {
  uint8_t header[kHdrBlockCount + 4] = {};
  bool readable = false;
  if (file.Size() >= static_cast<int64_t>(sizeof header)) {
    file.ReadAt(sizeof header, header, 0);
    readable = std::memcmp(header, "NX!1", 4) == 0;
  }
  TargetShape shape;
  shape.blockSizeCode = getU32(header + kHdrBlockSizeCode);
  shape.blockCount = getU32(header + kHdrBlockCount);
  if (!readable || shape.blockSizeCode > kMaxBlockSizeCode) {
    throw JournalRefused(nxe_InvalidParameter,
                         "Journal \"%s\" names \"%s\", whose file header cannot be read; the "
                         "journal was not applied",
                         journalName.c_str(), target.c_str());
  }
  return shape;
}

// The block count an image of block 0 holds, or nullopt when the image is no file header.
std::optional<uint32_t> HeaderImageBlockCount(TnxBaseFile& journal, const RecordEntry& entry) {
  uint8_t header[kHdrBlockCount + 4];
  journal.ReadAt(sizeof header, header, entry.imagePosition);
  if (std::memcmp(header, "NX!1", 4) != 0) return std::nullopt;
  return getU32(header + kHdrBlockCount);
}

// Refuses, before anything is written, images that no commit of the tables could have
// journalled: of another block size than the table's, or of blocks beyond those the
// transaction could reach. A before image is of a block that existed before the transaction
// (so below the table's block count now, which only grows); an after image may also be of a
// block the transaction allocated, one for each after image at most. A header image must not
// count more blocks than that either. Returns, per table, the block count the applied block-0
// image sets (the length the file is cut back to when a commit is undone).
std::map<std::string, uint32_t> CheckBlockLimits(TnxBaseFile& journal,
                                                 const std::vector<RecordEntry>& records,
                                                 TnxJournalImageKind kind,
                                                 const std::map<std::string, TargetShape>& shapes,
                                                 const std::string& journalName) {
  std::map<std::string, uint32_t> afterImages;
  for (const RecordEntry& entry : records) {
    if (entry.header.imageKind == static_cast<uint8_t>(kind)) ++afterImages[entry.target];
  }
  std::map<std::string, uint32_t> headerCounts;
  for (const RecordEntry& entry : records) {
    if (entry.header.imageKind != static_cast<uint8_t>(kind)) continue;
    const TargetShape& shape = shapes.at(entry.target);
    uint64_t limit = shape.blockCount;
    if (kind == TnxJournalImageKind::kAfter) limit += afterImages[entry.target];
    const auto refuse = [&](const char* what, uint64_t value) {
      throw JournalRefused(nxe_InvalidParameter,
                           "Journal \"%s\" is corrupt: the record of block %u of \"%s\" %s %llu; "
                           "the journal was not applied",
                           journalName.c_str(), entry.header.blockNumber, entry.target.c_str(),
                           what, static_cast<unsigned long long>(value));
    };
    if (entry.header.blockSizeCode != shape.blockSizeCode) {
      refuse("has block-size code", entry.header.blockSizeCode);
    }
    if (entry.header.blockNumber >= limit) {
      refuse("lies beyond the blocks its transaction could reach, which end before block", limit);
    }
    if (entry.header.blockNumber == 0) {
      const std::optional<uint32_t> count = HeaderImageBlockCount(journal, entry);
      if (!count || *count == 0 || *count > limit) {
        refuse("holds a file header with a block count out of range, at most", limit);
      }
      headerCounts[entry.target] = *count;
    }
  }
  return headerCounts;
}

// Writes the images of one kind into their table files: each is opened once, exclusively, with
// write-through, its header read and every image checked (CheckBlockLimits) before the first
// is written, and closed at the end.
void ApplyRecords(TnxBaseFile& journal, const std::vector<RecordEntry>& records,
                  TnxJournalImageKind kind, const TnxJournalRecoveryContext& context,
                  platform::FileSystem& fileSystem, const std::string& journalName) {
  struct Target {
    std::unique_ptr<TnxBasePosixFile> file;
    std::string engineName;
  };
  std::map<std::string, Target> targets;
  std::map<std::string, TargetShape> shapes;
  for (const RecordEntry& entry : records) {
    if (entry.header.imageKind != static_cast<uint8_t>(kind)) continue;
    Target& target = targets[entry.target];
    if (target.file) continue;
    target.file = std::make_unique<TnxBasePosixFile>(entry.target, fileSystem);
    target.file->Open({.mode = TnxFileOpenMode::ReadWrite,
                       .share = TnxFileShareMode::Exclusive,
                       .writeThrough = true});
    shapes[entry.target] = ReadTargetShape(*target.file, entry.target, journalName);
  }
  const std::map<std::string, uint32_t> headerCounts =
      CheckBlockLimits(journal, records, kind, shapes, journalName);
  std::vector<uint8_t> image;
  for (const RecordEntry& entry : records) {
    if (entry.header.imageKind != static_cast<uint8_t>(kind)) continue;
    Target& target = targets[entry.target];
    if (entry.header.blockNumber != 0 && !entry.header.engineName.empty() &&
        target.engineName != entry.header.engineName) {
      std::unique_ptr<TnxBlockCipherHook> cipher;
      if (context.cipherFactory) cipher = context.cipherFactory(entry.header.engineName);
      if (!cipher) {
        throw EnxJournalException(nxe_InvalidParameter,
                                  "The encryption engine \"%s\" of table file \"%s\" is not "
                                  "available",
                                  entry.header.engineName.c_str(), entry.target.c_str());
      }
      target.file->SetEncryptionEngine(std::move(cipher));
      target.engineName = entry.header.engineName;
    }
    const uint32_t blockSize = entry.header.BlockSize();
    image.resize(blockSize);
    journal.ReadAt(blockSize, image.data(), entry.imagePosition);
    target.file->WriteBlockAt(blockSize, image.data(),
                              static_cast<int64_t>(entry.header.blockNumber) * blockSize);
  }
  for (auto& [name, target] : targets) {
    // Undoing a commit gives back the blocks it allocated: the file is cut to the block count
    // of the header written back (the blocks beyond it were written by the half-done commit).
    const auto count = headerCounts.find(name);
    if (kind == TnxJournalImageKind::kBefore && count != headerCounts.end()) {
      const int64_t length =
          static_cast<int64_t>(count->second) * (4096 << shapes.at(name).blockSizeCode);
      if (target.file->Size() > length) target.file->SetSize(length);
    }
    target.file->Close();
  }
}

}  // namespace

TnxJournalRecoveryResult nxRecoverJournals(const TnxJournalRecoveryContext& context,
                                           const std::string& directory) {
  platform::FileSystem& fileSystem =
      context.fileSystem != nullptr ? *context.fileSystem : platform::defaultFileSystem();
  if (!fileSystem.DirectoryExists(directory)) {
    throw EnxJournalException(nxe_AliasDirectoryMissing);
  }
  const std::string resolvedDirectory = RealPath(directory).value_or(directory);
  std::string prefix = directory;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';

  std::vector<platform::FileEntry> entries;
  const std::string pattern = "*." + std::string(kJournalExtension);
  if (const int error = fileSystem.FindFiles(directory, pattern, &entries); error != 0) {
    nxRaiseOSError<EnxJournalException>(nxe_ReadFailure, error, "listing the journals");
  }

  TnxJournalRecoveryResult result;
  for (const platform::FileEntry& entry : entries) {
    if (entry.attributes.directory) continue;
    const std::string journalName = prefix + entry.name;
    bool applying = false;
    try {
      TnxJournalFile journal(journalName, fileSystem);
      switch (journal.OpenForRecovery()) {
        case TnxJournalFile::Claim::Locked:
          break;
        case TnxJournalFile::Claim::InUse:
          // A live transaction is writing it, or finishing its commit.
          result.inUse.push_back(journalName);
          continue;
        case TnxJournalFile::Claim::NotRegular:
        case TnxJournalFile::Claim::Gone:
          continue;
      }
      const int64_t size = journal.Size();
      uint8_t bytes[kJournalHeaderSize] = {};
      journal.ReadAt(static_cast<size_t>(std::min<int64_t>(size, kJournalHeaderSize)), bytes, 0);
      TnxJournalHeader header;
      // A journal whose creation a crash interrupted: nothing, zeros or the first bytes of a
      // fresh header reached the disk (the header is flushed before any record is written,
      // so a longer file always starts with a whole header).
      const bool unwritten =
          size < kJournalHeaderSize
              ? IsUnwrittenHeader(bytes, size)
              : size == kJournalHeaderSize && std::all_of(std::begin(bytes), std::end(bytes),
                                                          [](uint8_t b) { return b == 0; });
      if (!unwritten && (size < kJournalHeaderSize || !nxDecodeJournalHeader(bytes, &header))) {
        throw EnxJournalException(nxe_CannotOpenFile,
                                  "\"%s\" is not a Tessera formatted file, or its file header "
                                  "is corrupt",
                                  journalName.c_str());
      }
      // Only a flag with every bit set is complete: anything else (a crash may tear the write
      // of the flag) means CompleteJournal never returned, so no table block was written.
      if (unwritten || header.completeFlag != kJournalComplete) {
        if (const int error = journal.DeleteAndClose(); error != 0) {
          nxRaiseOSError<EnxJournalException>(nxe_WriteFailure, error, "deleting a journal");
        }
        result.skipped.push_back(journalName);
        if (context.hook != nullptr) context.hook->JournalSkipped(journalName);
        continue;
      }
      if (header.kind > 2) {
        throw EnxJournalException(nxe_CannotOpenFile,
                                  "\"%s\" is not a Tessera formatted file, or its file header "
                                  "is corrupt",
                                  journalName.c_str());
      }

      TnxJournalKind kind = static_cast<TnxJournalKind>(header.kind);
      if (kind == TnxJournalKind::kBothImages) kind = context.configuredKind;
      bool afterImages = kind != TnxJournalKind::kBeforeImages;
      if (kind == TnxJournalKind::kBothImages && context.hook != nullptr) {
        afterImages = context.hook->ApplyAfterImages(journalName);
      }
      const TnxJournalImageKind imageKind =
          afterImages ? TnxJournalImageKind::kAfter : TnxJournalImageKind::kBefore;

      const std::vector<RecordEntry> records =
          ReadRecords(journal, resolvedDirectory, context, journalName);
      applying = true;
      ApplyRecords(journal, records, imageKind, context, fileSystem, journalName);
      applying = false;
      if (const int error = journal.DeleteAndClose(); error != 0) {
        nxRaiseOSError<EnxJournalException>(nxe_WriteFailure, error, "deleting a journal");
      }
      result.applied.push_back(journalName);
    } catch (const EnxBaseException& error) {
      // A journal that is not one stops recovery whatever the hook.
      if (error.ErrorCode() == nxe_CannotOpenFile &&
          dynamic_cast<const JournalRefused*>(&error) == nullptr) {
        throw;
      }
      result.failed.push_back(journalName);
      if (context.hook == nullptr) throw;
      if (applying && dynamic_cast<const JournalRefused*>(&error) == nullptr) {
        context.hook->ApplyFailed(journalName, error);
        throw EnxJournalRecoveryAborted(error.ErrorCode(), error.ErrorText());
      }
      context.hook->JournalFailed(journalName, error);
    }
  }
  return result;
}

}  // namespace tessera

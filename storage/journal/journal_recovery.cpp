#include "storage/journal/journal_recovery.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "infra/error_codes.h"
#include "storage/file/posix_file.h"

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

// Writes the images of one kind into their table files (each opened once, exclusively, with
// write-through, and closed at the end).
void ApplyRecords(TnxBaseFile& journal, const std::vector<RecordEntry>& records,
                  TnxJournalImageKind kind, const TnxJournalRecoveryContext& context,
                  platform::FileSystem& fileSystem) {
  struct Target {
    std::unique_ptr<TnxBasePosixFile> file;
    std::string engineName;
  };
  std::map<std::string, Target> targets;
  std::vector<uint8_t> image;
  for (const RecordEntry& entry : records) {
    if (entry.header.imageKind != static_cast<uint8_t>(kind)) continue;
    Target& target = targets[entry.target];
    if (!target.file) {
      target.file = std::make_unique<TnxBasePosixFile>(entry.target, fileSystem);
      target.file->Open(2, 0, false, true);
    }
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
  for (auto& [name, target] : targets) target.file->Close();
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
      TnxBasePosixFile journal(journalName, fileSystem);
      journal.Open(0, 0, false, false);
      const int64_t size = journal.Size();
      uint8_t bytes[kJournalHeaderSize] = {};
      if (size >= kJournalHeaderSize) journal.ReadAt(sizeof bytes, bytes, 0);
      TnxJournalHeader header;
      const bool neverWritten =
          std::all_of(std::begin(bytes), std::end(bytes), [](uint8_t b) { return b == 0; });
      if (!neverWritten && !nxDecodeJournalHeader(bytes, &header)) {
        throw EnxJournalException(nxe_CannotOpenFile,
                                  "\"%s\" is not a Tessera formatted file, or its file header "
                                  "is corrupt",
                                  journalName.c_str());
      }
      // Only a flag with every bit set is complete: anything else (a crash may tear the write
      // of the flag) means CompleteJournal never returned, so no table block was written.
      if (neverWritten || header.completeFlag != kJournalComplete) {
        journal.Close();
        if (const int error = fileSystem.DeleteFile(journalName); error != 0) {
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

      const std::vector<RecordEntry> records =
          ReadRecords(journal, resolvedDirectory, context, journalName);
      applying = true;
      ApplyRecords(journal, records,
                   afterImages ? TnxJournalImageKind::kAfter : TnxJournalImageKind::kBefore,
                   context, fileSystem);
      applying = false;
      journal.Close();
      if (const int error = fileSystem.DeleteFile(journalName); error != 0) {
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
      if (applying) {
        context.hook->ApplyFailed(journalName, error);
        throw EnxJournalRecoveryAborted(error.ErrorCode(), error.ErrorText());
      }
      context.hook->JournalFailed(journalName, error);
    }
  }
  return result;
}

}  // namespace tessera

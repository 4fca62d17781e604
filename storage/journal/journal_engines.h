// The journal engines of fail-safe transactions: before a commit writes any table block, the
// engine writes a journal file into the database directory holding the images a crash in the
// middle of the commit needs to be undone (before images) or redone (after images), and
// marks it complete; the file is deleted once every table file of the commit is flushed.
//
// Journal file states (this object moves it from one to the next):
//   absent      nothing written yet.                        OpenJournal -> open
//   open        "<number>.n$1" exists, its owner lock held (journal_file.h), header flushed
//               with complete flag 0; records may be appended. A crash leaves an incomplete
//               journal: no table file was touched.
//                                                          JournalBlock (stays), CompleteJournal
//   complete    every record flushed, then the header's complete flag 0xFFFFFFFF flushed.
//               Table blocks may now be written; a crash leaves a journal that recovery
//               applies (journal_recovery.h).
//   deleted     destruction, after the table files are flushed (or when the commit failed
//               before the journal was complete): the file is deleted first and the lock let
//               go after, so that recovery never finds the journal of a finished commit
//               unlocked. KeepForRecovery instead leaves a complete journal in place (and
//               unlocked) for the next opening of the directory.
//   kept        (engines made by nxJournalEngineFactory, while the factory lives) instead of
//               deleted after a commit that went through and journalled no block of an
//               encrypted file (its records are deciphered images): the complete flag cleared and
//               flushed, the file (and its owner lock) handed to the factory's keeper, which
//               gives it to the next engine's OpenJournal in place of a new file (the state is
//               then open again, the header already on disk) and deletes it when the factory
//               goes. Its records are those of the earlier commit; a crash leaves a journal
//               with complete flag 0, which recovery only deletes. Reusing the file spares
//               the creation, the header flush and the deletion, and while the records need
//               no more room than before, no flush of the journal changes its size.
// Invariants: 1. no table block of the commit is written before the state is complete
// (the buffer manager calls CompleteJournal first); 2. records follow each other without
// gaps from offset 12, each 524 bytes plus one block, up to the end of the file (a reused
// file is cut to its records before the complete flag is set); 3. the complete flag reaches
// the disk only after every record has; 4. a commit returns only once its journal is deleted
// or its cleared flag is on disk.
//
// The layout is in journal_format.h.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file/file_system.h"
#include "storage/journal/journal_file.h"
#include "storage/journal/journal_format.h"
#include "storage/journal/journal_recovery.h"
#include "storage/buffer/journal_engine.h"

namespace tessera {

// The journal file a finished commit left for the next one (the state "kept" above); one per
// factory. Thread-safety: every call takes the object's lock.
class TnxJournalKeeper {
 public:
  TnxJournalKeeper() = default;
  // Deletes the kept file (while its lock is held), if any.
  ~TnxJournalKeeper();
  TnxJournalKeeper(const TnxJournalKeeper&) = delete;
  TnxJournalKeeper& operator=(const TnxJournalKeeper&) = delete;

  struct Kept {
    std::unique_ptr<TnxJournalFile> file;  // open, owner lock held, complete flag 0 on disk
    std::string fileName;
    uint32_t slot = 0;  // the number taken in the file name
    TnxJournalKind kind = TnxJournalKind::kBothImages;
    int64_t length = 0;  // the file's length
  };
  // True when no file is kept (Keep would take one).
  bool Empty();
  // Takes `kept` unless a file is kept already (then returns false and leaves `kept` alone).
  bool Keep(Kept& kept);
  // The kept file, handed over; no file when none is kept.
  Kept Take();

 private:
  std::mutex lock_;
  Kept kept_;
};

// Writes journals with both images (kind 0); the base of the other two kinds.
// Thread-safety: used by the one thread that commits its transaction.
class Tnx1xJournalEngine : public TnxBaseJournalEngine {
 public:
  // `directory` is the database directory the journal file is created in; `fileSystem` must
  // outlive the object. Default: the POSIX file system.
  explicit Tnx1xJournalEngine(std::string directory,
                              platform::FileSystem& fileSystem = platform::defaultFileSystem());
  // Closes and deletes the journal file unless KeepForRecovery was called. When the file
  // cannot be deleted, its complete flag is cleared (so that recovery only deletes it).
  ~Tnx1xJournalEngine() override;

  // The kind written into the header; decides which images JournalBlock writes.
  virtual TnxJournalKind Kind() const { return TnxJournalKind::kBothImages; }

  // The full name of the journal file ("" before OpenJournal).
  const std::string& JournalFileName() const { return fileName_; }
  const std::string& Directory() const { return directory_; }

  // Creates "<number>.n$1" in the directory, the number being the lowest one no other live
  // journal engine of this process uses and no file of the directory has (a name another
  // process takes first is skipped), holding the file's owner lock from its creation on;
  // writes the header (complete flag 0, Kind()) and flushes it to disk. With a keeper that
  // holds a file of the same kind, that file is taken instead (its header is on disk already).
  // Called again (a commit retried after a failure) it starts a fresh journal. Errors: the
  // file layer's (9221, 9218).
  void OpenJournal(TnxBaseTransaction& transaction) override;
  // Appends a before-image record (kinds 0 and 2; not for a new block) and an after-image
  // record (kinds 0 and 1). Requires: OpenJournal succeeded.
  // Errors: 9986 when the table file's full name or its encryption engine name is longer than
  // 255 bytes (it could not be named in the record); the file layer's write errors.
  void JournalBlock(TnxBaseTransaction& transaction, const TnxJournalBlock& block) override;
  // A new block has no before image: only the kinds with after images record it.
  bool RecordsNewBlocks() const override { return Kind() != TnxJournalKind::kBeforeImages; }
  // Writes the records still gathered, cuts off those of an earlier commit a reused file holds
  // beyond them, flushes, rewrites the header with the complete flag set and flushes again.
  void CompleteJournal() override;
  // With a keeper that has room (and a factory that still lives), and no record of a file with
  // an encryption engine (records hold deciphered images, which must not outlive the commit):
  // clears the complete flag, flushes it and hands the file to the keeper; otherwise nothing
  // (the destruction deletes the file). Errors: the file layer's write and flush errors.
  void FinishJournal() override;
  void KeepForRecovery() override { keep_ = true; }

  // Where the journal file goes after a commit that went through: kept for the next engine
  // instead of deleted (see "kept" above). Default: none (the file is deleted).
  void SetKeeper(std::shared_ptr<TnxJournalKeeper> keeper) { keeper_ = std::move(keeper); }

  // Recovers the journals of a database directory (nxRecoverJournals, journal_recovery.h).
  static TnxJournalRecoveryResult Recover(const TnxJournalRecoveryContext& context,
                                          const std::string& directory) {
    return nxRecoverJournals(context, directory);
  }

 private:
  void AppendRecord(const TnxJournalBlock& block, TnxJournalImageKind kind,
                    std::span<const uint8_t> image);
  void Discard() noexcept;
  void WritePending();

  std::string directory_;
  platform::FileSystem& fileSystem_;
  std::unique_ptr<TnxJournalFile> file_;
  std::string fileName_;
  std::shared_ptr<TnxJournalKeeper> keeper_;
  int64_t position_ = 0;  // where the next record goes
  int64_t length_ = 0;    // the file's length (a reused file: its earlier records' end)
  bool complete_ = false;  // CompleteJournal returned
  bool holdsCipheredImages_ = false;  // a record is of a file with an encryption engine
  std::vector<uint8_t> pending_;  // records not written yet, to go at position_
  uint32_t slot_ = 0;     // the number in the file name; 0 = none taken
  bool keep_ = false;
};

// Kind 1: after images only; recovery redoes the commit.
class Tnx1xCommitJournalEngine : public Tnx1xJournalEngine {
 public:
  using Tnx1xJournalEngine::Tnx1xJournalEngine;
  TnxJournalKind Kind() const override { return TnxJournalKind::kAfterImages; }
};

// Kind 2: before images only; recovery undoes the commit. The server's default.
class Tnx1xRollbackJournalEngine : public Tnx1xJournalEngine {
 public:
  using Tnx1xJournalEngine::Tnx1xJournalEngine;
  TnxJournalKind Kind() const override { return TnxJournalKind::kBeforeImages; }
};

// The class the server engine uses when its settings name none.
inline constexpr std::string_view kDefaultJournalEngineClass = "Tnx1xRollbackJournalEngine";

// The registered journal engine classes by name ("Tnx1xJournalEngine",
// "Tnx1xCommitJournalEngine", "Tnx1xRollbackJournalEngine"; matched ignoring ASCII case, as
// class names are): true and `*kind` for a registered one.
bool nxJournalEngineClassKind(std::string_view className, TnxJournalKind* kind);

// Makes an engine of a registered class. Errors: 9986 "Journal engine class \"<name>\" is
// not registered" for any other name.
std::unique_ptr<Tnx1xJournalEngine> nxCreateJournalEngine(
    std::string_view className, std::string directory,
    platform::FileSystem& fileSystem = platform::defaultFileSystem());

// The factory to set on the buffer manager: every fail-safe transaction gets an engine of
// `className` writing into `directory`. The class is checked here (same error as above).
TnxJournalEngineFactory nxJournalEngineFactory(
    std::string_view className, std::string directory,
    platform::FileSystem& fileSystem = platform::defaultFileSystem());

}  // namespace tessera

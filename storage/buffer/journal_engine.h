// The points at which a commit talks to the journal of a fail-safe transaction.
//
// A fail-safe transaction owns one journal engine object. The buffer manager calls it while
// committing the outermost level:
//
//   OpenJournal      once, before any block of the commit is journaled;
//   JournalBlock     for every changed block of a non-temporary file, in the transaction's
//                    list order;
//   CompleteJournal  once all blocks are journaled; only after it returns is any table block
//                    written;
//   FinishJournal    once every file of the commit has been flushed: ends the journal so that
//                    no recovery undoes or redoes the commit any more (an engine may do that
//                    in its destruction instead); when it fails, the commit fails as one whose
//                    table writes failed (KeepForRecovery follows);
//   destruction      after FinishJournal (or when the transaction rolls back): closes and
//                    deletes the journal file, or hands it on as FinishJournal arranged;
//   KeepForRecovery  instead, when writing the table files failed after the journal was
//                    complete: the journal file must stay where it is so that the next opening
//                    of the directory can recover the half-written commit.
//
// Without a journal engine (no factory configured, or the factory returns none) the commit
// calls nothing: the hooks do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace tessera {

class TnxBaseFile;
class TnxBaseTransaction;

// One changed block as the journal sees it at commit time. Both images are in memory for the
// duration of the call and unencrypted.
struct TnxJournalBlock {
  const TnxBaseFile* file = nullptr;  // the table file the block belongs to
  uint32_t blockNumber = 0;
  uint32_t blockSizeCode = 0;  // 0..4, block size 4096 << code
  bool isNew = false;          // allocated by this transaction: the file does not hold it yet
  // The committed image (what a rollback journal restores); empty for a new block.
  std::span<const uint8_t> committedImage;
  // The transaction's image (what a commit journal re-applies).
  std::span<const uint8_t> privateImage;
};

// Base of the journal engines (the journal file's name, and the three journal kinds, come with
// the journal itself). Thread-safety: used by the one thread that commits its transaction.
class TnxBaseJournalEngine {
 public:
  TnxBaseJournalEngine() = default;
  TnxBaseJournalEngine(const TnxBaseJournalEngine&) = delete;
  TnxBaseJournalEngine& operator=(const TnxBaseJournalEngine&) = delete;
  // Closes and deletes the journal file, unless KeepForRecovery was called.
  virtual ~TnxBaseJournalEngine() = default;

  // Creates the journal file and writes its header marked incomplete, flushed to disk.
  // Errors: the file layer's operating-system errors; the commit then does not take place.
  virtual void OpenJournal(TnxBaseTransaction& transaction) = 0;
  // Appends the records for one block. Requires: OpenJournal succeeded.
  virtual void JournalBlock(TnxBaseTransaction& transaction, const TnxJournalBlock& block) = 0;
  // Whether JournalBlock records anything for a new block (isNew). When not, the commit need not
  // read back the new blocks it has already written to their places in the file just to show
  // them here.
  virtual bool RecordsNewBlocks() const { return true; }
  // Marks the journal complete, flushed to disk.
  virtual void CompleteJournal() = 0;
  // Every table file of the commit is flushed. Errors: the file layer's; the journal may then
  // still be complete on disk, and the commit is reported failed. Default: nothing (the
  // destruction deletes the file).
  virtual void FinishJournal() {}
  // Writing the table files failed after CompleteJournal: the journal file is to be left in
  // place for recovery when this object is destroyed.
  virtual void KeepForRecovery() = 0;
};

// Makes the journal engine of a fail-safe transaction when it begins; may return nullptr (for
// example for a read-only or in-memory directory), and the transaction then has none.
using TnxJournalEngineFactory =
    std::function<std::unique_ptr<TnxBaseJournalEngine>(TnxBaseTransaction& transaction)>;

}  // namespace tessera

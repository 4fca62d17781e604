// Recovery of the journals a crash left in a database directory: run once per directory when
// the first database opens it (not for an in-memory or read-only directory). Every "*.n$1"
// file is examined in listing order: an incomplete journal (no table file was touched) is
// only deleted; a complete one has its before images (undo) or after images (redo) written
// back into the table files, and is then deleted.
//
// A journal record names the table file it restores. An image is written only into a table
// file that lies in the journal's own directory: the name is resolved (realpath, so ".." and
// symbolic links are followed) and must end up directly inside the resolved directory, name
// an existing regular file and carry a table file extension. A journal naming anything else
// is not applied at all (it is checked whole before the first image is written), reported to
// the hook as failed, and left in place: a journal file is outside input, and applying it
// must not let it write elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/exception.h"
#include "platform/file/file_system.h"
#include "storage/file/base_file.h"
#include "storage/journal/journal_format.h"

namespace tessera {

// Where recovery tells the server engine what happened. The four notifications are all it
// needs; every one is called on the thread running Recover.
class TnxJournalRecoveryHook {
 public:
  virtual ~TnxJournalRecoveryHook() = default;
  // A complete journal with both images, and the configured journal class has both too:
  // true to redo the commit (after images), false to undo it (before images).
  virtual bool ApplyAfterImages(const std::string& journalName) = 0;
  // An incomplete journal was found; it is deleted without applying anything.
  virtual void JournalSkipped(const std::string& journalName) = 0;
  // Writing the images of a journal failed: recovery ends (EnxJournalRecoveryAborted) once
  // this returns; the journal stays where it is.
  virtual void ApplyFailed(const std::string& journalName, const EnxBaseException& error) = 0;
  // Any other failure on one journal (it could not be opened or read, it names a file outside
  // its directory, it could not be deleted): the journal stays, recovery goes on with the next.
  virtual void JournalFailed(const std::string& journalName, const EnxBaseException& error) = 0;
};

// Makes the cipher of an encrypted table file from its encryption engine name (the engines of
// selector 0); nullptr when the engine is not known.
using TnxRecoveryCipherFactory =
    std::function<std::unique_ptr<TnxBlockCipherHook>(const std::string& engineName)>;

struct TnxJournalRecoveryContext {
  // Default: the POSIX file system. Must outlive the call.
  platform::FileSystem* fileSystem = nullptr;
  // Default: none (failures are passed on to the caller, kind-0 journals are redone).
  TnxJournalRecoveryHook* hook = nullptr;
  // The kind of the configured journal class, used for journals with both images.
  // Default: before images (the default class, Tnx1xRollbackJournalEngine).
  TnxJournalKind configuredKind = TnxJournalKind::kBeforeImages;
  // Default: none (a journal of an encrypted table then fails to apply).
  TnxRecoveryCipherFactory cipherFactory;
  // The extensions (with the full stop) a table file may have. Default: ".nx1".
  std::vector<std::string> tableExtensions = {".nx1"};
};

// Raised when a failure while applying a journal ended recovery after the hook was told.
// Carries the original error's code and text.
class EnxJournalRecoveryAborted : public EnxServerException {
 public:
  using EnxServerException::EnxServerException;
};

// What one Recover call did, journal full names in the order they were examined.
struct TnxJournalRecoveryResult {
  std::vector<std::string> applied;  // complete journals written back and deleted
  std::vector<std::string> skipped;  // incomplete journals, deleted
  std::vector<std::string> failed;   // journals left in place after a failure
  std::vector<std::string> inUse;    // journals a live transaction owns, left alone
};

// Recovers every journal of `directory`.
// Errors: 10018 "The alias references a directory that does not exist."; 9992 "\"<journal>\"
// is not a Tessera formatted file, or its file header is corrupt" for a journal whose header
// is not a journal header (recovery stops there, the file stays); EnxJournalRecoveryAborted
// after ApplyFailed. Without a hook, the first failure of any kind is passed on.
// A journal is examined only when recovery can take its owner lock (journal_file.h) without
// waiting: one a live transaction holds is left alone (listed in inUse). Anything that is not
// a regular file (a FIFO named like a journal) is passed over without being opened for good.
// A journal whose creation a crash interrupted before the header reached the disk is deleted
// as incomplete: an empty file, or one shorter than the 12-byte header whose bytes are zeros
// or the first bytes of a fresh header, or 12 zero bytes; any other short file stops recovery
// with the 9992 message. So is a journal whose complete flag has any value but 0xFFFFFFFF (a
// torn write of the flag): deleted as incomplete.
// Before a complete journal is applied, every image to be written is checked against its table
// file: the table's header must be readable, the image of the table's block size, and its
// block number below the blocks the transaction could reach (the table's block count for a
// before image; that count plus the number of after images for an after image); a journal
// that fails is refused like one naming a file outside the directory. Undoing a commit (before
// images) cuts each table file back to the block count of its header image.
TnxJournalRecoveryResult nxRecoverJournals(const TnxJournalRecoveryContext& context,
                                           const std::string& directory);

}  // namespace tessera

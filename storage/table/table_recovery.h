// What opening a database directory does before any table of it is used: the journals a crash
// left there are recovered, and transactions that journal their commits write into it.
//
// Thread-safety: the functions are reentrant; recovery of one directory must not overlap with
// tables of that directory being open (the caller runs it first).
#pragma once

#include <string>
#include <vector>

#include "platform/file/file_system.h"
#include "storage/buffer/journal_engine.h"

namespace tessera {

// What recovery of a directory did: the full names of the journals applied (written back into
// their tables and deleted), skipped (incomplete, deleted), left in place after a failure, and
// left alone because a live transaction (of this or another process) owns them.
struct TnxDirectoryRecovery {
  std::vector<std::string> applied;
  std::vector<std::string> skipped;
  std::vector<std::string> failed;
  std::vector<std::string> inUse;
};

// Recovers every journal of `directory` as the server does when a database opens it: before
// images undone (the default journal class), tables with the ".nx1" extension, enciphered
// tables through the encryption engines of selector 0 with the process's pass phrases.
// Errors: 10018 for a directory that does not exist; the recovery errors (9992 for a file
// named like a journal that is none; a journal that cannot be applied).
TnxDirectoryRecovery nxRecoverTableDirectory(const std::string& directory);

// The journal engine factory for the buffer manager of tables in `directory`: fail-safe
// transactions get an engine of the server's default journal class writing into it.
// `fileSystem` must outlive the factory and the engines it makes.
TnxJournalEngineFactory nxTableJournalFactory(
    const std::string& directory, platform::FileSystem& fileSystem = platform::defaultFileSystem());

}  // namespace tessera

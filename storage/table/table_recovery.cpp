/*
 * Runs journal recovery for a directory, taking ciphers from the process's encryption engines, and
 * supplies the factory through which later transactions journal their commits into that directory.
 */
#include "storage/table/table_recovery.h"

#include "storage/crypto/encryption_engine.h"
#include "storage/format/engine_registry.h"
#include "storage/journal/journal_engines.h"

namespace tessera {

TnxDirectoryRecovery nxRecoverTableDirectory(const std::string& directory) {
  TnxJournalRecoveryContext context;
  context.cipherFactory = [](const std::string& engineName) -> std::unique_ptr<TnxBlockCipherHook> {
    // The registry is asked first and the names are searched, so that CreateEngine runs only for a
    // listed engine; otherwise the answer is a null cipher.
    if (!EncryptionEngines().HasRegistry(0)) return nullptr;
    for (const std::string& name : EncryptionEngines().Names(0)) {
      if (EngineNamesEqual(name, engineName)) return CreateEngine(engineName, 0);
    }
    return nullptr;
  };
  const TnxJournalRecoveryResult result = Tnx1xJournalEngine::Recover(context, directory);
  return {result.applied, result.skipped, result.failed, result.inUse};
}

TnxJournalEngineFactory nxTableJournalFactory(const std::string& directory,
                                              platform::FileSystem& fileSystem) {
  return nxJournalEngineFactory(kDefaultJournalEngineClass, directory, fileSystem);
}

}  // namespace tessera

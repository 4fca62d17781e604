// TnxServerEngine: the in-process database server. A state component (Inactive -> Stopped ->
// Started) that owns one buffer manager through which every table file of every folder is
// read and written, the sessions, and one folder per directory in use (server/server_objects.h
// has the object classes).
//
// States: Prepare (Inactive -> Stopped) creates the buffer manager with the memory limit and
// the temporary store; Start needs nothing more; Stop frees every session (with their
// databases and cursors), then every folder (closing every table file); Unprepare frees the
// buffer manager. SessionOpen needs the started state.
//
// Quick start (error codes ignored for brevity; every call answers one):
//
//   TnxServerEngine engine(nullptr);
//   engine.SetActive(true);                          // Inactive -> Started
//   TnxAbstractSession* session = nullptr;
//   engine.SessionOpen(session, "", 10000, "");      // time-out 10 s for lock waits
//   TnxAbstractDatabase* database = nullptr;
//   session->DatabaseOpen(database, kNxDatabaseByPath, directory, nxomReadWrite, nxsmShared,
//                         10000);                    // journal recovery on first open
//   TnxAbstractCursor* cursor = nullptr;
//   if (database->CursorOpen(cursor, "dati", nullptr, 10000, nxsmShared, nxomReadWrite) != 0)
//     report(database->LastErrorMessage());          // names the file and what to do
//   std::vector<uint8_t> record(cursor->RecordLength());
//   cursor->RecordGetNext(nxltNoLock, record.data());
//   delete cursor; delete database; delete session;  // or leave them to the engine
//   engine.SetActive(false);                          // closes every table file
//
// Thread-safety: the property setters and state changes from one thread while no session
// works; SessionOpen and the objects' operations from any thread (one thread per session at a
// time).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "infra/component/state_component.h"
#include "infra/sync/padlock.h"
#include "platform/file/file_system.h"
#include "server/server_abstract.h"

namespace tessera {

class TnxBufferManager;
class TnxServerSession;
class TnxServerFolder;

// Engine options (bit = ordinal).
enum class TnxServerEngineOption : uint32_t {
  seoReadOnly = 0,              // folders on disk are read-only (writes answer 10501)
  seoForceFailSafe = 1,         // every non-snapshot transaction on disk is journalled
  seoCloseInactiveFolders = 2,  // a folder goes when its last database closes
  seoCloseInactiveTables = 3,   // an open table goes when its last cursor closes
  seoInMemOnly = 4,             // every folder is in memory only
  seoIsSecure = 5,              // sessions must be authenticated by an extender (10036)
};
using TnxServerEngineOptions = uint32_t;
constexpr TnxServerEngineOptions nxOption(TnxServerEngineOption option) {
  return 1u << static_cast<uint32_t>(option);
}

class TnxServerEngine : public TnxStateComponent, public TnxBaseServerEngine {
 public:
  explicit TnxServerEngine(TnxComponentBase* owner);
  // Deactivates (closing every session, folder and file).
  ~TnxServerEngine() override;

  // ---- Published properties (setters require the engine inactive, except ServerName and
  // Options) ----
  // Buffer-manager memory limit in MiB; <= 0 means half the physical memory. Default: -1.
  int32_t MaxRAM() const { return maxRAM_; }
  void SetMaxRAM(int32_t megabytes);
  // Directory of the temporary store; empty (after trimming) means the system's temporary
  // directory. Default: empty.
  const std::string& TempStorePath() const { return tempStorePath_; }
  void SetTempStorePath(const std::string& path);
  // Temporary store limit in MiB; < 0 automatic (the smallest of ten times the memory limit,
  // a third of the free space of the temporary volume, a third of its largest file). Default:
  // -1.
  int32_t TempStoreSize() const { return tempStoreSize_; }
  void SetTempStoreSize(int32_t megabytes);
  // Default: an owned TnxSimpleAliasHandler. nullptr removes it (alias operations and
  // DatabaseOpen by name then answer 12289). The handler is borrowed when set here.
  TnxBaseAliasHandler* AliasHandler() const { return aliasHandler_; }
  void SetAliasHandler(TnxBaseAliasHandler* handler);
  // Default: none.
  TnxBaseSqlEngine* SqlEngine() const { return sqlEngine_; }
  void SetSqlEngine(TnxBaseSqlEngine* engine);
  // Default: empty.
  const std::string& ServerName() const { return serverName_; }
  void SetServerName(const std::string& name) { serverName_ = name; }
  // Default: none.
  TnxServerEngineOptions Options() const { return options_.load(); }
  void SetOptions(TnxServerEngineOptions options) { options_.store(options); }
  bool HasOption(TnxServerEngineOption option) const { return (Options() & nxOption(option)) != 0; }
  // The renaming of the default alias handler follows the engine's name.
  void SetName(const std::string& name) override;

  // The file system every folder, table file and journal goes through (tests wrap it to
  // inject faults); must outlive the engine. Requires the engine inactive.
  // Default: the POSIX file system.
  platform::FileSystem& FileSystem() const { return *fileSystem_; }
  void SetFileSystem(platform::FileSystem* fileSystem);
  // Whether the first database open of a folder on disk runs journal recovery (the default
  // journal class, before images). Default: true.
  bool JournalRecovery() const { return journalRecovery_; }
  void SetJournalRecovery(bool enabled) { journalRecovery_ = enabled; }

  // ---- Monitors ----
  // Registers a monitor (borrowed; unregister before destroying it).
  void AddMonitor(TnxBaseEngineMonitor* monitor);
  void RemoveMonitor(TnxBaseEngineMonitor* monitor);
  const std::vector<TnxBaseEngineMonitor*>& Monitors() const override { return monitors_; }

  // ---- TnxBaseServerEngine ----
  int32_t SessionOpen(TnxAbstractSession*& session, const std::string& userName, int32_t timeout,
                      const std::string& password) override;
  int32_t SessionOpenVersioned(TnxAbstractSession*& session, const std::string& userName,
                               int32_t clientVersion, int32_t timeout,
                               const std::string& password) override;
  int32_t ConvertException(std::exception_ptr error, std::string& message) override;

  // "Sessions", "Databases", "Cursors", "Statements", "Folders", "Tables" (the usage counters),
  // then the buffer manager's entries, after the state component's.
  void GetStatistics(std::vector<std::pair<std::string, std::string>>& statistics) const override;

  // Usage counters (atomic).
  enum Counter { kSessions, kDatabases, kCursors, kStatements, kFolders, kTables, kCounterCount };
  int32_t UsageCount(Counter counter) const { return counters_[counter].load(); }
  void CountUp(Counter counter) { counters_[counter].fetch_add(1); }
  void CountDown(Counter counter) { counters_[counter].fetch_sub(1); }

  // ---- Engine-internal (used by the server objects) ----
  // The buffer manager; exists while Stopped or Started.
  TnxBufferManager& BufferManager() const { return *bufferManager_; }
  // Finds or creates the folder of a resolved path (in-memory paths as given).
  TnxServerFolder& FolderFor(const std::string& path);
  // Frees folders that have no database and no table in use.
  void CloseInactiveFolders();
  void CloseInactiveTables();
  void LinkSession(TnxServerSession* session);
  void UnlinkSession(TnxServerSession* session);
  void UnlinkFolder(TnxServerFolder* folder);
  // The memory limit and temporary store size in effect (after Prepare).
  uint32_t EffectiveMaxRAM() const { return effectiveMaxRAM_; }
  uint32_t EffectiveTempStoreSize() const { return effectiveTempStoreSize_; }

 protected:
  void scPrepare() override;
  void scUnprepare() override;
  void scStart() override;
  void scStop() override;

 private:
  void FreeAllSessions();
  void FreeAllFolders();

  int32_t maxRAM_ = -1;
  std::string tempStorePath_;
  int32_t tempStoreSize_ = -1;
  std::unique_ptr<TnxSimpleAliasHandler> ownAliasHandler_;
  TnxBaseAliasHandler* aliasHandler_ = nullptr;
  TnxBaseSqlEngine* sqlEngine_ = nullptr;
  std::string serverName_;
  std::atomic<TnxServerEngineOptions> options_{0};
  platform::FileSystem* fileSystem_;
  bool journalRecovery_ = true;
  std::vector<TnxBaseEngineMonitor*> monitors_;

  std::unique_ptr<TnxBufferManager> bufferManager_;
  uint32_t effectiveMaxRAM_ = 0;
  uint32_t effectiveTempStoreSize_ = 0;
  mutable TnxPadlock sessionPadlock_;
  std::vector<TnxServerSession*> sessions_;
  mutable TnxPadlock folderPadlock_;
  // Sorted by resolved path (compared exactly: Linux paths are case-sensitive; duplicates
  // refused).
  std::vector<TnxServerFolder*> folders_;
  std::atomic<int32_t> counters_[kCounterCount] = {};
};

}  // namespace tessera

/*
 * Implements the server engine, its sessions, the default alias list and the extender hooks that
 * the server objects share. A session call passes through Run, which lets the extenders refuse it,
 * does the work and turns exceptions into error codes. DatabaseOpen takes a longer path: alias to
 * directory, directory to a shared folder object, share-mode test, then recovery. Sessions and
 * folders sit in lists with a padlock each, and teardown goes from sessions to folders to the
 * buffer manager, because the earlier ones work through the later ones.
 */
#include "server/server_engine.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "infra/error_codes.h"
#include "infra/sync/deadline.h"
#include "server/server_cursor.h"
#include "server/server_objects.h"
#include "storage/buffer/buffer_manager.h"
#include "storage/file/base_file.h"
#include "storage/table/table_recovery.h"

namespace tessera {

namespace {

// The folder whose transaction manager numbers the transaction being begun on this thread.
thread_local TnxServerTransactionMgr* tlsNumberSource = nullptr;

// Alias names are ordered and matched without regard to case. This test and SameNoCase must use
// the same comparison, or the binary search in AliasAdd could miss a duplicate.
bool LessNoCase(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}
bool SameNoCase(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Cuts blanks at both ends and keeps those inside. For "  /t " begin is 2 and end is 3, so two
// characters are copied. Text made of blanks alone gives an empty string, which scPrepare takes as
// no path set.
std::string Trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// Tells whether a new open may coexist with an existing one; swapping the two sides gives the same
// answer. Example: a database open read-only with nxsmSharedRead refuses a read-write request, but
// accepts a read-only request that is itself shared or shared-read.
bool nxShareConflict(uint8_t openMode, uint8_t shareMode, uint8_t requestOpenMode,
                     uint8_t requestShareMode) {
  // Exclusive on either side conflicts whatever the open modes are, so even two readers are
  // refused.
  if (shareMode == nxsmExclusive || requestShareMode == nxsmExclusive) return true;
  // Any mode other than nxomReadOnly counts as writing.
  const bool requestWrites = requestOpenMode != nxomReadOnly;
  const bool otherWrites = openMode != nxomReadOnly;
  // Shared-read lets others only read: a writer meeting it, on either side, conflicts.
  if (shareMode == nxsmSharedRead && requestWrites) return true;
  if (requestShareMode == nxsmSharedRead && otherWrites) return true;
  return false;
}

// The pointer is borrowed and belongs to the calling thread. It has to be set on the thread that
// begins the transaction, and replaced before that manager is destroyed, because the number source
// installed in scPrepare calls through it.
void nxSetTransactionNumberSource(TnxServerTransactionMgr* source) { tlsNumberSource = source; }
TnxServerTransactionMgr* nxTransactionNumberSource() { return tlsNumberSource; }

// ---- Alias handler ----------------------------------------------------------------------------

int32_t TnxSimpleAliasHandler::AliasAdd(const std::string& alias, const std::string& path) {
  if (alias.empty()) return nxe_UnknownDatabase;
  TnxPortalWriteGuard guard(portal_);
  // The list is kept sorted by name. lower_bound finds the first entry not less than the new name,
  // so a duplicate can only be at that spot and one comparison settles it. With "Data" and "Sales"
  // present, adding "sales" lands on "Sales" and is refused.
  auto at = std::lower_bound(
      aliases_.begin(), aliases_.end(), alias,
      [](const TnxAliasDescriptor& d, const std::string& n) { return LessNoCase(d.name, n); });
  if (at != aliases_.end() && SameNoCase(at->name, alias)) return nxe_NameNotUnique;
  aliases_.insert(at, TnxAliasDescriptor{alias, path});
  return 0;
}

int32_t TnxSimpleAliasHandler::AliasDelete(const std::string& alias) {
  TnxPortalWriteGuard guard(portal_);
  for (auto it = aliases_.begin(); it != aliases_.end(); ++it) {
    if (SameNoCase(it->name, alias)) {
      // Erasing makes the iterator invalid, so the loop must end here. One erase is enough because
      // AliasAdd and AliasModify refuse duplicate names.
      aliases_.erase(it);
      return 0;
    }
  }
  return nxe_UnknownDatabase;
}

// Renames an alias, changes its path, or both; an empty argument keeps the current value. The
// checks come before the list is touched, so a refused change leaves it as it was.
int32_t TnxSimpleAliasHandler::AliasModify(const std::string& alias, const std::string& newName,
                                           const std::string& newPath) {
  TnxPortalWriteGuard guard(portal_);
  auto found = std::find_if(aliases_.begin(), aliases_.end(),
                            [&](const TnxAliasDescriptor& d) { return SameNoCase(d.name, alias); });
  if (found == aliases_.end()) return nxe_UnknownDatabase;
  // Name and path are copied, not referenced, because the erase below destroys the entry they come
  // from.
  const std::string name = newName.empty() ? found->name : newName;
  // Without a new path the alias keeps its own.
  const std::string path = newPath.empty() ? found->path : newPath;
  for (auto it = aliases_.begin(); it != aliases_.end(); ++it) {
    // The entry itself is left out of the test, so a rename that only changes case, such as "data"
    // to "Data", is accepted.
    if (it != found && SameNoCase(it->name, name)) return nxe_NameNotUnique;
  }
  // The entry is removed and inserted again instead of being edited in place, since a new name may
  // belong elsewhere in the sorted order.
  aliases_.erase(found);
  auto at = std::lower_bound(
      aliases_.begin(), aliases_.end(), name,
      [](const TnxAliasDescriptor& d, const std::string& n) { return LessNoCase(d.name, n); });
  aliases_.insert(at, TnxAliasDescriptor{name, path});
  return 0;
}

int32_t TnxSimpleAliasHandler::AliasGetList(std::vector<TnxAliasDescriptor>& list) {
  TnxPortalReadGuard guard(portal_);
  // The caller gets a copy made under the guard, so later alias changes do not reach it.
  list = aliases_;
  return 0;
}

int32_t TnxSimpleAliasHandler::AliasGetPath(const std::string& alias, std::string& path) {
  // Cleared first, so an unknown alias leaves an empty path and not the caller's old value.
  path.clear();
  TnxPortalReadGuard guard(portal_);
  for (const TnxAliasDescriptor& d : aliases_) {
    if (SameNoCase(d.name, alias)) {
      path = d.path;
      return 0;
    }
  }
  return nxe_UnknownDatabase;
}

// ---- Server objects -----------------------------------------------------------------------------

int32_t TnxAbstractServerObject::HandleException() {
  std::string message;
  const int32_t code = GetEngine().ConvertException(std::current_exception(), message);
  lastError_ = message;
  return code;
}

// Supplies a standard text only when no more specific one was stored. An operation therefore has
// to clear the last message at its start, as Run does, or an earlier failure's text would be kept.
int32_t TnxAbstractServerObject::AnswerFailure(int32_t code) {
  if (lastError_.empty()) {
    // The message depends on the code alone. The same answer comes back in long runs (every
    // short BLOB read ends with nxe_EndOfBlob, every walk with nxe_EOF): the last one of each
    // thread is kept instead of formatted again.
    thread_local int32_t formattedCode = 0;
    thread_local std::string formatted;
    // The empty test makes the first failure on a thread format its text, even if its code equals
    // the initial 0.
    if (code != formattedCode || formatted.empty()) {
      formatted = EnxBaseException::FormatMessage(nxErrorMessage(code), code);
      formattedCode = code;
    }
    lastError_ = formatted;
  }
  return code;
}

// Asks the extenders in the order they were added and stops at the first non-zero answer, so later
// ones are not told. The padlock is held for the whole walk, which keeps AddExtender and Destroyed
// on other threads from changing the list under it.
int32_t TnxExtendableServerObject::NotifyEachExtender(
    int32_t operation, bool before, std::span<const TnxExtenderArgument> arguments) {
  TnxPadlockGuard guard(padlock_);
  for (auto& extender : extenders_) {
    int32_t answer = 0;
    try {
      answer = extender->Notify(*this, operation, before, arguments);
    } catch (...) {
      // An extender that throws counts as one that answered with the converted error code.
      answer = HandleException();
    }
    if (answer != 0) return answer;
  }
  return 0;
}

void TnxExtendableServerObject::AddExtender(std::unique_ptr<TnxBaseServerExtender> extender) {
  TnxPadlockGuard guard(padlock_);
  extenders_.push_back(std::move(extender));
  // The atomic count is stored while the padlock is still held, here and in Destroyed, so it
  // matches the list whenever the padlock is free.
  extenderCount_.store(extenders_.size(), std::memory_order_release);
}

size_t TnxExtendableServerObject::ExtenderCount() const {
  TnxPadlockGuard guard(padlock_);
  return extenders_.size();
}

// Gives each active monitor the chance to attach an extender; a null result means it attaches
// none. The extenders are then told of the creation and may refuse it.
void TnxExtendableServerObject::Created() {
  for (TnxBaseEngineMonitor* monitor : GetEngine().Monitors()) {
    if (!monitor->IsActive()) continue;
    if (auto extender = monitor->CreateExtender(*this)) AddExtender(std::move(extender));
  }
  if (const int32_t answer = NotifyExtenders(nxopCreated, false); answer != 0) {
    // When this runs inside a constructor, as it does for sessions, the throw means that the
    // object's own destructor will not run. The extenders are therefore notified and freed here
    // first.
    Destroyed();
    throw EnxServerEngineException(answer);
  }
}

void TnxExtendableServerObject::Destroyed() {
  // The notification has to come before the list is cleared, or nobody would hear it. Its answer
  // is ignored, since destruction cannot be refused.
  NotifyExtenders(nxopDestroying, false);
  TnxPadlockGuard guard(padlock_);
  extenders_.clear();
  extenderCount_.store(0, std::memory_order_release);
}

// ---- Engine -----------------------------------------------------------------------------------

TnxServerEngine::TnxServerEngine(TnxComponentBase* owner)
    : TnxStateComponent(owner), fileSystem_(&platform::defaultFileSystem()) {
  // aliasHandler_ is the pointer in use, while ownAliasHandler_ only holds ownership of the
  // default. The two part when SetAliasHandler installs another handler.
  ownAliasHandler_ = std::make_unique<TnxSimpleAliasHandler>();
  aliasHandler_ = ownAliasHandler_.get();
}

// The state change belongs here and not in the base destructor, where the sc overrides of this
// class could no longer be reached. An exception must not leave a destructor, so it is swallowed,
// and the calls after it free whatever a failed stop left behind. After a normal stop they find
// nothing to do.
TnxServerEngine::~TnxServerEngine() {
  try {
    SetState(TnxState::Inactive);
  } catch (...) {
  }
  FreeAllSessions();
  FreeAllFolders();
  bufferManager_.reset();
}

void TnxServerEngine::SetName(const std::string& name) {
  TnxStateComponent::SetName(name);
  if (ownAliasHandler_) ownAliasHandler_->SetName(name.empty() ? "" : name + "_AliasHandler");
}

void TnxServerEngine::SetMaxRAM(int32_t megabytes) {
  // scPrepare reads the limit once, on leaving the inactive state, so a later change would have no
  // effect. The temporary store's path and size are guarded for the same reason.
  CheckInactive();
  maxRAM_ = megabytes;
}

void TnxServerEngine::SetTempStorePath(const std::string& path) {
  CheckInactive();
  tempStorePath_ = path;
}

void TnxServerEngine::SetTempStoreSize(int32_t megabytes) {
  CheckInactive();
  tempStoreSize_ = megabytes;
}

void TnxServerEngine::SetAliasHandler(TnxBaseAliasHandler* handler) {
  CheckInactive();
  aliasHandler_ = handler;
  // Passing the owned handler back keeps it. Anything else, nullptr included, destroys it, so the
  // default handler cannot be brought back afterwards.
  if (handler != ownAliasHandler_.get()) ownAliasHandler_.reset();
}

void TnxServerEngine::SetSqlEngine(TnxBaseSqlEngine* engine) {
  CheckInactive();
  sqlEngine_ = engine;
}

void TnxServerEngine::SetFileSystem(platform::FileSystem* fileSystem) {
  CheckInactive();
  // nullptr restores the default, so fileSystem_ is not null and callers can use it without a
  // test.
  fileSystem_ = fileSystem != nullptr ? fileSystem : &platform::defaultFileSystem();
}

// A second registration is ignored; otherwise the monitor would be asked twice for an extender on
// every new object. Objects that already exist get no extender from a monitor added later.
void TnxServerEngine::AddMonitor(TnxBaseEngineMonitor* monitor) {
  if (std::find(monitors_.begin(), monitors_.end(), monitor) == monitors_.end()) {
    monitors_.push_back(monitor);
  }
}

// Only future objects are affected: extenders the monitor has already created stay with their
// objects.
void TnxServerEngine::RemoveMonitor(TnxBaseEngineMonitor* monitor) {
  monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), monitor), monitors_.end());
}

// Settles the path, the memory limit and the temporary store size in that order, because the
// automatic store size depends on the other two. Then it builds the buffer manager from them.
void TnxServerEngine::scPrepare() {
  std::string tempPath = Trimmed(tempStorePath_);
  if (tempPath.empty() && fileSystem_->GetTemporaryPath(&tempPath) != 0) tempPath = "/tmp";
  uint32_t memory = maxRAM_ > 0 ? static_cast<uint32_t>(maxRAM_) : 0;
  if (memory == 0) {
    const uint64_t physical = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                              static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Shifting bytes right by 21 gives half the memory in MiB: 8 GiB is 2^33 bytes, and 2^33 >> 21
    // is 4096. The lower bound of 1 keeps the limit from being zero on a tiny machine.
    memory = static_cast<uint32_t>(std::max<uint64_t>(physical >> 21, 1));
  }
  uint32_t tempSize = 0;
  if (tempStoreSize_ >= 0) {
    tempSize = static_cast<uint32_t>(tempStoreSize_);
  } else {
    // Worked example: a limit of 4096 MiB asks for 40960. With 30 GiB free, the division by 3 MiB
    // gives 10240, which is the smaller and wins. The sum is done in 64 bits so that the product
    // cannot overflow.
    uint64_t size = uint64_t{memory} * 10;
    platform::DiskSpace space;
    uint64_t free = 0;
    // If the free space cannot be read, free stays 0 and the automatic size becomes 0, so no
    // temporary store is set up. A failed volume query below merely leaves out that limit.
    if (fileSystem_->GetFreeDiskSpace(tempPath, &space) == 0) free = space.freeBytes;
    size = std::min<uint64_t>(size, free / (3u << 20));
    platform::VolumeInfo volume;
    if (fileSystem_->GetVolumeInfo(tempPath, &volume) == 0 && volume.maxFileSize > 0) {
      size = std::min<uint64_t>(size, static_cast<uint64_t>(volume.maxFileSize) / (3u << 20));
    }
    tempSize = static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu));
  }
  effectiveMaxRAM_ = memory;
  effectiveTempStoreSize_ = tempSize;
  auto manager = std::make_unique<TnxBufferManager>();
  manager->SetMemoryLimit(memory);
  manager->SetTempStorageFolder(tempPath);
  if (tempSize > 0) manager->SetTempStorage(tempSize);
  // Numbers come from the folder of the transaction being begun; a table's own transactions
  // (creation) are numbered the same way through the scope set around them.
  auto fallback = std::make_shared<std::atomic<uint64_t>>(1);
  // The counter is held by a shared pointer, so it lives as long as the lambda does. It hands out
  // 1, 2, 3 and so on when no folder has been set on the thread.
  manager->SetTransactionNumberSource([fallback] {
    if (tlsNumberSource != nullptr) return tlsNumberSource->NextTransactionNumber();
    return fallback->fetch_add(1);
  });
  // The factory is looked up through the transaction's folder at the time of the call, so each
  // folder can have its own. The result is null for a transaction that is not a
  // TnxServerTransaction, or whose folder has no factory.
  manager->SetJournalEngineFactory(
      [](TnxBaseTransaction& transaction) -> std::unique_ptr<TnxBaseJournalEngine> {
        auto* server = dynamic_cast<TnxServerTransaction*>(&transaction);
        if (server == nullptr) return nullptr;
        const TnxJournalEngineFactory& factory = server->Folder().JournalFactory();
        if (!factory) return nullptr;
        return factory(transaction);
      });
  // Stored last, so an exception during the setup frees the half-configured manager and leaves the
  // member unset.
  bufferManager_ = std::move(manager);
}

void TnxServerEngine::scUnprepare() { bufferManager_.reset(); }

void TnxServerEngine::scStart() {}

void TnxServerEngine::scStop() {
  // Sessions go first because their databases refer to the folders freed next.
  FreeAllSessions();
  FreeAllFolders();
}

// Takes the last session again and again until none is left. The padlock is released before the
// delete because the session's destructor takes it in UnlinkSession; that call also removes the
// entry, which is what moves the loop forward.
void TnxServerEngine::FreeAllSessions() {
  for (;;) {
    TnxServerSession* session = nullptr;
    {
      TnxPadlockGuard guard(sessionPadlock_);
      if (sessions_.empty()) return;
      session = sessions_.back();
    }
    delete session;
  }
}

void TnxServerEngine::FreeAllFolders() {
  std::vector<TnxServerFolder*> folders;
  {
    TnxPadlockGuard guard(folderPadlock_);
    // The list is emptied in one step under the padlock and the folders are deleted outside it.
    // UnlinkFolder finds nothing for a folder taken out this way and does not count, so the
    // counter is lowered here.
    folders.swap(folders_);
  }
  for (TnxServerFolder* folder : folders) {
    delete folder;
    CountDown(kFolders);
  }
}

void TnxServerEngine::LinkSession(TnxServerSession* session) {
  TnxPadlockGuard guard(sessionPadlock_);
  sessions_.push_back(session);
  CountUp(kSessions);
}

void TnxServerEngine::UnlinkSession(TnxServerSession* session) {
  TnxPadlockGuard guard(sessionPadlock_);
  auto it = std::find(sessions_.begin(), sessions_.end(), session);
  if (it == sessions_.end()) return;
  sessions_.erase(it);
  CountDown(kSessions);
}

// Search and creation happen under one hold of the padlock, so two threads opening the same
// directory get the same folder. The path must already be resolved, because the comparison is
// exact.
TnxServerFolder& TnxServerEngine::FolderFor(const std::string& path) {
  TnxPadlockGuard guard(folderPadlock_);
  auto at = std::lower_bound(
      folders_.begin(), folders_.end(), path,
      [](const TnxServerFolder* f, const std::string& p) { return f->Path() < p; });
  if (at != folders_.end() && (*at)->Path() == path) return **at;
  auto folder = std::make_unique<TnxServerFolder>(*this, path);
  TnxServerFolder* raw = folder.release();
  folders_.insert(at, raw);
  CountUp(kFolders);
  return *raw;
}

void TnxServerEngine::UnlinkFolder(TnxServerFolder* folder) {
  TnxPadlockGuard guard(folderPadlock_);
  auto it = std::find(folders_.begin(), folders_.end(), folder);
  if (it == folders_.end()) return;
  folders_.erase(it);
  CountDown(kFolders);
}

// Idle folders are taken off the list under the padlock, so FolderFor can no longer hand them out,
// and are deleted after it is released. Unused tables are closed before the InUse test, since an
// open table could keep its folder in use.
void TnxServerEngine::CloseInactiveFolders() {
  std::vector<TnxServerFolder*> idle;
  {
    TnxPadlockGuard guard(folderPadlock_);
    for (auto it = folders_.begin(); it != folders_.end();) {
      (*it)->CloseInactiveTables();
      if (!(*it)->InUse()) {
        idle.push_back(*it);
        it = folders_.erase(it);
        CountDown(kFolders);
      } else {
        ++it;
      }
    }
  }
  for (TnxServerFolder* folder : idle) delete folder;
}

void TnxServerEngine::CloseInactiveTables() {
  TnxPadlockGuard guard(folderPadlock_);
  for (TnxServerFolder* folder : folders_) folder->CloseInactiveTables();
}

int32_t TnxServerEngine::SessionOpen(TnxAbstractSession*& session, const std::string& userName,
                                     int32_t timeout, const std::string& password) {
  return SessionOpenVersioned(session, userName, kNxServerVersion, timeout, password);
}

int32_t TnxServerEngine::SessionOpenVersioned(TnxAbstractSession*& session,
                                              const std::string& userName, int32_t clientVersion,
                                              int32_t timeout, const std::string& password) {
  // Cleared before anything can fail, so the caller does not keep a stale pointer. CheckStarted
  // stands outside the try block, so an exception from it reaches the caller and is not turned
  // into a code.
  session = nullptr;
  CheckStarted();
  SetDeadline(static_cast<uint32_t>(timeout));
  try {
    auto created =
        std::make_unique<TnxServerSession>(*this, userName, password, clientVersion, timeout);
    // The check comes after construction because extenders take part in it through Created(). On
    // refusal the unique_ptr destroys the session, which also unlinks it from the engine.
    if (HasOption(TnxServerEngineOption::seoIsSecure) && !created->Authenticated()) {
      return nxe_UnknownUserOrPassword;
    }
    session = created.release();
    return 0;
  } catch (...) {
    std::string message;
    return ConvertException(std::current_exception(), message);
  }
}

// Handlers are tried from top to bottom, so the specific types must stay ahead of the broad ones;
// std::bad_alloc, for instance, would otherwise be caught as std::exception. The last two handlers
// keep nxe_UnexpectedException.
int32_t TnxServerEngine::ConvertException(std::exception_ptr error, std::string& message) {
  int32_t code = nxe_UnexpectedException;
  try {
    std::rethrow_exception(error);
  } catch (const EnxOutOfMemory& e) {
    message = e.Message();
    code = nxe_OutOfMemory;
  } catch (const EnxServerOSException& e) {
    message = e.Message();
    code = nxe_UnknownOSError;
  } catch (const EnxBaseException& e) {
    message = e.Message();
    // An exception carrying code 0 gets a code of its own, because 0 would be read as success.
    code = e.ErrorCode() != 0 ? e.ErrorCode() : nxe_UnknownExceptionCode;
  } catch (const std::bad_alloc&) {
    message = "Out of memory";
    code = nxe_OutOfMemory;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "Unknown exception";
  }
  if (EventLog() != nullptr) lcLog("Exception Cvt: " + message);
  return code;
}

void TnxServerEngine::GetStatistics(
    std::vector<std::pair<std::string, std::string>>& statistics) const {
  TnxStateComponent::GetStatistics(statistics);
  // The names are matched to the counters by position, so their order must follow the Counter
  // enumeration.
  static const char* const kNames[kCounterCount] = {"Sessions",   "Databases", "Cursors",
                                                    "Statements", "Folders",   "Tables"};
  for (int i = 0; i < kCounterCount; ++i) {
    statistics.emplace_back(kNames[i], std::to_string(counters_[i].load()));
  }
  if (bufferManager_) {
    for (auto& entry : bufferManager_->Statistics()) statistics.push_back(entry);
  }
}

// ---- Session ----------------------------------------------------------------------------------

TnxServerSession::TnxServerSession(TnxServerEngine& engine, const std::string& userName,
                                   const std::string& password, int32_t clientVersion,
                                   int32_t timeout)
    : engine_(engine), ownerLock_(std::make_unique<TnxSimpleLock>()) {
  userName_ = userName;
  password_ = password;
  clientVersion_ = clientVersion;
  timeout_ = timeout;
  // The fields above are set first because extenders are notified inside this call and may look at
  // them. Linking comes last, so a session refused by an extender is not entered in the engine's
  // list.
  Created();
  engine_.LinkSession(this);
}

TnxServerSession::~TnxServerSession() {
  if (destroying_) return;
  destroying_ = true;
  // Unlinked first, so that FreeAllSessions cannot pick up a session that is already being
  // destroyed.
  engine_.UnlinkSession(this);
  // The loop ends when the list is empty, so it relies on UnlinkDatabase being called for a
  // deleted database. That method takes the same padlock, which is why it is released before the
  // delete.
  for (;;) {
    TnxServerDatabase* database = nullptr;
    {
      TnxPadlockGuard guard(databasePadlock_);
      if (databases_.empty()) break;
      database = databases_.back();
    }
    delete database;
  }
  // Comes last, so the session's extenders stay attached while its databases close.
  Destroyed();
}

void TnxServerSession::LinkDatabase(TnxServerDatabase* database) {
  TnxPadlockGuard guard(databasePadlock_);
  databases_.push_back(database);
}

void TnxServerSession::UnlinkDatabase(TnxServerDatabase* database) {
  TnxPadlockGuard guard(databasePadlock_);
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

// Frames a session operation. A non-zero answer from the first notification skips the work and
// becomes the result. The second is sent only after success, and its answer is ignored because the
// work is already done. A negative operation sends no notification.
template <typename Work>
int32_t TnxServerSession::Run(int32_t operation, std::span<const TnxExtenderArgument> arguments,
                              Work work) {
  SetDeadline(static_cast<uint32_t>(timeout_));
  ClearLastErrorMessage();
  int32_t code = 0;
  try {
    if (operation >= 0) code = NotifyExtenders(operation, true, arguments);
    if (code == 0) code = work();
    if (code == 0 && operation >= 0) NotifyExtenders(operation, false, arguments);
  } catch (...) {
    code = HandleException();
  }
  return Answer(code);
}

// The extenders see the arguments in the order of this array. The handler is fetched inside the
// work, after they have agreed, and a removed handler gives nxe_CapabilityNotSupported; the other
// alias calls follow the same pattern.
int32_t TnxServerSession::AliasAdd(const std::string& alias, const std::string& path) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, alias, nullptr},
                                      {TnxExtenderArgument::Text, 0, path, nullptr}};
  return Run(nxopAliasAdd, args, [&] {
    TnxBaseAliasHandler* handler = engine_.AliasHandler();
    return handler ? handler->AliasAdd(alias, path) : nxe_CapabilityNotSupported;
  });
}

int32_t TnxServerSession::AliasDelete(const std::string& alias) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, alias, nullptr}};
  return Run(nxopAliasDelete, args, [&] {
    TnxBaseAliasHandler* handler = engine_.AliasHandler();
    return handler ? handler->AliasDelete(alias) : nxe_CapabilityNotSupported;
  });
}

int32_t TnxServerSession::AliasModify(const std::string& alias, const std::string& newName,
                                      const std::string& newPath) {
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, alias, nullptr},
                                      {TnxExtenderArgument::Text, 0, newName, nullptr},
                                      {TnxExtenderArgument::Text, 0, newPath, nullptr}};
  return Run(nxopAliasModify, args, [&] {
    TnxBaseAliasHandler* handler = engine_.AliasHandler();
    return handler ? handler->AliasModify(alias, newName, newPath) : nxe_CapabilityNotSupported;
  });
}

int32_t TnxServerSession::AliasGetList(std::vector<TnxAliasDescriptor>& list) {
  return Run(nxopAliasGetList, {}, [&] {
    TnxBaseAliasHandler* handler = engine_.AliasHandler();
    return handler ? handler->AliasGetList(list) : nxe_CapabilityNotSupported;
  });
}

int32_t TnxServerSession::AliasGetPath(const std::string& alias, std::string& path) {
  // Cleared before Run, so the path is empty even when an extender refuses the call and the
  // handler is not reached.
  path.clear();
  const TnxExtenderArgument args[] = {{TnxExtenderArgument::Text, 0, alias, nullptr}};
  return Run(nxopAliasGetPath, args, [&] {
    TnxBaseAliasHandler* handler = engine_.AliasHandler();
    return handler ? handler->AliasGetPath(alias, path) : nxe_CapabilityNotSupported;
  });
}

int32_t TnxServerSession::CloseInactiveFolders() {
  return Run(nxopCloseInactiveFolders, {}, [&] {
    engine_.CloseInactiveFolders();
    return 0;
  });
}

int32_t TnxServerSession::CloseInactiveTables() {
  return Run(nxopCloseInactiveTables, {}, [&] {
    engine_.CloseInactiveTables();
    return 0;
  });
}

int32_t TnxServerSession::DatabaseOpen(TnxAbstractDatabase*& database, std::string_view kind,
                                       const std::string& aliasOrPath, uint8_t openMode,
                                       uint8_t shareMode, int32_t timeout) {
  database = nullptr;
  SetDeadline(static_cast<uint32_t>(timeout));
  ClearLastErrorMessage();
  int32_t code = 0;
  try {
    std::string path;
    std::string alias;
    // A string_view need not end in a zero byte, which strcasecmp requires, hence the copies.
    if (strcasecmp(std::string(kind).c_str(), std::string(kNxDatabaseByName).c_str()) == 0) {
      TnxBaseAliasHandler* handler = engine_.AliasHandler();
      if (handler == nullptr) return Answer(nxe_CapabilityNotSupported);
      if (int32_t answer = handler->AliasGetPath(aliasOrPath, path); answer != 0) {
        return Answer(answer);
      }
      alias = aliasOrPath;
    } else if (strcasecmp(std::string(kind).c_str(), std::string(kNxDatabaseByPath).c_str()) == 0) {
      path = aliasOrPath;
    } else {
      return Answer(nxe_CapabilityNotSupported);
    }
    // An empty path, or one that starts with '#', skips the directory checks and goes to FolderFor
    // unchanged.
    if (!path.empty() && path[0] != '#') {
      // The folder is identified by the resolved directory, so that two spellings of one
      // directory share one folder (and its locks and transactions).
      char* resolved = realpath(path.c_str(), nullptr);
      platform::FileAttributes attributes;
      if (resolved == nullptr) {
        // Storing this text before Answer keeps the path in the message; AnswerFailure would
        // otherwise supply the standard text for the code.
        SetLastErrorMessage(EnxBaseException::FormatMessage(
            "The directory \"" + path + "\" does not exist; check the path or create it",
            nxe_AliasDirectoryMissing));
        return Answer(nxe_AliasDirectoryMissing);
      }
      path = resolved;
      // realpath allocates its result when given no buffer, so it must be released with free once
      // it has been copied.
      free(resolved);
      if (engine_.FileSystem().GetFileAttributes(path, &attributes) != 0 || !attributes.directory) {
        SetLastErrorMessage(EnxBaseException::FormatMessage(
            "\"" + path + "\" is not a directory; give the directory that holds the tables",
            nxe_AliasDirectoryMissing));
        return Answer(nxe_AliasDirectoryMissing);
      }
    }
    TnxServerFolder& folder = engine_.FolderFor(path);
    uint8_t mode = openMode == 1 ? nxomReadWrite : openMode;
    // The mode is lowered before the conflict test, so a read-write request on a read-only folder
    // counts as a reader. It can then join a database opened with nxsmSharedRead.
    if (folder.ReadOnly()) mode = nxomReadOnly;
    std::unique_ptr<TnxServerDatabase> created;
    {
      // The test and the construction share one hold of the folder's padlock, so another open
      // cannot come between them.
      TnxPadlockGuard guard(folder.DatabasePadlock());
      for (const TnxServerDatabase* other : folder.Databases()) {
        if (nxShareConflict(other->OpenMode(), other->ShareMode(), mode, shareMode)) {
          return Answer(nxe_NoExclusiveAccess);
        }
      }
      created = std::make_unique<TnxServerDatabase>(*this, folder, alias, mode, shareMode, timeout);
    }
    // Runs after the padlock is released. If recovery throws, the unique_ptr still owns the new
    // database and frees it, and the caller's pointer stays null.
    folder.RecoverOnce();
    database = created.release();
  } catch (...) {
    code = HandleException();
  }
  return Answer(code);
}

}  // namespace tessera

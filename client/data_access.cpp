/*
 * Manages the chain of client components from engine to session to database to cursor, and the
 * server objects that the session and the database own. Starting checks the link to the next
 * component up, opens the server object through it and keeps the pointer only on success; stopping
 * clears the pointer and deletes the object. Each parent keeps a plain list of its children, used
 * to pass timeouts down and to cut the back pointers when it is destroyed. Settings that matter at
 * open time can change only while the component is inactive, and server result codes become
 * exceptions in CheckResult.
 */
#include "client/data_access.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "infra/error_codes.h"
#include "server/server_engine.h"

namespace tessera {
namespace {

// The server's message for a failure without its "Tessera: " prefix and code suffix; empty
// when it has none.
std::string ServerText(const TnxAbstractServerObject* source) {
  // A call without a server object has no message, and CheckResult then raises with the code
  // alone.
  if (source == nullptr) return {};
  std::string text = source->LastErrorMessage();
  constexpr std::string_view kPrefix = "Tessera: ";
  if (text.compare(0, kPrefix.size(), kPrefix) == 0) text.erase(0, kPrefix.size());
  // Searches from the end, so an earlier " [$" inside the message survives. For example, "Tessera:
  // Lock refused [$1234]" becomes "Lock refused". Text that does not end in ']' is left whole.
  const std::size_t suffix = text.rfind(" [$");
  if (suffix != std::string::npos && !text.empty() && text.back() == ']') text.erase(suffix);
  return text;
}

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  // The sizes must be compared first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // The lambda takes unsigned char because std::tolower is undefined for negative values
           // other than EOF, which a plain char above 127 may be.
           return std::tolower(x) == std::tolower(y);
         });
}

void Trim(std::string& s) {
  const auto notBlank = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notBlank));
  // base() of the reverse iterator points just behind the last non-blank character, so exactly the
  // trailing blanks go. An all-blank string is already empty after the first erase.
  s.erase(std::find_if(s.rbegin(), s.rend(), notBlank).base(), s.end());
}

}  // namespace

// ---- TnxDataAccessStateComponent -----------------------------------------------------------

void TnxDataAccessStateComponent::CheckResult(int32_t code,
                                              const TnxAbstractServerObject* source) const {
  // Code 0 is success. Any other code throws, so callers can go on as if the server call had
  // worked.
  if (code == 0) return;
  const std::string detail = ServerText(source);
  if (detail.empty()) throw EnxDatabaseError(Identity(), code);
  throw EnxDatabaseError(Identity(), code, detail);
}

void TnxDataAccessStateComponent::RaiseText(std::string_view text) const {
  throw EnxDatabaseError(Identity(), text);
}

void TnxDataAccessStateComponent::RequireInactive() {
  if (State() == TnxState::Inactive) return;
  // While designing or loading, a property change closes the component instead of failing. The
  // state is tested again because SetActive(false) may not have led to Inactive.
  if (Designing() || Loading()) {
    SetActive(false);
    if (State() == TnxState::Inactive) return;
  }
  RaiseText("This component must be inactive when performing this operation.");
}

// ---- TnxBaseSession -----------------------------------------------------------------------

TnxBaseSession::TnxBaseSession(TnxComponentBase* owner) : TnxDataAccessStateComponent(owner) {
  // The default beep is the bell character on stderr. scStart tests OnBeep before calling it, so
  // it may also be cleared.
  OnBeep = [] {
    std::fputc('\a', stderr);
    std::fflush(stderr);
  };
}

TnxBaseSession::~TnxBaseSession() {
  try {
    SetActive(false);
  } catch (...) {
    // A destructor cannot report; the server session goes with the engine anyway.
  }
  // The databases may outlive the session. Without this their destructors would call
  // RemoveDatabase on a destroyed object.
  for (TnxDatabase* d : std::vector<TnxDatabase*>(databases_)) d->session_ = nullptr;
}

void TnxBaseSession::SetUserName(const std::string& name) {
  // Assigning the current value is allowed even while the session is open; only a real change
  // needs it inactive.
  if (name == userName_) return;
  RequireInactive();
  userName_ = name;
}

void TnxBaseSession::SetPassword(const std::string& password) {
  if (password == password_) return;
  RequireInactive();
  password_ = password;
}

// May be called while open: the new value goes to the server session at once, and the databases
// then work out again which timeout applies to them.
void TnxBaseSession::SetTimeout(uint32_t milliseconds) {
  timeout_ = milliseconds;
  if (serverSession_ != nullptr) serverSession_->SetTimeout(static_cast<int32_t>(milliseconds));
  for (TnxDatabase* d : databases_) d->PropagateTimeout();
}

void TnxBaseSession::AddDatabase(TnxDatabase* database) {
  // A database is listed once however often it is added, so timeouts reach it once and a single
  // removal is enough.
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end()) {
    databases_.push_back(database);
  }
}

void TnxBaseSession::RemoveDatabase(TnxDatabase* database) {
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

void TnxBaseSession::scPrepare() {
  if (Engine() == nullptr) CheckResult(nxe_NotConnected);
}

void TnxBaseSession::scStart() {
  if (serverSession_ != nullptr) RaiseText("The session is already connected.");
  TnxBaseServerEngine* engine = Engine();
  if (engine == nullptr) CheckResult(nxe_NotConnected);
  // Login works on copies, so what is entered during OnLogin serves the retry without changing
  // userName_ or password_.
  std::string user = userName_;
  std::string password = password_;
  TnxAbstractSession* session = nullptr;
  try {
    int32_t result = engine->SessionOpen(session, user, static_cast<int32_t>(timeout_), password);
    int32_t retries = 0;
    // Only a wrong user or password is retried, and the first attempt does not count: with
    // passwordRetries_ at 3 there are at most 4 calls of SessionOpen. Leaving the loop early keeps
    // the failing result, which CheckResult then raises.
    while (result == nxe_UnknownUserOrPassword && retries < passwordRetries_) {
      ++retries;
      if (beepOnLoginError_ && OnBeep) OnBeep();
      // Without a handler there is nobody to ask: stop.
      if (!OnLogin) break;
      bool again = false;
      OnLogin(*this, user, password, again);
      if (!again) break;
      result = engine->SessionOpen(session, user, static_cast<int32_t>(timeout_), password);
    }
    CheckResult(result);
  } catch (...) {
    // Also reached when a handler throws. Deleting a null pointer does nothing, so it does not
    // matter whether a session was handed out.
    delete session;
    throw;
  }
  serverSession_ = session;
}

void TnxBaseSession::scStop() {
  TnxAbstractSession* session = serverSession_;
  // Cleared before the delete, so code that runs during the deletion finds no session rather than
  // a dying one.
  serverSession_ = nullptr;
  delete session;
}

// ---- TnxSession ---------------------------------------------------------------------------

TnxSession::~TnxSession() {
  try {
    // Closing happens here and not just in the base destructor, because by then engine_ is gone
    // and virtual calls no longer reach the overrides of TnxSession.
    SetActive(false);
  } catch (...) {
  }
  if (engine_ != nullptr) UnlinkComponent(engine_);
  engine_ = nullptr;
}

void TnxSession::SetServerEngine(TnxServerEngine* engine) {
  if (engine == engine_) return;
  // Raises before any link is touched, so a refused change leaves the old engine in place.
  RequireInactive();
  if (engine_ != nullptr) UnlinkComponent(engine_);
  engine_ = engine;
  if (engine_ != nullptr) LinkComponent(engine_);
}

TnxBaseServerEngine* TnxSession::Engine() const { return engine_; }

bool TnxSession::IsDependentOn(const TnxStateComponent* other) const {
  return other != nullptr && other == engine_;
}

void TnxSession::LinkedNotification(TnxComponent* sender, TnxNotification code, int32_t data) {
  if (code == TnxNotification::Destroying && engine_ != nullptr &&
      sender == static_cast<TnxComponent*>(engine_)) {
    try {
      // Closes while engine_ is still set, then forgets it. Errors are swallowed so that the
      // engine's destruction can carry on and the pointer is cleared in any case.
      SetActive(false);
    } catch (...) {
    }
    engine_ = nullptr;
  }
  TnxBaseSession::LinkedNotification(sender, code, data);
}

// ---- TnxDatabase --------------------------------------------------------------------------

TnxDatabase::~TnxDatabase() {
  try {
    SetActive(false);
  } catch (...) {
  }
  // Walks a copy, because SetDatabase(nullptr) calls RemoveCursor, which changes cursors_ and
  // would invalidate the loop's iterators.
  for (TnxCursor* c : std::vector<TnxCursor*>(cursors_)) c->SetDatabase(nullptr);
  if (session_ != nullptr) {
    session_->RemoveDatabase(this);
    UnlinkComponent(session_);
  }
}

void TnxDatabase::SetSession(TnxBaseSession* session) {
  if (session == session_) return;
  RequireInactive();
  if (session_ != nullptr) {
    session_->RemoveDatabase(this);
    UnlinkComponent(session_);
  }
  session_ = session;
  if (session_ != nullptr) {
    session_->AddDatabase(this);
    LinkComponent(session_);
  }
}

void TnxDatabase::SetAliasName(const std::string& name) {
  // A change in letter case alone counts as the same alias, so the new spelling is taken even
  // while the database is open.
  if (SameTextIgnoringCase(name, aliasName_)) {
    aliasName_ = name;
    return;
  }
  RequireInactive();
  aliasName_ = name;
  // Name and path exclude each other: setting one clears the other. An empty name leaves the path
  // as it is.
  if (!name.empty()) aliasPath_.clear();
}

std::string TnxDatabase::NormaliseAliasPath(const std::string& path) {
  std::string p = path;
  Trim(p);
  // Removes one trailing separator but keeps a lone "\" or "/". For example, "C:\data\" becomes
  // "C:\data".
  if (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (p.size() == 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') p += '\\';
  return p;
}

void TnxDatabase::SetAliasPath(const std::string& path) {
  const std::string p = NormaliseAliasPath(path);
  // Compared after normalising, so "c:\data\" matches a stored "C:\Data" and needs no closing.
  if (SameTextIgnoringCase(p, aliasPath_)) {
    aliasPath_ = p;
    return;
  }
  RequireInactive();
  aliasPath_ = p;
  if (!p.empty()) aliasName_.clear();
}

void TnxDatabase::SetReadOnly(bool readOnly) {
  if (readOnly == readOnly_) return;
  // The flag takes effect only as an argument of DatabaseOpen in scStart, so it cannot change
  // under an open database.
  RequireInactive();
  readOnly_ = readOnly;
}

void TnxDatabase::SetExclusive(bool exclusive) {
  if (exclusive == exclusive_) return;
  RequireInactive();
  exclusive_ = exclusive;
}

void TnxDatabase::SetTimeout(int32_t milliseconds) {
  timeout_ = milliseconds;
  PropagateTimeout();
}

int32_t TnxDatabase::EffectiveTimeout() const {
  // A negative value means inherit: -1 under a session with 5000 gives 5000. 0 is a value of its
  // own and is not replaced.
  if (timeout_ >= 0) return timeout_;
  if (session_ != nullptr) return static_cast<int32_t>(session_->Timeout());
  return 10000;
}

void TnxDatabase::PropagateTimeout() {
  if (serverDatabase_ != nullptr) serverDatabase_->SetTimeout(EffectiveTimeout());
  // Cursors are told without a value. This runs for a change on the database as well as on its
  // session.
  for (TnxCursor* c : cursors_) c->TimeoutChanged();
}

void TnxDatabase::AddCursor(TnxCursor* cursor) {
  if (std::find(cursors_.begin(), cursors_.end(), cursor) == cursors_.end()) {
    cursors_.push_back(cursor);
  }
}

void TnxDatabase::RemoveCursor(TnxCursor* cursor) {
  cursors_.erase(std::remove(cursors_.begin(), cursors_.end(), cursor), cursors_.end());
}

bool TnxDatabase::IsDependentOn(const TnxStateComponent* other) const {
  return other != nullptr && other == session_;
}

void TnxDatabase::scPrepare() {
  if (session_ == nullptr) RaiseText(nxdb_text::kNoSession);
  if (aliasName_.empty() && aliasPath_.empty()) RaiseText(nxdb_text::kNoAlias);
}

void TnxDatabase::scStart() {
  // A session that is assigned but not open has no server session and raises the same text as a
  // missing one.
  TnxAbstractSession* session = session_ != nullptr ? session_->ServerSession() : nullptr;
  if (session == nullptr) RaiseText(nxdb_text::kNoSession);
  TnxAbstractDatabase* database = nullptr;
  // The name wins when it is set; otherwise the path is used, and scPrepare has refused the case
  // where both are empty.
  const bool byName = !aliasName_.empty();
  const int32_t result = session->DatabaseOpen(
      database, byName ? kNxDatabaseByName : kNxDatabaseByPath, byName ? aliasName_ : aliasPath_,
      readOnly_ ? nxomReadOnly : nxomReadWrite, exclusive_ ? nxsmExclusive : nxsmShared,
      EffectiveTimeout());
  if (result != 0) {
    delete database;
    // The message is read from the session, because the failed open left no database object to
    // ask.
    CheckResult(result, session);
  }
  serverDatabase_ = database;
}

void TnxDatabase::scStop() {
  TnxAbstractDatabase* database = serverDatabase_;
  serverDatabase_ = nullptr;
  delete database;
}

void TnxDatabase::LinkedNotification(TnxComponent* sender, TnxNotification code, int32_t data) {
  if (code == TnxNotification::Destroying && session_ != nullptr &&
      sender == static_cast<TnxComponent*>(session_)) {
    try {
      SetActive(false);
    } catch (...) {
    }
    session_ = nullptr;
  }
  TnxDataAccessStateComponent::LinkedNotification(sender, code, data);
}

void TnxDatabase::StartTransaction() {
  // Comes first because serverDatabase_ is null until scStart has succeeded, and the next line
  // uses it.
  CheckStarted();
  CheckResult(serverDatabase_->TransactionStart(failSafe_, false), serverDatabase_);
}

void TnxDatabase::Commit() {
  CheckStarted();
  CheckResult(serverDatabase_->TransactionCommit(), serverDatabase_);
}

void TnxDatabase::Rollback() {
  CheckStarted();
  CheckResult(serverDatabase_->TransactionRollback(), serverDatabase_);
}

int32_t TnxDatabase::TransactionLevel() {
  CheckStarted();
  int32_t level = -1;
  const int32_t result = serverDatabase_->TransactionGetLevel(level);
  // Having no transaction is an answer here and not an error. Levels count from 0, so -1 cannot be
  // mistaken for one and InTransaction can test for >= 0.
  if (result == nxe_NoTransaction) return -1;
  CheckResult(result, serverDatabase_);
  return level;
}

bool TnxDatabase::InTransaction() { return TransactionLevel() >= 0; }

// ---- TnxCursor ----------------------------------------------------------------------------

TnxCursor::TnxCursor(TnxComponentBase* owner, TnxCursorOwner* dataSet)
    : TnxDataAccessStateComponent(owner), dataSet_(dataSet) {}

TnxCursor::~TnxCursor() {
  // With dataSet_ null, scStop returns at once and does not call back into an owner that is being
  // destroyed.
  dataSet_ = nullptr;  // the data set is going: nothing to close
  try {
    SetActive(false);
  } catch (...) {
  }
  SetDatabase(nullptr);
}

void TnxCursor::SetDatabase(TnxDatabase* database) {
  if (database == database_) return;
  // Unlike a database changing its session, an open cursor is closed here instead of the change
  // being refused. It must close while the old database is still linked.
  if (State() != TnxState::Inactive) SetActive(false);
  if (database_ != nullptr) {
    database_->RemoveCursor(this);
    UnlinkComponent(database_);
  }
  database_ = database;
  if (database_ != nullptr) {
    database_->AddCursor(this);
    LinkComponent(database_);
  }
}

bool TnxCursor::IsDependentOn(const TnxStateComponent* other) const {
  return other != nullptr && other == database_;
}

void TnxCursor::scPrepare() {
  // The hidden component speaks for its data set.
  if (database_ == nullptr) {
    throw EnxDatabaseError(dataSet_ != nullptr ? dataSet_->OwnerIdentity() : Identity(),
                           nxdb_text::kNoDatabase);
  }
}

void TnxCursor::scStop() {
  if (dataSet_ == nullptr) return;
  stopping_ = true;
  // The destructor of this guard resets stopping_ even when CursorStopping throws; otherwise the
  // flag would stay set after a failed close.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{stopping_};
  dataSet_->CursorStopping();
}

void TnxCursor::LinkedNotification(TnxComponent* sender, TnxNotification code, int32_t data) {
  if (code == TnxNotification::Destroying && database_ != nullptr &&
      sender == static_cast<TnxComponent*>(database_)) {
    try {
      // The cursor closes first, while database_ is still valid, and only then leaves the list and
      // drops the pointer. A failure in closing must not keep it tied to a database that is going
      // away.
      SetActive(false);
    } catch (...) {
    }
    database_->RemoveCursor(this);
    database_ = nullptr;
  }
  TnxDataAccessStateComponent::LinkedNotification(sender, code, data);
}

}  // namespace tessera

// The state components of the client data-access layer: the session and the database, and the
// hidden cursor component of each data set (client/dataset.h). Each holds the handle of its
// server counterpart (server/server_abstract.h) and turns every non-zero result code of a server
// operation into an EnxDatabaseError naming the component (client/database_error.h).
//
// Chain and state walk (infra/component/state_component.h): a session depends on its server
// engine, a database on its session, a cursor component on its database. Activating a component
// starts its masters first; deactivating one stops its dependents first. So activating a data set
// (through its cursor component) starts database, session and engine; deactivating the engine
// stops every session, database and cursor component below it, which closes their data sets.
// A component told that its master is being destroyed deactivates itself and forgets it.
//
// Server calls of each component (in order):
//   session start       engine SessionOpen (user name, time-out, password); retried on 10036
//                       with the OnLogin handler's credentials, at most PasswordRetries times
//   session stop        the server session is freed
//   database start      session DatabaseOpen ("Name" + alias, or "Path" + AliasPath; open mode
//                       0 read-only / 2 read-write; share mode 0 exclusive / 1 shared; time-out)
//   database stop       the server database is freed (its transaction rolled back)
//   transactions        TransactionStart (FailSafe, false), TransactionCommit,
//                       TransactionRollback, TransactionGetLevel
//
// Thread-safety: components are used by one thread (the application's user-interface thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/database_error.h"
#include "infra/component/state_component.h"
#include "server/server_abstract.h"

namespace tessera {

class TnxServerEngine;
class TnxBaseSession;
class TnxDatabase;
class TnxCursor;

// Base of session, database and cursor component: raises EnxDatabaseError for result codes.
class TnxDataAccessStateComponent : public TnxStateComponent {
 public:
  using TnxStateComponent::TnxStateComponent;

  // Raises EnxDatabaseError for a non-zero `code`, naming this component:
  // "Tessera: <name>: <text> [$<hex>/<dec>]". The text is the code's text, or the server
  // object's fuller message for that failure (naming the file) when `source` gives one.
  void CheckResult(int32_t code, const TnxAbstractServerObject* source = nullptr) const;
  // Raises EnxDatabaseError with a text of the layer's own and no code.
  [[noreturn]] void RaiseText(std::string_view text) const;
  // This component's identity in messages.
  std::string Identity() const { return nxDataAccessIdentity(this); }
  // Requires the component inactive (deactivates it while designing or loading), else raises
  // EnxDatabaseError "This component must be inactive when performing this operation.".
  void RequireInactive();
};

// Asked for new credentials after a rejected log-on; `result` true tries again with them.
using TnxLoginEvent = std::function<void(TnxBaseSession& sender, std::string& userName,
                                         std::string& password, bool& result)>;

class TnxBaseSession : public TnxDataAccessStateComponent {
 public:
  explicit TnxBaseSession(TnxComponentBase* owner);
  // Deactivates (freeing the server session and stopping the databases first).
  ~TnxBaseSession() override;

  // Requires inactive. Default: empty (the global default user name, empty).
  const std::string& UserName() const { return userName_; }
  void SetUserName(const std::string& name);
  // Requires inactive. Default: empty.
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& password);
  // Further log-on attempts after a rejected one. Default: 3.
  int32_t PasswordRetries() const { return passwordRetries_; }
  void SetPasswordRetries(int32_t retries) { passwordRetries_ = retries; }
  // Beep before each further attempt. Default: true.
  bool BeepOnLoginError() const { return beepOnLoginError_; }
  void SetBeepOnLoginError(bool beep) { beepOnLoginError_ = beep; }
  // Time-out of the server session in ms, and default of its databases. Passed at once to the
  // server session and every database. Default: 10000.
  uint32_t Timeout() const { return timeout_; }
  void SetTimeout(uint32_t milliseconds);
  TnxLoginEvent OnLogin;
  // How a beep is given. Default: the terminal bell on standard error.
  std::function<void()> OnBeep;

  // The server session while started, else null.
  TnxAbstractSession* ServerSession() const { return serverSession_; }
  // The databases of this session (registered by TnxDatabase::SetSession).
  const std::vector<TnxDatabase*>& Databases() const { return databases_; }

  // The engine this session logs on to; null when none.
  virtual TnxBaseServerEngine* Engine() const = 0;

 protected:
  void scPrepare() override;
  void scStart() override;
  void scStop() override;

 private:
  friend class TnxDatabase;
  void AddDatabase(TnxDatabase* database);
  void RemoveDatabase(TnxDatabase* database);

  std::string userName_;
  std::string password_;
  int32_t passwordRetries_ = 3;
  bool beepOnLoginError_ = true;
  uint32_t timeout_ = 10000;
  TnxAbstractSession* serverSession_ = nullptr;
  std::vector<TnxDatabase*> databases_;
};

class TnxSession : public TnxBaseSession {
 public:
  explicit TnxSession(TnxComponentBase* owner) : TnxBaseSession(owner) {}
  ~TnxSession() override;

  // The engine to log on to (borrowed; linked so that it stops this session before it stops,
  // and this session forgets it when it is destroyed). Requires inactive. Default: none.
  TnxServerEngine* ServerEngine() const { return engine_; }
  void SetServerEngine(TnxServerEngine* engine);

  TnxBaseServerEngine* Engine() const override;
  bool IsDependentOn(const TnxStateComponent* other) const override;

 protected:
  void LinkedNotification(TnxComponent* sender, TnxNotification code, int32_t data) override;

 private:
  TnxServerEngine* engine_ = nullptr;
};

class TnxDatabase : public TnxDataAccessStateComponent {
 public:
  explicit TnxDatabase(TnxComponentBase* owner) : TnxDataAccessStateComponent(owner) {}
  // Deactivates (closing its data sets first) and leaves its session.
  ~TnxDatabase() override;

  // The owning session (borrowed, linked). Requires inactive. Default: none.
  TnxBaseSession* Session() const { return session_; }
  void SetSession(TnxBaseSession* session);
  // A named alias; a non-empty value clears AliasPath. Default: empty.
  const std::string& AliasName() const { return aliasName_; }
  void SetAliasName(const std::string& name);
  // A directory; normalised when set: surrounding blanks and a trailing "\" or "/" removed (the
  // root "/" stays), a bare drive ("C:") gets "\" appended. A non-empty value clears AliasName.
  // A value equal to the current one ignoring case only replaces the text; any other change
  // requires the database inactive. Default: empty.
  const std::string& AliasPath() const { return aliasPath_; }
  void SetAliasPath(const std::string& path);
  // The normalisation SetAliasPath applies.
  static std::string NormaliseAliasPath(const std::string& path);
  // Open mode: read-only (0) or read-write (2). Requires inactive. Default: false.
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly);
  // Share mode: exclusive (0) or shared (1). Requires inactive. Default: false.
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool exclusive);
  // Passed to every transaction start. Default: false.
  bool FailSafe() const { return failSafe_; }
  void SetFailSafe(bool failSafe) { failSafe_ = failSafe; }
  // Time-out in ms; -1 means the session's. Default: -1.
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t milliseconds);
  // The time-out in effect (own, else the session's, else 10000).
  int32_t EffectiveTimeout() const;

  // ---- Transactions (require the database started) ----
  // Starts a transaction, or a nested level (FailSafe as set).
  void StartTransaction();
  void Commit();
  void Rollback();
  // Whether a transaction is in progress.
  bool InTransaction();
  // The current level (0 outermost); -1 without a transaction.
  int32_t TransactionLevel();

  // The server database while started, else null.
  TnxAbstractDatabase* ServerDatabase() const { return serverDatabase_; }
  // The cursor components of the data sets on this database.
  const std::vector<TnxCursor*>& Cursors() const { return cursors_; }

  bool IsDependentOn(const TnxStateComponent* other) const override;

 protected:
  void scPrepare() override;
  void scStart() override;
  void scStop() override;
  void LinkedNotification(TnxComponent* sender, TnxNotification code, int32_t data) override;

 private:
  friend class TnxCursor;
  friend class TnxBaseSession;
  void AddCursor(TnxCursor* cursor);
  void RemoveCursor(TnxCursor* cursor);
  void PropagateTimeout();

  TnxBaseSession* session_ = nullptr;
  std::string aliasName_;
  std::string aliasPath_;
  bool readOnly_ = false;
  bool exclusive_ = false;
  bool failSafe_ = false;
  int32_t timeout_ = -1;
  TnxAbstractDatabase* serverDatabase_ = nullptr;
  std::vector<TnxCursor*> cursors_;
};

// The hidden cursor component of a data set: its state mirrors whether the data set's server
// cursor may exist; it links the data set to its database. Owned by its data set.
class TnxCursorOwner {
 public:
  virtual ~TnxCursorOwner() = default;
  // The cursor component is being stopped: close the data set (pending changes discarded).
  virtual void CursorStopping() = 0;
  // The data set's name for messages.
  virtual std::string OwnerIdentity() const = 0;
  // The time-out of the database or session changed: pass the effective one to the server.
  virtual void TimeoutChanged() = 0;
};

class TnxCursor : public TnxDataAccessStateComponent {
 public:
  TnxCursor(TnxComponentBase* owner, TnxCursorOwner* dataSet);
  ~TnxCursor() override;

  TnxDatabase* Database() const { return database_; }
  // Requires inactive.
  void SetDatabase(TnxDatabase* database);
  // Whether the current stop comes from the component itself (not from the data set's close).
  bool Stopping() const { return stopping_; }
  // Tells the data set that the time-out in effect changed.
  void TimeoutChanged() {
    if (dataSet_ != nullptr) dataSet_->TimeoutChanged();
  }

  bool IsDependentOn(const TnxStateComponent* other) const override;

 protected:
  void scPrepare() override;
  void scStop() override;
  void LinkedNotification(TnxComponent* sender, TnxNotification code, int32_t data) override;

 private:
  TnxCursorOwner* dataSet_;
  TnxDatabase* database_ = nullptr;
  bool stopping_ = false;
};

}  // namespace tessera

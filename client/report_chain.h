// The report table chain: the four data components through which the application and the tools
// reach a report table file — the server engine "nxServerEngine1", the session "nxSession1", the
// database "nxDatabase1" (opened on a directory through its AliasPath) and the table "nxDati"
// (a TnxTable, hence a platform::TDataSet) — built, linked and named in one object.
//
// Links: nxSession1.ServerEngine = nxServerEngine1; nxDatabase1.Session = nxSession1;
// nxDati.Database = nxDatabase1. Every component is inactive after construction.
//
// State walk (the behaviour callers rely on):
//   - Activating any component starts its masters first: Table().Open() (or SetActive(true))
//     starts engine, session and database in that order, then opens the cursor on
//     "<directory>/<TableName>.nx1" and positions the table on its first record (browse state;
//     Eof and Bof on an empty table).
//   - Deactivating a component stops everything that depends on it first: deactivating the
//     engine closes the table (a pending edit or insert is discarded, nothing of it is written),
//     the database and the session, and then closes the table file, which may then be copied
//     over or replaced. Close() does exactly that.
//   - Open() activates engine, session, database and table in this order; Close() deactivates
//     them in the same order (after the engine the others are already inactive).
//
// File use while open:
//   - Writable chain (default): the engine holds the table file open for reading and writing
//     and other programs may at most read it. When the server refuses the writing open because
//     the file is read-only or held by another program that only reads it (codes 10501 / 10763),
//     the table falls back to read-only: it opens, Table().ReadOnly() becomes true,
//     FellBackToReadOnly() answers true and ReadOnlyMessage() gives the text to show the user.
//     A file that another program holds open for writing cannot be opened at all: Open()
//     raises EnxDatabaseError with code 10024.
//   - Read-only chain (TnxReportChainOptions::readOnly, for the tools): the engine keeps the
//     folder read-only (no journal recovery, nothing written) and database and table are opened
//     read-only and shared; the file is opened for reading only. An application that opens the
//     file meanwhile falls back to read-only as above (it cannot write while the tool reads).
//
// Errors: every failure raises EnxDatabaseError (client/database_error.h; a
// platform::EDatabaseError) whose message names the component, e.g. "Tessera: nxDati: Table not
// found. [$2718/10008]" and carries the server's result code (Code()). A failed Open() leaves the
// table closed; the masters it started stay started (Close() takes them down).
//
// Thread-safety: a chain and its components are used by one thread (the user-interface thread
// of the application, the main thread of a tool).
#pragma once

#include <memory>
#include <string>

#include "platform/data/dataset.h"

namespace tessera {

class TnxServerEngine;
class TnxSession;
class TnxDatabase;
class TnxTable;

// The component names of the chain.
inline constexpr const char* kReportEngineName = "nxServerEngine1";
inline constexpr const char* kReportSessionName = "nxSession1";
inline constexpr const char* kReportDatabaseName = "nxDatabase1";
inline constexpr const char* kReportTableComponentName = "nxDati";

struct TnxReportChainOptions {
  // Open database and table read-only and shared (tools that only read a report file).
  // Default: false (read-write; other programs may read the file while it is open).
  bool readOnly = false;
  // Every transaction of the database is journalled (fail-safe): a crash during a commit leaves
  // the old record. Default: true.
  bool failSafe = true;
};

class TnxReportChain {
 public:
  // Builds the four components, linked and named as above, all inactive: the database's
  // AliasPath is `directory` (normalised: blanks and a trailing slash or backslash removed), the
  // table's TableName is `tableName` (the file is `tableName` + ".nx1" in that directory).
  // Requires: nothing (the directory is only looked at on Open).
  explicit TnxReportChain(const std::string& directory, const std::string& tableName = "dati",
                          const TnxReportChainOptions& options = {});
  TnxReportChain(const TnxReportChain&) = delete;
  TnxReportChain& operator=(const TnxReportChain&) = delete;
  // Closes the chain (discarding a pending edit) and frees the components, table first.
  // Errors during the close are swallowed here: call Close() to see them.
  ~TnxReportChain();

  // The components; owned by the chain, valid for its life.
  TnxServerEngine& Engine();
  TnxSession& Session();
  TnxDatabase& Database();
  TnxTable& Table();
  // The table as a platform data set (the same object as Table()): for data sources, the report
  // generator and tools.
  platform::TDataSet& DataSet();

  // Activates engine, session, database and table, in this order. No effect on components that
  // are already active. Errors: EnxDatabaseError (directory missing 10018, file missing 10024,
  // damaged file ...); see the class comment.
  void Open();
  // Deactivates engine, session, database and table, in this order: the table is closed
  // (pending edit or insert discarded) and the table file is closed. No effect when closed.
  void Close();
  // Whether the table is open.
  bool IsOpen() const;

  // The directory (the database's AliasPath as normalised) and the table name. Setting them
  // requires the chain closed (else EnxDatabaseError "This component must be inactive when
  // performing this operation." from the database, or "Cannot perform this operation on an open
  // dataset" from the table).
  std::string Directory() const;
  void SetDirectory(const std::string& directory);
  std::string TableName() const;
  void SetTableName(const std::string& tableName);

  // Whether the last Open() of a writable chain found the file not writable and opened the
  // table read-only instead. Reset by every Open().
  bool FellBackToReadOnly() const { return fellBack_; }
  // The text for the user after such a fall-back:
  //   "The table file \"<path>\" is read-only or in use by another program: it was opened
  //    read-only and changes cannot be saved."
  // Empty when there was no fall-back.
  std::string ReadOnlyMessage() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
  bool readOnly_;
  bool fellBack_ = false;
};

// Builds a chain on `directory` and `tableName` and opens it. For tools: with
// options.readOnly = true the file is opened read-only and shared.
// Errors: as TnxReportChain::Open (nothing is left open after an error).
std::unique_ptr<TnxReportChain> nxOpenReportTable(const std::string& directory,
                                                  const std::string& tableName = "dati",
                                                  const TnxReportChainOptions& options = {});

// Splits a table file path "dir/name.nx1" into directory and table name and opens the chain on
// it (the extension is taken off; a path without one names the file "<path>.nx1").
// `tableName`, when not empty, is the table opened in the file's directory instead of the one
// the file name gives (the file "<directory>/<tableName>.nx1").
// Errors: as nxOpenReportTable.
std::unique_ptr<TnxReportChain> nxOpenReportTableFile(const std::string& filePath,
                                                      const std::string& tableName = "",
                                                      const TnxReportChainOptions& options = {});

}  // namespace tessera

// What the side-by-side benchmarks share on the SQLite side: an open database with the
// pragmas a benchmark asks for, and prepared statements that finalise themselves.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace bench_support {

inline void CheckSqlite(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// A SQLite database: 8192-byte pages and a 10 MB cache, as the engine's side uses; the journal
// mode and synchronous setting as given (default: no forced flush, journal in memory).
class SqliteDb {
 public:
  explicit SqliteDb(const std::string& path, const char* journalMode = "MEMORY",
                    const char* synchronous = "OFF") {
    CheckSqlite(sqlite3_open(path.c_str(), &db_), db_, "open");
    Exec("PRAGMA page_size=8192");
    Exec("PRAGMA cache_size=-10240");
    Exec(std::string("PRAGMA synchronous=") + synchronous);
    Exec(std::string("PRAGMA journal_mode=") + journalMode);
  }
  ~SqliteDb() { sqlite3_close(db_); }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  void Exec(const std::string& sql) {
    CheckSqlite(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), db_, sql.c_str());
  }
  // A prepared statement, finalised by the caller.
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    CheckSqlite(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), db_, sql.c_str());
    return s;
  }
  sqlite3* Db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Owns one prepared statement.
class Statement {
 public:
  Statement(SqliteDb& db, const std::string& sql) : db_(db), s_(db.Prepare(sql)) {}
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* Get() { return s_; }
  // Steps once (a row or done) and checks the result.
  int Step(const char* what) {
    const int rc = sqlite3_step(s_);
    CheckSqlite(rc, db_.Db(), what);
    return rc;
  }
  void Reset() { sqlite3_reset(s_); }

 private:
  SqliteDb& db_;
  sqlite3_stmt* s_;
};

}  // namespace bench_support

/*
 * Runs SQL through SQLite and turns failing result codes into SqlError, except that Db::open()
 * answers an Error. Db::prepare() compiles a statement once and lends it to a Stmt, whose
 * destructor resets it for reuse; two live Stmt objects must therefore not come from the same
 * cached entry.
 */
#include "tools/localdrive/sqlite.h"

#include <cerrno>

namespace lv::localdrive {

bool SqlError::diskFull() const {
  // The system errno is meaningful only for an I/O failure; it may be stale otherwise.
  const int primary = code & 0xff;
  // The low byte is the primary code: SQLITE_IOERR_WRITE is 778, and 778 & 0xff gives 10,
  // SQLITE_IOERR.
  return primary == SQLITE_FULL || (primary == SQLITE_IOERR && (sys == ENOSPC || sys == EDQUOT));
}

bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(s_);
  throw SqlError{rc, sqlite3_errmsg(db), sqlite3_system_errno(db)};
}

int Stmt::exec() {
  while (step()) {
  }
  return sqlite3_changes(sqlite3_db_handle(s_));
}

Db::~Db() {
  // sqlite3_close() refuses to close while statements remain, so they are finalized first.
  for (auto& [k, s] : cache_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
}

Error Db::open(const std::string& file) {
  int rc = sqlite3_open_v2(file.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    return Error::msg("sqlite: open " + file + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
  }
  sqlite3_busy_timeout(db_, 10000);
  try {
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=OFF");
  } catch (const SqlError& e) {
    return Error::msg("sqlite: " + e.text);
  }
  return {};
}

void Db::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string t = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqlError{rc, t, sqlite3_system_errno(db_)};
  }
}

Stmt Db::prepare(const char* sql) {
  // Pass string literals: a reused buffer holding new text would get the old statement.
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(it->second);
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) throw SqlError{rc, sqlite3_errmsg(db_), sqlite3_system_errno(db_)};
  cache_[sql] = s;
  return Stmt(s);
}

}  // namespace lv::localdrive

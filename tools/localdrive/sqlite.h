// A thin SQLite wrapper: one connection (Db) with a cache of prepared statements (Stmt handles
// borrowed from it). A Db is not thread-safe; the caller holds the lock that guards it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lv::localdrive {

class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); return *this; }
  Stmt& bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bindBlob(int i, std::string_view v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True while a row is available; throws SqlError on failure.
  bool step();
  // Runs to completion; returns sqlite3_changes.
  int exec();
  int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
  std::string str(int c) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(s_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }
  bool null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }

 private:
  sqlite3_stmt* s_;
};

// Thrown by Stmt and Db on an SQLite failure; the service turns it into a 500 answer, or 507
// when the disk is full.
struct SqlError {
  int code;
  std::string text;
  int sys = 0;  // errno of the failed system call, when there was one

  bool diskFull() const;
};

class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Error open(const std::string& file);
  void exec(const char* sql);  // throws SqlError
  Stmt prepare(const char* sql);  // cached by the pointer value of sql; throws SqlError
  int64_t lastId() const { return sqlite3_last_insert_rowid(db_); }

 private:
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> cache_;
};

// One snapshot for several reads: the write-ahead log is locked and unlocked once, not for
// every statement.
class ReadTx {
 public:
  explicit ReadTx(Db& db) : db_(db) { db_.exec("BEGIN"); }
  ~ReadTx() {
    try {
      db_.exec("COMMIT");
    } catch (const SqlError&) {
    }
  }
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;

 private:
  Db& db_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless commit() ran.
class Tx {
 public:
  explicit Tx(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~Tx() {
    if (!done_) {
      try {
        db_.exec("ROLLBACK");
      } catch (const SqlError&) {
      }
    }
  }
  void commit() {
    db_.exec("COMMIT");
    done_ = true;
  }

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace lv::localdrive

// A thin layer over one SQLite connection for the bucket store: opening with
// the store's pragmas, cached prepared statements, and SQLite results turned
// into errors (damaged files onto the store's corruption sentinels).
//
// Internal to the database component. Thread-safety: a Conn and its
// statements are used by one thread at a time (the store hands connections
// out under its own locks); connections are opened without SQLite's mutex.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "x/error.h"

namespace pivra::database::sqlite {

// An error reported by SQLite, with its extended result code; a report that
// the file cannot be used wraps the matching store sentinel.
class SQLiteError : public ErrorNode {
 public:
  SQLiteError(std::string message, int code, std::shared_ptr<const ErrorNode> cause)
      : ErrorNode(std::move(message)), code_(code), cause_(std::move(cause)) {}
  int Code() const { return code_; }
  const std::shared_ptr<const ErrorNode>& Cause() const override { return cause_; }

 private:
  int code_;
  std::shared_ptr<const ErrorNode> cause_;
};

// The error for result `rc` of a call on `db` (null when there is no
// connection yet). "file is not a database" wraps the store's ErrInvalid and
// a damaged image (SQLITE_CORRUPT) its ErrChecksum, so callers can tell a
// file that must be moved aside from a passing failure.
Error ResultError(sqlite3* db, int rc);

class Conn;

// A prepared statement in use. Cached statements are reset and unbound when
// the Stmt goes; a one-off statement (made because the cached one was busy,
// e.g. by a nested walk of the same kind) is finalized.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_), owned_(o.owned_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  void BindInt(int i, int64_t v);
  // Always a BLOB, also when empty (SQLite would bind NULL for no data).
  void BindBlob(int i, std::string_view v);
  // True for a row, false when done.
  std::expected<bool, Error> Step();
  // Steps to the end, expecting no rows.
  Error Run();
  int64_t ColumnInt(int i) const;
  // A view valid until the next Step or the Stmt's end.
  std::string_view ColumnBlob(int i) const;
  std::string_view ColumnText(int i) const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* s, bool owned) : conn_(conn), s_(s), owned_(owned) {}
  Conn* conn_;
  sqlite3_stmt* s_;
  bool owned_;
};

class Conn {
 public:
  // Opens an existing file, read-write or read-only, with extended result
  // codes and a busy time-out for the moments SQLite's own locks are held by
  // another connection (a reader during recovery, an operator's sqlite3).
  static std::expected<std::unique_ptr<Conn>, Error> Open(const std::string& path, bool readOnly);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Finalizes the cached statements and closes the connection.
  Error Close();

  // Runs statements that return no rows we need (pragmas, BEGIN, ...).
  Error Exec(const char* sql);
  // The cached statement for `sql`, which must be a string literal: the
  // cache is keyed by its address.
  std::expected<Stmt, Error> Prepare(const char* sql);

  bool InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
  sqlite3* Handle() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

}  // namespace pivra::database::sqlite

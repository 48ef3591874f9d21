/*
 * Wraps one SQLite connection so that statements are compiled once and reused, and failures come
 * back as errors rather than result codes. Prepare hands out a Stmt, the caller binds its
 * parameters, steps it and reads columns, and dropping the Stmt readies a cached statement for its
 * next use. Parameters count from 1 and columns from 0, as in SQLite itself. A Stmt must be gone
 * before its connection closes.
 */
#include "database/sqlite.h"

#include "database/kv_errors.h"

namespace pivra::database::sqlite {

Error ResultError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::shared_ptr<const ErrorNode> cause;
  // Connections report extended codes, whose low byte is the primary one: SQLITE_CORRUPT_INDEX is
  // 779, and 779 & 0xff gives 11, SQLITE_CORRUPT.
  switch (rc & 0xff) {
    case SQLITE_NOTADB: cause = kv::ErrInvalid.Node(); break;
    case SQLITE_CORRUPT: cause = kv::ErrChecksum.Node(); break;
    default: break;
  }
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return Error(std::make_shared<SQLiteError>(std::move(msg), code, std::move(cause)));
}

Stmt::~Stmt() {
  if (s_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(s_);
  } else {
    // The reset ends the statement's run, so Prepare no longer sees it as busy; clearing then
    // drops its pointers to the caller's bytes.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

void Stmt::BindInt(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }

void Stmt::BindBlob(int i, std::string_view v) {
  // SQLITE_STATIC: the caller's bytes outlive the statement's use of them
  // (every Stmt is stepped and dropped within the call that bound it).
  sqlite3_bind_blob64(s_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC);
}

std::expected<bool, Error> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(ResultError(conn_->Handle(), rc));
}

Error Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

int64_t Stmt::ColumnInt(int i) const { return sqlite3_column_int64(s_, i); }

std::string_view Stmt::ColumnBlob(int i) const {
  // The pointer is fetched before the size, the order SQLite advises. NULL and an empty blob both
  // give an empty view.
  const void* p = sqlite3_column_blob(s_, i);
  int n = sqlite3_column_bytes(s_, i);
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

std::string_view Stmt::ColumnText(int i) const {
  const unsigned char* p = sqlite3_column_text(s_, i);
  int n = sqlite3_column_bytes(s_, i);
  if (p == nullptr || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(n)};
}

std::expected<std::unique_ptr<Conn>, Error> Conn::Open(const std::string& path, bool readOnly) {
  sqlite3* db = nullptr;
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so the message is read from it
    // before it is closed.
    Error err = ResultError(db, rc);
    sqlite3_close(db);
    return std::unexpected(err);
  }
  std::unique_ptr<Conn> c(new Conn(db));
  sqlite3_busy_timeout(db, 1000);
  return c;
}

Conn::~Conn() { Close(); }

Error Conn::Close() {
  if (db_ == nullptr) return {};
  // sqlite3_close refuses while statements remain, so the cached ones are finalized first.
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Only a statement still in use keeps a connection open; let SQLite
    // close it once that is finalized rather than leak it.
    Error err = ResultError(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return {};
}

Error Conn::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return ResultError(db_, rc);
  return {};
}

std::expected<Stmt, Error> Conn::Prepare(const char* sql) {
  auto it = cache_.find(sql);
  // Busy means stepped but neither finished nor reset; sharing such a statement would lose the
  // outer walk's position.
  if (it != cache_.end() && !sqlite3_stmt_busy(it->second)) return Stmt(this, it->second, false);
  sqlite3_stmt* s = nullptr;
  unsigned prepFlags = it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql, -1, prepFlags, &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(ResultError(db_, rc));
  if (it != cache_.end()) return Stmt(this, s, true);  // the cached one is mid-walk
  cache_.emplace(sql, s);
  return Stmt(this, s, false);
}

}  // namespace pivra::database::sqlite

#include "database/kv_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "database/sqlite.h"
#include "x/syserr.h"

namespace pivra::database::kv {

namespace {

constexpr int64_t kApplicationID = 0x50495652;
constexpr int64_t kFormatVersion = 1;
// Idle read connections kept for the next View.
constexpr size_t kMaxIdleReaders = 8;

const char kCreateSchema[] =
    "CREATE TABLE buckets(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL,"
    " UNIQUE(parent, name));"
    "CREATE TABLE entries(bucket INTEGER NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY(bucket, key)) WITHOUT ROWID;"
    "PRAGMA application_id = 1346983506;"  // kApplicationID
    "PRAGMA user_version = 1;";            // kFormatVersion
static_assert(kApplicationID == 1346983506);

const char kGetBucket[] = "SELECT id FROM buckets WHERE parent = ?1 AND name = ?2";
const char kInsertBucket[] = "INSERT INTO buckets(parent, name) VALUES(?1, ?2)";
const char kChildNames[] = "SELECT name FROM buckets WHERE parent = ?1 ORDER BY name";
const char kChildIDs[] = "SELECT id FROM buckets WHERE parent = ?1";
const char kDeleteBucketRow[] = "DELETE FROM buckets WHERE id = ?1";
const char kDeleteBucketEntries[] = "DELETE FROM entries WHERE bucket = ?1";
const char kGet[] = "SELECT value FROM entries WHERE bucket = ?1 AND key = ?2";
const char kPut[] =
    "INSERT INTO entries(bucket, key, value) VALUES(?1, ?2, ?3)"
    " ON CONFLICT(bucket, key) DO UPDATE SET value = excluded.value";
const char kDelete[] = "DELETE FROM entries WHERE bucket = ?1 AND key = ?2";
const char kWalk[] = "SELECT key, value FROM entries WHERE bucket = ?1 ORDER BY key";

Error LockFile(int fd, const std::string& path, bool shared, std::chrono::milliseconds timeout) {
  // flock has no time-out of its own; poll it. The holder is another
  // process, so there is nothing to wait on but time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return {};
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return NewPathError("flock", path, e);
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return ErrTimeout;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
}

std::expected<int64_t, Error> PragmaInt(sqlite::Conn& c, const char* sql) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? st->ColumnInt(0) : 0;
}

// Makes a new file ours, or checks that an existing one is ours, of our
// version, and undamaged. A read-only connection checks only.
Error CheckFormat(sqlite::Conn& c, bool readOnly) {
  if (!readOnly) {
    // Persistent in the file; the first statement that reads the header,
    // so a file that is not a database fails here.
    if (Error err = c.Exec("PRAGMA journal_mode = WAL")) return err;
    if (Error err = c.Exec("PRAGMA synchronous = FULL")) return err;
    if (Error err = c.Exec("BEGIN IMMEDIATE")) return err;
  } else {
    if (Error err = c.Exec("BEGIN")) return err;
  }
  Error err = [&]() -> Error {
    auto app = PragmaInt(c, "PRAGMA application_id");
    if (!app) return app.error();
    auto version = PragmaInt(c, "PRAGMA user_version");
    if (!version) return version.error();
    auto tables = PragmaInt(c, "SELECT count(*) FROM sqlite_master");
    if (!tables) return tables.error();
    if (*app == 0 && *version == 0 && *tables == 0) {
      if (readOnly) return {};
      return c.Exec(kCreateSchema);
    }
    if (*app != kApplicationID) return WrapWithMessage(ErrInvalid, "invalid database: not a state database file");
    if (*version != kFormatVersion) {
      return WrapWithMessage(ErrVersionMismatch, fmt::format("version mismatch: the file has format version {}, "
                                                             "this program reads version {}",
                                                             *version, kFormatVersion));
    }
    // A damaged page is often found only by the read that touches it;
    // check every page now, while the caller can still move the file aside.
    auto st = c.Prepare("PRAGMA quick_check");
    if (!st) return st.error();
    auto row = st->Step();
    if (!row) return row.error();
    std::string first = *row ? std::string(st->ColumnText(0)) : "ok";
    if (first != "ok") {
      // One line per damaged cell can follow; the first few tell enough.
      size_t cut = 0;
      for (int lines = 0; lines < 3 && cut != std::string::npos; ++lines) cut = first.find('\n', cut + 1);
      if (cut != std::string::npos) first.resize(cut);
      for (char& ch : first) {
        if (ch == '\n') ch = ' ';
      }
      return WrapWithMessage(ErrChecksum, "checksum error: " + first);
    }
    return {};
  }();
  if (err) {
    if (c.InTransaction()) c.Exec("ROLLBACK");
    return err;
  }
  return c.Exec("COMMIT");
}

}  // namespace

// --- Bucket ---

Error Bucket::Writable() const {
  if (!tx_->writable_) return ErrTxNotWritable;
  // A failed statement can make SQLite roll the whole transaction back; a
  // later write would then commit on its own, outside the transaction.
  if (!tx_->conn_.InTransaction()) return ErrTxClosed;
  return {};
}

std::expected<std::optional<std::string>, Error> Bucket::Get(std::string_view key) const {
  auto st = tx_->conn_.Prepare(kGet);
  if (!st) return std::unexpected(st.error());
  st->BindInt(1, id_);
  st->BindBlob(2, key);
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->ColumnBlob(0));
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  if (Error err = Writable()) return err;
  auto st = tx_->conn_.Prepare(kPut);
  if (!st) return st.error();
  st->BindInt(1, id_);
  st->BindBlob(2, key);
  st->BindBlob(3, value);
  return st->Run();
}

Error Bucket::Delete(std::string_view key) {
  if (Error err = Writable()) return err;
  auto st = tx_->conn_.Prepare(kDelete);
  if (!st) return st.error();
  st->BindInt(1, id_);
  st->BindBlob(2, key);
  return st->Run();
}

// Runs the walk `sql` over this bucket's rows, calling fn with each row's
// statement until fn fails or the rows end.
Error Bucket::walk(const char* sql, const std::function<Error(const sqlite::Stmt&)>& fn) const {
  auto st = tx_->conn_.Prepare(sql);
  if (!st) return st.error();
  st->BindInt(1, id_);
  for (;;) {
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) return {};
    if (Error err = fn(*st)) return err;
  }
}

Error Bucket::ForEach(const std::function<Error(std::string_view, std::string_view)>& fn) const {
  return walk(kWalk, [&](const sqlite::Stmt& st) { return fn(st.ColumnBlob(0), st.ColumnBlob(1)); });
}

std::expected<std::optional<Bucket>, Error> Bucket::Child(std::string_view name) const {
  auto st = tx_->conn_.Prepare(kGetBucket);
  if (!st) return std::unexpected(st.error());
  st->BindInt(1, id_);
  st->BindBlob(2, name);
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Bucket>();
  return std::optional<Bucket>(Bucket(tx_, st->ColumnInt(0)));
}

std::expected<Bucket, Error> Bucket::CreateChild(std::string_view name) {
  if (Error err = Writable()) return std::unexpected(err);
  auto existing = Child(name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(ErrBucketExists);
  auto st = tx_->conn_.Prepare(kInsertBucket);
  if (!st) return std::unexpected(st.error());
  st->BindInt(1, id_);
  st->BindBlob(2, name);
  if (Error err = st->Run()) return std::unexpected(err);
  return Bucket(tx_, sqlite3_last_insert_rowid(tx_->conn_.Handle()));
}

std::expected<Bucket, Error> Bucket::CreateChildIfNotExists(std::string_view name) {
  auto existing = Child(name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    if (Error err = Writable()) return std::unexpected(err);
    return **existing;
  }
  return CreateChild(name);
}

Error Bucket::DeleteChild(std::string_view name) {
  if (Error err = Writable()) return err;
  auto child = Child(name);
  if (!child) return child.error();
  if (!*child) return ErrBucketNotFound;
  // The bucket and every bucket below it, found breadth first.
  std::vector<int64_t> ids{(*child)->id_};
  for (size_t i = 0; i < ids.size(); ++i) {
    auto st = tx_->conn_.Prepare(kChildIDs);
    if (!st) return st.error();
    st->BindInt(1, ids[i]);
    for (;;) {
      auto row = st->Step();
      if (!row) return row.error();
      if (!*row) break;
      ids.push_back(st->ColumnInt(0));
    }
  }
  for (int64_t id : ids) {
    for (const char* sql : {kDeleteBucketEntries, kDeleteBucketRow}) {
      auto st = tx_->conn_.Prepare(sql);
      if (!st) return st.error();
      st->BindInt(1, id);
      if (Error err = st->Run()) return err;
    }
  }
  return {};
}

Error Bucket::ForEachChild(const std::function<Error(std::string_view)>& fn) const {
  return walk(kChildNames, [&](const sqlite::Stmt& st) { return fn(st.ColumnBlob(0)); });
}

// --- Store ---

Store::Store(std::string path, int lockFd, bool readOnly)
    : path_(std::move(path)), readOnly_(readOnly), lockFd_(lockFd) {}

Store::~Store() { Close(); }

std::expected<std::unique_ptr<Store>, Error> Store::Open(const std::string& path, const Options& opts) {
  int flags = (opts.readOnly ? O_RDONLY : (O_RDWR | O_CREAT)) | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, opts.mode);
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  if (Error err = LockFile(fd, path, opts.readOnly, opts.lockTimeout)) {
    ::close(fd);
    return std::unexpected(err);
  }
  // From here the Store owns the descriptor and releases the lock on every
  // way out, after SQLite has let go of the file.
  std::unique_ptr<Store> s(new Store(path, fd, opts.readOnly));
  auto conn = sqlite::Conn::Open(path, opts.readOnly);
  if (!conn) return std::unexpected(conn.error());
  if (Error err = CheckFormat(**conn, opts.readOnly)) return std::unexpected(err);
  if (opts.readOnly) {
    s->idle_.push_back(std::move(*conn));
  } else {
    s->writer_ = std::move(*conn);
  }
  return s;
}

Error Store::Close() {
  std::unique_lock life(life_);
  if (closed_) return {};
  closed_ = true;
  Error first;
  // Readers first: the last connection to close folds the log back into
  // the file and removes it, and only the writer may.
  {
    std::lock_guard lk(poolMu_);
    for (auto& c : idle_) {
      Error err = c->Close();
      if (!first) first = err;
    }
    idle_.clear();
  }
  {
    std::lock_guard lk(writeMu_);
    if (writer_) {
      Error err = writer_->Close();
      if (!first) first = err;
      writer_.reset();
    }
  }
  // Only now: closing any descriptor of the file drops every POSIX lock
  // this process holds on it, SQLite's included.
  ::flock(lockFd_, LOCK_UN);
  ::close(lockFd_);
  lockFd_ = -1;
  return first;
}

std::expected<std::unique_ptr<sqlite::Conn>, Error> Store::TakeReader() {
  {
    std::lock_guard lk(poolMu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return sqlite::Conn::Open(path_, true);
}

void Store::ReturnReader(std::unique_ptr<sqlite::Conn> c) {
  std::lock_guard lk(poolMu_);
  if (idle_.size() < kMaxIdleReaders) idle_.push_back(std::move(c));
}

Error Store::Update(const std::function<Error(Tx&)>& fn) {
  std::shared_lock life(life_);
  if (closed_) return ErrDatabaseNotOpen;
  if (readOnly_) return ErrDatabaseReadOnly;
  std::lock_guard lk(writeMu_);
  sqlite::Conn& c = *writer_;
  if (Error err = c.Exec("BEGIN IMMEDIATE")) return Wrap(err, "could not begin transaction");
  Tx tx(c, true);
  Error err = fn(tx);
  if (!err) {
    err = c.Exec("COMMIT");
    if (err) err = Wrap(err, "could not commit transaction");
  }
  if (err && c.InTransaction()) c.Exec("ROLLBACK");
  return err;
}

Error Store::View(const std::function<Error(Tx&)>& fn) {
  std::shared_lock life(life_);
  if (closed_) return ErrDatabaseNotOpen;
  auto c = TakeReader();
  if (!c) return c.error();
  Error err = (*c)->Exec("BEGIN");
  if (err) {
    err = Wrap(err, "could not begin transaction");
  } else {
    Tx tx(**c, false);
    err = fn(tx);
    // A read transaction has nothing to commit; this only ends its snapshot.
    if ((*c)->InTransaction()) (*c)->Exec("ROLLBACK");
  }
  ReturnReader(std::move(*c));
  return err;
}

}  // namespace pivra::database::kv

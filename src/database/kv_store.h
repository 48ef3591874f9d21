// The bucket store: an ordered key-value store with named, nestable buckets
// and all-or-nothing transactions, kept in one SQLite file.
//
// Buckets hold byte-string keys with byte-string values, walked in ascending
// byte order (a prefix before its extensions), and nested buckets, which have
// a key space of their own. Update runs a read-write transaction that applies
// all of its changes or none; View runs a read-only one on a snapshot, beside
// a running Update.
//
// Opening takes an exclusive flock(2) on the file itself (shared when
// read-only), retried until the lock time-out, so a second agent on the same
// data directory fails fast with ErrTimeout instead of sharing the file;
// SQLite's own POSIX locks work beside it. A missing file is created with the
// given mode and close-on-exec. Opening reports a file that cannot be used as
// ErrInvalid (not a database, or not one of ours), ErrVersionMismatch (a newer
// layout) or ErrChecksum (damaged pages, found by SQLite or by quick_check).
//
// Layout (format version 1, PRAGMA user_version = 1, PRAGMA application_id =
// 0x50495652). Every bucket is a row of `buckets`, its parent 0 for a
// top-level bucket; every value is a row of `entries` under its bucket's id:
//
//   CREATE TABLE buckets(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,
//                        name BLOB NOT NULL, UNIQUE(parent, name));
//   CREATE TABLE entries(bucket INTEGER NOT NULL, key BLOB NOT NULL,
//                        value BLOB NOT NULL, PRIMARY KEY(bucket, key))
//                        WITHOUT ROWID;
//
// To look at a file (also while the agent runs; the sqlite3 tool ignores our
// flock and reads beside the agent):
//
//   sqlite3 -readonly database.db "SELECT id, parent, CAST(name AS TEXT)
//       FROM buckets"
//   sqlite3 -readonly database.db "SELECT CAST(b.name AS TEXT), hex(e.key),
//       CAST(e.value AS TEXT) FROM entries e JOIN buckets b ON b.id = e.bucket
//       ORDER BY e.bucket, e.key"
//
// Journal: WAL with synchronous=FULL. Every commit is on disk when Update
// returns (a read position that survives a power cut spares a resend), and
// costs one fsync of the log, never of the main file; the checkpoint writer
// commits at most ten times a second, so that is cheap. WAL also lets Views
// read beside a running Update. The log ("-wal") and its index ("-shm") sit
// beside the file while it is open and are folded back and removed by Close.
//
// Thread-safety: Store's methods may be called from any thread. Updates run
// one at a time; Views run on pooled read connections beside them. A Tx and
// its Buckets belong to the function they were handed to and must not
// outlive it. Close waits for running transactions; later calls fail with
// ErrDatabaseNotOpen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/kv_errors.h"
#include "x/error.h"

namespace pivra::database {
namespace sqlite {
class Conn;
class Stmt;
}

namespace kv {

struct Options {
  bool readOnly = false;
  std::chrono::milliseconds lockTimeout{1000};
  mode_t mode = 0600;
};

class Tx;

// A bucket inside a transaction: a handle that is valid while the
// transaction runs.
class Bucket {
 public:
  // The value of key; nullopt when there is none.
  std::expected<std::optional<std::string>, Error> Get(std::string_view key) const;
  // Sets key to value, replacing an older value.
  Error Put(std::string_view key, std::string_view value);
  // Removes key; a missing key is no error.
  Error Delete(std::string_view key);
  // Calls fn for every key and value in ascending byte order of the keys;
  // the first error fn returns ends the walk and is returned. The views are
  // valid during the call only. fn may read and write the store, but rows it
  // adds to this bucket may or may not be walked.
  Error ForEach(const std::function<Error(std::string_view key, std::string_view value)>& fn) const;

  // The nested bucket `name`; nullopt when there is none.
  std::expected<std::optional<Bucket>, Error> Child(std::string_view name) const;
  // Creates the nested bucket `name`; ErrBucketExists when it exists.
  std::expected<Bucket, Error> CreateChild(std::string_view name);
  std::expected<Bucket, Error> CreateChildIfNotExists(std::string_view name);
  // Deletes the nested bucket `name` with everything in it;
  // ErrBucketNotFound when there is none.
  Error DeleteChild(std::string_view name);
  // Calls fn with the name of every nested bucket, in ascending byte order.
  Error ForEachChild(const std::function<Error(std::string_view name)>& fn) const;

 private:
  friend class Tx;
  Bucket(Tx* tx, int64_t id) : tx_(tx), id_(id) {}
  Error Writable() const;
  Error walk(const char* sql, const std::function<Error(const sqlite::Stmt&)>& fn) const;
  Tx* tx_;
  int64_t id_;
};

class Tx {
 public:
  bool Writable() const { return writable_; }
  // The root, whose nested buckets are the top-level buckets. It holds no
  // values of its own.
  Bucket Root() { return Bucket(this, 0); }

 private:
  friend class Bucket;
  friend class Store;
  Tx(sqlite::Conn& conn, bool writable) : conn_(conn), writable_(writable) {}
  sqlite::Conn& conn_;
  bool writable_;
};

class Store {
 public:
  // Opens (or, unless read-only, creates) the store file at path.
  static std::expected<std::unique_ptr<Store>, Error> Open(const std::string& path, const Options& opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the file and releases the lock; the first error is returned.
  Error Close();

  // Runs fn in a read-write transaction, committed when fn returns no error
  // and rolled back otherwise (fn's error is returned).
  Error Update(const std::function<Error(Tx&)>& fn);
  // Runs fn in a read-only transaction.
  Error View(const std::function<Error(Tx&)>& fn);

  const std::string& Path() const { return path_; }

 private:
  Store(std::string path, int lockFd, bool readOnly);
  std::expected<std::unique_ptr<sqlite::Conn>, Error> TakeReader();
  void ReturnReader(std::unique_ptr<sqlite::Conn> c);

  const std::string path_;
  const bool readOnly_;
  // Held by transactions (shared) and Close (exclusive), so Close never
  // pulls a connection from under a running transaction.
  std::shared_mutex life_;
  bool closed_ = false;               // guarded by life_
  int lockFd_;                        // guarded by life_
  std::mutex writeMu_;                // one Update at a time
  std::unique_ptr<sqlite::Conn> writer_;  // guarded by writeMu_; null when read-only
  std::mutex poolMu_;
  std::vector<std::unique_ptr<sqlite::Conn>> idle_;  // guarded by poolMu_
};

}  // namespace kv
}  // namespace pivra::database

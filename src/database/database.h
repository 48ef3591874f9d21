// The local state database ("database.db" in the data directory): the read
// positions of resumable sources and the identities of tailed files, kept
// across restarts in one file (layout in kv_store.h, byte forms in
// encoding.h). Opened once at start-up, before any pipeline, and closed at
// shut-down after the pipelines and the checkpoint writer have ended.
//
// Thread-safety: Open and Close are called once each, by start-up and
// shut-down. The stores may be used from any thread in between.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "database/checkpoints.h"
#include "database/identities.h"
#include "pivralog/logger.h"
#include "x/error.h"

namespace pivra::database {

namespace kv {
class Store;
}

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes the file; the stores must not be used afterwards (their reads
  // and writes then fail and are logged).
  Error Close();

  database::CheckpointsStore& CheckpointsStore() { return checkpoints_; }
  database::IdentitiesStore& IdentitiesStore() { return identities_; }

 private:
  friend std::expected<std::unique_ptr<Database>, Error> Open(const std::string&, bool, pivralog::Logger);
  Database(std::unique_ptr<kv::Store> store, const pivralog::Logger& logger);

  std::unique_ptr<kv::Store> store_;
  database::CheckpointsStore checkpoints_;
  database::IdentitiesStore identities_;
};

// Opens the database file at path, creating it with mode 0600 when missing
// (unless read-only), waiting at most 1 s for its exclusive lock. Unless
// read-only it then makes sure, in one transaction, that "checkpoints"
// exists and that "identitiesV2" exists, building it from the older
// "identities" when it is created. The store's error is returned unchanged.
std::expected<std::unique_ptr<Database>, Error> Open(const std::string& path, bool readOnly,
                                                     pivralog::Logger logger);

// True when err is, or wraps, the store's report that the file cannot be
// used: not a database of ours, a format version this program does not
// read, or damaged pages. The start-up moves such a file aside.
bool IsCorruptionError(const Error& err);
// True when err is, or wraps, the time-out of the file lock: another
// process may be using the same data directory.
bool IsTimeoutError(const Error& err);

}  // namespace pivra::database

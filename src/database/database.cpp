/*
 * Opens the state database and brings its buckets up to date before anyone can use it. The
 * resulting Database owns the key-value store, and its checkpoint and identity stores both work on
 * that one store.
 */
#include "database/database.h"

#include <utility>

#include "database/buckets.h"
#include "database/kv_store.h"
#include "database/migrate.h"

namespace pivra::database {

// Both stores take a reference to *store_, so store_ must stay declared before them.
Database::Database(std::unique_ptr<kv::Store> store, const pivralog::Logger& logger)
    : store_(std::move(store)), checkpoints_(*store_, logger), identities_(*store_, logger) {}

Database::~Database() { Close(); }

// The destructor calls this too and drops the error; call it directly to learn of a failure.
Error Database::Close() { return store_->Close(); }

std::expected<std::unique_ptr<Database>, Error> Open(const std::string& path, bool readOnly,
                                                     pivralog::Logger logger) {
  auto store = kv::Store::Open(path, kv::Options{.readOnly = readOnly, .lockTimeout = std::chrono::seconds(1),
                                                 .mode = 0600});
  if (!store) return std::unexpected(store.error());
  if (!readOnly) {
    Error err = (*store)->Update([&](kv::Tx& tx) -> Error {
      kv::Bucket root = tx.Root();
      auto checkpoints = root.CreateChildIfNotExists(kCheckpointsBucket);
      if (!checkpoints) return checkpoints.error();
      auto v2 = root.Child(kIdentitiesV2Bucket);
      if (!v2) return v2.error();
      // An existing bucket means the migration was done earlier. Creating it and filling it
      // therefore belong in one transaction: a bucket committed without its entries would never be
      // migrated.
      if (*v2) return {};
      auto created = root.CreateChild(kIdentitiesV2Bucket);
      if (!created) return created.error();
      return MigrateIdentitiesV1toV2(tx, *checkpoints, *created, logger, rt::WallClock().Now());
    });
    if (err) return std::unexpected(err);
  }
  return std::unique_ptr<Database>(new Database(std::move(*store), logger));
}

// A lock timeout is not among these, so a file that is merely busy does not count as corrupt.
bool IsCorruptionError(const Error& err) {
  return err.Is(kv::ErrInvalid) || err.Is(kv::ErrVersionMismatch) || err.Is(kv::ErrChecksum);
}

bool IsTimeoutError(const Error& err) { return err.Is(kv::ErrTimeout); }

}  // namespace pivra::database

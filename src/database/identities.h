// The identities of tailed files, in the bucket "identitiesV2" of the state
// database: one nested bucket per file source name, identity key to the file
// ID with the time it was last seen. The file discovery looks identities up
// and stages its changes in a transaction object that writes them at once.
//
// Thread-safety: IdentitiesStore's methods may be called from any thread,
// each one transaction of its own. An IdentitiesStoreTransaction belongs to
// the task that made it; it holds no store transaction between its calls.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "database/identity.h"
#include "pivralog/logger.h"
#include "rt/clock.h"

namespace pivra::database {

namespace kv {
class Store;
}

class IdentitiesStoreTransaction;

class IdentitiesStore {
 public:
  // `clock` gives the "lastSeen" time of every write.
  IdentitiesStore(kv::Store& store, pivralog::Logger logger, rt::Clock& clock = rt::WallClock())
      : store_(store), logger_(std::move(logger)), clock_(clock) {}

  // The committed identity of key in the set `name`; nullopt when the set,
  // the key or a readable value is missing. A failed read is logged ("Could
  // not read identity from database.") and counts as missing.
  std::optional<Identity> Get(std::string_view name, IdentityKey key);
  // A new, empty transaction on the set `name`.
  IdentitiesStoreTransaction Transaction(IdentityStoreName name);

 private:
  friend class IdentitiesStoreTransaction;
  kv::Store& store_;
  pivralog::Logger logger_;
  rt::Clock& clock_;
};

// Staged changes to one identity set. Reads go to the store (and, for Get,
// to the staged writes first); nothing is written before Commit.
class IdentitiesStoreTransaction {
 public:
  // The staged write of key, else the store's Get. Staged removals are not
  // consulted.
  std::optional<Identity> Get(IdentityKey key);
  // The store's Get (staged writes are not consulted); when found, stages
  // the identity again so that Commit renews its "lastSeen".
  std::optional<Identity> GetWithMarkSeen(IdentityKey key);
  // Stages a write and withdraws a staged removal of its key.
  void Put(const Identity& identity);
  // Stages a removal and withdraws a staged write of key.
  void Delete(IdentityKey key);
  // Moves the identity found by Get(oldKey), if any, to newKey.
  void ChangeKey(IdentityKey oldKey, IdentityKey newKey);
  // Writes the staged writes, then the removals, in one store transaction,
  // creating the set when missing; with nothing staged it does nothing. A
  // failure writes nothing and is logged ("Could not commit identities").
  // The staged changes stay; make a new transaction for the next scan.
  void Commit();

 private:
  friend class IdentitiesStore;
  IdentitiesStoreTransaction(IdentitiesStore& store, IdentityStoreName name)
      : store_(&store), name_(std::move(name)), logger_(store.logger_) {}

  IdentitiesStore* store_;
  IdentityStoreName name_;
  std::map<IdentityKey, Identity> updates_;
  std::set<IdentityKey> removals_;
  pivralog::Logger logger_;
};

}  // namespace pivra::database

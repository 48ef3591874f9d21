/*
 * Looks up file identities in nested buckets and collects changes in memory until Commit writes
 * them. A lookup walks from the root through the identitiesV2 bucket and the named set to the
 * encoded key. The transaction object keeps writes and removals apart, and Commit applies both
 * inside one store update.
 */
#include "database/identities.h"

#include <string>
#include <utility>

#include "database/buckets.h"
#include "database/encoding.h"
#include "database/kv_store.h"

namespace pivra::database {

std::optional<Identity> IdentitiesStore::Get(std::string_view name, IdentityKey key) {
  std::optional<Identity> found;
  Error err = store_.View([&](kv::Tx& tx) -> Error {
    auto v2 = tx.Root().Child(kIdentitiesV2Bucket);
    // Two layers at each step: the outer result is a store failure, to be logged, and the inner
    // one is mere absence, which ends the lookup quietly.
    if (!v2) return v2.error();
    if (!*v2) return {};
    auto set = (*v2)->Child(name);
    if (!set) return set.error();
    if (!*set) return {};
    auto value = (*set)->Get(EncodeIdentityKey(key));
    if (!value) return value.error();
    if (!*value) return {};
    found = DecodeIdentity(key, **value);
    return {};
  });
  if (err) {
    logger_.Error().Err(err).RawJSON("identity", IdentityKeyJSON(key)).Msg("Could not read identity from database.");
    return std::nullopt;
  }
  return found;
}

IdentitiesStoreTransaction IdentitiesStore::Transaction(IdentityStoreName name) {
  return IdentitiesStoreTransaction(*this, std::move(name));
}

std::optional<Identity> IdentitiesStoreTransaction::Get(IdentityKey key) {
  if (auto it = updates_.find(key); it != updates_.end()) return it->second;
  return store_->Get(name_, key);
}

// The staged copy keeps its short-file mark, so renewing the time does not lose it.
std::optional<Identity> IdentitiesStoreTransaction::GetWithMarkSeen(IdentityKey key) {
  auto found = store_->Get(name_, key);
  if (found) updates_[key] = *found;
  return found;
}

void IdentitiesStoreTransaction::Put(const Identity& identity) {
  updates_[identity.Key()] = identity;
  removals_.erase(identity.Key());
}

void IdentitiesStoreTransaction::Delete(IdentityKey key) {
  removals_.insert(key);
  updates_.erase(key);
}

// Only the ID moves: the identity staged under newKey has no short-file mark. With nothing found
// under oldKey, nothing is staged.
void IdentitiesStoreTransaction::ChangeKey(IdentityKey oldKey, IdentityKey newKey) {
  auto found = Get(oldKey);
  if (!found) return;
  Put(Identity{newKey.Value, newKey.Size, std::move(found->ID)});
  Delete(oldKey);
}

void IdentitiesStoreTransaction::Commit() {
  if (updates_.empty() && removals_.empty()) return;
  // Read once, so all identities written by this commit share one "lastSeen".
  const rt::Time now = store_->clock_.Now();
  Error err = store_->store_.Update([&](kv::Tx& tx) -> Error {
    auto v2 = tx.Root().Child(kIdentitiesV2Bucket);
    if (!v2) return v2.error();
    // Open creates this outer bucket, so its absence is an error; only the named set is created on
    // demand.
    if (!*v2) return Wrap(kv::ErrBucketNotFound, std::string(kIdentitiesV2Bucket));
    auto set = (*v2)->CreateChildIfNotExists(name_);
    if (!set) return set.error();
    // Writes first, so a key staged both ways (Delete, then
    // GetWithMarkSeen) ends deleted.
    for (const auto& [key, identity] : updates_) {
      const ShortFileMark* mark = identity.Short ? &*identity.Short : nullptr;
      // Returning the error makes Update roll back, undoing the earlier writes too.
      if (Error e = set->Put(EncodeIdentityKey(key), EncodeIdentityValue(identity.ID, now, mark))) return e;
    }
    for (const IdentityKey& key : removals_) {
      if (Error e = set->Delete(EncodeIdentityKey(key))) return e;
    }
    return {};
  });
  if (err) logger_.Error().Err(err).Msg("Could not commit identities");
}

}  // namespace pivra::database

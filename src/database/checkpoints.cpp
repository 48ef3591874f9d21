#include "database/checkpoints.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "database/buckets.h"
#include "database/encoding.h"
#include "database/kv_store.h"

namespace pivra::database {

std::optional<domain::Position> CheckpointsStore::Find(const domain::CheckpointKey& key) {
  auto encoded = EncodeCheckpointKey(key);
  if (!encoded) return std::nullopt;  // no such key can have been stored
  std::optional<domain::Position> found;
  Error err = store_.View([&](kv::Tx& tx) -> Error {
    auto bucket = tx.Root().Child(kCheckpointsBucket);
    if (!bucket) return bucket.error();
    if (!*bucket) return {};
    auto value = (*bucket)->Get(*encoded);
    if (!value) return value.error();
    if (!*value) return {};
    auto pos = DecodePosition(**value);
    if (!pos) return pos.error();
    found = std::move(*pos);
    return {};
  });
  if (err) {
    logger_.Error().Err(err).RawJSON("key", CheckpointKeyJSON(key)).Msg("Could not read checkpoint from database.");
    return std::nullopt;
  }
  return found;
}

domain::Position CheckpointsStore::Get(const domain::CheckpointKey& key) {
  return Find(key).value_or(domain::Position{});
}

void CheckpointsStore::PutBatch(std::span<const Checkpoint> checkpoints) {
  std::vector<std::pair<std::string, std::string>> kvs;
  kvs.reserve(checkpoints.size());
  for (const Checkpoint& c : checkpoints) {
    auto key = EncodeCheckpointKey(c.key);
    if (!key) {
      logger_.Error().Err(key.error()).RawJSON("key", CheckpointKeyJSON(c.key)).Msg("Could not json marshal checkpoint.");
      continue;
    }
    kvs.emplace_back(std::move(*key), EncodePosition(c.position));
  }
  if (kvs.empty()) return;
  // In key order the b-tree is written page after page instead of jumping
  // about; stable, so of two entries of one key the later is written last.
  std::stable_sort(kvs.begin(), kvs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Error err = store_.Update([&](kv::Tx& tx) -> Error {
    auto bucket = tx.Root().Child(kCheckpointsBucket);
    if (!bucket) return bucket.error();
    if (!*bucket) return kv::ErrBucketNotFound;
    for (const auto& [k, v] : kvs) {
      Error e = (*bucket)->Put(k, v);
      // Once SQLite has rolled the transaction back nothing more can be
      // written in it; the whole batch is lost.
      if (e.Is(kv::ErrTxClosed)) return e;
      if (e) logger_.Error().Err(e).Msg("Could not write checkpoint to database.");
    }
    return {};
  });
  if (err) logger_.Error().Err(err).Msg("Could not write checkpoints to database.");
}

}  // namespace pivra::database

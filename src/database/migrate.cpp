/*
 * Converts file identities between a flat bucket of key to ID and a bucket with one set per file
 * source name, with the file checkpoints linking the two. Going forward, the source names that
 * hold a checkpoint for an ID decide which sets get its entry. Going back, the sets are folded
 * into one ID per key, and checkpoints of the losing IDs are copied to the winning one. The
 * upgrade works in its caller's transaction; the downgrade opens the store and makes its changes
 * in a single Update.
 */
#include "database/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/buckets.h"
#include "database/encoding.h"
#include "database/kv_errors.h"
#include "x/json.h"

namespace pivra::database {

namespace {

constexpr std::string_view kFileSourceType = "file";

std::string JSONStringList(const std::vector<std::string>& items) {
  std::string out;
  x::JSONWriter w(out);
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
  return out;
}

// Copies the file checkpoints of every ID in `ids` but the winner to the
// winner's ID, keeping the originals. Copies are written after the walk, in
// walk order, so of two for one source name the later one stays.
Error RewriteCheckpoints(kv::Bucket checkpoints, const std::string& winner, const std::vector<std::string>& ids,
                         const pivralog::Logger& logger) {
  logger.Info().RawJSON("ids", JSONStringList(ids)).Str("id", winner).Msg("Rewriting checkpoints");
  // ForEach does not promise whether rows added during a walk turn up in it, so nothing is put
  // until it has ended.
  std::vector<std::pair<std::string, std::string>> rewrites;
  Error err = checkpoints.ForEach([&](std::string_view k, std::string_view v) -> Error {
    auto key = DecodeCheckpointKey(k);
    // An undecodable key is passed over, but an undecodable position below ends the walk with an
    // error, which rolls back the whole downgrade.
    if (!key || key->SourceType != kFileSourceType || key->SourceIdentifier == winner) return {};
    if (std::find(ids.begin(), ids.end(), key->SourceIdentifier) == ids.end()) return {};
    auto pos = DecodePosition(v);
    if (!pos) return Wrap(pos.error(), "could not read checkpoint");
    logger.Trace()
        .Str("identity", key->SourceIdentifier)
        .Str("source", key->SourceName)
        .Int("offset", pos->Offset)
        .Msg("Rewrite checkpoint");
    // With A the winner, checkpoints of source app under B and then C both map to the key of app
    // and A, so C's offset is put last and stays.
    auto newKey = EncodeCheckpointKey({key->SourceType, key->SourceName, winner});
    if (!newKey) return newKey.error();
    rewrites.emplace_back(std::move(*newKey), EncodePosition(*pos));
    return {};
  });
  if (err) return err;
  for (const auto& [k, v] : rewrites) {
    if (Error e = checkpoints.Put(k, v)) return e;
  }
  return {};
}

// The body of the downgrade's transaction; counts the identity keys found.
Error WriteIdentitiesAsV1(kv::Tx& tx, const pivralog::Logger& logger, int& count) {
  kv::Bucket root = tx.Root();
  auto v2 = root.Child(kIdentitiesV2Bucket);
  if (!v2) return v2.error();
  if (!*v2) {
    logger.Info().Msg("No V2 identities found");
    return {};
  }
  logger.Debug().Msgf("Bucket {} opened", kIdentitiesV2Bucket);
  // CreateChild below fails with ErrBucketExists when the name is taken, so an older bucket goes
  // first; having none is fine.
  if (Error e = root.DeleteChild(kIdentitiesBucket); e && !e.Is(kv::ErrBucketNotFound)) return e;

  // Identity key to its IDs in the order met; keys in the order first met.
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::vector<std::string>> idsByKey;
  // Names come in ascending byte order, so the first ID listed for a key is from the lowest source
  // name holding it; the choice of winner relies on this.
  Error err = (*v2)->ForEachChild([&](std::string_view name) -> Error {
    logger.Trace().Msgf("Found source: {}", name);
    auto set = (*v2)->Child(name);
    if (!set) return set.error();
    if (!*set) return {};
    return (*set)->ForEach([&](std::string_view k, std::string_view v) -> Error {
      auto id = DecodeIdentityValue(v);
      // Unreadable values and keys of the wrong size are logged and left out, without failing the
      // downgrade or adding to the count.
      if (!id) {
        logger.Error().Str("source", name).Str("value", HexBytes(v)).Msg("Failed to read identity value");
        return {};
      }
      if (k.size() != kIdentityKeySize) {
        logger.Error().Str("source", name).Str("key", HexBytes(k)).Msg("Failed to read identity key");
        return {};
      }
      // Say key K has ID 1 under source a, ID 2 under b and ID 1 again under c: K enters keys
      // once, its list becomes 1, 2, and the count rises by one.
      auto [it, fresh] = idsByKey.try_emplace(std::string(k));
      if (fresh) {
        keys.emplace_back(k);
      } else {
        logger.Trace().Str("id", *id).Msg("Duplicate found");
      }
      // Without repeats, a list longer than one means the IDs differ, which is the test for
      // copying checkpoints.
      if (std::find(it->second.begin(), it->second.end(), *id) == it->second.end()) {
        it->second.push_back(std::move(*id));
      }
      return {};
    });
  });
  if (err) return err;

  count = static_cast<int>(keys.size());
  if (count == 0) {
    logger.Info().Msg("No identities found");
    return {};
  }
  logger.Info().Msgf("Migrating {} existingIdentities.", count);
  auto v1 = root.CreateChild(kIdentitiesBucket);
  if (!v1) return v1.error();

  auto checkpoints = root.Child(kCheckpointsBucket);
  if (!checkpoints) return checkpoints.error();
  if (!*checkpoints) return {};
  logger.Debug().Msgf("Found {} bucket", kCheckpointsBucket);
  for (const std::string& key : keys) {
    const std::vector<std::string>& ids = idsByKey[key];
    const std::string& winner = ids.front();
    if (ids.size() > 1) {
      if (Error e = RewriteCheckpoints(**checkpoints, winner, ids, logger)) return e;
    }
    if (Error e = v1->Put(key, winner)) return e;
  }

  logger.Trace().Msgf("Deleting {} bucket", kIdentitiesV2Bucket);
  return root.DeleteChild(kIdentitiesV2Bucket);
}

}  // namespace

// Turns the checkpoints into a lookup from file ID to source names, then runs a copy of the old
// entries through it. For example, key K with ID 7, and checkpoints for 7 under sources app and
// sys, is put into both sets with the same value.
Error MigrateIdentitiesV1toV2(kv::Tx& tx, kv::Bucket checkpoints, kv::Bucket identitiesV2,
                              const pivralog::Logger& logger, rt::Time now) {
  auto v1 = tx.Root().Child(kIdentitiesBucket);
  if (!v1) return v1.error();
  if (!*v1) return {};
  logger.Info().Msg("Migrating identities from V1 to V2");

  // File ID to the names of the file sources that hold a checkpoint for it.
  std::unordered_map<std::string, std::vector<std::string>> namesByID;
  Error err = checkpoints.ForEach([&](std::string_view k, std::string_view) -> Error {
    auto key = DecodeCheckpointKey(k);
    if (key && key->SourceType == kFileSourceType) namesByID[key->SourceIdentifier].push_back(key->SourceName);
    return {};
  });
  if (err) return err;

  std::vector<std::pair<std::string, std::string>> entries;
  err = (*v1)->ForEach([&](std::string_view k, std::string_view v) -> Error {
    entries.emplace_back(k, v);
    return {};
  });
  if (err) return err;

  for (const auto& [key, id] : entries) {
    auto it = namesByID.find(id);
    if (it == namesByID.end()) continue;
    const std::string value = EncodeIdentityValue(id, now);
    for (const std::string& name : it->second) {
      auto set = identitiesV2.CreateChildIfNotExists(name);
      if (!set) return set.error();
      if (Error e = set->Put(key, value)) return e;
    }
  }
  return {};
}

std::pair<int, Error> MigrateIdentitiesV2toV1(const std::string& path, const pivralog::Logger& logger) {
  auto store = kv::Store::Open(path, kv::Options{.readOnly = false, .lockTimeout = std::chrono::seconds(1),
                                                 .mode = 0600});
  if (!store) {
    // Only another process holding the file keeps its lock from us: the
    // agent, while it runs.
    if (store.error().Is(kv::ErrTimeout)) {
      return {0, WrapWithMessage(store.error(), fmt::format("{} is held by a running agent; stop it first: {}", path,
                                                            store.error()))};
    }
    return {0, store.error()};
  }
  logger.Debug().Str("path", path).Msg("Migrating file checkpoints V2->V1");
  int count = 0;
  Error err = (*store)->Update([&](kv::Tx& tx) { return WriteIdentitiesAsV1(tx, logger, count); });
  // Close runs whether or not the update succeeded, and its error is reported only when the update
  // had none. A close error can therefore follow a committed downgrade.
  Error closeErr = (*store)->Close();
  if (!err) err = closeErr;
  return {count, err};
}

}  // namespace pivra::database

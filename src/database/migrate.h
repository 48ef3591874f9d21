// The two one-way conversions between the layouts of file identities: the
// older bucket "identities" (identity key to one file ID for the whole
// agent) and the current "identitiesV2" (one set per file source name).
//
// Thread-safety: MigrateIdentitiesV1toV2 runs inside Open's set-up
// transaction; MigrateIdentitiesV2toV1 opens the file itself and takes its
// lock, so it runs while no agent holds the file.
#pragma once

#include <string>
#include <utility>

#include "database/kv_store.h"
#include "pivralog/logger.h"
#include "rt/clock.h"
#include "x/error.h"

namespace pivra::database {

// Fills the just-created, empty `identitiesV2` from "identities" (when it
// exists): each entry goes to the set of every file source that has a
// checkpoint for its ID, with "lastSeen" = now. IDs without a file
// checkpoint are dropped; "identities" stays as it is.
Error MigrateIdentitiesV1toV2(kv::Tx& tx, kv::Bucket checkpoints, kv::Bucket identitiesV2,
                              const pivralog::Logger& logger, rt::Time now);

// Writes the identities of the file at path back in the older layout, for
// an older agent taking over the data directory: for a key held with
// several IDs the one from the first source name (in byte order) wins, and
// the file checkpoints of the others are copied to the winner's ID. Then
// "identitiesV2" is deleted. Returns the number of distinct identity keys
// found; all or nothing, in one transaction. The file is opened (and
// created when missing) with mode 0600 and a lock time-out of 1 s, and
// closed before returning.
std::pair<int, Error> MigrateIdentitiesV2toV1(const std::string& path, const pivralog::Logger& logger);

}  // namespace pivra::database

// Moving a database file that cannot be used out of the way, so start-up can
// create a new one in its place.
//
// Thread-safety: call while no one has the file open (start-up, after a
// failed Open).
#pragma once

#include <expected>
#include <string>

#include "rt/clock.h"
#include "x/error.h"

namespace pivra::database {

// Renames the file at path to "database-<UTC time>.bak" in the same
// directory (time as 20260213T125622Z), or, when a backup of that second
// exists already, to "database-<time>-1.bak", "-2", ...; an earlier backup
// is never replaced. SQLite's journal files ("-wal", "-shm", "-journal")
// move with it under the backup's name, so the backup opens with its
// unwritten transactions and none of them is left to be replayed into the
// new file. Returns the backup's path.
std::expected<std::string, Error> BackupCorruptDatabase(const std::string& path, rt::Time now);

}  // namespace pivra::database

// A file source's view of the state database's identity store: the file ID
// of a file is looked up by the checksums of its first bytes, moved to the
// key of a larger prefix as the file grows, stored, or newly created. The
// scanner brackets each pass with Begin and End; the pass's changes are
// staged and written by End in one database transaction.
//
// A file shorter than 256 bytes has no checksum, and short prefixes are
// alike too often (an empty line, a common header) to name a file. Its ID is
// kept under its device and inode instead (key Size 0, Value a CRC-64 of the
// two), with a mark: its creation time and the bytes it held, their count
// and CRC-64. It is found again only at the same place, created at the same
// time, with those bytes still at its start: two files are never taken for
// one, and a file that took the place of a deleted one is new (where the
// file system keeps no creation time, unless it starts with every byte the
// deleted one had). Once the file has 256 bytes its ID moves to the
// checksum key like any other.
//
// Thread-safety: one Identities belongs to its source's discovery task and
// is not locked. Different sources use different Identities.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/identities.h"
#include "pivralog/logger.h"
#include "sources/files/checksums.h"
#include "x/error.h"

namespace pivra::files {

// What the store may use besides the checksums: the file's device, inode
// and creation time (Unix nanoseconds, 0 when unknown) and its first bytes
// (up to 4096, all of them for a short file).
struct FileNodeHead {
  uint64_t Dev = 0;
  uint64_t Inode = 0;
  int64_t Birth = 0;
  std::string_view Head;
};

class Identities {
 public:
  // `name` is the source's name: it selects the source's set in the store.
  Identities(database::IdentitiesStore& store, std::string name, pivralog::Logger logger);

  // Opens the pass's transaction; nothing is read or written yet.
  void Begin();
  // Writes what the pass staged (nothing when nothing was) and closes it.
  void End();

  // The following are called only between Begin and End.

  // The ID stored under the largest checksum the file had when it was last
  // identified, looked up in committed data from the largest prefix down.
  // A hit is marked seen; one under a smaller prefix is moved to the
  // largest. Then, given `file`, the ID of a short file at the same place
  // whose bytes still start it: moved to the largest checksum when the file
  // now has one, else kept with the file's current bytes. A short file's ID
  // at that place whose bytes do not start it any more is dropped. Without
  // `file`, files without a checksum are never found.
  std::optional<std::string> GetWithUpgrade(const Checksums& sums, const FileNodeHead* file = nullptr);
  // Stages the largest checksum -> id; without a checksum, the short file's
  // place -> id when `file` is given, else nothing.
  void Set(const Checksums& sums, std::string_view id, const FileNodeHead* file = nullptr);
  // A new random ID, staged as Set stages one. Fails only when the random
  // source does.
  std::expected<std::string, Error> Create(const Checksums& sums, const FileNodeHead* file = nullptr);

 private:
  // Stages a short file's ID under its place, with its bytes as the mark.
  void putShort(const FileNodeHead& file, std::string_view id);

  database::IdentitiesStore& store_;
  std::string name_;
  std::optional<database::IdentitiesStoreTransaction> tx_;
  pivralog::Logger logger_;
};

Identities NewIdentities(database::IdentitiesStore& store, std::string name, pivralog::Logger logger);

// A version 4 UUID from the kernel's random source, in its 36-character
// lower-case text form.
std::expected<std::string, Error> NewRandomUUID();

}  // namespace pivra::files

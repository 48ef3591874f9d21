// A file source's view of the state database's identity store: the file ID
// of a file is looked up by the checksums of its first bytes, moved to the
// key of a larger prefix as the file grows, stored, or newly created. The
// scanner brackets each pass with Begin and End; the pass's changes are
// staged and written by End in one database transaction.
//
// Thread-safety: one Identities belongs to its source's discovery task and
// is not locked. Different sources use different Identities.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/identities.h"
#include "pivralog/logger.h"
#include "sources/files/checksums.h"
#include "x/error.h"

namespace pivra::files {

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
  // largest. Files without a checksum are never found.
  std::optional<std::string> GetWithUpgrade(const Checksums& sums);
  // Stages the largest checksum -> id; nothing without a checksum.
  void Set(const Checksums& sums, std::string_view id);
  // A new random ID, staged under the largest checksum when there is one.
  // Fails only when the random source does.
  std::expected<std::string, Error> Create(const Checksums& sums);

 private:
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

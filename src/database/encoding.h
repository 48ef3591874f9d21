// The byte forms of the state database's keys and values. They are the file
// format: other programs read and write the same bytes, so every form here is
// exact (see the tests for examples).
//
//   checkpoint key   SourceType, SourceName, SourceIdentifier, each as a
//                    16-bit big-endian length and its bytes
//   position         JSON {"offset":N,"cursor":"..","bookmark":"..",
//                    "timestamp":N}, members left out when zero or empty
//   identity key     Size as 16-bit big-endian, Value as 64-bit big-endian
//   identity value   JSON {"lastSeen":"<RFC 3339, ns, local offset>","id":".."},
//                    for a short file with "short":{"dev":N,"inode":N,
//                    "birth":N,"length":N,"sum":"<16 hex digits>"} after
//                    "id" ("birth" left out when 0; readers that know only
//                    "lastSeen" and "id" skip the member)
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/identity.h"
#include "domain/pipeline_state.h"
#include "rt/clock.h"
#include "x/error.h"

namespace pivra::database {

// Fails when a field is 65536 bytes or longer.
std::expected<std::string, Error> EncodeCheckpointKey(const domain::CheckpointKey& key);
// nullopt when the bytes run out before the third field ends; bytes after it
// are ignored.
std::optional<domain::CheckpointKey> DecodeCheckpointKey(std::string_view b);

std::string EncodePosition(const domain::Position& p);
// Unknown members are ignored, null ones left zero; a member of the wrong
// kind (a fraction for "offset", a number for "cursor") is an error.
std::expected<domain::Position, Error> DecodePosition(std::string_view json);

inline constexpr size_t kIdentityKeySize = 10;
std::string EncodeIdentityKey(IdentityKey k);

std::string EncodeIdentityValue(std::string_view id, rt::Time lastSeen, const ShortFileMark* mark = nullptr);
// The file ID; nullopt for anything that is not such an object, or whose
// "lastSeen" is not RFC 3339 text.
std::optional<std::string> DecodeIdentityValue(std::string_view json);
// The identity stored under key: as DecodeIdentityValue, with the short
// file's mark when the value holds a readable one.
std::optional<Identity> DecodeIdentity(IdentityKey key, std::string_view json);

// RFC 3339 with nanoseconds (trailing zeros dropped) in the local zone, "Z"
// for UTC: "2024-05-01T12:00:00.5+02:00".
std::string FormatRFC3339Nano(rt::Time t);
bool IsRFC3339(std::string_view s);

// Log forms: the records as objects keyed by their field names, and bytes as
// lower-case hexadecimal.
std::string CheckpointKeyJSON(const domain::CheckpointKey& key);
std::string IdentityKeyJSON(IdentityKey key);
std::string HexBytes(std::string_view b);

}  // namespace pivra::database

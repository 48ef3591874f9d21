// The records of the file identity store: a file's identity key (a checksum
// of its first bytes and how many bytes that was) and the identity, the key
// with the file ID the discovery gave it. A file too short for a checksum is
// keyed by where it lives instead (Size 0) and carries a mark that tells it
// from a later file at the same place.
//
// Thread-safety: plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace pivra::database {

struct IdentityKey {
  uint64_t Value = 0;  // the checksum
  uint16_t Size = 0;   // over this many leading bytes

  friend bool operator==(const IdentityKey&, const IdentityKey&) = default;
  friend auto operator<=>(const IdentityKey&, const IdentityKey&) = default;
};

// A short file's device, inode and creation time and a CRC-64 of the bytes
// it held when it was last seen.
struct ShortFileMark {
  uint64_t Dev = 0;
  uint64_t Inode = 0;
  int64_t Birth = 0;    // creation time in Unix nanoseconds; 0 where the file system keeps none
  uint16_t Length = 0;  // the bytes Sum covers, fewer than 256
  uint64_t Sum = 0;

  friend bool operator==(const ShortFileMark&, const ShortFileMark&) = default;
};

struct Identity {
  uint64_t Value = 0;
  uint16_t Size = 0;
  std::string ID;
  std::optional<ShortFileMark> Short = std::nullopt;  // a short file's identity only

  IdentityKey Key() const { return {Value, Size}; }
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Names one identity set: the file source's name, as bytes.
using IdentityStoreName = std::string;

}  // namespace pivra::database

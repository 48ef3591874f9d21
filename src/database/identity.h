// The records of the file identity store: a file's identity key (a checksum
// of its first bytes and how many bytes that was) and the identity, the key
// with the file ID the discovery gave it.
//
// Thread-safety: plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace pivra::database {

struct IdentityKey {
  uint64_t Value = 0;  // the checksum
  uint16_t Size = 0;   // over this many leading bytes

  friend bool operator==(const IdentityKey&, const IdentityKey&) = default;
  friend auto operator<=>(const IdentityKey&, const IdentityKey&) = default;
};

struct Identity {
  uint64_t Value = 0;
  uint16_t Size = 0;
  std::string ID;

  IdentityKey Key() const { return {Value, Size}; }
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Names one identity set: the file source's name, as bytes.
using IdentityStoreName = std::string;

}  // namespace pivra::database

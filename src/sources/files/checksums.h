// Content checksums of a file's first bytes, the keys under which a file
// source finds a file's identity again after a rename or a restart: a
// CRC-64/XZ of each of the prefixes of 256, 512, 1024, 2048 and 4096 bytes
// that the file holds. Files shorter than 256 bytes have none.
//
// Thread-safety: plain values; NewChecksums may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pivra::files {

// A prefix length in bytes (256, 512, 1024, 2048 or 4096); 0 means none.
using ChecksumSize = uint16_t;

inline constexpr ChecksumSize kSmallestChecksumSize = 256;
inline constexpr ChecksumSize kLargestChecksumSize = 4096;

struct Checksum {
  uint64_t Value = 0;
  ChecksumSize Size = 0;

  // "size=256;value=0000000000000001": the key's form in logs.
  std::string String() const;
  friend bool operator==(const Checksum&, const Checksum&) = default;
};

class Checksums {
 public:
  // The checksum of the prefix Size() >> n (n = 0 the largest); none once
  // that is below 256 bytes.
  std::optional<Checksum> NthLargest(unsigned n) const;
  // The checksum of the prefix of `size` bytes; {0, 0} unless that prefix
  // is one of the five sizes and was computed.
  Checksum GetSum(ChecksumSize size) const;
  // The largest prefix computed; 0 for fewer than 256 bytes.
  ChecksumSize Size() const { return size_; }

 private:
  friend Checksums NewChecksums(std::span<const uint8_t> data);
  std::array<uint64_t, 5> sums_{};
  ChecksumSize size_ = 0;
};

// The checksums of the first bytes of data; bytes past 4096 are ignored.
Checksums NewChecksums(std::span<const uint8_t> data);
Checksums NewChecksums(std::string_view data);

// CRC-64/XZ of data, continuing from `crc` (0 to start).
uint64_t Crc64(std::span<const uint8_t> data, uint64_t crc = 0);

}  // namespace pivra::files

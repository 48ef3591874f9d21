/*
 * Computes CRCs of the doubling prefixes in one pass over the data and looks them up by rank or by
 * size. A prefix size maps to its array slot by its power of two, and size_ bounds which slots
 * hold a real sum.
 */
#include "sources/files/checksums.h"

#include <fmt/format.h>
#include <lzma.h>

#include <bit>

namespace pivra::files {

std::string Checksum::String() const { return fmt::format("size={};value={:016x}", Size, Value); }

uint64_t Crc64(std::span<const uint8_t> data, uint64_t crc) {
  return lzma_crc64(data.data(), data.size(), crc);
}

namespace {

// Index into the sums of a power-of-two prefix size in [256, 4096].
int SlotOf(ChecksumSize size) { return std::countr_zero(static_cast<unsigned>(size)) - 8; }

bool IsPrefixSize(ChecksumSize size) {
  return size >= kSmallestChecksumSize && size <= kLargestChecksumSize && std::has_single_bit(size);
}

}  // namespace

Checksums NewChecksums(std::span<const uint8_t> data) {
  Checksums c;
  uint64_t crc = 0;
  size_t done = 0;
  // With 1000 bytes, 256 and 512 are summed and 1024 stops the loop, leaving size_ at 512.
  for (size_t n = kSmallestChecksumSize; n <= kLargestChecksumSize && data.size() >= n; n *= 2) {
    // Each prefix continues the previous one's CRC over the new bytes only.
    crc = Crc64(data.subspan(done, n - done), crc);
    done = n;
    c.sums_[SlotOf(static_cast<ChecksumSize>(n))] = crc;
    c.size_ = static_cast<ChecksumSize>(n);
  }
  return c;
}

Checksums NewChecksums(std::string_view data) {
  return NewChecksums(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::optional<Checksum> Checksums::NthLargest(unsigned n) const {
  // A shift by the width of int or more is undefined; from 16 on the result would be zero anyway.
  if (n >= 16) return std::nullopt;
  // From 1024, n = 2 gives 256 and n = 3 gives 128, which is none.
  auto size = static_cast<ChecksumSize>(size_ >> n);
  if (size < kSmallestChecksumSize) return std::nullopt;
  return Checksum{sums_[SlotOf(size)], size};
}

Checksum Checksums::GetSum(ChecksumSize size) const {
  if (!IsPrefixSize(size) || size > size_) return {};
  return Checksum{sums_[SlotOf(size)], size};
}

}  // namespace pivra::files

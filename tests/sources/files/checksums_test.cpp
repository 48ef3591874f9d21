/*
 * Checks NewChecksums and Crc64 against known values and against ReferenceCrc, a slow CRC written
 * out bit by bit. Data supplies input whose bytes depend on their position, so a sum taken over
 * the wrong prefix length does not match. The tests cover which prefix sizes get a sum, how sums
 * are looked up by size or by rank, and how one is printed.
 */
#include "sources/files/checksums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pivra::files {
namespace {

// A bit-at-a-time CRC-64/XZ, independent of the library's tables, to check
// every prefix sum against.
uint64_t ReferenceCrc(std::string_view d) {
  uint64_t c = ~uint64_t{0};
  for (unsigned char b : d) {
    c ^= b;
    // The register shifts right and takes the low bit first, so the constant is the polynomial in
    // reflected form.
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ULL : c >> 1;
  }
  return ~c;
}

// Bytes that differ from position to position, so a sum over the wrong
// range shows.
std::string Data(size_t n) {
  std::string s(n, '\0');
  // Without i / 256 the bytes would repeat every 256 positions, as 131 * 256 is 0 modulo 256. With
  // it, byte 0 is 0 and byte 256 is 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return s;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crc64, CheckValues) {
  EXPECT_EQ(Crc64(Bytes("123456789")), 0x995dc9bbdf1939faULL);
  EXPECT_EQ(Crc64(Bytes("a")), 0x330284772e652b05ULL);
  EXPECT_EQ(Crc64(Bytes("")), 0u);
  // Continuing over a split gives the CRC of the whole.
  EXPECT_EQ(Crc64(Bytes("6789"), Crc64(Bytes("12345"))), 0x995dc9bbdf1939faULL);
}

TEST(Checksum, TextForm) {
  struct Case {
    Checksum c;
    const char* want;
  } cases[] = {
      {{1, 256}, "size=256;value=0000000000000001"},
      {{0x995dc9bbdf1939faULL, 4096}, "size=4096;value=995dc9bbdf1939fa"},
      {{~uint64_t{0}, 512}, "size=512;value=ffffffffffffffff"},
      {{0, 0}, "size=0;value=0000000000000000"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.c.String(), tc.want);
}

TEST(Checksums, PrefixSizes) {
  const ChecksumSize all[] = {256, 512, 1024, 2048, 4096};
  struct Case {
    size_t length;
    ChecksumSize size;
  } cases[] = {
      {0, 0},      {100, 0},    {255, 0},     {256, 256},   {300, 256},   {511, 256},
      {512, 512},  {600, 512},  {4095, 2048}, {4096, 4096}, {5000, 4096}, {10000, 4096},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.length);
    std::string d = Data(tc.length);
    Checksums c = NewChecksums(d);
    EXPECT_EQ(c.Size(), tc.size);
    for (ChecksumSize s : all) {
      // For length 600 the largest prefix is 512, so 256 and 512 have sums and the three larger
      // sizes give an empty Checksum.
      if (s <= tc.size) {
        EXPECT_EQ(c.GetSum(s), (Checksum{ReferenceCrc(std::string_view(d).substr(0, s)), s})) << s;
      } else {
        EXPECT_EQ(c.GetSum(s), Checksum{}) << s;
      }
    }
    // From the largest down, halving, until below 256.
    unsigned n = 0;
    for (ChecksumSize want = tc.size; want >= 256; want /= 2, ++n) {
      auto got = c.NthLargest(n);
      ASSERT_TRUE(got.has_value()) << n;
      EXPECT_EQ(*got, c.GetSum(want)) << n;
    }
    // Here n is the number of sums: 2 for length 600 (512, then 256), and 0 for inputs under 256
    // bytes, where the loop never runs.
    EXPECT_FALSE(c.NthLargest(n).has_value()) << n;
  }
}

TEST(Checksums, OnlyLeadingBytesCount) {
  std::string a = Data(5000), b = a;
  b[4500] ^= 1;  // past the largest prefix
  EXPECT_EQ(NewChecksums(a).GetSum(4096), NewChecksums(b).GetSum(4096));
  b[300] ^= 1;  // inside 512, outside 256
  Checksums ca = NewChecksums(a), cb = NewChecksums(b);
  EXPECT_EQ(ca.GetSum(256), cb.GetSum(256));
  EXPECT_NE(ca.GetSum(512).Value, cb.GetSum(512).Value);
  EXPECT_NE(ca.GetSum(4096).Value, cb.GetSum(4096).Value);
}

TEST(Checksums, OddSizesHaveNoSum) {
  Checksums c = NewChecksums(Data(4096));
  for (ChecksumSize s : {0, 1, 255, 257, 300, 768, 8192}) EXPECT_EQ(c.GetSum(s), Checksum{}) << s;
}

}  // namespace
}  // namespace pivra::files

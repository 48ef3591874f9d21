#include "sources/util/line_endings.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pivra::sourceutil {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Non-zero when some byte of v is zero (exact as a yes/no answer).
inline uint64_t hasZeroByte(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// The index of the first LF or CR in [p, end), or end. Sixteen bytes per
// step (eight without SSE2), so a buffer with long lines (or only CRs) is not
// rescanned per line the way two separate searches for LF and CR would.
const char* findLineBreak(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
    if (m != 0) return p + std::countr_zero(m);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (hasZeroByte(w ^ (kOnes * '\n')) | hasZeroByte(w ^ (kOnes * '\r'))) break;
    p += 8;
  }
  for (; p < end; ++p) {
    if (*p == '\n' || *p == '\r') return p;
  }
  return end;
}

struct unitReader {
  std::string_view bytes;
  bool bigEndian;

  uint16_t operator[](size_t i) const {
    auto b0 = static_cast<uint8_t>(bytes[2 * i]);
    auto b1 = static_cast<uint8_t>(bytes[2 * i + 1]);
    return bigEndian ? static_cast<uint16_t>(b0 << 8 | b1) : static_cast<uint16_t>(b1 << 8 | b0);
  }
};

}  // namespace

LineEnd AutoDetectLineEndings(std::string_view bytes) {
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  const char* p = findLineBreak(begin, end);
  if (p == end) return {0, 0};
  auto i = static_cast<uint32_t>(p - begin);
  if (*p == '\n') return {i + 1, 1};
  // A CR that ends the bytes may be the first half of a CR LF.
  if (p + 1 == end) return {0, 0};
  if (p[1] == '\n') return {i + 2, 2};
  return {i + 1, 1};
}

DetectLineEndingFunc AutoDetectLineEndingsUTF16(ByteOrder order) {
  bool big = order == ByteOrder::BigEndian ||
             (order == ByteOrder::Native && std::endian::native == std::endian::big);
  return [big](std::string_view bytes) -> LineEnd {
    unitReader units{bytes, big};
    size_t n = bytes.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      uint16_t u = units[i];
      if (u == 0x000A) return {static_cast<uint32_t>(2 * i + 2), 2};
      if (u == 0x000D) {
        if (i + 1 == n) return {0, 0};  // its LF may follow
        if (units[i + 1] == 0x000A) return {static_cast<uint32_t>(2 * i + 4), 4};
        return {static_cast<uint32_t>(2 * i + 2), 2};
      }
    }
    return {0, 0};
  };
}

DetectLineEndingFunc RegexMultiLineEndings(DetectLineEndingFunc inner,
                                           std::function<bool(std::string_view)> matches) {
  return [inner = std::move(inner), matches = std::move(matches)](std::string_view bytes) -> LineEnd {
    auto size = static_cast<uint32_t>(bytes.size());
    uint32_t p = 0;
    while (p != size) {
      auto [end, delim] = inner(bytes.substr(p));
      if (end == 0) return {0, 0};
      if (matches(bytes.substr(p, end))) return {p + end, delim};
      p += end;
    }
    return {0, 0};
  };
}

}  // namespace pivra::sourceutil

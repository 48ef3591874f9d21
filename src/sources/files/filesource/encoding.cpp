// Text encodings: recognising the byte order mark (or taking the configured
// encoding) and converting scanned UTF-16 events to UTF-8.
#include <bit>
#include <cstring>

#include "sources/files/filesource/input.h"

namespace pivra::filesource {

sourceutil::ByteOrder LineByteOrder(fileEncoding e) {
  if (e & 4) return sourceutil::ByteOrder::LittleEndian;
  if (e & 8) return sourceutil::ByteOrder::BigEndian;
  return sourceutil::ByteOrder::Native;
}

std::expected<fileEncoding, Error> detectEncoding(const std::optional<std::string>& configured,
                                                  std::string_view first) {
  const bool utf8Mark = first.starts_with("\xEF\xBB\xBF");
  const bool leMark = first.starts_with("\xFF\xFE");
  const bool beMark = first.starts_with("\xFE\xFF");
  if (!configured) {
    if (utf8Mark) return 1;
    if (leMark) return 7;
    if (beMark) return 11;
    return 0;
  }
  // A configured encoding fixes the byte order: the other order's mark is
  // then text, not a mark.
  if (*configured == "UTF-8") return utf8Mark ? 1 : 0;
  if (*configured == "UTF-16BE") return beMark ? 11 : 10;
  if (*configured == "UTF-16LE") return leMark ? 7 : 6;
  return std::unexpected(Errorf("unsupported encoding: {}", *configured));
}

namespace {

inline unsigned unitAt(const unsigned char* p, bool le) {
  return le ? (p[0] | (unsigned{p[1]} << 8)) : ((unsigned{p[0]} << 8) | p[1]);
}

inline char* putRune(char* o, uint32_t r) {
  if (r < 0x80) {
    *o++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *o++ = static_cast<char>(0xC0 | (r >> 6));
    *o++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (r >> 12));
    *o++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (r >> 18));
    *o++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return o;
}

static_assert(std::endian::native == std::endian::little, "the ASCII masks assume a little-endian load");

// Writes the UTF-8 form of raw at `o` (which must have room for
// maxDecodedSize bytes) and returns the end of what was written.
char* decodeInto(std::string_view raw, bool le, char* o) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + (raw.size() & ~size_t{1});
  // Log text is mostly ASCII: take four units at a time while every one of
  // them is below 0x80 (the high byte zero and the low byte's top bit clear).
  const uint64_t nonASCII = le ? 0xFF80FF80FF80FF80ULL : 0x80FF80FF80FF80FFULL;
  const size_t lowByte = le ? 0 : 1;
  while (p < end) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & nonASCII) break;
      o[0] = static_cast<char>(p[lowByte]);
      o[1] = static_cast<char>(p[2 + lowByte]);
      o[2] = static_cast<char>(p[4 + lowByte]);
      o[3] = static_cast<char>(p[6 + lowByte]);
      o += 4;
      p += 8;
    }
    if (p == end) break;
    const unsigned u = unitAt(p, le);
    p += 2;
    if (u < 0xD800 || u > 0xDFFF) {
      o = putRune(o, u);
    } else if (u <= 0xDBFF && end - p >= 2) {
      const unsigned lo = unitAt(p, le);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        p += 2;
        o = putRune(o, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      } else {
        o = putRune(o, 0xFFFD);  // the next unit is decoded on its own
      }
    } else {
      o = putRune(o, 0xFFFD);
    }
  }
  if (raw.size() & 1) o = putRune(o, 0xFFFD);
  return o;
}

// Every unit gives at most 3 bytes (a pair: 4 bytes for 4), an odd last
// byte 3 more.
inline size_t maxDecodedSize(size_t n) { return n / 2 * 3 + 3; }

void decodeUTF16(std::string_view raw, bool le, std::string& out) {
  out.resize_and_overwrite(maxDecodedSize(raw.size()), [&](char* o, size_t) {
    return static_cast<size_t>(decodeInto(raw, le, o) - o);
  });
}

}  // namespace

std::string DecodeUTF16(std::string_view raw, bool littleEndian) {
  std::string out;
  decodeUTF16(raw, littleEndian, out);
  return out;
}

std::expected<domain::EventBatchPtr, Error> DecodeBatch(const domain::EventBatch& batch, bool littleEndian) {
  domain::MultiEventBatchBuilder b;
  std::string line;
  const int64_t n = batch.Count();
  for (int64_t i = 0; i < n; i++) {
    const domain::Event ev = batch.Event(i);
    decodeUTF16(ev.line, littleEndian, line);
    b.AppendLine(line, domain::Hold(ev.fields));
  }
  return b.Result();
}

}  // namespace pivra::filesource

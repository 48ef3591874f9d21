#include "x/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "x/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pivra::x {

namespace {

// The two string forms: the default one, safe to embed in HTML, and the
// ingest API's (see json.h).
enum class Form { kHTMLSafe, kIngest };

// Bytes that end a plain run: control characters, the two that JSON itself
// escapes, and every non-ASCII byte (which must be checked for valid UTF-8
// and for the code points each form treats specially); for the default form
// also the three that are unsafe inside HTML, for the ingest form DEL.
template <Form F>
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  if constexpr (F == Form::kHTMLSafe) {
    t['<'] = t['>'] = t['&'] = true;
  } else {
    t[0x7F] = true;
  }
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

#if defined(__SSE2__)
// A bit per byte of the block that is special. A signed compare with 0x20
// also catches every byte >= 0x80.
template <Form F>
inline unsigned SpecialMask(__m128i v) {
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (F == Form::kHTMLSafe) {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  } else {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Writes the escaped bytes of s (no quotes) at d; needs 6 * s.size() bytes
// of room, since an escape is at most six bytes for one input byte.
// The short-tail load may read bytes past the text within its page, which the
// sanitizers would report; they are never used.
template <Form F>
__attribute__((no_sanitize("address", "thread")))
char* EscapeChars(char* d, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (true) {
#if defined(__SSE2__)
    // Plain blocks are copied 16 bytes at a time; a block with a special
    // byte is stored whole too and the output end moved only past its plain
    // head (the room reserved covers the overhang).
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      const unsigned mask = SpecialMask<F>(v);
      if (mask == 0) {
        i += 16;
        d += 16;
        continue;
      }
      const unsigned k = __builtin_ctz(mask);
      i += k;
      d += k;
      break;
    }
    // A short tail (most keys and values) in one block as well, when the
    // 16-byte load stays inside the page: it may read past the text but
    // never faults. At least 3 bytes left keeps the store inside the room.
    if (const size_t left = n - i; left >= 3 && left < 16 &&
                                   (reinterpret_cast<uintptr_t>(p + i) & 4095) <= 4096 - 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      const size_t k = __builtin_ctz(SpecialMask<F>(v) | (1u << left));
      i += k;
      d += k;
      if (i >= n) return d;
    }
#endif
    while (i < n && !kSpecial<F>[static_cast<unsigned char>(p[i])]) *d++ = p[i++];
    if (i >= n) return d;

    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const DecodedRune r = DecodeRune(s, i);
      if ((r.rune == kRuneError && r.size == 1) || (F == Form::kIngest && r.rune == 0xFFFF)) {
        std::memcpy(d, "\\ufffd", 6);
        d += 6;
      } else if (F == Form::kHTMLSafe && (r.rune == 0x2028 || r.rune == 0x2029)) {
        std::memcpy(d, r.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
        d += 6;
      } else {
        for (size_t k = 0; k < r.size; ++k) *d++ = p[i + k];  // valid UTF-8 as it is
      }
      i += r.size;
      continue;
    }
    *d++ = '\\';
    switch (c) {
      case '"': *d++ = '"'; break;
      case '\\': *d++ = '\\'; break;
      case '\n': *d++ = 'n'; break;
      case '\r': *d++ = 'r'; break;
      case '\t': *d++ = 't'; break;
      default:  // other control characters, and <, >, & or DEL
        if (F == Form::kIngest && (c == '\b' || c == '\f')) {
          *d++ = c == '\b' ? 'b' : 'f';
          break;
        }
        d[0] = 'u';
        d[1] = '0';
        d[2] = '0';
        d[3] = kHex[c >> 4];
        d[4] = kHex[c & 0xF];
        d += 5;
    }
    ++i;
  }
}

}  // namespace

char* WriteJSONChars(char* dst, std::string_view s) { return EscapeChars<Form::kHTMLSafe>(dst, s); }

char* WriteIngestJSONChars(char* dst, std::string_view s) { return EscapeChars<Form::kIngest>(dst, s); }

size_t JSONPieceSize(std::string_view s, size_t max) {
  // Only a sequence that starts in the last three bytes can straddle the cut;
  // stray continuation bytes before the cut do not move it (they are escaped
  // one by one anyway).
  size_t n = std::min(max, s.size());
  for (size_t m = n - 1; n < s.size() && m + 3 >= n; --m) {
    if ((static_cast<unsigned char>(s[m]) & 0xC0) != 0x80) {
      if (DecodeRune(s, m).size > n - m) n = m;
      break;
    }
  }
  return n;
}

char* WriteJSONString(char* dst, std::string_view s) {
  *dst++ = '"';
  dst = WriteJSONChars(dst, s);
  *dst++ = '"';
  return dst;
}

void AppendJSONString(std::string& out, std::string_view s) {
  // Long texts go in pieces so the room reserved for escapes stays small.
  constexpr size_t kPiece = 4096;
  out.push_back('"');
  while (!s.empty()) {
    const size_t n = JSONPieceSize(s, kPiece);
    const size_t old = out.size();
    out.resize_and_overwrite(old + 6 * n, [&](char* p, size_t) {
      return static_cast<size_t>(WriteJSONChars(p + old, s.substr(0, n)) - p);
    });
    s.remove_prefix(n);
  }
  out.push_back('"');
}

char* WriteJSONInt(char* dst, int64_t v) { return std::to_chars(dst, dst + kMaxJSONNumberSize, v).ptr; }

char* WriteJSONUint(char* dst, uint64_t v) { return std::to_chars(dst, dst + kMaxJSONNumberSize, v).ptr; }

char* WriteJSONFloat(char* dst, double v) {
  if (std::isnan(v)) {
    std::memcpy(dst, "\"NaN\"", 5);
    return dst + 5;
  }
  if (std::isinf(v)) {
    std::memcpy(dst, v > 0 ? "\"+Inf\"" : "\"-Inf\"", 6);
    return dst + 6;
  }
  char* const end = dst + kMaxJSONNumberSize;
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char* e = std::to_chars(dst, end, v, std::chars_format::scientific).ptr;
    // "e-07" becomes "e-7"; positive exponents keep their two digits.
    if (e - dst >= 4 && e[-4] == 'e' && e[-3] == '-' && e[-2] == '0') {
      e[-2] = e[-1];
      --e;
    }
    return e;
  }
  return std::to_chars(dst, end, v, std::chars_format::fixed).ptr;
}

namespace {
template <class W>
void AppendNumber(std::string& out, W write) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + kMaxJSONNumberSize,
                           [&](char* p, size_t) { return static_cast<size_t>(write(p + old) - p); });
}
}  // namespace

void AppendJSONInt(std::string& out, int64_t v) {
  AppendNumber(out, [v](char* d) { return WriteJSONInt(d, v); });
}

void AppendJSONUint(std::string& out, uint64_t v) {
  AppendNumber(out, [v](char* d) { return WriteJSONUint(d, v); });
}

void AppendJSONFloat(std::string& out, double v) {
  AppendNumber(out, [v](char* d) { return WriteJSONFloat(d, v); });
}

}  // namespace pivra::x

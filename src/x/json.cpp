#include "x/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "x/utf8.h"

#if defined(__SSE2__)
#include <immintrin.h>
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

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape of each ASCII byte that kSpecial marks, padded to six bytes so
// that it is always stored whole, and its length.
struct Escape {
  char text[6];
  uint8_t size;
};

template <Form F>
constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if (!kSpecial<F>[c]) continue;
    char brief = 0;
    switch (c) {
      case '"': brief = '"'; break;
      case '\\': brief = '\\'; break;
      case '\n': brief = 'n'; break;
      case '\r': brief = 'r'; break;
      case '\t': brief = 't'; break;
      case '\b': brief = F == Form::kIngest ? 'b' : 0; break;
      case '\f': brief = F == Form::kIngest ? 'f' : 0; break;
      default: break;
    }
    if (brief != 0) {
      t[c] = {{'\\', brief}, 2};
    } else {  // other control characters, and <, >, & or DEL
      t[c] = {{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]}, 6};
    }
  }
  return t;
}();

#if defined(__SSE2__)
// Shuffle controls that widen 8 bytes to 8 to 16, with a slot before each
// byte that a mask marks; 0x80 makes the slot zero (then a backslash).
alignas(16) constexpr std::array<std::array<uint8_t, 16>, 256> kWiden = [] {
  std::array<std::array<uint8_t, 16>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    size_t k = 0;
    for (uint8_t j = 0; j < 8; ++j) {
      if ((m >> j) & 1) t[m][k++] = 0x80;
      t[m][k++] = j;
    }
    while (k < 16) t[m][k++] = 0x80;
  }
  return t;
}();

// The bits set in each byte value.
constexpr std::array<uint8_t, 256> kBits = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned m = 0; m < 256; ++m) t[m] = static_cast<uint8_t>(std::popcount(m));
  return t;
}();
#endif

// Where the escape goes. The algorithm below is written once for both: a
// body's size is counted by the same steps that write it, so the two cannot
// disagree.
//
// Writes the escaped bytes. A plain byte reaches the output in a 16-byte
// store that may reach past what is final (Block, Gap, Quotes); Advance then
// moves the end over the bytes that are. The room the caller reserves (6
// bytes per input byte) covers every such overhang.
struct WriteOut {
  char* d;

  void Byte(char c) { *d++ = c; }
  void Advance(size_t k) { d += k; }
  void Escape(const char* text, size_t size) {
    std::memcpy(d, text, 6);
    d += size;
  }
  // A valid sequence of 2 to 4 bytes, as it is: two overlapping pairs.
  void Rune(const char* p, size_t size) {
    std::memcpy(d, p, 2);
    std::memcpy(d + size - 2, p + size - 2, 2);
    d += size;
  }
#if defined(__SSE2__)
  void Block(__m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v); }
  // The plain bytes from p[i] to the next special byte, or to the end of the
  // block (fewer than 16), are put at the output end.
  void Gap(const char* p, size_t i, size_t n);
  // A whole block whose only special bytes are '"' and '\' (marked in
  // `quotes`), each then written after a backslash.
  __attribute__((target("ssse3"))) void Quotes(__m128i v, unsigned quotes);
#endif
};

// Only adds up the size of what WriteOut would write.
struct CountOut {
  size_t d = 0;

  void Byte(char) { ++d; }
  void Advance(size_t k) { d += k; }
  void Escape(const char*, size_t size) { d += size; }
  void Rune(const char*, size_t size) { d += size; }
#if defined(__SSE2__)
  void Block(__m128i) {}
  void Gap(const char*, size_t, size_t) {}
  void Quotes(__m128i, unsigned quotes) { d += 16 + kBits[quotes & 0xFF] + kBits[quotes >> 8]; }
#endif
};

// Handles the special byte at s[i] and returns where the text goes on: past
// the byte, or past the whole UTF-8 sequence it starts.
template <Form F, class Out>
inline size_t EscapeOne(Out& out, std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    const Escape& e = kEscapes<F>[c];
    out.Escape(e.text, e.size);
    return i + 1;
  }
  const DecodedRune r = DecodeRune(s, i);
  if ((r.rune == kRuneError && r.size == 1) || (F == Form::kIngest && r.rune == 0xFFFF)) {
    out.Escape("\\ufffd", 6);
  } else if (F == Form::kHTMLSafe && (r.rune == 0x2028 || r.rune == 0x2029)) {
    out.Escape(r.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
  } else {
    out.Rune(s.data() + i, r.size);  // valid UTF-8 as it is
  }
  return i + r.size;
}

// Byte by byte from s[i] to the end.
template <Form F, class Out>
void EscapeRest(Out& out, std::string_view s, size_t i) {
  const char* p = s.data();
  while (i < s.size()) {
    if (!kSpecial<F>[static_cast<unsigned char>(p[i])]) {
      out.Byte(p[i++]);
    } else {
      i = EscapeOne<F>(out, s, i);
    }
  }
}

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

// A bit per '"' or '\' of the block.
inline unsigned QuoteMask(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
}

// Whether 16 bytes from q lie in q's page: such a load never faults, even
// where it reads past the text.
inline bool InPage16(const char* q) { return (reinterpret_cast<uintptr_t>(q) & 4095) <= 4096 - 16; }

// A 16-byte load from p[i] may read past the text within its page, which the
// sanitizers would report; those bytes are never used.
__attribute__((no_sanitize("address", "thread")))
void WriteOut::Gap(const char* p, size_t i, size_t n) {
  // At least 3 bytes left keeps the store inside the room.
  if (n - i >= 16 || (n - i >= 3 && InPage16(p + i))) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  } else {
    std::memcpy(d, p + i, n - i);
  }
}

// Each half of the block widened by its shuffle; the zeros it leaves become
// backslashes. The stores reach at most 32 bytes on, inside the room of the
// 16 bytes read.
__attribute__((target("ssse3")))
void WriteOut::Quotes(__m128i v, unsigned quotes) {
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i zero = _mm_setzero_si128();
  const unsigned lo = quotes & 0xFF, hi = quotes >> 8;
  const __m128i c0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kWiden[lo].data()));
  const __m128i c1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kWiden[hi].data()));
  const __m128i w0 = _mm_or_si128(_mm_shuffle_epi8(v, c0), _mm_and_si128(_mm_cmplt_epi8(c0, zero), backslash));
  const __m128i w1 = _mm_or_si128(_mm_shuffle_epi8(_mm_srli_si128(v, 8), c1),
                                  _mm_and_si128(_mm_cmplt_epi8(c1, zero), backslash));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), w0);
  d += 8 + kBits[lo];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), w1);
  d += 8 + kBits[hi];
}

// The text in 16-byte blocks: a plain block is copied whole; with kQuotes,
// so is a block whose only special bytes are quotes and backslashes, widened
// around them (Quotes). In any other block each special byte is handled in
// turn, the plain bytes between them copied from the text, before the next
// block is loaded; a UTF-8 sequence may run past the block, and the next
// block then starts after it. Returns where the bytes left (a short tail
// that could not be loaded as one block) begin.
//
// The short-tail load may read past the text within its page (see Gap).
template <Form F, class Out, bool kQuotes>
__attribute__((no_sanitize("address", "thread")))
inline size_t EscapeBlocks(Out& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (true) {
    const size_t left = n - i;
    unsigned mask;
    size_t end;
    if (left >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      mask = SpecialMask<F>(v);
      out.Block(v);
      if (mask == 0) {
        out.Advance(16);
        i += 16;
        continue;
      }
      if constexpr (kQuotes) {
        if (const unsigned quotes = QuoteMask(v); mask == quotes) {
          out.Quotes(v, quotes);
          i += 16;
          continue;
        }
      }
      end = i + 16;
    } else if (left >= 3 && InPage16(p + i)) {
      // A short tail (most keys and values) in one block as well. At least
      // 3 bytes left keeps the store inside the room.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      out.Block(v);
      mask = SpecialMask<F>(v) & ((1u << left) - 1);
      if (mask == 0) {
        out.Advance(left);
        return n;
      }
      end = n;
    } else {
      return i;
    }
    // The plain head of the block is in place already.
    const size_t b = i;
    i = b + static_cast<size_t>(__builtin_ctz(mask));
    out.Advance(i - b);
    while (true) {
      i = EscapeOne<F>(out, s, i);
      if (i >= end) break;
      // Drops the byte just handled and a sequence's continuation bytes.
      mask &= ~0u << (i - b);
      if (mask == 0) {
        out.Gap(p, i, n);
        out.Advance(end - i);
        i = end;
        break;
      }
      const size_t next = b + static_cast<size_t>(__builtin_ctz(mask));
      if (next > i) {
        out.Gap(p, i, n);
        out.Advance(next - i);
        i = next;
      }
    }
    if (i >= n) return n;
  }
}

template <Form F>
__attribute__((no_sanitize("address", "thread")))
char* WriteCharsSSE2(char* d, std::string_view s) {
  WriteOut out{d};
  EscapeRest<F>(out, s, EscapeBlocks<F, WriteOut, false>(out, s));
  return out.d;
}

// Flattened: the shuffles can only be inlined into code built for SSSE3.
template <Form F>
__attribute__((target("ssse3"), flatten, no_sanitize("address", "thread")))
char* WriteCharsSSSE3(char* d, std::string_view s) {
  WriteOut out{d};
  EscapeRest<F>(out, s, EscapeBlocks<F, WriteOut, true>(out, s));
  return out.d;
}

template <Form F>
__attribute__((no_sanitize("address", "thread")))
size_t CharsSizeSSE2(std::string_view s) {
  CountOut out;
  EscapeRest<F>(out, s, EscapeBlocks<F, CountOut, true>(out, s));
  return out.d;
}

// Chosen once. It reads false (SSE2 alone) until this initialiser has run,
// so an escape made by an earlier one is still right.
const bool kHaveSSSE3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

template <Form F>
char* WriteBytes(char* d, std::string_view s) {
  WriteOut out{d};
  EscapeRest<F>(out, s, 0);
  return out.d;
}

template <Form F>
size_t CharsSizeBytes(std::string_view s) {
  CountOut out;
  EscapeRest<F>(out, s, 0);
  return out.d;
}

#if defined(__SSE2__)
// Whether s is a short text without a special byte (as most keys and values
// are), found in one load; then `v` holds it.
template <Form F>
__attribute__((no_sanitize("address", "thread")))
inline bool ShortPlain(std::string_view s, __m128i& v) {
  const size_t n = s.size();
  if (n < 3 || n >= 16 || !InPage16(s.data())) return false;
  v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
  return (SpecialMask<F>(v) & ((1u << n) - 1)) == 0;
}
#endif

template <Form F>
char* WriteChars(char* d, std::string_view s) {
#if defined(__SSE2__)
  if (__m128i v; ShortPlain<F>(s, v)) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    return d + s.size();
  }
  return kHaveSSSE3 ? WriteCharsSSSE3<F>(d, s) : WriteCharsSSE2<F>(d, s);
#else
  return WriteBytes<F>(d, s);
#endif
}

#if defined(__SSE2__)
const bool kHaveAVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
}();

// Bits per byte of the block: '"' and '\' (`quotes`, escaped in 2 bytes),
// '<', '>' and '&' or DEL by the form (`wide`, escaped in 6), and the other
// special bytes (`other`: control characters and bytes from 0x80 on).
template <Form F>
__attribute__((target("avx2")))
inline void SpecialMasksAVX2(__m256i v, uint32_t& quotes, uint32_t& wide, uint32_t& other) {
  quotes = static_cast<uint32_t>(_mm256_movemask_epi8(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')))));
  __m256i w;
  if constexpr (F == Form::kHTMLSafe) {
    w = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('<')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>')));
    w = _mm256_or_si256(w, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')));
  } else {
    w = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7F));
  }
  wide = static_cast<uint32_t>(_mm256_movemask_epi8(w));
  // A signed compare with 0x20 also catches every byte >= 0x80.
  other = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v)));
}

// The escaped size of the bytes at the start of s (at least 32) that hold
// no special byte but quotes, backslashes, and '<', '>' and '&' or DEL (by
// the form): whole 32-byte blocks up to the first that holds another, and
// the last bytes, under a block that ends with the text, when they do not;
// `i` is set past them. Such bytes hold none from 0x80 on, so no UTF-8
// sequence straddles their end.
template <Form F>
__attribute__((target("avx2,popcnt")))
size_t QuotedBlocksSizeAVX2(std::string_view s, size_t& i) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t size = 0;
  uint32_t quotes = 0, wide = 0, other = 0;
  i = 0;
  while (n - i >= 32) {
    SpecialMasksAVX2<F>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), quotes, wide, other);
    if (other != 0) return size;
    size += 32 + static_cast<size_t>(std::popcount(quotes)) + 5 * static_cast<size_t>(std::popcount(wide));
    i += 32;
  }
  if (i < n) {
    // The block that ends with the text; the bits of its new bytes only.
    const size_t rest = n - i;
    SpecialMasksAVX2<F>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 32)), quotes, wide, other);
    const uint32_t fresh = ~0u << (32 - rest);
    if ((other & fresh) == 0) {
      size += rest + static_cast<size_t>(std::popcount(quotes & fresh)) +
              5 * static_cast<size_t>(std::popcount(wide & fresh));
      i = n;
    }
  }
  return size;
}
#endif

template <Form F>
size_t CharsSize(std::string_view s) {
#if defined(__SSE2__)
  if (__m128i v; ShortPlain<F>(s, v)) return s.size();
  if (kHaveAVX2 && s.size() >= 32) {
    // Lines of ASCII text with quotes here and there: 32 bytes a step while
    // the blocks allow it, the general steps from the first that does not.
    size_t i = 0;
    const size_t head = QuotedBlocksSizeAVX2<F>(s, i);
    return i == s.size() ? head : head + CharsSizeSSE2<F>(s.substr(i));
  }
  return CharsSizeSSE2<F>(s);
#else
  return CharsSizeBytes<F>(s);
#endif
}

}  // namespace

char* WriteJSONChars(char* dst, std::string_view s) { return WriteChars<Form::kHTMLSafe>(dst, s); }

char* WriteIngestJSONChars(char* dst, std::string_view s) { return WriteChars<Form::kIngest>(dst, s); }

size_t JSONCharsSize(std::string_view s) { return CharsSize<Form::kHTMLSafe>(s); }

size_t IngestJSONCharsSize(std::string_view s) { return CharsSize<Form::kIngest>(s); }

bool JSONEscapePathRuns(JSONEscapePath path) {
  switch (path) {
    case JSONEscapePath::kBytes: return true;
#if defined(__SSE2__)
    case JSONEscapePath::kSSE2: return true;
    case JSONEscapePath::kSSSE3: return kHaveSSSE3;
#endif
    default: return false;
  }
}

char* WriteJSONCharsVia(JSONEscapePath path, bool ingest, char* dst, std::string_view s) {
  switch (path) {
#if defined(__SSE2__)
    case JSONEscapePath::kSSE2:
      return ingest ? WriteCharsSSE2<Form::kIngest>(dst, s) : WriteCharsSSE2<Form::kHTMLSafe>(dst, s);
    case JSONEscapePath::kSSSE3:
      if (kHaveSSSE3) {
        return ingest ? WriteCharsSSSE3<Form::kIngest>(dst, s) : WriteCharsSSSE3<Form::kHTMLSafe>(dst, s);
      }
      break;
#endif
    default:
      break;
  }
  return ingest ? WriteBytes<Form::kIngest>(dst, s) : WriteBytes<Form::kHTMLSafe>(dst, s);
}

size_t JSONCharsSizeVia(JSONEscapePath path, bool ingest, std::string_view s) {
  if (path == JSONEscapePath::kBytes) {
    return ingest ? CharsSizeBytes<Form::kIngest>(s) : CharsSizeBytes<Form::kHTMLSafe>(s);
  }
  return ingest ? CharsSize<Form::kIngest>(s) : CharsSize<Form::kHTMLSafe>(s);
}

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

#include "x/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "x/utf8.h"

namespace pivra::x {

namespace {

struct RuneRange {
  char32_t lo, hi;
};

constexpr RuneRange kPrintable[] = {
#include "x/isprint_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out.push_back(kHex[(v >> s) & 0xF]);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

namespace {

// Quote's escapes, without the quotes when `quoted` is false: then `"` and
// `\` stay as written, and so do the ASCII bytes in `keep`.
void AppendEscaped(std::string& out, std::string_view s, bool quoted, std::string_view keep) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    const char32_t r = d.rune;
    if (r == kRuneError && d.size == 1) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (quoted && (r == '"' || r == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r) || (r < 0x80 && keep.find(static_cast<char>(r)) != std::string_view::npos)) {
      out.append(s.data() + i, d.size);
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(out, r, 4);
          } else {
            out.append("\\U");
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s, true, {});
  out.push_back('"');
}

std::string EscapeControls(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false, keep);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

namespace {

// Writes the fraction of v / 10^prec (".123", trailing zeros and a zero
// fraction left out) backwards before w; returns the new start and v / 10^prec.
char* FmtFrac(char* w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

// Writes v in decimal backwards before w.
char* FmtInt(char* w, uint64_t v) {
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = -u;  // well defined for the most negative value too

  if (u < kSecond) {
    // Below a second the unit shrinks with the value: "1.2ms", "15µs", "3ns".
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    } else if (u < kMicro) {
      prec = 0;
      *--w = 'n';
    } else if (u < kMilli) {
      prec = 3;
      w -= 2;
      w[0] = '\xC2';  // U+00B5 MICRO SIGN
      w[1] = '\xB5';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FmtFrac(w, u, prec);
    w = FmtInt(w, u);
  } else {
    *--w = 's';
    w = FmtFrac(w, u, 9);
    w = FmtInt(w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FmtInt(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        *--w = 'h';
        w = FmtInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (v != 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* e = std::find(buf, r.ptr, 'e') + 1;
    if (*e == '+') ++e;
    int exp = 0;
    std::from_chars(e, r.ptr, exp);
    if (exp < -4 || exp >= 6) return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace pivra::x

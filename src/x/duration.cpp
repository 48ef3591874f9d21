#include "x/duration.h"

#include <cstdint>
#include <string>

namespace pivra::x {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of a negative duration

// Go's quoting in time errors: `"` and `\` escaped, every byte that is a
// control character or not ASCII as \xNN.
std::string QuoteTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

Error Invalid(std::string_view orig) { return Error::New("time: invalid duration " + QuoteTime(orig)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60 * uint64_t{1000000000};
  if (u == "h") return 3600 * uint64_t{1000000000};
  return 0;
}

}  // namespace

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::unexpected(Invalid(orig));

  uint64_t d = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return std::unexpected(Invalid(orig));
    // The whole part; more digits than fit is an invalid duration.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      if (v > kMaxMagnitude / 10) return std::unexpected(Invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return std::unexpected(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction; digits past what fits are read and ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); j++) {
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::unexpected(Invalid(orig));

    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) k++;
    if (k == 0) return std::unexpected(Error::New("time: missing unit in duration " + QuoteTime(orig)));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return std::unexpected(
          Error::New("time: unknown unit " + QuoteTime(u) + " in duration " + QuoteTime(orig)));
    }
    if (v > kMaxMagnitude / unit) return std::unexpected(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return std::unexpected(Invalid(orig));
    }
    d += v;
    if (d > kMaxMagnitude) return std::unexpected(Invalid(orig));
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kMaxMagnitude - 1) return std::unexpected(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace pivra::x

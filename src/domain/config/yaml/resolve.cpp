#include "domain/config/yaml/resolve.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace pivra::config {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of `c` as a digit of a base of 2, 8 or 16; -1 when it is not one.
int DigitOf(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  }
  return d < base ? d : -1;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Unsigned decimal text that from_chars found out of range: infinity when it
// is too large, zero when it is too small (1e-400 is 0, as the usual readers
// have it). The decimal exponent of its leading digit tells which.
double OutOfRange(std::string_view s) {
  const size_t e = std::min(s.find_first_of("eE"), s.size());
  const std::string_view mant = s.substr(0, e);
  int64_t exp = 0;
  bool neg_exp = false;
  for (size_t i = e + 1; i < s.size(); ++i) {
    if (s[i] == '-') neg_exp = true;
    if (IsDigit(s[i]) && exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
  }
  const size_t dot = std::min(mant.find('.'), mant.size());
  const size_t lead = mant.find_first_not_of("0.");
  if (lead == std::string_view::npos) return 0;
  // The leading digit stands for 10^(place - 1).
  const int64_t place = lead < dot ? static_cast<int64_t>(dot - lead) : -static_cast<int64_t>(lead - dot - 1);
  return place + (neg_exp ? -exp : exp) > 0 ? kInf : 0;
}

// Correctly rounded decimal text (already checked) to double; past the
// double range, infinity, and below its smallest value, zero.
double DecimalToDouble(std::string_view s) {
  std::string buf;
  if (s.find('_') != std::string_view::npos) {
    buf = WithoutUnderscores(s);
    s = buf;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return OutOfRange(s);
  return d;
}

YAMLValue FromMagnitude(uint64_t mag, bool neg) {
  constexpr uint64_t kMaxInt = std::numeric_limits<int64_t>::max();
  if (!neg) return mag <= kMaxInt ? YAMLValue::Int(static_cast<int64_t>(mag)) : YAMLValue::Uint(mag);
  if (mag <= kMaxInt + 1) return YAMLValue::Int(static_cast<int64_t>(~mag + 1));
  return YAMLValue::Float(-static_cast<double>(mag));
}

// Digits of a power-of-two base (checked already) too many for 64 bits: the
// bits are regrouped as hex so that the conversion rounds correctly.
double PowerOfTwoBaseToDouble(std::string_view digits, int bits) {
  std::string bitstr;
  for (char c : digits) {
    if (c == '_') continue;
    int d = DigitOf(c, 1 << bits);
    for (int b = bits - 1; b >= 0; --b) {
      char bit = static_cast<char>((d >> b) & 1);
      if (bitstr.empty() && bit == 0) continue;
      bitstr.push_back(bit);
    }
    if (bitstr.size() > 1100) return kInf;  // at least 2^1100
  }
  std::string hex;
  size_t lead = (4 - bitstr.size() % 4) % 4;
  bitstr.insert(0, lead, 0);
  for (size_t i = 0; i < bitstr.size(); i += 4) {
    int nibble = bitstr[i] << 3 | bitstr[i + 1] << 2 | bitstr[i + 2] << 1 | bitstr[i + 3];
    hex.push_back("0123456789abcdef"[nibble]);
  }
  double d = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), d, std::chars_format::hex);
  if (ec == std::errc::result_out_of_range) return kInf;
  return d;
}

// Binary, octal or hex digits after the prefix. An octal number's leading
// zero is a digit itself, so "0" and "0_" need none after it.
std::optional<YAMLValue> PowerOfTwoBase(std::string_view digits, int bits, bool neg, bool zero_led) {
  uint64_t mag = 0;
  bool overflow = false;
  bool any = zero_led;
  for (char c : digits) {
    if (c == '_') continue;
    int d = DigitOf(c, 1 << bits);
    if (d < 0) return std::nullopt;
    any = true;
    if (mag >> (64 - bits) != 0) overflow = true;
    mag = mag << bits | static_cast<uint64_t>(d);
  }
  if (!any) return std::nullopt;
  if (!overflow) return FromMagnitude(mag, neg);
  double d = PowerOfTwoBaseToDouble(digits, bits);
  return YAMLValue::Float(neg ? -d : d);
}

// A base-60 group after a colon: one digit, or two with the first 0 to 5.
// Returns its length, 0 when there is none.
size_t Base60Group(std::string_view s, size_t i) {
  if (i >= s.size() || !IsDigit(s[i])) return 0;
  if (i + 1 < s.size() && IsDigit(s[i + 1])) return s[i] <= '5' ? 2 : 0;
  return 1;
}

int Base60Value(std::string_view s, size_t i, size_t len) {
  return len == 1 ? s[i] - '0' : (s[i] - '0') * 10 + (s[i + 1] - '0');
}

// Decimal without a leading zero, or base 60 ("1:30"); `r` starts with 1-9.
std::optional<YAMLValue> DecimalOrBase60(std::string_view r, bool neg) {
  size_t i = 0;
  while (i < r.size() && (IsDigit(r[i]) || r[i] == '_')) ++i;
  std::string_view head = r.substr(0, i);
  if (i == r.size()) {
    uint64_t mag = 0;
    for (char c : head) {
      if (c == '_') continue;
      uint64_t d = static_cast<uint64_t>(c - '0');
      if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        double v = DecimalToDouble(r);
        return YAMLValue::Float(neg ? -v : v);
      }
      mag = mag * 10 + d;
    }
    return FromMagnitude(mag, neg);
  }
  // Base 60: exact in 128 bits, approximated beyond.
  using U128 = unsigned __int128;
  constexpr U128 kMax = ~U128{0};
  U128 acc = 0;
  long double approx = 0;
  bool over = false;
  auto push = [&](unsigned base, unsigned d) {
    approx = approx * base + d;
    if (over || acc > (kMax - d) / base) {
      over = true;
    } else {
      acc = acc * base + d;
    }
  };
  for (char c : head) {
    if (c != '_') push(10, static_cast<unsigned>(c - '0'));
  }
  while (i < r.size()) {
    if (r[i] != ':') return std::nullopt;
    size_t len = Base60Group(r, i + 1);
    if (len == 0) return std::nullopt;
    push(60, static_cast<unsigned>(Base60Value(r, i + 1, len)));
    i += 1 + len;
  }
  if (!over && acc <= std::numeric_limits<uint64_t>::max()) return FromMagnitude(static_cast<uint64_t>(acc), neg);
  double v = over ? static_cast<double>(approx) : static_cast<double>(acc);
  return YAMLValue::Float(neg ? -v : v);
}

bool IsOneOf(std::string_view s, std::string_view a, std::string_view b, std::string_view c) {
  return s == a || s == b || s == c;
}

// `[eE][-+]?[0-9]+` from i to the end (the sign optional only when tagged).
bool ExponentToEnd(std::string_view s, size_t i, bool tagged) {
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  } else if (!tagged) {
    return false;
  }
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

size_t SkipDigitsAndUnderscores(std::string_view s, size_t i) {
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  return i;
}

// Base 60 with a fraction ("190:20:30.15"), summed from the last group up as
// the usual YAML 1.1 readers do, so the rounding matches theirs. `i` is at
// the first colon. Tagged, the fraction may be missing.
std::optional<double> Base60Float(std::string_view r, size_t i, bool tagged) {
  std::string_view first = r.substr(0, i);
  double groups[64];
  size_t n = 0;
  bool fraction = false;
  while (i < r.size()) {
    if (r[i] != ':' || n == 63) return std::nullopt;
    size_t len = Base60Group(r, i + 1);
    if (len == 0) return std::nullopt;
    size_t start = i + 1;
    i = start + len;
    if (i < r.size() && r[i] == '.') {
      i = SkipDigitsAndUnderscores(r, i + 1);
      if (i != r.size()) return std::nullopt;
      fraction = true;
    }
    groups[n++] = DecimalToDouble(r.substr(start, i - start));
  }
  if (!fraction && !tagged) return std::nullopt;
  double value = 0;
  double base = 1;
  for (size_t k = n; k-- > 0;) {
    value += groups[k] * base;
    base *= 60;
  }
  return value + DecimalToDouble(first) * base;
}

}  // namespace

bool IsYAMLNull(std::string_view s) { return s.empty() || s == "~" || IsOneOf(s, "null", "Null", "NULL"); }

std::optional<bool> ParseYAMLBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  if (s.size() > 5) return std::nullopt;
  for (std::string_view t : kTrue) {
    if (s == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::optional<YAMLValue> ParseYAMLInt(std::string_view s) {
  bool neg = false;
  std::string_view r = s;
  if (!r.empty() && (r[0] == '+' || r[0] == '-')) {
    neg = r[0] == '-';
    r.remove_prefix(1);
  }
  if (r.empty() || !IsDigit(r[0])) return std::nullopt;
  if (r[0] != '0') return DecimalOrBase60(r, neg);
  if (r.size() == 1) return YAMLValue::Int(0);
  if (r[1] == 'b') return PowerOfTwoBase(r.substr(2), 1, neg, false);
  if (r[1] == 'x') return PowerOfTwoBase(r.substr(2), 4, neg, false);
  return PowerOfTwoBase(r.substr(1), 3, neg, true);
}

std::optional<double> ParseYAMLFloat(std::string_view s, bool tagged) {
  bool neg = false;
  bool signed_text = false;
  std::string_view r = s;
  if (!r.empty() && (r[0] == '+' || r[0] == '-')) {
    neg = r[0] == '-';
    signed_text = true;
    r.remove_prefix(1);
  }
  if (r.empty()) return std::nullopt;
  double v = 0;
  if (r[0] == '.') {
    if (IsOneOf(r, ".inf", ".Inf", ".INF")) {
      v = kInf;
    } else if (IsOneOf(r, ".nan", ".NaN", ".NAN")) {
      if (signed_text) return std::nullopt;
      return std::numeric_limits<double>::quiet_NaN();
    } else {
      // ".5": a digit right after the dot, and no sign unless tagged.
      if ((signed_text && !tagged) || r.size() < 2 || !IsDigit(r[1])) return std::nullopt;
      if (!ExponentToEnd(r, SkipDigitsAndUnderscores(r, 1), tagged)) return std::nullopt;
      v = DecimalToDouble(r);
    }
  } else if (IsDigit(r[0])) {
    size_t i = SkipDigitsAndUnderscores(r, 0);
    if (i < r.size() && r[i] == ':') {
      auto b60 = Base60Float(r, i, tagged);
      if (!b60) return std::nullopt;
      v = *b60;
    } else {
      if (i < r.size() && r[i] == '.') {
        i = SkipDigitsAndUnderscores(r, i + 1);
      } else if (!tagged) {
        return std::nullopt;  // an integer, or text
      }
      if (!ExponentToEnd(r, i, tagged)) return std::nullopt;
      v = DecimalToDouble(r);
    }
  } else {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<YAMLValue> ResolvePlainScalar(std::string_view s) {
  if (s.empty()) return YAMLValue();
  switch (s[0]) {
    case '~':
      if (s.size() == 1) return YAMLValue();
      return std::nullopt;
    case 'n':
    case 'N':
      if (IsOneOf(s, "null", "Null", "NULL")) return YAMLValue();
      [[fallthrough]];
    case 'y':
    case 'Y':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O':
      if (auto b = ParseYAMLBool(s)) return YAMLValue::Bool(*b);
      return std::nullopt;
    case '.':
    case '+':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (auto i = ParseYAMLInt(s)) return i;
      if (auto f = ParseYAMLFloat(s)) return YAMLValue::Float(*f);
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace pivra::config

/*
 * Takes apart a request's target and reads values out of its query. ParseTarget decodes the path
 * but leaves the query encoded; QueryValue splits that into pairs before decoding, so an escaped &
 * or = inside a value does not divide it. A malformed escape makes ParseTarget refuse the whole
 * target. ParseInt64 turns decimal text into a number.
 */
#include "localapi/request_target.h"

#include <limits>

#include "x/gofmt.h"

namespace pivra::localapi {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded, and '+' as a space in a query; nullopt for a malformed
// escape.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+' && query) {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target) {
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (!path.starts_with('/')) {
    if (const size_t scheme = path.find("://"); scheme != std::string_view::npos) {
      path.remove_prefix(scheme + 3);
      const size_t slash = path.find('/');
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  auto decoded = Unescape(path, false);
  // The query is decoded only to see that its escapes are well formed; the result is dropped.
  if (!decoded || !Unescape(query, true)) return std::nullopt;
  return Target{std::move(*decoded), query};
}

// The first pair with the key wins, so "a=1&a=2" gives "1" for a; a key without = gives "". Pairs
// with a semicolon or a malformed escape are skipped.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!k || !v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

std::expected<int64_t, Error> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](const char* why) {
    return std::unexpected(Errorf("strconv.ParseInt: parsing {}: {}", x::Quote(s), why));
  };
  if (digits.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Checked before multiplying: up to this bound v * 10 + 9 still fits. The loop runs on after
    // an overflow, so a later non-digit still gives "invalid syntax".
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Negative numbers reach one further, to 9223372036854775808; the unsigned subtraction below
  // handles even that one, whose positive value an int64_t cannot hold.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || v > limit) return fail("value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace pivra::localapi

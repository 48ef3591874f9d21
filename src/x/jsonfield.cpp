/*
 * Walks the top-level members of one JSON object in a single forward pass and returns the first
 * whose decoded key equals the wanted one. ScanString finds the end of a string and checks its
 * escapes, and Unescape may run only on text that it accepted. Values of other keys go to
 * SkipValue, which returns the position just past them; a null pointer from either scanner ends
 * the walk as kInvalid. The caller's scratch string holds decoded keys during the walk and, on a
 * match, the decoded value.
 */
#include "x/jsonfield.h"

#include <cstdint>

#include "x/utf8.h"

namespace pivra::x {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) p++;
  return p;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p (which has at least four bytes), or -1.
int32_t Hex4(const char* p) {
  // Four digits give at most 0xFFFF, so a valid result is never negative and -1 stays free for
  // failure.
  int32_t v = 0;
  for (int i = 0; i < 4; i++) {
    int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// p is just past an opening quote. Returns the position of the closing quote,
// or nullptr when the string is unterminated or holds a bad escape or a raw
// control character. Sets escaped when the string has any escape.
const char* ScanString(const char* p, const char* end, bool& escaped) {
  escaped = false;
  while (p < end) {
    // Unsigned, so that bytes of multi-byte UTF-8 sequences (0x80 and up) don't count as control
    // characters where char is signed.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c < 0x20) return nullptr;
    if (c != '\\') {
      p++;
      continue;
    }
    escaped = true;
    if (end - p < 2) return nullptr;
    switch (p[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p += 2;
        break;
      case 'u':
        // All six bytes of the escape must be there before Hex4 reads its digits. Surrogates are
        // not paired here; Unescape does that.
        if (end - p < 6 || Hex4(p + 2) < 0) return nullptr;
        p += 6;
        break;
      default:
        return nullptr;
    }
  }
  return nullptr;
}

// Decodes the body of a string that ScanString accepted.
void Unescape(std::string_view raw, std::string& out) {
  out.clear();
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p < end) {
    if (*p != '\\') {
      out.push_back(*p++);
      continue;
    }
    // In bounds because ScanString accepts no backslash without a complete escape after it.
    char e = p[1];
    p += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(Hex4(p));
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          int32_t lo = Hex4(p + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(lo - 0xDC00);
            // Only a real pair uses up the second escape; otherwise the next round decodes it on
            // its own.
            p += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
        AppendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
}

// Skips one value that is not the wanted one. Nested arrays and objects are
// skipped by their brackets and strings, without checking their members.
const char* SkipValue(const char* p, const char* end) {
  if (p >= end) return nullptr;
  bool escaped;
  switch (*p) {
    case '"': {
      const char* q = ScanString(p + 1, end, escaped);
      return q ? q + 1 : nullptr;
    }
    case '{':
    case '[': {
      // The first byte is an opening bracket, so depth is 1 before any decrement; for [{}] it goes
      // 1, 2, 1, 0. Strings are scanned whole, so brackets inside them don't count.
      size_t depth = 0;
      while (p < end) {
        char c = *p;
        if (c == '"') {
          p = ScanString(p + 1, end, escaped);
          if (!p) return nullptr;
        } else if (c == '{' || c == '[') {
          depth++;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) return p + 1;
        }
        p++;
      }
      return nullptr;
    }
    default: {
      // A number or literal runs to the next space, comma or closing bracket, and its spelling is
      // not checked.
      const char* start = p;
      while (p < end && !IsSpace(*p) && *p != ',' && *p != '}' && *p != ']') p++;
      return p == start ? nullptr : p;
    }
  }
}

bool StartsValue(char c) {
  return c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n' || c == '-' || (c >= '0' && c <= '9');
}

}  // namespace

JSONField FindJSONStringField(std::string_view line, std::string_view key, std::string& scratch) {
  const JSONField invalid{JSONField::kInvalid, {}};
  const char* end = line.data() + line.size();
  const char* p = SkipSpace(line.data(), end);
  if (p == end || *p != '{') return invalid;
  p = SkipSpace(p + 1, end);
  if (p < end && *p == '}') return {JSONField::kMissing, {}};
  for (;;) {
    // After a comma this also turns away a closing brace, so a trailing comma gives kInvalid.
    if (p == end || *p != '"') return invalid;
    bool escaped;
    const char* keyEnd = ScanString(p + 1, end, escaped);
    if (!keyEnd) return invalid;
    std::string_view rawKey(p + 1, keyEnd - (p + 1));
    bool match;
    if (escaped) {
      Unescape(rawKey, scratch);
      match = scratch == key;
    } else {
      match = rawKey == key;
    }
    p = SkipSpace(keyEnd + 1, end);
    if (p == end || *p != ':') return invalid;
    p = SkipSpace(p + 1, end);
    if (p == end || !StartsValue(*p)) return invalid;
    if (match) {
      if (*p != '"') return {JSONField::kNotString, {}};
      const char* q = ScanString(p + 1, end, escaped);
      if (!q) return invalid;
      std::string_view raw(p + 1, q - (p + 1));
      if (!escaped) return {JSONField::kString, raw};
      Unescape(raw, scratch);
      // This view lasts only until scratch is next changed.
      return {JSONField::kString, scratch};
    }
    p = SkipValue(p, end);
    if (!p) return invalid;
    p = SkipSpace(p, end);
    if (p == end) return invalid;
    if (*p == '}') return {JSONField::kMissing, {}};
    if (*p != ',') return invalid;
    p = SkipSpace(p + 1, end);
  }
}

}  // namespace pivra::x

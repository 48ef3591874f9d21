// The JSON string escape (both forms: HTML-safe and the ingest API's) and
// its size-only count, against a plain byte-at-a-time reference, on any
// bytes. The first byte of the input sets the piece size for escaping the
// text in pieces (as long texts are); the rest is the text. Along every
// implementation this CPU runs, each escape must give the reference's bytes,
// of the text and of a copy that ends right before an unreadable page, and
// write nothing past the room promised (6 bytes per input byte); each count
// must give their length; and the pieces' escapes must add up to the whole.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "x/json.h"

namespace {

// The escape one byte at a time, written from the forms' definitions: `"`
// and `\` escaped; \n \r \t (and \b \f in the ingest form) as such; other
// control characters as \u00XX, and so are < > & (HTML-safe) or DEL (ingest);
// a byte that does not start a valid, shortest-form UTF-8 sequence of a
// scalar value up to U+10FFFF as \ufffd on its own; U+2028 and U+2029 as
// \u2028 and \u2029 (HTML-safe), U+FFFF as \ufffd (ingest); any other valid
// sequence as it is.
std::string Reference(std::string_view s, bool ingest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (ingest && c == '\b') {
        out += "\\b";
      } else if (ingest && c == '\f') {
        out += "\\f";
      } else if (c < 0x20 || (ingest ? c == 0x7F : (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC0 && c < 0xE0) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c < 0xF8) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kShortest[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok || (ingest && cp == 0xFFFF)) {
      out += "\\ufffd";
    } else if (!ingest && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += s.substr(i, len);
    }
    i += ok ? len : 1;
  }
  return out;
}

constexpr char kGuard = '\x5a';
constexpr size_t kGuardSize = 64;

using pivra::x::JSONEscapePath;
constexpr JSONEscapePath kPaths[] = {JSONEscapePath::kBytes, JSONEscapePath::kSSE2, JSONEscapePath::kSSSE3};

// Escapes s along `path` into exactly the room promised, followed by guard
// bytes that must stay untouched.
std::string_view Escape(JSONEscapePath path, std::string_view s, bool ingest) {
  static std::vector<char> buf;
  const size_t room = 6 * s.size();
  if (buf.size() < room + kGuardSize) buf.resize(room + kGuardSize);
  std::memset(buf.data() + room, kGuard, kGuardSize);
  char* end = pivra::x::WriteJSONCharsVia(path, ingest, buf.data(), s);
  pivra::fuzz::Check(end >= buf.data() && end <= buf.data() + room);
  pivra::fuzz::Check(std::count(buf.data() + room, buf.data() + room + kGuardSize, kGuard) == kGuardSize);
  return std::string_view(buf.data(), static_cast<size_t>(end - buf.data()));
}

// What the escape and the count give along every path that runs here, and
// through the functions that pick one, must be `want`.
void CheckAll(std::string_view s, bool ingest, const std::string& want) {
  for (JSONEscapePath path : kPaths) {
    if (!pivra::x::JSONEscapePathRuns(path)) continue;
    pivra::fuzz::Check(Escape(path, s, ingest) == want);
    pivra::fuzz::Check(pivra::x::JSONCharsSizeVia(path, ingest, s) == want.size());
  }
  std::vector<char> buf(6 * s.size());
  char* end = ingest ? pivra::x::WriteIngestJSONChars(buf.data(), s) : pivra::x::WriteJSONChars(buf.data(), s);
  pivra::fuzz::Check(std::string_view(buf.data(), static_cast<size_t>(end - buf.data())) == want);
  pivra::fuzz::Check((ingest ? pivra::x::IngestJSONCharsSize(s) : pivra::x::JSONCharsSize(s)) == want.size());
}

// Two pages, the second unreadable: a text copied to the end of the first
// may be read only up to its last byte.
char* PageEnd() {
  static char* end = [] {
    const long page = sysconf(_SC_PAGESIZE);
    void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    pivra::fuzz::Check(area != MAP_FAILED);
    char* a = static_cast<char*>(area);
    pivra::fuzz::Check(mprotect(a + page, page, PROT_NONE) == 0);
    return a + page;
  }();
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 4 + data[0] % 61;
  const std::string_view s(reinterpret_cast<const char*>(data + 1), size - 1);
  for (bool ingest : {false, true}) {
    const std::string want = Reference(s, ingest);
    CheckAll(s, ingest, want);

    std::string pieces;
    for (std::string_view rest = s; !rest.empty();) {
      const size_t n = pivra::x::JSONPieceSize(rest, piece);
      pivra::fuzz::Check(n > 0 && n <= piece);
      std::vector<char> buf(6 * n);
      char* end = ingest ? pivra::x::WriteIngestJSONChars(buf.data(), rest.substr(0, n))
                         : pivra::x::WriteJSONChars(buf.data(), rest.substr(0, n));
      pieces.append(buf.data(), end);
      rest.remove_prefix(n);
    }
    pivra::fuzz::Check(pieces == want);

    if (s.size() <= 4096) {
      char* text = PageEnd() - s.size();
      std::memcpy(text, s.data(), s.size());
      CheckAll(std::string_view(text, s.size()), ingest, want);
    }
  }
  return 0;
}

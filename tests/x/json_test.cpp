#include "x/json.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace pivra::x {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string Flt(double v) {
  std::string out;
  AppendJSONFloat(out, v);
  return out;
}

TEST(JSONString, EscapingTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"\u00e9\u65e5\u672c \U0001F642", "\"\u00e9\u65e5\u672c \U0001F642\""},  // valid UTF-8 kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept as it is
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},            // truncated: one per byte
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xbf", R"("\ufffd\ufffd")"},              // stray continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << "input: " << c.in;
}

// The plain-run scan works in 16-byte blocks (short tails too); a special
// byte or a multi-byte rune must be found wherever it falls in a block.
TEST(JSONString, SpecialBytesAtEveryOffset) {
  const std::pair<std::string, std::string> specials[] = {
      {"<", "\\u003c"}, {"\"", "\\\""}, {"\x01", "\\u0001"}, {"\xff", "\\ufffd"},
      {"\u2029", "\\u2029"}, {"\u00e9", "\u00e9"}, {"\U0001F642", "\U0001F642"},
  };
  for (const auto& [raw, esc] : specials) {
    for (size_t k = 0; k < 40; ++k) {
      for (size_t tailLen : {0, 1, 2, 5, 13, 30}) {
        const std::string head(k, 'a'), tail(tailLen, 'b');
        EXPECT_EQ(Str(head + raw + tail), "\"" + head + esc + tail + "\"") << "offset " << k << "+" << tailLen;
      }
    }
  }
}

// Long texts are escaped in pieces; a rune or an invalid sequence on a
// piece boundary must come out as if the text were one piece.
TEST(JSONString, LongTextsAcrossPieceBoundaries) {
  const std::pair<std::string, std::string> specials[] = {
      {"\U0001F642", "\U0001F642"}, {"\u00e9", "\u00e9"}, {"\u2028", "\\u2028"},
      {"\xe2\x82", "\\ufffd\\ufffd"}, {"\x80\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      // Stray continuation bytes right after a valid rune are not part of it.
      {"\U0001F642\x80", "\U0001F642\\ufffd"}, {"\u20ac\x80\x80", "\u20ac\\ufffd\\ufffd"},
  };
  for (const auto& [raw, esc] : specials) {
    for (size_t k = 4088; k < 4100; ++k) {
      const std::string head(k, 'a'), tail(9000 - k, 'b');
      EXPECT_EQ(Str(head + raw + tail), "\"" + head + esc + tail + "\"") << "offset " << k;
    }
  }
}

// Short texts are read 16 bytes at a time where that stays inside the page;
// a text that ends right before an unreadable page must not be read past.
TEST(JSONString, TextEndingAtAPageBoundary) {
  const long page = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  for (size_t len = 1; len < 20; ++len) {
    char* text = area + page - len;
    std::memset(text, 'x', len);
    text[0] = '<';
    EXPECT_EQ(Str(std::string_view(text, len)), "\"\\u003c" + std::string(len - 1, 'x') + "\"");
  }
  munmap(area, 2 * page);
}

// The escape of one piece of text in each form.
struct Escaped {
  std::string raw, html, ingest;
};

// Special bytes and sequences, each escaped on its own whatever stands next
// to it (no truncated sequence: the next piece could complete it).
const std::vector<Escaped>& Pieces() {
  static const std::vector<Escaped> pieces = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\r", "\\r", "\\r"},
      {"\t", "\\t", "\\t"},
      {"\b", "\\u0008", "\\b"},
      {"\f", "\\u000c", "\\f"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\x7f", "\x7f", "\\u007f"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"/", "/", "/"},
      {"\u00e9", "\u00e9", "\u00e9"},
      {"\u65e5", "\u65e5", "\u65e5"},
      {"\U0001F642", "\U0001F642", "\U0001F642"},
      {"\u2028", "\\u2028", "\u2028"},
      {"\u2029", "\\u2029", "\u2029"},
      {"\xef\xbf\xbf", "\xef\xbf\xbf", "\\ufffd"},  // U+FFFF
      {"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD
      {"\xff", "\\ufffd", "\\ufffd"},
      {"\x80", "\\ufffd", "\\ufffd"},                                       // a stray continuation byte
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", "\\ufffd\\ufffd\\ufffd"},  // an encoded surrogate
      {"\xc0\xaf", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},                    // overlong
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
  };
  return pieces;
}

constexpr JSONEscapePath kPaths[] = {JSONEscapePath::kBytes, JSONEscapePath::kSSE2, JSONEscapePath::kSSSE3};

// Whether every path that runs here, the functions that pick one, and every
// count give `want` for `in`; the escapes must also stay inside their room
// (6 bytes per input byte). The first difference is described in `why`.
bool EscapesTo(std::string_view in, bool ingest, const std::string& want, std::string& why) {
  constexpr char kGuard = '\x5a';
  auto check = [&](const char* how, char* (*write)(char*, std::string_view, JSONEscapePath, bool),
                   JSONEscapePath path) {
    std::string buf(6 * in.size() + 32, kGuard);
    char* end = write(buf.data(), in, path, ingest);
    const std::string got(buf.data(), end);
    if (got != want) {
      why = std::string(how) + " wrote " + got;
      return false;
    }
    if (buf.find_first_not_of(kGuard, 6 * in.size()) != std::string::npos) {
      why = std::string(how) + " wrote past its room";
      return false;
    }
    return true;
  };
  for (JSONEscapePath path : kPaths) {
    if (!JSONEscapePathRuns(path)) continue;
    const std::string name = "path " + std::to_string(static_cast<int>(path));
    if (!check(name.c_str(),
               [](char* d, std::string_view s, JSONEscapePath p, bool i) { return WriteJSONCharsVia(p, i, d, s); },
               path)) {
      return false;
    }
    if (const size_t n = JSONCharsSizeVia(path, ingest, in); n != want.size()) {
      why = name + " counted " + std::to_string(n);
      return false;
    }
  }
  if (!check("the chosen path",
             [](char* d, std::string_view s, JSONEscapePath, bool i) {
               return i ? WriteIngestJSONChars(d, s) : WriteJSONChars(d, s);
             },
             JSONEscapePath::kBytes)) {
    return false;
  }
  if (const size_t n = ingest ? IngestJSONCharsSize(in) : JSONCharsSize(in); n != want.size()) {
    why = "the chosen count gave " + std::to_string(n);
    return false;
  }
  return true;
}

// Texts are escaped in 16-byte blocks, several special bytes of a block in
// one go, and a sequence may run past its block: each piece must come out
// the same at every offset of a block, at the very end, next to another
// piece, and in runs, whichever path escapes it, and be counted exactly.
TEST(JSONEscapePaths, EveryPieceAtEveryOffsetAlone) {
  for (const Escaped& p : Pieces()) {
    for (size_t k = 0; k < 48; ++k) {
      for (size_t tail : {0, 1, 2, 3, 15, 16, 17, 40}) {
        const std::string head(k, 'a'), rest(tail, 'b');
        for (bool ingest : {false, true}) {
          std::string why;
          EXPECT_TRUE(EscapesTo(head + p.raw + rest, ingest, head + (ingest ? p.ingest : p.html) + rest, why))
              << why << "\n  piece " << ::testing::PrintToString(p.raw) << " at " << k << ", " << tail
              << " after it, ingest " << ingest;
        }
      }
    }
  }
}

TEST(JSONEscapePaths, PairsAndRunsOfPieces) {
  size_t failures = 0;
  for (const Escaped& a : Pieces()) {
    for (const Escaped& b : Pieces()) {
      for (size_t k = 0; k < 18; ++k) {
        for (size_t gap : {0, 1, 5, 14}) {
          const std::string head(k, 'a'), mid(gap, 'm'), tail(20, 'z');
          for (bool ingest : {false, true}) {
            const std::string in = head + a.raw + mid + b.raw + tail;
            const std::string want =
                head + (ingest ? a.ingest : a.html) + mid + (ingest ? b.ingest : b.html) + tail;
            std::string why;
            if (!EscapesTo(in, ingest, want, why) && failures++ < 5) {
              ADD_FAILURE() << why << "\n  input " << ::testing::PrintToString(in) << ", ingest " << ingest;
            }
          }
        }
      }
    }
    // A run of the piece long enough to fill blocks with it, from every
    // alignment, and a run of it between quotes.
    for (size_t k = 0; k < 17; ++k) {
      for (size_t count : {2, 7, 16, 17, 33}) {
        std::string in(k, 'a'), html(k, 'a'), ingest(k, 'a');
        for (size_t r = 0; r < count; ++r) {
          in += a.raw + "\"";
          html += a.html + "\\\"";
          ingest += a.ingest + "\\\"";
        }
        std::string why;
        if (!EscapesTo(in, false, html, why) && failures++ < 5) ADD_FAILURE() << why << "\n  run of " << in;
        if (!EscapesTo(in, true, ingest, why) && failures++ < 5) ADD_FAILURE() << why << "\n  run of " << in;
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

// Blocks holding only quotes and backslashes are widened in one go: every
// pattern of them in a block.
TEST(JSONEscapePaths, EveryPatternOfQuotesInABlock) {
  for (unsigned pattern = 0; pattern < (1u << 16); ++pattern) {
    std::string in, want;
    for (unsigned j = 0; j < 16; ++j) {
      const bool quote = (pattern >> j) & 1;
      const char c = quote ? (j % 3 == 0 ? '\\' : '"') : static_cast<char>('a' + j);
      in += c;
      if (quote) want += '\\';
      want += c;
    }
    in += "0123456789abcdef";  // a plain block after it
    want += "0123456789abcdef";
    for (bool ingest : {false, true}) {
      std::string why;
      ASSERT_TRUE(EscapesTo(in, ingest, want, why)) << why << "\n  input " << in;
    }
  }
}

// Sequences cut short by the end of the text, at every offset.
TEST(JSONEscapePaths, TruncatedSequencesAtTheEnd) {
  const std::pair<std::string, std::string> cut[] = {
      {"\xc3", "\\ufffd"}, {"\xe2\x82", "\\ufffd\\ufffd"}, {"\xe2", "\\ufffd"},
      {"\xf0\x9f\x99", "\\ufffd\\ufffd\\ufffd"}, {"\xf0\x9f", "\\ufffd\\ufffd"}, {"\xef\xbf", "\\ufffd\\ufffd"},
  };
  for (const auto& [raw, esc] : cut) {
    for (size_t k = 0; k < 40; ++k) {
      const std::string head(k, 'a');
      for (bool ingest : {false, true}) {
        std::string why;
        EXPECT_TRUE(EscapesTo(head + raw, ingest, head + esc, why)) << why << "\n  " << k << " bytes then "
                                                                    << ::testing::PrintToString(raw);
        // Followed by a plain byte, which cannot complete it.
        EXPECT_TRUE(EscapesTo(head + raw + "x", ingest, head + esc + "x", why)) << why;
      }
    }
  }
}

// Blocks are read 16 bytes at a time where that stays inside the page: a
// text that ends right before an unreadable page must never be read past,
// wherever its special bytes are.
TEST(JSONEscapePaths, TextsEndingAtAPageBoundary) {
  const long page = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  for (const char* special : {"\"", "<", "\u00e9", "\u2028"}) {
    const Escaped& p = *std::find_if(Pieces().begin(), Pieces().end(), [&](const Escaped& e) { return e.raw == special; });
    for (size_t len = 1; len < 48; ++len) {
      for (size_t at = 0; at + p.raw.size() <= len; ++at) {
        std::string in(len, 'x');
        in.replace(at, p.raw.size(), p.raw);
        char* text = area + page - len;
        std::memcpy(text, in.data(), len);
        for (bool ingest : {false, true}) {
          const std::string want = in.substr(0, at) + (ingest ? p.ingest : p.html) + in.substr(at + p.raw.size());
          std::string why;
          EXPECT_TRUE(EscapesTo(std::string_view(text, len), ingest, want, why)) << why << "\n  " << in;
        }
      }
    }
  }
  munmap(area, 2 * page);
}

TEST(JSONNumbers, IntegersAndShortestFloats) {
  std::string out;
  AppendJSONInt(out, std::numeric_limits<int64_t>::min());
  out.push_back(' ');
  AppendJSONUint(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");

  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234567.125, "1234567.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.2345e-10, "-1.2345e-10"},
      {5e-324, "5e-324"},
      {1.5e-100, "1.5e-100"},
      {std::nan(""), "\"NaN\""},
      {std::numeric_limits<double>::infinity(), "\"+Inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-Inf\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Flt(c.in), c.want) << c.want;
}

TEST(JSONWriter, PlacesCommasAndColons) {
  std::string out = "prefix:";  // the writer only looks at what it wrote
  JSONWriter w(out);
  w.BeginObject()
      .Key("name").String("a<b")
      .Key("list").BeginArray().Int(-1).Uint(2).Float(0.5).Bool(true).Null().BeginObject().EndObject().EndArray()
      .Key("empty").BeginArray().EndArray()
      .Key("raw").Raw(R"({"x":1})")
      .EndObject();
  EXPECT_EQ(out, R"(prefix:{"name":"a\u003cb","list":[-1,2,0.5,true,null,{}],"empty":[],"raw":{"x":1}})");
}

}  // namespace
}  // namespace pivra::x

#include "x/json.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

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

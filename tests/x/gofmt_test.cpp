/*
 * Checks the text helpers that follow Go's formatting: quoting, escaping of control characters,
 * the printable test, durations and floats. Each is driven by inputs paired with exact expected
 * output, chosen around the points where the output form changes.
 */
#include "x/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pivra::x {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\u0085", R"("\u0085")"},      // C1 control
      {"\u00a0", R"("\u00a0")"},      // no-break space is not printable
      {"\u00ad", R"("\u00ad")"},      // soft hyphen (format character)
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFD", R"("\U0010fffd")"},  // private use
      {"<>&", R"("<>&")"},
      {"\u00e9\u65e5\u672c\U0001F642", "\"\u00e9\u65e5\u672c\U0001F642\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Quote's escapes without its quotes: only what is not printable changes.
TEST(EscapeControls, Table) {
  // Characters in keep pass through raw: with newline and tab kept, \r and \x1b are still escaped.
  // Backslashes are not doubled, so the result cannot be decoded back without ambiguity.
  struct Case {
    std::string in, keep, want;
  } cases[] = {
      {"", "", ""},
      {"a \"b\" \\c <>&", "", "a \"b\" \\c <>&"},
      {"bad\x1b]0;TITLE\akey", "", R"(bad\x1b]0;TITLE\akey)"},
      {"OK\x1b[30;40mHIDDEN", "", R"(OK\x1b[30;40mHIDDEN)"},
      {"\u009b2J \u202e \u00e9\U0001F642", "", "\\u009b2J \\u202e \u00e9\U0001F642"},
      {"a\xff" "b", "", R"(a\xffb)"},
      {"one\ntwo\tthree\r", "", R"(one\ntwo\tthree\r)"},
      {"one\ntwo\tthree\r\x1b", "\n\t", "one\ntwo\tthree\\r\\x1b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in, c.keep), c.want) << c.want;
}

// Values sit on both sides of an edge: U+00AD is a gap of one between printable neighbours, and
// the plain space is printable while U+00A0 and U+3000 are not.
TEST(IsPrint, RangeEdges) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_TRUE(IsPrint(0xAC));
  EXPECT_FALSE(IsPrint(0xAD));
  EXPECT_TRUE(IsPrint(0xAE));
  EXPECT_FALSE(IsPrint(0x378));  // unassigned
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space
  EXPECT_TRUE(IsPrint(0x3001));
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  EXPECT_FALSE(IsPrint(0x10FFFF));
}

// Below one second a single unit with a fraction is used, so 1100ns gives 1.1 and a micro sign.
// From one second up, smaller units stay even when zero, as in 1m0s. Nothing is rounded:
// 999999999ns does not become 1s.
TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {123s, "2m3s"},
      {1h, "1h0m0s"},
      {3h + 2min + 1s + 1ns, "3h2m1.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.want;
}

// Plain notation holds for 123456 and 0.0001, and the exponent form starts at 1e6 and at 0.00001,
// with at least two exponent digits.
TEST(FormatFloat, ShortestTable) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {3.14159, "3.14159"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-300, "1.5e-300"},
      {1e21, "1e+21"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // Comparing text lets the table cover NaN, which equals nothing, and -0.0, which compares equal
  // to 0.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace pivra::x

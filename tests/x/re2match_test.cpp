#include "x/re2match.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

#include "x/utf8.h"

namespace pivra::x {
namespace {

TEST(ReplaceInvalidUTF8, ValidTextIsNotCopied) {
  for (std::string_view text : {"", "plain ascii, longer than eight bytes", "h\xC3\xA9llo", "\xEF\xBF\xBD",
                                "\xF0\x9F\x98\x80 emoji", "0123456\xC3\xA9" "0123456789"}) {
    std::string scratch = "untouched";
    const std::string_view out = ReplaceInvalidUTF8(text, scratch);
    EXPECT_EQ(out.data(), text.data()) << text;
    EXPECT_EQ(out.size(), text.size()) << text;
    EXPECT_EQ(scratch, "untouched");
  }
}

TEST(ReplaceInvalidUTF8, EachInvalidByteBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xe9", r},
      {"caf\xe9", "caf" + r},
      {"0123456789\xe9t\xe9", "0123456789" + r + "t" + r},
      {"\xC0\xAF", r + r},                   // an overlong form
      {"\xED\xA0\x80", r + r + r},           // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},   // past U+10FFFF
      {"\xE2\x82", r + r},                   // cut short
      {"\xE2\x82\xAC\xff", "\xE2\x82\xAC" + r},  // valid, then not
  };
  for (const auto& c : cases) {
    std::string scratch;
    EXPECT_EQ(ReplaceInvalidUTF8(c.in, scratch), c.out) << c.in;
  }
  // At every offset of a text longer than the scan's widest step, an
  // invalid byte is found and a valid two-byte letter is not taken for one.
  for (size_t at = 0; at + 2 <= 100; at++) {
    std::string in(100, 'a');
    in[at] = '\xe9';
    std::string scratch;
    EXPECT_EQ(ReplaceInvalidUTF8(in, scratch), in.substr(0, at) + r + in.substr(at + 1)) << "at " << at;
    in.replace(at, 2, "\xC3\xA9");
    EXPECT_EQ(ReplaceInvalidUTF8(in, scratch).data(), in.data()) << "valid at " << at;
  }
}

TEST(PartialMatch, InvalidBytesAreOneCharacterEach) {
  const struct {
    std::string pattern, text;
    bool match;
  } cases[] = {
      {R"(^\S)", "\xe9t\xe9", true},
      {R"(^app-.*\.log$)", "app-\xe9.log", true},
      {R"(^app-.\.log$)", "app-\xe9.log", true},
      {R"(^app-.\.log$)", "app-\xe9\xe9.log", false},
      {R"(^[^x]+$)", "\xff\xfe", true},
      {R"(^\x{FFFD}$)", "\xff", true},
      {R"(é)", "caf\xe9", false},  // the byte is not U+00E9
      {R"(é)", "caf\xC3\xA9", true},
      {R"(^\s)", "\xa0x", false},  // a Latin-1 no-break space is not U+00A0
  };
  for (const auto& c : cases) {
    RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    EXPECT_EQ(PartialMatch(c.text, re), c.match) << c.pattern << " on " << c.text;
  }
}

}  // namespace
}  // namespace pivra::x

/*
 * Checks how a pair of patterns becomes the predicate that joins physical lines into one event. At
 * most one of the two patterns may be set: the tests go from refused arguments, through the pair
 * of empty patterns, to the predicate's verdict on single lines, including bytes that are not
 * UTF-8. The last test hands such a predicate to a LineScanner and checks the events it cuts, so
 * the verdicts are also seen at work.
 */
#include "sources/util/multiline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/util/line_scanner.h"

namespace pivra::sourceutil {
namespace {

TEST(NewMultiLineContinuationFunc, Errors) {
  struct Case {
    const char* begins;
    const char* continues;
    const char* want;
  };
  const Case cases[] = {
      {"^a", "^b", "cannot supply both a beginsWith and continuesWith pattern"},
      {"(a", "", "could not compile beginsWith regular expression \"(a\": missing ): (a"},
      {"", "a\t[", "could not compile continuesWith regular expression \"a\\t[\": missing ]: ["},
  };
  for (const auto& c : cases) {
    auto f = NewMultiLineContinuationFunc(c.begins, c.continues);
    ASSERT_FALSE(f.has_value()) << c.want;
    EXPECT_EQ(f.error().Message(), c.want);
  }
  // The compiler's own error stays reachable as the cause.
  auto f = NewMultiLineContinuationFunc("(a", "");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Unwrap().Message(), "missing ): (a");
}

TEST(NewMultiLineContinuationFunc, BothEmptyIsSingleLine) {
  auto f = NewMultiLineContinuationFunc("", "");
  ASSERT_TRUE(f.has_value());
  // Success and a usable predicate are separate things: the call succeeds here, but the function
  // it holds is empty.
  EXPECT_FALSE(*f);
}

TEST(NewMultiLineContinuationFunc, Predicates) {
  auto begins = NewMultiLineContinuationFunc(R"(^\d)", "");
  auto continues = NewMultiLineContinuationFunc("", R"(^\s)");
  auto unanchored = NewMultiLineContinuationFunc("", "at ");
  ASSERT_TRUE(begins && continues && unanchored);
  struct Case {
    const MultiLineContinuationFunc* f;
    const char* line;
    bool want;
  };
  // True means that the line belongs to the event before it. A beginsWith match is therefore
  // inverted: "1 a" matches ^\d and gives false, " b" does not and gives true. A continuesWith
  // match is returned as it is.
  const Case cases[] = {
      {&*begins, "1 a\n", false}, {&*begins, " b\n", true},   {&*begins, "x1\n", true},
      {&*continues, " b\n", true}, {&*continues, "b \n", false},
      {&*unanchored, "\tat x.y(z)\n", true}, {&*unanchored, "other\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*c.f)(c.line), c.want) << c.line;
}

// Lines come in any encoding: a byte that is not valid UTF-8 is one
// character to the pattern, so a Latin-1 line that begins with a letter
// begins an event like any other.
TEST(NewMultiLineContinuationFunc, LinesThatAreNotUTF8) {
  const struct {
    std::string beginsWith, continuesWith, line;
    bool continues;
  } cases[] = {
      {R"(^\S)", "", "\xe9t\xe9 was hot\n", false},
      {R"(^\S)", "", "\xc9t\xe9\n", false},
      {R"(^\S)", "", "  \xe9t\xe9\n", true},
      {R"(^\S)", "", "\xef\xbf\xbd real U+FFFD\n", false},
      {R"(^[^\s])", "", "\xff\n", false},
      {"^.\n$", "", "\xe9\n", false},  // one character and the ending
      {"", R"(^\s)", "\xe9t\xe9\n", false},
      {"", R"(^\s)", " \xe9t\xe9\n", true},
      {"", R"(^\x{e9})", "\xe9t\xe9\n", false},  // the pattern means U+00E9, not the byte
  };
  for (const auto& c : cases) {
    auto f = NewMultiLineContinuationFunc(c.beginsWith, c.continuesWith);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ((*f)(c.line), c.continues) << c.beginsWith << c.continuesWith << " on " << c.line;
  }
}

TEST(NewMultiLineContinuationFunc, LatinOneLinesBeginEvents) {
  auto f = NewMultiLineContinuationFunc(R"(^\S)", "");
  ASSERT_TRUE(f.has_value());
  const LineScanner s{.IsContinuation = *f};
  // The input is 24 bytes. The first event is offset 0, length 12, and the second offset 13,
  // length 10: line feeds inside an event stay, the closing one is left out but still counts as
  // consumed.
  const std::string in = "first\n  more\n\xe9t\xe9\n  more\n";
  std::vector<std::string> events;
  const uint32_t consumed = s.scan(in, true, [&](uint32_t off, uint32_t len) {
    events.push_back(in.substr(off, len));
    return true;
  });
  EXPECT_EQ(events, (std::vector<std::string>{"first\n  more", "\xe9t\xe9\n  more"}));
  EXPECT_EQ(consumed, in.size());
}

}  // namespace
}  // namespace pivra::sourceutil

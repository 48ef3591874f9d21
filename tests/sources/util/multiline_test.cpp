#include "sources/util/multiline.h"

#include <gtest/gtest.h>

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
  const Case cases[] = {
      {&*begins, "1 a\n", false}, {&*begins, " b\n", true},   {&*begins, "x1\n", true},
      {&*continues, " b\n", true}, {&*continues, "b \n", false},
      {&*unanchored, "\tat x.y(z)\n", true}, {&*unanchored, "other\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*c.f)(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace pivra::sourceutil

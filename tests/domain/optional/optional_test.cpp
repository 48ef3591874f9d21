/*
 * Checks an optional value type, above all that an empty one stays distinct from one holding a
 * zero, false or empty text. The accessors fall back to a zero or a given default, while
 * IsDefined, Unwrap and Contains report whether a value is there. The printing tests fix two
 * forms, a short one and one that also names the type and quotes strings.
 */
#include "domain/optional/optional.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pivra::optional {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Optional, EmptyReadsAsZero) {
  Optional<int64_t> o;
  EXPECT_FALSE(o.IsDefined());
  EXPECT_EQ(o.OrZero(), 0);
  EXPECT_EQ(o.OrDefault(7), 7);
  EXPECT_THAT(o.ToSlice(), IsEmpty());
  EXPECT_EQ(o.Unwrap(), std::make_pair(int64_t{0}, false));
  bool called = false;
  o.Do([&](int64_t) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(o.String(), "Empty()");
  // OrZero gives 0 here, but that is only a fallback; an empty optional contains no value, not
  // even the zero.
  EXPECT_FALSE(Contains(o, 0));
}

TEST(Optional, DefinedZeroIsNotEmpty) {
  Optional<int64_t> o = Some(int64_t{0});
  EXPECT_TRUE(o.IsDefined());
  EXPECT_EQ(o.OrDefault(7), 0);
  EXPECT_EQ(o.Unwrap(), std::make_pair(int64_t{0}, true));
  EXPECT_EQ(o.String(), "Some(0)");
  EXPECT_TRUE(Contains(o, 0));
  EXPECT_FALSE(Contains(o, 1));
  EXPECT_FALSE(o == Optional<int64_t>());
  // Starting from -1 makes a delivered zero visible, and the counter shows that the callback ran
  // exactly once.
  int64_t seen = -1;
  int calls = 0;
  o.Do([&](int64_t v) {
    seen = v;
    calls++;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 0);
}

TEST(Optional, Texts) {
  Optional<std::string> empty_text = Some("");
  EXPECT_THAT(empty_text.ToSlice(), ElementsAre(""));
  EXPECT_EQ(empty_text.String(), "Some()");

  // The false flag makes the result empty whatever value is passed along.
  Optional<std::string> dropped = New(std::string("x"), false);
  EXPECT_FALSE(dropped.IsDefined());
  EXPECT_EQ(dropped.OrZero(), "");  // the dropped value is not kept
  EXPECT_EQ(dropped.OrDefault("d"), "d");
  EXPECT_EQ(dropped.String(), "Empty()");
  EXPECT_FALSE(Contains(dropped, std::string()));
  EXPECT_EQ(New(std::string("x"), true), Some("x"));
}

TEST(Optional, Equality) {
  EXPECT_EQ(Optional<std::string>(), Optional<std::string>());
  EXPECT_EQ(Some("a"), Some("a"));
  EXPECT_FALSE(Some("a") == Some("b"));
  EXPECT_FALSE(Some("") == Optional<std::string>());
}

TEST(Optional, PrintedForms) {
  struct Case {
    // Maps print in key order, so the entries given as k, a come out as a, k. The largest uint32_t
    // checks that the number is printed as unsigned, and the quote and line break check the
    // escaping in the typed form.
    std::string got, want;
  } cases[] = {
      {Some(true).String(), "Some(true)"},
      {Some(uint32_t{4294967295}).String(), "Some(4294967295)"},
      {Some("a b").String(), "Some(a b)"},
      {Some(std::vector<std::string>{"a", "b"}).String(), "Some([a b])"},
      {Some(std::map<std::string, std::string>{{"k", "v"}, {"a", "b"}}).String(), "Some(map[a:b k:v])"},
      {fmt::format("{}", Some(int64_t{-3})), "Some(-3)"},
      {Optional<int64_t>().GoString(), "Empty[int64]()"},
      {Optional<std::vector<std::string>>().GoString(), "Empty[[]string]()"},
      {Some(int64_t{5}).GoString(), "Some[int64](5)"},
      {Some(false).GoString(), "Some[bool](false)"},
      {Some("a\"b\n").GoString(), R"(Some[string]("a\"b\n"))"},
      {Some(std::vector<std::string>{"a", "b"}).GoString(), R"(Some[[]string]([]string{"a", "b"}))"},
      {Some(std::map<std::string, bool>{{"x", true}}).GoString(),
       R"(Some[map[string]bool](map[string]bool{"x":true}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace pivra::optional

#include "domain/config/env_expand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "domain/config/yaml/value.h"

namespace pivra::config {
namespace {

std::optional<std::string> FakeEnv(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> env = {
      {"A", "x"},         {"A_1", "y"},          {"EMPTY", ""},     {"$", "[dollar]"}, {"1", "[one]"},
      {"12", "[twelve]"}, {"*", "[star]"},       {"-", "[dash]"},   {"REC", "$A"},     {"a", "lower"},
  };
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

TEST(ExpandEnv, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      // Bare and braced names.
      {"$A", "x"},
      {"${A}", "x"},
      {"$A/b", "x/b"},
      {"${A}/b", "x/b"},
      {"$A_1", "y"},
      {"$A-b", "x-b"},
      {"$A.b", "x.b"},
      {"$a$A", "lowerx"},
      {"${A}}", "x}"},
      {"${A B}", ""},
      {"${${A}}", "}"},  // the name is "${A"
      // Not set, or set to nothing.
      {"$UNSET", ""},
      {"a${UNSET}b", "ab"},
      {"$EMPTY.", "."},
      // One-character names.
      {"$$", "[dollar]"},
      {"$$$", "[dollar]$"},
      {"$$A", "[dollar]A"},
      {"${$}", "[dollar]"},
      {"$1", "[one]"},
      {"$12", "[one]2"},
      {"${1}", "[one]"},
      {"${12}", "[twelve]"},
      {"$*", "[star]"},
      {"$-x", "[dash]x"},
      {"$?", ""},
      {"$@", ""},
      // A dollar sign that starts no name stays.
      {"$", "$"},
      {"cost: 5$", "cost: 5$"},
      {"$ ", "$ "},
      {"a $ b", "a $ b"},
      {"$/", "$/"},
      {"$.", "$."},
      {"100$%", "100$%"},
      {"$\u00e9", "$\u00e9"},
      // Broken braces are dropped, the text behind them stays.
      {"${}", ""},
      {"a${}b", "ab"},
      {"${A", "A"},
      {"x${", "x"},
      {"x${A/b", "xA/b"},
      // One pass: values put in are not expanded again.
      {"$REC", "$A"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.in, FakeEnv), c.want) << "input: " << c.in;
}

TEST(ExpandEnv, ProcessEnvironmentByDefault) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(ProcessEnv("PATH"), std::optional<std::string>(path));
  EXPECT_EQ(ExpandEnv("${PATH}", CurrentEnvLookup()), path);
  EXPECT_EQ(ProcessEnv("PIVRA_SURELY_NOT_SET_7f3a"), std::nullopt);
}

// The keys that expand note the variables they did not find, each name and
// key once; their values are the same with or without the note.
TEST(ExpandEnv, UnsetVariablesAreNotedWithTheirKey) {
  ScopedEnvLookup env(FakeEnv);
  const Path token({"sinks", "s", "token"});
  const Path url({"sinks", "s", "url"});
  std::string withNote;
  std::vector<UnsetVariable> found;
  {
    ScopedUnsetVariables unset;
    withNote = ExpandedStringUnmarshaller(YAMLValue::String("${NOPE}-$A-$NOPE-${EMPTY}"), token).value;
    ExpandedStringUnmarshaller(YAMLValue::String("https://$HOST/$NOPE"), url);
    found = unset.Found();
  }
  EXPECT_EQ(withNote, "-x--");
  EXPECT_EQ(found, (std::vector<UnsetVariable>{
                       {"NOPE", "sinks.s.token"}, {"HOST", "sinks.s.url"}, {"NOPE", "sinks.s.url"}}));
  // Without a scope the value is the same.
  EXPECT_EQ(ExpandedStringUnmarshaller(YAMLValue::String("${NOPE}-$A-$NOPE-${EMPTY}"), token).value, withNote);
}

// A result longer than the limit is refused, whatever makes it long: the
// text as written, a value, or a value named again and again.
TEST(ExpandEnv, WithinALimit) {
  ScopedEnvLookup env(FakeEnv);
  struct Case {
    std::string in;
    size_t limit;
    std::optional<std::string> want;
  } cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, std::nullopt},
      {"$A$A$A", 3, "xxx"},
      {"$A$A$A$A", 3, std::nullopt},
      {"ab$A", 2, std::nullopt},
      {"$A/", 1, std::nullopt},
      {"a$", 1, std::nullopt},
      {"${EMPTY}${NOPE}", 0, ""},
      // 500 references to "$", 8 bytes each.
      {std::string(1000, '$'), 3999, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(ExpandEnvWithin(c.in, CurrentEnvLookup(), c.limit), c.want);
    if (c.want) {
      EXPECT_EQ(ExpandEnv(c.in, CurrentEnvLookup()), *c.want);
    }
  }
}

// The expanding readers share the budget of their scope: the text that
// would pass it reads as empty with one problem, and so do the texts after
// it, without one each.
TEST(ExpandEnv, ReadersShareTheBudgetOfTheirScope) {
  ScopedEnvLookup env(FakeEnv);
  const Path url({"sinks", "s", "url"});
  const Path token({"sinks", "s", "token"});
  ScopedExpansionBudget budget(6);
  Result<std::string> first = ExpandedStringUnmarshaller(YAMLValue::String("$A$A$A$A"), url);
  EXPECT_EQ(first.value, "xxxx");
  EXPECT_TRUE(first.problems.empty());
  Result<std::string> second = ExpandedStringUnmarshaller(YAMLValue::String("$A$A$A"), token);
  EXPECT_EQ(second.value, "");
  ASSERT_EQ(second.problems.size(), 1u);
  EXPECT_EQ(second.problems[0].String(),
            "sinks.s.token: the texts with their environment variables expanded come to more than 6 bytes (Error)");
  Result<std::string> third = ExpandedStringUnmarshaller(YAMLValue::String("a"), url);
  EXPECT_EQ(third.value, "");
  EXPECT_TRUE(third.problems.empty());
}

}  // namespace
}  // namespace pivra::config

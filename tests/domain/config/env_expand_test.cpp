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

}  // namespace
}  // namespace pivra::config

/*
 * Checks the conversion between level texts and Level values in both directions: parsing through a
 * table of inputs with their level and error text, then naming, where values without a name give
 * an empty string.
 */
#include "pivralog/level.h"

#include <gtest/gtest.h>

namespace pivra::pivralog {
namespace {

// Names are matched in any letter case. Integers from -128 to 127 are taken as they are, even when
// no level has that value. Just outside, 200 is reported as out of bounds, but twenty nines are
// too many for a 64-bit integer and are reported as unknown.
TEST(ParseLevel, Table) {
  struct Case {
    std::string in;
    Level want;
    std::string err;  // "" for none
  } cases[] = {
      {"trace", Level::Trace, ""},
      {"WARN", Level::Warn, ""},
      {"Error", Level::Error, ""},
      {"panic", Level::Panic, ""},
      {"disabled", Level::Disabled, ""},
      {"", Level::None, ""},
      {"-1", Level::Trace, ""},
      {"+3", Level::Error, ""},
      {"6", Level::None, ""},
      {"127", static_cast<Level>(127), ""},
      {"-128", static_cast<Level>(-128), ""},
      {"200", Level::None, "Out-Of-Bounds Level: '200', defaulting to NoLevel"},
      {"-129", Level::None, "Out-Of-Bounds Level: '-129', defaulting to NoLevel"},
      {"verbose", Level::None, "Unknown Level String: 'verbose', defaulting to NoLevel"},
      {"+-1", Level::None, "Unknown Level String: '+-1', defaulting to NoLevel"},
      {" 1", Level::None, "Unknown Level String: ' 1', defaulting to NoLevel"},
      {"1.0", Level::None, "Unknown Level String: '1.0', defaulting to NoLevel"},
      {"99999999999999999999", Level::None,
       "Unknown Level String: '99999999999999999999', defaulting to NoLevel"},
  };
  for (const auto& c : cases) {
    auto [level, err] = ParseLevel(c.in);
    EXPECT_EQ(level, c.want) << "input: '" << c.in << "'";
    // A result without an error tests false, and is compared as an empty text.
    EXPECT_EQ(err ? err.Message() : "", c.err) << "input: '" << c.in << "'";
  }
}

TEST(LevelName, NamesAndNone) {
  EXPECT_EQ(LevelName(Level::Trace), "trace");
  EXPECT_EQ(LevelName(Level::Panic), "panic");
  EXPECT_EQ(LevelName(Level::Disabled), "disabled");
  EXPECT_EQ(LevelName(Level::None), "");
  EXPECT_EQ(LevelName(static_cast<Level>(42)), "");
}

}  // namespace
}  // namespace pivra::pivralog

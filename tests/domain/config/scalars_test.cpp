// Leaf readers, their post-steps, record rules and default construction.
#include "domain/config/scalars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "domain/config/env_expand.h"
#include "domain/config/must_unmarshal.h"
#include "domain/config/rules.h"
#include "values.h"

namespace pivra::config {
namespace {

using namespace testing;  // NOLINT: value builders
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// This path prints as "a.k", which is why the expected problems in the tables below start with
// that prefix.
const Path kAt({"a", "k"});

// One table row: a YAML value, the result wanted from the reader and the exact problems.
template <class T>
struct Case {
  const char* name;
  YAMLValue in;
  // Checked in failing rows too. A reader returns a value next to its problems, so what it leaves
  // behind after a failure is part of its contract.
  T want;
  // Problems in the order reported, each as path, message and severity. An empty list means the
  // reader must stay silent.
  std::vector<std::string> problems;
};

// T is written at each call because the rows arrive as a braced list, from which it cannot be
// deduced. R may be a plain function or a reader object, as long as calling it with a value and a
// path gives a pair of value and problems.
template <class T, class R>
void RunTable(R reader, const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, problems] = reader(c.in, kAt);
    EXPECT_EQ(got, c.want);
    // Comparing whole vectors makes count, order and wording all matter, so a duplicated or
    // reordered problem fails the row.
    EXPECT_EQ(Lines(problems), c.problems);
  }
}

TEST(StringUnmarshaller, Table) {
  // Text is taken as it stands, with blanks and case kept, and other kinds are never converted to
  // text. Null has a message of its own, apart from the wrong kinds. After any of these problems
  // the value is empty, the same as for a valid empty text, so only the problems tell the two
  // apart.
  RunTable<std::string>(StringUnmarshaller, {
      {"text", S("  Mixed Case \t"), "  Mixed Case \t", {}},
      {"empty text", S(""), "", {}},
      {"null", Null(), "", {"a.k: missing value for required field (Error)"}},
      {"int", I(12345), "", {"a.k: invalid type int, wanted string (Error)"}},
      {"yes", B(true), "", {"a.k: invalid type bool, wanted string (Error)"}},
      {"float", F(1.5), "", {"a.k: invalid type float64, wanted string (Error)"}},
      {"large int", U(18446744073709551615u), "", {"a.k: invalid type uint64, wanted string (Error)"}},
      {"list", L({S("x")}), "", {"a.k: invalid type []interface {}, wanted string (Error)"}},
      {"map", M({{"x", S("y")}}), "", {"a.k: invalid type map[interface {}]interface {}, wanted string (Error)"}},
  });
}

TEST(BoolUnmarshaller, Table) {
  // Neither a quoted "true" nor the number 1 counts as a bool. The value after a problem is false,
  // which looks just like a false that was read properly.
  RunTable<bool>(BoolUnmarshaller, {
      {"true", B(true), true, {}},
      {"false", B(false), false, {}},
      {"null", Null(), false, {"a.k: missing value for required field (Error)"}},
      {"quoted", S("true"), false, {"a.k: invalid type string, wanted bool (Error)"}},
      {"number", I(1), false, {"a.k: invalid type int, wanted bool (Error)"}},
  });
}

TEST(IntUnmarshaller, WidthsKeepTheLowBits) {
  // The kind decides, not the numeric value: 5.0 is refused although it is whole. The row with 432
  // is octal 0660 after decoding, 6 * 64 + 6 * 8.
  RunTable<int64_t>(IntUnmarshaller<int64_t>, {
      {"octal 0660 as decoded", I(432), 432, {}},
      {"min", I(std::numeric_limits<int64_t>::min()), std::numeric_limits<int64_t>::min(), {}},
      {"null", Null(), 0, {"a.k: missing value for required field (Error)"}},
      {"quoted digits", S("12"), 0, {"a.k: invalid type string, wanted int (Error)"}},
      {"5.0", F(5.0), 0, {"a.k: invalid type float64, wanted int (Error)"}},
      {"above int64", U(18446744073709551615u), 0, {"a.k: invalid type uint64, wanted int (Error)"}},
      {"bool", B(true), 0, {"a.k: invalid type bool, wanted int (Error)"}},
  });
  // Narrowing is silent and keeps the low 32 bits: 4294967301 is 2^32 + 5 and gives 5, and -1
  // gives 4294967295. No problem is reported, so a range limit needs a rule of its own.
  RunTable<uint32_t>(IntUnmarshaller<uint32_t>, {
      {"-1", I(-1), 4294967295u, {}},
      {"2^32", I(4294967296), 0, {}},
      {"2^32+5", I(4294967301), 5, {}},
  });
  RunTable<uint16_t>(IntUnmarshaller<uint16_t>, {{"65536", I(65536), 0, {}}, {"65535", I(65535), 65535, {}}});
  RunTable<uint8_t>(IntUnmarshaller<uint8_t>, {{"256", I(256), 0, {}}, {"-1", I(-1), 255, {}}});
  // The kind is checked before the width matters. -1 arrives as a signed integer and wraps to
  // 18446744073709551615, yet that same number arriving as uint64 is refused, even though the
  // target type could hold it.
  RunTable<uint64_t>(IntUnmarshaller<uint64_t>, {
      {"-1", I(-1), 18446744073709551615u, {}},
      {"large", U(18446744073709551615u), 0, {"a.k: invalid type uint64, wanted int (Error)"}},
  });
}

TEST(unmarshalEnumeration, Table) {
  // The call builds a reader that accepts exactly these spellings, case included. A refused text
  // is echoed with quotes, backslashes and newlines escaped and yields an empty value. Null or a
  // wrong kind gives just its own problem, without a second one about the choices.
  auto modes = unmarshalEnumeration({"streaming", "scheduled"});
  RunTable<std::string>(modes, {
      {"first", S("streaming"), "streaming", {}},
      {"second", S("scheduled"), "scheduled", {}},
      {"case differs", S("Streaming"), "",
       {"a.k: invalid value \"Streaming\", must be one of: [streaming scheduled] (Error)"}},
      {"escaped", S("a\"b\\\n"), "",
       {"a.k: invalid value \"a\\\"b\\\\\\n\", must be one of: [streaming scheduled] (Error)"}},
      {"empty", S(""), "", {"a.k: invalid value \"\", must be one of: [streaming scheduled] (Error)"}},
      {"null", Null(), "", {"a.k: missing value for required field (Error)"}},
      {"int", I(1), "", {"a.k: invalid type int, wanted string (Error)"}},
  });
  auto levels = unmarshalEnumeration({"trace", "debug", "info", "warn", "error", "fatal", "panic", "disabled"});
  EXPECT_THAT(Lines(levels(S("verbose"), Path({"logLevel"})).problems),
              ElementsAre("logLevel: invalid value \"verbose\", must be one of: "
                          "[trace debug info warn error fatal panic disabled] (Error)"));
}

TEST(NameUnmarshaller, Table) {
  // The pattern ends in a star and so matches an empty text too. That is why the empty row below
  // expects the length problem alone.
  const char* kPattern = "a.k: value must match the pattern ^[a-zA-Z0-9._-]*$ (Error)";
  // A text that breaks a rule is still returned whole, unlike a value of the wrong kind. Both
  // rules run, length before pattern, so 300 characters with a blank report two problems. An int
  // leaves an empty text, which then also fails the minimum length.
  RunTable<std::string>(NameUnmarshaller, {
      {"all allowed bytes", S("Az09._-"), "Az09._-", {}},
      {"255 bytes", S(std::string(255, 'x')), std::string(255, 'x'), {}},
      {"256 bytes", S(std::string(256, 'x')), std::string(256, 'x'),
       {"a.k: value cannot be more than 255 characters (Error)"}},
      {"blank", S("my app"), "my app", {kPattern}},
      {"slash", S("a/b"), "a/b", {kPattern}},
      {"non-ASCII", S("caf\u00e9"), "caf\u00e9", {kPattern}},
      {"300 with a blank", S(std::string(299, 'x') + " "), std::string(299, 'x') + " ",
       {"a.k: value cannot be more than 255 characters (Error)", kPattern}},
      {"empty", S(""), "", {"a.k: value must be at least 1 characters (Error)"}},
      {"int", I(1), "",
       {"a.k: invalid type int, wanted string (Error)", "a.k: value must be at least 1 characters (Error)"}},
  });
}

TEST(Limits, RunAfterTheKindProblem) {
  auto trailer = WithRules(StringUnmarshaller, Length(1, 1));
  RunTable<std::string>(trailer, {
      {"one byte", S("\n"), "\n", {}},
      {"two bytes", S("\r\n"), "\r\n", {"a.k: value cannot be more than 1 characters (Error)"}},
      {"one character of two bytes", S("\u00e9"), "\u00e9", {"a.k: value cannot be more than 1 characters (Error)"}},
      {"empty", S(""), "", {"a.k: value must be at least 1 characters (Error)"}},
      {"int", I(1), "",
       {"a.k: invalid type int, wanted string (Error)", "a.k: value must be at least 1 characters (Error)"}},
  });
  // The minimum is inclusive: 1024 passes and 1023 does not. A text reads as 0 with a kind
  // problem, and that 0 then adds a second problem against the minimum.
  auto buffer = WithRules(IntUnmarshaller<int64_t>, Minimum(1024));
  RunTable<int64_t>(buffer, {
      {"minimum", I(1024), 1024, {}},
      {"below", I(1023), 1023, {"a.k: value 1023 is less than minimum 1024 (Error)"}},
      {"negative", I(-5), -5, {"a.k: value -5 is less than minimum 1024 (Error)"}},
      {"text", S("2048"), 0,
       {"a.k: invalid type string, wanted int (Error)", "a.k: value 0 is less than minimum 1024 (Error)"}},
  });
  // Unsigned values compare by value, not by their bits.
  auto big = WithRules(IntUnmarshaller<uint64_t>, Minimum(1));
  // -1 wraps to 18446744073709551615, far above the minimum of 1. A signed comparison would see -1
  // and report it.
  EXPECT_THAT(Lines(big(I(-1), kAt).problems), IsEmpty());
}

TEST(ExpandedStringUnmarshaller, ExpandsWithTheInstalledLookup) {
  // The lookup stays installed as long as this object lives, so it has to be a named variable.
  // Returning nullopt means the variable is not set.
  ScopedEnvLookup env([](std::string_view name) -> std::optional<std::string> {
    if (name == "HOST") return "db1";
    return std::nullopt;
  });
  // An unset variable expands to nothing and is no problem: "a${NOPE}b" becomes "ab". The kind
  // checks are those of the plain string reader.
  RunTable<std::string>(ExpandedStringUnmarshaller, {
      {"braced", S("${HOST}:5432"), "db1:5432", {}},
      {"bare", S("$HOST/x"), "db1/x", {}},
      {"unset", S("a${NOPE}b"), "ab", {}},
      {"null", Null(), "", {"a.k: missing value for required field (Error)"}},
      {"int", I(5), "", {"a.k: invalid type int, wanted string (Error)"}},
  });
  {
    // The inner lookup answers for every name and hides the outer one until the block ends.
    ScopedEnvLookup inner([](std::string_view) -> std::optional<std::string> { return "inner"; });
    EXPECT_EQ(ExpandedStringUnmarshaller(S("$HOST"), kAt).value, "inner");
  }
  // Leaving the block must bring back the outer lookup, not clear it, so scopes can be nested.
  EXPECT_EQ(ExpandedStringUnmarshaller(S("$HOST"), kAt).value, "db1");
}

TEST(RecordRules, ExclusiveAndOneRequired) {
  const Path at({"sources", "app"});
  // Names and flags are matched by position, a flag saying whether that field was given. The
  // single problem sits on the record's path and lists the whole group, including b, which was not
  // set.
  EXPECT_THAT(Lines(mutuallyExclusiveFields(at, {"a", "b", "c"}, {true, false, true})),
              ElementsAre("sources.app: only one of these fields can be specified: a, b, c (Error)"));
  EXPECT_THAT(Lines(mutuallyExclusiveFields(at, {"a", "b", "c"}, {true, true, true})),
              ElementsAre("sources.app: only one of these fields can be specified: a, b, c (Error)"));
  EXPECT_THAT(Lines(mutuallyExclusiveFields(at, {"a", "b", "c"}, {false, true, false})), IsEmpty());
  // Setting none of the fields is fine for this rule; demanding at least one is left to
  // requireOneOf.
  EXPECT_THAT(Lines(mutuallyExclusiveFields(at, {"a", "b", "c"}, {false, false, false})), IsEmpty());

  EXPECT_THAT(Lines(requireOneOf(at, {"subsystem", "process", "predicate"}, {false, false, false})),
              ElementsAre("sources.app: at least one of these fields must be specified: subsystem, process, "
                          "predicate (Error)"));
  EXPECT_THAT(Lines(requireOneOf(at, {"subsystem", "process", "predicate"}, {false, false, true})), IsEmpty());
  // requireOneOf sets no upper limit, so a record that needs exactly one field has to apply both
  // rules.
  EXPECT_THAT(Lines(requireOneOf(at, {"subsystem", "process", "predicate"}, {true, true, true})), IsEmpty());
}

TEST(MustUnmarshal, KeepsAValueReadWithoutProblems) {
  EXPECT_EQ(MustUnmarshal(IntUnmarshaller<uint32_t>(I(0660), Path())), 0660u);
  EXPECT_EQ(MustUnmarshal(StringUnmarshaller(S("auto"), Path())), "auto");
}

TEST(MustUnmarshal, MessageNamesTheTypeAndEveryProblem) {
  Problems p;
  p.Add(Path(), "invalid type string, wanted int");
  p.Info(Path({"flags"}), "insecure configuration flag is enabled");
  // The first problem has an empty path, so nothing stands between the dash and the colon.
  // Problems of either severity are listed in the order they were added.
  EXPECT_EQ(DefaultConstructionMessage("int64", p),
            "Could not create default config value for type int64:\n\n"
            "  - : invalid type string, wanted int (Error)\n"
            "  - flags: insecure configuration flag is enabled (Informational)\n");
}

TEST(MustUnmarshalDeathTest, StopsTheProcessEvenForAWarning) {
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Problems warning;
  warning.Info(Path({"x"}), "just a warning");
  // An informational problem is enough to end the process with code 2. The expected text is a
  // regular expression matched against the child's error output, hence the escaped parentheses.
  EXPECT_EXIT(MustUnmarshal(true, warning), ::testing::ExitedWithCode(2),
              "Could not create default config value for type bool:\n\n  - x: just a warning \\(Informational\\)");
  // This form takes a reader's result directly, and the message names the type of the value,
  // int64.
  EXPECT_EXIT(MustUnmarshal(IntUnmarshaller<int64_t>(S("5"), Path())), ::testing::ExitedWithCode(2),
              "for type int64:\n\n  - : invalid type string, wanted int \\(Error\\)");
}

}  // namespace
}  // namespace pivra::config

// List and map readers, and the rules over lists.
#include "domain/config/collections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/config/env_expand.h"
#include "domain/config/rules.h"
#include "domain/optional/optional.h"
#include "values.h"

namespace pivra::config {
namespace {

using namespace testing;  // NOLINT: value builders
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// The place the list tests say they read from. Expected problems start with its parts joined by
// dots, and a fault in one element adds that element's index, as in sources.app.include.1.
const Path kAt({"sources", "app", "include"});

// A faulty element is reported under its index and leaves an empty string in its place, so the
// later elements keep their positions. When the value is no list at all, the result is empty and
// the one problem carries the list's own path; null counts as a wrong type here, not as a missing
// value.
TEST(UnmarshalArray, Table) {
  auto read = UnmarshalArray(StringUnmarshaller);
  struct Case {
    const char* name;
    YAMLValue in;
    // Compared in the faulty rows too: a reader returns what it could read together with its
    // problems.
    Strings want;
    std::vector<std::string> problems;
  } cases[] = {
      {"list", L({S("a"), S("b")}), {"a", "b"}, {}},
      {"empty list", L({}), {}, {}},
      {"faulty elements keep their place", L({S("a"), I(1), S("c"), Null()}), {"a", "", "c", ""},
       {"sources.app.include.1: invalid type int, wanted string (Error)",
        "sources.app.include.3: missing value for required field (Error)"}},
      {"one text", S("a"), {}, {"sources.app.include: invalid type string, wanted array (Error)"}},
      {"null", Null(), {}, {"sources.app.include: invalid type <nil>, wanted array (Error)"}},
      {"mapping", M({}), {}, {"sources.app.include: invalid type map[interface {}]interface {}, wanted array (Error)"}},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure. The checks below are EXPECTs, so the remaining rows still
    // run.
    SCOPED_TRACE(c.name);
    auto [got, problems] = read(c.in, kAt);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Lines(problems), c.problems);
  }
}

// A lone value is read as a list of one, which is why the fault in 7 is reported at index 0
// although the input has no list. Null is not wrapped that way: it gives an empty result and a
// missing value at the list's own path, where UnmarshalArray reports a wrong type.
TEST(ElementOrArrayUnmarshaller, Table) {
  auto read = ElementOrArrayUnmarshaller(StringUnmarshaller);
  struct Case {
    const char* name;
    YAMLValue in;
    Strings want;
    std::vector<std::string> problems;
  } cases[] = {
      {"one text", S("/var/log/*.log"), {"/var/log/*.log"}, {}},
      {"list", L({S("a"), S("b")}), {"a", "b"}, {}},
      {"empty list", L({}), {}, {}},
      {"one faulty value is element 0", I(7), {""}, {"sources.app.include.0: invalid type int, wanted string (Error)"}},
      {"third element faulty", L({S("a"), S("b"), B(true)}), {"a", "b", ""},
       {"sources.app.include.2: invalid type bool, wanted string (Error)"}},
      {"null", Null(), {}, {"sources.app.include: missing value for required field (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, problems] = read(c.in, kAt);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Lines(problems), c.problems);
  }
}

TEST(ListRules, MinimumThenUniqueness) {
  // The rules run on whatever the reader returned, even after it reported a problem, and their
  // problems follow the reader's.
  auto read = WithRules(UnmarshalArray(StringUnmarshaller), MinimumElements(1), UniqueElements());
  // The text is no list, so the reader returns an empty one, and that then breaks the minimum of 1
  // as well: two problems from one fault.
  EXPECT_THAT(Lines(read(S("x"), kAt).problems),
              ElementsAre("sources.app.include: invalid type string, wanted array (Error)",
                          "sources.app.include: array must contain at least 1 elements (Error)"));
  EXPECT_THAT(Lines(read(L({}), kAt).problems),
              ElementsAre("sources.app.include: array must contain at least 1 elements (Error)"));
  // Positions 1 and 3 equal, and 0, 2 and 4 too: still one problem, after the
  // elements' own.
  EXPECT_THAT(Lines(read(L({S("a"), S("b"), S("a"), S("b"), S("a"), I(1)}), kAt).problems),
              ElementsAre("sources.app.include.5: invalid type int, wanted string (Error)",
                          "sources.app.include: elements in this array must be unique (Error)"));
  EXPECT_THAT(Lines(read(L({S("a"), S("b")}), kAt).problems), IsEmpty());

  // Null yields no element at all, so the minimum is broken too. Had it been wrapped as one faulty
  // element, the count would be 1 and the second line would not appear.
  auto patterns = WithRules(ElementOrArrayUnmarshaller(ExpandedStringUnmarshaller), MinimumElements(1));
  EXPECT_THAT(Lines(patterns(Null(), kAt).problems),
              ElementsAre("sources.app.include: missing value for required field (Error)",
                          "sources.app.include: array must contain at least 1 elements (Error)"));
}

// An unset field differs from one set to empty text, and the same text in another field makes
// another entry. So the four entries first listed are all distinct, though the last two would look
// alike if unset were read as "".
TEST(ListRules, UniquenessComparesOptionalFields) {
  struct Entry {
    optional::Optional<std::string> subsystem;
    optional::Optional<std::string> process;
    bool operator==(const Entry&) const = default;
  };
  const Path at({"includes"});
  std::vector<Entry> distinct = {{optional::Some("a"), {}}, {{}, optional::Some("a")}, {optional::Some(""), {}}, {}};
  EXPECT_THAT(Lines(elementsMustBeUnique(at, distinct)), IsEmpty());
  // A second entry with both fields unset equals the fourth one, so two unset fields do count as
  // equal.
  distinct.push_back({});
  EXPECT_THAT(Lines(elementsMustBeUnique(at, distinct)),
              ElementsAre("includes: elements in this array must be unique (Error)"));
}

// Problems come in the order of the input, while the result is sorted by key: N is reported before
// E. A faulty value is reported under its key and kept as empty text. A faulty or repeated key is
// reported at the mapping's own path and its value is not read, so the 2 under the second A and
// the 5 under the key 1 cause no type problem of their own.
TEST(MapUnmarshaller, Table) {
  auto read = MapUnmarshaller(StringUnmarshaller, StringUnmarshaller);
  const Path at({"sources", "cmd", "env"});
  struct Case {
    const char* name;
    YAMLValue in;
    StringMap want;
    std::vector<std::string> problems;
  } cases[] = {
      {"mapping", M({{"B", S("2")}, {"A", S("1")}}), {{"A", "1"}, {"B", "2"}}, {}},
      {"empty mapping", M({}), {}, {}},
      {"faulty value is kept", M({{"N", I(1)}, {"E", Null()}}), {{"N", ""}, {"E", ""}},
       {"sources.cmd.env.N: invalid type int, wanted string (Error)",
        "sources.cmd.env.E: missing value for required field (Error)"}},
      {"repeated key keeps the first and reads no other",
       M({{"A", S("1")}, {"A", I(2)}, {"A", S("3")}}),
       {{"A", "1"}},
       {"sources.cmd.env: duplicate field \"A\" (Error)", "sources.cmd.env: duplicate field \"A\" (Error)"}},
      {"key that is not text drops its item", MK({{I(1), I(5)}, {S("ok"), S("v")}, {Null(), S("x")}}),
       {{"ok", "v"}},
       {"sources.cmd.env: invalid type int, wanted string (Error)",
        "sources.cmd.env: missing value for required field (Error)"}},
      {"key quoted with escapes", M({{"a\tb", S("1")}, {"a\tb", S("2")}}), {{"a\tb", "1"}},
       {"sources.cmd.env: duplicate field \"a\\tb\" (Error)"}},
      {"list", L({}), {}, {"sources.cmd.env: invalid type []interface {}, wanted map (Error)"}},
      {"null", Null(), {}, {"sources.cmd.env: invalid type <nil>, wanted map (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, problems] = read(c.in, at);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Lines(problems), c.problems);
  }
}

TEST(MapUnmarshaller, NamedEntriesDeepPaths) {
  // sinks: a map of names to records whose problems carry the full path.
  auto queue = UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    std::string type;
    UnmarshalMapState state = UnmarshalMap(items, path);
    // Has to come before the return: braces evaluate left to right, so type is copied into the
    // result before Finalize is called.
    state.Unmarshal(UnmarshalKey("type", type, StringUnmarshaller));
    return Result<std::string>{type, state.Finalize()};
  });
  // Holds queue by reference, so queue must outlive each call of sink. Passing it as the reader of
  // a key is what nests one record in another and lengthens the path to sinks.out.queue.type.
  auto sink = UnmarshalStruct([&queue](const std::vector<MappingItem>& items, const Path& path) {
    std::string q;
    UnmarshalMapState state = UnmarshalMap(items, path);
    state.Unmarshal(UnmarshalKey("queue", q, queue));
    return Result<std::string>{q, state.Finalize()};
  });
  auto sinks = MapUnmarshaller(NameUnmarshaller, sink);
  YAMLValue in = MK({{S("out"), M({{"queue", M({{"type", I(3)}})}})},
                     {S("bad name"), M({{"queue", I(1)}})},
                     {I(5), M({})},
                     {S(""), M({})},
                     {S("ok"), M({{"queue", M({{"type", S("disk")}})}})}});
  auto [got, problems] = sinks(in, Path({"sinks"}));
  // The last two lines have different causes. The key 5 fails as text, leaving an empty name that
  // then breaks the minimum length, so it gives two problems; the key "" gives the other one.
  // Neither breaks the pattern, which accepts empty text. The values under the three bad names add
  // nothing, not even the 1 given as a queue.
  EXPECT_THAT(Lines(problems),
              ElementsAre("sinks.out.queue.type: invalid type int, wanted string (Error)",
                          "sinks: value must match the pattern ^[a-zA-Z0-9._-]*$ (Error)",
                          "sinks: invalid type int, wanted string (Error)",
                          "sinks: value must be at least 1 characters (Error)",
                          "sinks: value must be at least 1 characters (Error)"));
  // A bad name drops its entry, but a fault deeper down does not: out stays, with the empty text
  // its queue's type was left with.
  EXPECT_EQ(got, (StringMap{{"out", ""}, {"ok", "disk"}}));
}

}  // namespace
}  // namespace pivra::config

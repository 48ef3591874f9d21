// The key-reading framework: key tables, the three kinds of key, the order of
// problems, records, unions, and a record reader written the way the schema
// readers are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/config/unmarshal.h"
#include "values.h"

namespace pivra::config {
namespace {

using namespace testing;  // NOLINT: value builders
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using optional::Optional;

// One key of each kind.
struct Kinds {
  int64_t required = 0;
  Optional<int64_t> opt;
  int64_t def = 0;
};

Result<Kinds> UnmarshalKinds(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    Kinds r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    state.Unmarshal(UnmarshalKey("required", r.required, IntUnmarshaller<int64_t>),
                    UnmarshalOptionalKey("opt", r.opt, IntUnmarshaller<int64_t>),
                    UnmarshalDefaultKey("def", r.def, IntUnmarshaller<int64_t>, int64_t{9}));
    return Result<Kinds>{r, state.Finalize()};
  })(v, path);
}

TEST(KeyKinds, AbsentNullValidAndWrongKind) {
  struct Case {
    const char* name;
    YAMLValue in;
    int64_t required;
    Optional<int64_t> opt;
    int64_t def;
    std::vector<std::string> problems;
  } cases[] = {
      {"absent", M({}), 0, {}, 9, {"r.required: missing key (Error)"}},
      {"null",
       M({{"required", Null()}, {"opt", Null()}, {"def", Null()}}),
       0,
       optional::Some(int64_t{0}),
       0,
       {"r.required: missing value for required field (Error)", "r.opt: missing value for required field (Error)",
        "r.def: missing value for required field (Error)"}},
      {"valid", M({{"def", I(3)}, {"opt", I(2)}, {"required", I(1)}}), 1, optional::Some(int64_t{2}), 3, {}},
      {"wrong kind",
       M({{"required", S("1")}, {"opt", S("2")}, {"def", F(3)}}),
       0,
       optional::Some(int64_t{0}),
       0,
       {"r.required: invalid type string, wanted int (Error)", "r.opt: invalid type string, wanted int (Error)",
        "r.def: invalid type float64, wanted int (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, problems] = UnmarshalKinds(c.in, Path({"r"}));
    EXPECT_EQ(got.required, c.required);
    EXPECT_EQ(got.opt, c.opt);
    EXPECT_EQ(got.def, c.def);
    EXPECT_EQ(Lines(problems), c.problems);
  }
}

TEST(KeyTable, RepeatedKeysKeepTheFirstAndNonTextKeysAreIgnored) {
  YAMLValue in = MK({{S("required"), I(1)},
                     {I(1), S("int key")},
                     {S("required"), I(2)},
                     {B(true), S("yes key")},
                     {Null(), S("null key")},
                     {S("opt"), I(5)},
                     {S("required"), I(3)}});
  auto [got, problems] = UnmarshalKinds(in, Path({"r"}));
  EXPECT_EQ(got.required, 1);
  EXPECT_EQ(got.opt, optional::Some(int64_t{5}));
  EXPECT_THAT(Lines(problems), ElementsAre("r.required: duplicate field (Error)", "r.required: duplicate field (Error)"));
}

TEST(KeyTable, LargeMappingWithRepeats) {
  std::vector<MappingItem> items;
  for (int i = 2999; i >= 0; i--) items.push_back({S(fmt::format("k{}", i % 1000)), I(i)});
  auto [table, problems] = mapFromMapSlice(items, Path({"m"}));
  EXPECT_EQ(table.size(), 1000u);
  ASSERT_EQ(problems.size(), 2000u);
  // Reported in the order the repeats stand in the document.
  EXPECT_EQ(problems[0].path.String(), "m.k999");
  EXPECT_EQ(problems[1999].path.String(), "m.k0");
  const KeyTable::Entry* e = table.Find("k7");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value->IntValue(), 2007);  // the first of k7's three items
  EXPECT_EQ(table.Find("k1000"), nullptr);
}

TEST(ProblemOrder, DuplicateThenMissingThenUnknown) {
  YAMLValue in = M({{"extra", S("x")}, {"opt", I(1)}, {"opt", I(2)}});
  auto [got, problems] = UnmarshalKinds(in, Path({"r"}));
  EXPECT_THAT(Lines(problems), ElementsAre("r.opt: duplicate field (Error)", "r.required: missing key (Error)",
                                           "r.extra: invalid field (Error)"));
}

TEST(ProblemOrder, UnknownKeysFollowTheDocument) {
  std::vector<std::pair<std::string, YAMLValue>> items;
  std::vector<std::string> want;
  for (std::string k : {"zeta", "alpha", "required", "mu", "URL", "beta", "Required", "a"}) {
    items.emplace_back(k, I(1));
    if (k != "required") want.push_back("r." + k + ": invalid field (Error)");
  }
  auto [got, problems] = UnmarshalKinds(M(items), Path({"r"}));
  EXPECT_EQ(Lines(problems), want);
}

TEST(ProblemOrder, KeysMatchExactly) {
  auto [got, problems] = UnmarshalKinds(M({{"Required", I(1)}, {" required", I(1)}}), Path({"r"}));
  EXPECT_THAT(Lines(problems), ElementsAre("r.required: missing key (Error)", "r.Required: invalid field (Error)",
                                           "r. required: invalid field (Error)"));
}

TEST(UnmarshalStruct, ValueThatIsNotAMapping) {
  struct Case {
    YAMLValue in;
    std::string problem;
  } cases[] = {
      {L({I(1)}), "settings: invalid type []interface {}, wanted map (Error)"},
      {Null(), "settings: invalid type <nil>, wanted map (Error)"},
      {I(3), "settings: invalid type int, wanted map (Error)"},
      {S("a: b"), "settings: invalid type string, wanted map (Error)"},
  };
  for (const auto& c : cases) {
    auto [got, problems] = UnmarshalKinds(c.in, Path({"settings"}));
    EXPECT_THAT(Lines(problems), ElementsAre(c.problem));
    EXPECT_EQ(got.def, 0);  // the zero record: defaults are not applied
    EXPECT_FALSE(got.opt.IsDefined());
  }
}

// A union in the shape of the schema's: a discriminator "type", one common
// key, three variants of which one runs only elsewhere.
struct QueueCommon {
  std::string fullAction;
};
struct QueueMemory {
  QueueCommon common;
  int64_t maxLimitInMB = 0;
};
struct QueueDisk {
  QueueCommon common;
  std::string storageDir;
};
struct QueueWindows {
  QueueCommon common;
};
using Queue = std::optional<std::variant<QueueMemory, QueueDisk, QueueWindows>>;

Result<Queue> unmarshalQueueMemory(UnmarshalMapState& state, QueueCommon common) {
  QueueMemory q{std::move(common)};
  state.Unmarshal(UnmarshalDefaultKey("maxLimitInMB", q.maxLimitInMB, IntUnmarshaller<int64_t>, int64_t{100}));
  return {Queue(q), state.Finalize()};
}
Result<Queue> unmarshalQueueDisk(UnmarshalMapState& state, QueueCommon common) {
  QueueDisk q{std::move(common)};
  state.Unmarshal(UnmarshalKey("storageDir", q.storageDir, StringUnmarshaller));
  return {Queue(q), state.Finalize()};
}

Result<Queue> UnmarshalQueue(const YAMLValue& v, const Path& path) {
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) -> Result<Queue> {
    static const auto fullActions = unmarshalEnumeration({"pause", "deleteOldest"});
    UnmarshalMapState state = UnmarshalMap(items, path);
    std::string type;
    QueueCommon common;
    state.Unmarshal(UnmarshalKey("type", type, StringUnmarshaller),
                    UnmarshalDefaultKey("fullAction", common.fullAction, fullActions, "pause"));
    if (type == "memory") return unmarshalQueueMemory(state, std::move(common));
    if (type == "disk") return unmarshalQueueDisk(state, std::move(common));
    if (type == "windows" && VariantRunsHere({"windows"})) return {Queue(QueueWindows{common}), state.Finalize()};
    return {std::nullopt, UnsupportedVariant(state, "type", type)};
  })(v, path);
}

TEST(Union, ChosenVariantReadsItsOwnKeysFromTheSameState) {
  auto [q, problems] = UnmarshalQueue(M({{"type", S("memory")}, {"storageDir", S("/x")}}), Path({"sinks", "out", "queue"}));
  ASSERT_TRUE(q.has_value());
  const auto* mem = std::get_if<QueueMemory>(&*q);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->maxLimitInMB, 100);
  EXPECT_EQ(mem->common.fullAction, "pause");
  EXPECT_THAT(Lines(problems), ElementsAre("sinks.out.queue.storageDir: invalid field (Error)"));

  auto disk = UnmarshalQueue(M({{"fullAction", S("deleteOldest")}, {"type", S("disk")}}), Path({"q"}));
  ASSERT_TRUE(disk.value.has_value());
  EXPECT_EQ(std::get<QueueDisk>(*disk.value).common.fullAction, "deleteOldest");
  EXPECT_THAT(Lines(disk.problems), ElementsAre("q.storageDir: missing key (Error)"));
}

TEST(Union, NoVariant) {
  struct Case {
    const char* name;
    YAMLValue in;
    std::vector<std::string> problems;
  } cases[] = {
      {"unknown type",
       M({{"storageDir", S("/x")}, {"type", S("Memory")}, {"fullAction", S("pause")}, {"maxLimitInMB", I(1)}}),
       {"q.storageDir: invalid field (Error)", "q.maxLimitInMB: invalid field (Error)",
        "q.type: unsupported type \"Memory\" (Error)"}},
      {"missing type",
       M({{"maxLimitInMB", I(1)}, {"fullAction", S("drop")}}),
       {"q.type: missing key (Error)", "q.fullAction: invalid value \"drop\", must be one of: [pause deleteOldest] (Error)",
        "q.maxLimitInMB: invalid field (Error)", "q.type: unsupported type \"\" (Error)"}},
      {"variant of another system", M({{"type", S("windows")}}), {"q.type: unsupported type \"windows\" (Error)"}},
      {"not text", M({{"type", I(1)}}),
       {"q.type: invalid type int, wanted string (Error)", "q.type: unsupported type \"\" (Error)"}},
      {"list", L({}), {"q: invalid type []interface {}, wanted map (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [q, problems] = UnmarshalQueue(c.in, Path({"q"}));
    EXPECT_FALSE(q.has_value());
    EXPECT_EQ(Lines(problems), c.problems);
  }
}

TEST(Union, VariantRunsHere) {
  EXPECT_TRUE(VariantRunsHere({}));
  EXPECT_TRUE(VariantRunsHere({"darwin", "linux"}));
  EXPECT_FALSE(VariantRunsHere({"windows"}));
  EXPECT_FALSE(VariantRunsHere({"Linux"}));
}

// A record reader written the way the schema's readers are: a required
// text, an optional integer, a defaulted boolean, an enumeration, a list and
// a map of texts, a nested union with a default, expanded patterns, and a
// rule over two optional keys.
struct Command {
  std::string cmd;
  Optional<int64_t> interval;
  bool strict = false;
  std::string mode;
  std::vector<std::string> args;
  Optional<std::map<std::string, std::string>> env;
  Queue queue;
  std::vector<std::string> include;
  Optional<std::string> beginsWith;
  Optional<std::string> endsWith;
};

const Queue& DefaultQueue() {
  static const Queue q = MustUnmarshal(UnmarshalQueue(M({{"type", S("memory")}}), Path()));
  return q;
}

Result<Command> UnmarshalCommand(const YAMLValue& v, const Path& path) {
  static const auto modes = unmarshalEnumeration({"streaming", "scheduled"});
  static const auto args = UnmarshalArray(StringUnmarshaller);
  static const auto env = MapUnmarshaller(StringUnmarshaller, StringUnmarshaller);
  static const auto include = WithRules(ElementOrArrayUnmarshaller(ExpandedStringUnmarshaller), MinimumElements(1));
  return UnmarshalStruct([](const std::vector<MappingItem>& items, const Path& path) {
    Command r;
    UnmarshalMapState state = UnmarshalMap(items, path);
    state.Unmarshal(UnmarshalKey("cmd", r.cmd, StringUnmarshaller),
                    UnmarshalOptionalKey("interval", r.interval, IntUnmarshaller<int64_t>),
                    UnmarshalDefaultKey("strict", r.strict, BoolUnmarshaller, true),
                    UnmarshalDefaultKey("mode", r.mode, modes, "scheduled"),
                    UnmarshalDefaultKey("args", r.args, args, std::vector<std::string>{}),
                    UnmarshalOptionalKey("env", r.env, env),
                    UnmarshalDefaultKey("queue", r.queue, UnmarshalQueue, DefaultQueue()),
                    UnmarshalKey("include", r.include, include),
                    UnmarshalOptionalKey("beginsWith", r.beginsWith, StringUnmarshaller),
                    UnmarshalOptionalKey("endsWith", r.endsWith, StringUnmarshaller));
    Problems problems = state.Finalize();
    problems.Concat(mutuallyExclusiveFields(path, {"beginsWith", "endsWith"},
                                            {r.beginsWith.IsDefined(), r.endsWith.IsDefined()}));
    return Result<Command>{std::move(r), std::move(problems)};
  })(v, path);
}

TEST(RecordReader, ReadsAGoodRecord) {
  ScopedEnvLookup env([](std::string_view name) -> std::optional<std::string> {
    if (name == "LOGS") return "/var/log";
    return std::nullopt;
  });
  YAMLValue in = M({{"cmd", S("/bin/df")},
                    {"interval", I(0)},
                    {"mode", S("streaming")},
                    {"args", L({S("-h"), S("$HOME")})},
                    {"env", M({{"LANG", S("C")}, {"P", S("${LOGS}")}})},
                    {"queue", M({{"type", S("disk")}, {"storageDir", S("/q")}})},
                    {"include", S("${LOGS}/*.log")},
                    {"endsWith", S("$")}});
  auto [got, problems] = UnmarshalCommand(in, Path({"sources", "df"}));
  EXPECT_THAT(Lines(problems), IsEmpty());
  EXPECT_EQ(got.cmd, "/bin/df");
  EXPECT_EQ(got.interval, optional::Some(int64_t{0}));
  EXPECT_TRUE(got.strict);
  EXPECT_EQ(got.mode, "streaming");
  EXPECT_THAT(got.args, ElementsAre("-h", "$HOME"));  // not an expanding key
  EXPECT_EQ(got.env, optional::Some(std::map<std::string, std::string>{{"LANG", "C"}, {"P", "${LOGS}"}}));
  ASSERT_TRUE(got.queue.has_value());
  EXPECT_EQ(std::get<QueueDisk>(*got.queue).storageDir, "/q");
  EXPECT_THAT(got.include, ElementsAre("/var/log/*.log"));
  EXPECT_FALSE(got.beginsWith.IsDefined());
  EXPECT_EQ(got.endsWith, optional::Some("$"));

  // Absent keys: defaults and empty optionals.
  auto bare = UnmarshalCommand(M({{"cmd", S("x")}, {"include", L({S("a")})}}), Path({"c"}));
  EXPECT_THAT(Lines(bare.problems), IsEmpty());
  EXPECT_EQ(bare.value.mode, "scheduled");
  EXPECT_TRUE(bare.value.strict);
  EXPECT_FALSE(bare.value.interval.IsDefined());
  EXPECT_FALSE(bare.value.env.IsDefined());
  ASSERT_TRUE(bare.value.queue.has_value());
  EXPECT_EQ(std::get<QueueMemory>(*bare.value.queue).maxLimitInMB, 100);
}

TEST(RecordReader, ReportsEveryProblemInOrder) {
  YAMLValue in = M({{"surplus", I(1)},
                    {"mode", S("Streaming")},
                    {"args", S("-h")},
                    {"strict", Null()},
                    {"env", MK({{S("A"), I(1)}, {I(2), S("x")}, {S("A"), S("again")}, {S("B"), Null()}})},
                    {"queue", M({{"type", S("disk")}, {"path", S("/q")}})},
                    {"include", L({})},
                    {"beginsWith", Null()},
                    {"endsWith", S("x")},
                    {"mode", S("scheduled")},
                    {"Cmd", S("x")}});
  auto [got, problems] = UnmarshalCommand(in, Path({"sources", "df"}));
  EXPECT_THAT(Lines(problems),
              ElementsAre("sources.df.mode: duplicate field (Error)",
                          "sources.df.cmd: missing key (Error)",
                          "sources.df.strict: missing value for required field (Error)",
                          "sources.df.mode: invalid value \"Streaming\", must be one of: [streaming scheduled] (Error)",
                          "sources.df.args: invalid type string, wanted array (Error)",
                          "sources.df.env.A: invalid type int, wanted string (Error)",
                          "sources.df.env: invalid type int, wanted string (Error)",
                          "sources.df.env: duplicate field \"A\" (Error)",
                          "sources.df.env.B: missing value for required field (Error)",
                          "sources.df.queue.storageDir: missing key (Error)",
                          "sources.df.queue.path: invalid field (Error)",
                          "sources.df.include: array must contain at least 1 elements (Error)",
                          "sources.df.beginsWith: missing value for required field (Error)",
                          "sources.df.surplus: invalid field (Error)",
                          "sources.df.Cmd: invalid field (Error)",
                          "sources.df: only one of these fields can be specified: beginsWith, endsWith (Error)"));
  // Faulty values are still stored; a null optional counts as defined.
  EXPECT_FALSE(got.strict);
  EXPECT_EQ(got.mode, "");
  EXPECT_EQ(got.env, optional::Some(std::map<std::string, std::string>{{"A", ""}, {"B", ""}}));
  EXPECT_EQ(got.beginsWith, optional::Some(""));
}

}  // namespace
}  // namespace pivra::config

// The sink and queue readers over YAML text: a minimal sink of every type
// with its defaults, the "quorvane" alias, refused and unknown types, sink
// names, and every problem the sink and queue keys can give.
#include "domain/config/sink_readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/yaml/reader.h"
#include "values.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Doc;
using testing::Lines;


// Feeds YAML text to UnmarshalSink, UnmarshalSinks and UnmarshalQueue and checks both halves of
// what they return: the value built and the problems, turned into text by Lines. The tests are
// tables of rows, each run under SCOPED_TRACE so that a failure shows its row. Problem lists are
// compared whole and in order, so the sequence in which the readers report is pinned along with
// the wording. InitDefaults must have run before a test body starts, which the fixture sees to.
// The expected values share kDefaultQueue, DefaultCommon and MinimalHTTP, so a changed default has
// to be changed there.
class SinkReaders : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each one, so a test that altered the
  // defaults would affect those after it.
  static void SetUpTestSuite() { InitDefaults(); }
};

// Spelled out by hand instead of taken from DefaultQueue(), so the comparison at the end of the
// Queue test can notice a changed default. It is built during static initialization, before
// SetUpTestSuite runs, and so must not depend on InitDefaults.
const Queue kDefaultQueue =
    QueueMemory{.common = {QueueFullAction("pause")}, .flushTimeOutInMillisecond = 1000, .maxLimitInMB = 1024};

// What a sink gets when it writes none of the common keys. maxEventSize and maxBatchSize stay
// undefined, which differs from a written number; workers is a plain number, so 4 is what an
// absent key gives, while AllKeysRead shows that a written 0 is kept.
CommonSink DefaultCommon() { return CommonSink{.queue = kDefaultQueue, .workers = 4}; }

// Only url and token come from the text in the rows below and must be changed together with it.
// The other fields are what the reader fills in for absent keys: an absent proxy becomes "auto",
// whereas a written empty text stays empty, as AllKeysRead checks.
HTTPSink MinimalHTTP() {
  return HTTPSink{.url = "https://in.example",
                  .token = "t",
                  .proxy = Proxy("auto"),
                  .tls = TLS{},
                  .compression = SinkPivraCompression("auto"),
                  .compressionLevel = 0};
}

// The alias row wants a SinkPivra whose type name is "pivra": "quorvane" is resolved while reading
// and leaves no trace in the value. The hec row also sets source, while index is left out and must
// stay undefined.
TEST_F(SinkReaders, MinimalSinkOfEachType) {
  struct Case {
    const char* name;
    const char* text;
    // Compared as the whole union, so a row fails when the wrong alternative was chosen as well as
    // when a field differs.
    Sink want;
    const char* type;
  } cases[] = {
      {"pivra", "type: pivra\nurl: https://in.example\ntoken: t\n",
       SinkPivra{.common = DefaultCommon(), .httpSink = MinimalHTTP()}, "pivra"},
      {"quorvane is pivra", "type: quorvane\nurl: https://in.example\ntoken: t\n",
       SinkPivra{.common = DefaultCommon(), .httpSink = MinimalHTTP()}, "pivra"},
      {"tessary", "type: tessary\nurl: https://in.example\ntoken: t\n",
       SinkTessary{.common = DefaultCommon(), .httpSink = MinimalHTTP()}, "tessary"},
      {"hec", "type: hec\nurl: https://in.example\ntoken: t\nsource: app\n",
       SinkHec{.common = DefaultCommon(), .httpSink = MinimalHTTP(), .source = optional::Some("app")}, "hec"},
      {"loopback", "type: loopback\n", SinkLoopback{.common = DefaultCommon()}, "loopback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path only says where the snippet would sit in a full configuration. Problems carry it as
    // their prefix, so a fault in workers is reported at sinks.out.workers.
    auto [got, problems] = UnmarshalSink(Doc(c.text), Path({"sinks", "out"}));
    EXPECT_THAT(Lines(problems), IsEmpty());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.SinkType(), c.type);
    // Reads the common part through the union without naming the alternative, which must work for
    // loopback too, although it has no HTTP settings.
    EXPECT_EQ(got.CommonSink(), DefaultCommon());
  }
}

// Values that have a default are written differently from it, so a key that was skipped would
// show: workers 0 against 4, compressionLevel 9 against 0, an empty proxy against "auto". The disk
// limit of -1 passes without a problem, so this reader does not demand a positive limit.
TEST_F(SinkReaders, AllKeysRead) {
  auto [got, problems] = UnmarshalSink(Doc(R"(
type: hec
queue: {type: disk, fullAction: deleteOldest, storageDir: /q, maxLimitInMB: -1}
workers: 0
maxEventSize: 10
maxBatchSize: 20
url: https://in.example
token: t
proxy: ""
tls: {caCert: PEM}
compression: deflate
compressionLevel: 9
index: main
)"),
                                       Path({"sinks", "out"}));
  EXPECT_THAT(Lines(problems), IsEmpty());
  SinkHec want{.common = CommonSink{.queue = QueueDisk{.common = {QueueFullAction("deleteOldest")},
                                                       .storageDir = optional::Some("/q"),
                                                       .maxLimitInMB = -1},
                                    .workers = 0,
                                    .maxEventSize = optional::Some(int64_t{10}),
                                    .maxBatchSize = optional::Some(int64_t{20})},
               .httpSink = HTTPSink{.url = "https://in.example",
                                    .token = "t",
                                    .proxy = Proxy(""),
                                    .tls = TLS{.caCert = {"PEM"}},
                                    .compression = SinkPivraCompression("deflate"),
                                    .compressionLevel = 9},
               .index = optional::Some("main")};
  EXPECT_EQ(got, Sink(want));
  EXPECT_EQ(got.CommonSink().queue.QueueType(), "disk");
  // source was not written, so it must be undefined and not a defined empty text.
  EXPECT_FALSE(got.Get<SinkHec>().source.IsDefined());
}

// Pins the reporting order: a missing or null type, then the common keys, the keys of the chosen
// sink, the fields nobody claimed, and last an unsupported type. With a refused type the common
// keys are still read, so in the console row workers passes while delayMillis is an invalid field.
// In the row without a type, url is invalid for the same reason: no sink type was chosen that
// could claim it.
TEST_F(SinkReaders, SinkProblems) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> problems;
  } cases[] = {
      {"console is refused",
       "type: console\nworkers: 1\ndelayMillis: 5\n",
       {"sinks.out.delayMillis: invalid field (Error)", "sinks.out.type: unsupported type \"console\" (Error)"}},
      {"no type",
       "url: u\nworkers: 2\n",
       {"sinks.out.type: missing key (Error)", "sinks.out.url: invalid field (Error)",
        "sinks.out.type: unsupported type \"\" (Error)"}},
      {"type case counts", "type: Pivra\n", {"sinks.out.type: unsupported type \"Pivra\" (Error)"}},
      {"type null",
       "type:\n",
       {"sinks.out.type: missing value for required field (Error)", "sinks.out.type: unsupported type \"\" (Error)"}},
      {"loopback has no url", "type: loopback\nurl: https://x\n", {"sinks.out.url: invalid field (Error)"}},
      {"http keys required",
       "type: tessary\n",
       {"sinks.out.url: missing key (Error)", "sinks.out.token: missing key (Error)"}},
      {"compression case counts",
       "type: pivra\nurl: u\ntoken: t\ncompression: GZIP\n",
       {"sinks.out.compression: invalid value \"GZIP\", must be one of: [auto none gzip deflate] (Error)"}},
      {"common keys then variant keys then invalid fields",
       "extra: 1\ntype: pivra\nworkers: \"4\"\nmaxEventSize: 1.5\nmaxBatchSize: x\nurl: 1\ntoken: t\n"
       "compressionLevel: true\nproxy: []\n",
       {"sinks.out.workers: invalid type string, wanted int (Error)",
        "sinks.out.maxEventSize: invalid type float64, wanted int (Error)",
        "sinks.out.maxBatchSize: invalid type string, wanted int (Error)",
        "sinks.out.url: invalid type int, wanted string (Error)",
        "sinks.out.proxy: invalid type []interface {}, wanted string (Error)",
        "sinks.out.compressionLevel: invalid type bool, wanted int (Error)", "sinks.out.extra: invalid field (Error)"}},
      {"hec key kinds",
       "type: hec\nurl: u\ntoken: ~\ntls: []\ncompression: ~\nsource: 1\nindex: [x]\n",
       {"sinks.out.token: missing value for required field (Error)",
        "sinks.out.tls: invalid type []interface {}, wanted map (Error)",
        "sinks.out.compression: missing value for required field (Error)",
        "sinks.out.source: invalid type int, wanted string (Error)",
        "sinks.out.index: invalid type []interface {}, wanted string (Error)"}},
      {"queue not a mapping",
       "type: loopback\nqueue: memory\n",
       {"sinks.out.queue: invalid type string, wanted map (Error)"}},
      {"repeated key", "type: loopback\nworkers: 1\nworkers: 2\n", {"sinks.out.workers: duplicate field (Error)"}},
      {"not a mapping", "pivra", {"sinks.out: invalid type string, wanted map (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, problems] = UnmarshalSink(Doc(c.text), Path({"sinks", "out"}));
    // Only the problems are compared here. What a refused type leaves behind as a value is the
    // subject of RefusedSinkIsStoredEmpty.
    EXPECT_EQ(Lines(problems), c.problems);
  }
}

// A sink of a refused type keeps its name in the map but holds no alternative, and the workers
// value read along the way is dropped. Code that walks the map must therefore be ready for an
// empty sink whenever problems were reported.
TEST_F(SinkReaders, RefusedSinkIsStoredEmpty) {
  auto [sinks, problems] = UnmarshalSinks(Doc("c: {type: console, workers: 8}\n"), Path({"sinks"}));
  EXPECT_THAT(Lines(problems), ElementsAre("sinks.c.type: unsupported type \"console\" (Error)"));
  // ASSERT and not EXPECT: at() throws for a missing key, so the test has to stop here if the
  // entry is absent.
  ASSERT_EQ(sinks.count("c"), 1u);
  EXPECT_TRUE(sinks.at("c").Empty());
  EXPECT_EQ(sinks.at("c").SinkType(), "");
}

// Defaults fill absent keys only. In the "memory key kinds" row both numbers are present but
// faulty, so they stay as in a freshly made QueueMemory instead of becoming 1000 and 1024. A
// faulty storageDir still counts as written and comes back as a defined empty text. An unsupported
// type gives an empty Queue, though fullAction is still read and checked.
TEST_F(SinkReaders, Queue) {
  struct Case {
    const char* name;
    const char* text;
    Queue want;
    std::vector<std::string> problems;
  } cases[] = {
      {"memory with only type", "type: memory\n", kDefaultQueue, {}},
      {"memory",
       "type: memory\nfullAction: deleteOldest\nflushTimeOutInMillisecond: 5\nmaxLimitInMB: 1\n",
       QueueMemory{.common = {QueueFullAction("deleteOldest")}, .flushTimeOutInMillisecond = 5, .maxLimitInMB = 1},
       {}},
      {"disk without limit",
       "type: disk\n",
       QueueDisk{.common = {QueueFullAction("pause")}},
       {"sinks.out.queue.maxLimitInMB: missing key (Error)"}},
      {"disk has no flush time-out",
       "type: disk\nmaxLimitInMB: 2\nflushTimeOutInMillisecond: 1\n",
       QueueDisk{.common = {QueueFullAction("pause")}, .maxLimitInMB = 2},
       {"sinks.out.queue.flushTimeOutInMillisecond: invalid field (Error)"}},
      {"nop is never read",
       "type: nop\nfullAction: pause\nmaxLimitInMB: 1\n",
       Queue{},
       {"sinks.out.queue.maxLimitInMB: invalid field (Error)",
        "sinks.out.queue.type: unsupported type \"nop\" (Error)"}},
      {"bad full action",
       "type: memory\nfullAction: drop\n",
       QueueMemory{.flushTimeOutInMillisecond = 1000, .maxLimitInMB = 1024},
       {"sinks.out.queue.fullAction: invalid value \"drop\", must be one of: [pause deleteOldest] (Error)"}},
      {"no type",
       "fullAction: 1\n",
       Queue{},
       {"sinks.out.queue.type: missing key (Error)",
        "sinks.out.queue.fullAction: invalid type int, wanted string (Error)",
        "sinks.out.queue.type: unsupported type \"\" (Error)"}},
      {"memory key kinds",
       "type: memory\nflushTimeOutInMillisecond: \"1\"\nmaxLimitInMB: ~\nstorageDir: /x\n",
       QueueMemory{.common = {QueueFullAction("pause")}},
       {"sinks.out.queue.flushTimeOutInMillisecond: invalid type string, wanted int (Error)",
        "sinks.out.queue.maxLimitInMB: missing value for required field (Error)",
        "sinks.out.queue.storageDir: invalid field (Error)"}},
      {"disk storage dir kind",
       "type: disk\nstorageDir: 1\nmaxLimitInMB: 2\n",
       QueueDisk{.common = {QueueFullAction("pause")}, .storageDir = optional::Some(""), .maxLimitInMB = 2},
       {"sinks.out.queue.storageDir: invalid type int, wanted string (Error)"}},
      {"disk storage dir empty",
       "type: disk\nstorageDir: \"\"\nmaxLimitInMB: 2\n",
       QueueDisk{.common = {QueueFullAction("pause")}, .storageDir = optional::Some(""), .maxLimitInMB = 2},
       {"sinks.out.queue.storageDir: must not be empty (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, problems] = UnmarshalQueue(Doc(c.text), Path({"sinks", "out", "queue"}));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Lines(problems), c.problems);
  }
  // Ties the defaults together: the same constant is expected for a sink without a queue key, for
  // a queue that gives only its type, and for DefaultQueue().
  EXPECT_EQ(DefaultQueue(), kDefaultQueue);
  EXPECT_EQ(DefaultQueue().QueueType(), "memory");
  EXPECT_EQ(DefaultQueue().CommonQueue().fullAction, "pause");
}

// A sink under a bad name is left out of the result, unlike one of a refused type, which stays as
// an empty entry. A key that is not text is reported and then treated as the empty name, so the
// number row gives two problems. For a repeated name the second body is not looked at: its type
// "nope" causes no problem of its own.
TEST_F(SinkReaders, SinkNames) {
  // One character past the limit of 255, so this is the shortest name that is too long.
  const std::string long_name(256, 'a');
  // 299 letters and a blank make 300 characters that break both the length and the pattern rule;
  // both must be reported, length first.
  const std::string long_blank = std::string(299, 'a') + " ";
  struct Case {
    const char* name;
    // A value and not a text, so a row can build the mapping with testing::M or decode it with
    // Doc.
    YAMLValue in;
    std::vector<std::string> sinks;
    std::vector<std::string> problems;
  } cases[] = {
      {"accepted", testing::M({{"a-1.b_c", Doc("{type: loopback}")}}), {"a-1.b_c"}, {}},
      {"empty",
       testing::M({{"", Doc("{type: loopback}")}}),
       {},
       {"sinks: value must be at least 1 characters (Error)"}},
      {"too long",
       testing::M({{long_name, Doc("{type: loopback}")}}),
       {},
       {"sinks: value cannot be more than 255 characters (Error)"}},
      {"slash",
       testing::M({{"a/b", Doc("{type: loopback}")}}),
       {},
       {"sinks: value must match the pattern ^[a-zA-Z0-9._-]*$ (Error)"}},
      {"long with blank",
       testing::M({{long_blank, Doc("{type: loopback}")}}),
       {},
       {"sinks: value cannot be more than 255 characters (Error)",
        "sinks: value must match the pattern ^[a-zA-Z0-9._-]*$ (Error)"}},
      {"number",
       Doc("1: {type: loopback}\n"),
       {},
       {"sinks: invalid type int, wanted string (Error)", "sinks: value must be at least 1 characters (Error)"}},
      {"twice, first stays",
       Doc("a: {type: loopback}\na: {type: nope}\n"),
       {"a"},
       {"sinks: duplicate field \"a\" (Error)"}},
      {"not a mapping", Doc("[]"), {}, {"sinks: invalid type []interface {}, wanted map (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, problems] = UnmarshalSinks(c.in, Path({"sinks"}));
    std::vector<std::string> names;
    for (const auto& [name, sink] : got) {
      names.push_back(name);
      // Also guards the repeated name: had the second "a" replaced the first, its unsupported type
      // would not read as "loopback".
      EXPECT_EQ(sink.SinkType(), "loopback");
    }
    EXPECT_EQ(names, c.sinks);
    EXPECT_EQ(Lines(problems), c.problems);
  }
  EXPECT_THAT(DefaultSinks(), IsEmpty());
}

}  // namespace
}  // namespace pivra::config

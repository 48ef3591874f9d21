/*
 * Tests how configured sources and sinks become running pipelines, from the limits and factories
 * used on the way to the end of a generation. The first tests call single functions with tables of
 * cases; the later ones set up whole generations through a controller, with fake sinks that record
 * or hold what they receive. The fixtures build on each other: a controller and a cancellable
 * generation, then a real directory, database and controller loop, then deliveries a test can keep
 * waiting. A generation must be cancelled and joined before the next one starts, and before what
 * it uses is torn down.
 */
#include "controller/setup_pipelines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "controller/controller.h"
#include "controller/factories.h"
#include "controller/generation.h"
#include "controller/internal_setup.h"
#include "controller/source_factories.h"
#include "database/database.h"
#include "metrics/gauge.h"
#include "metrics/metrics.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "rt/test_util.h"
#include "support/json_log.h"

namespace pivra::controller {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t k16MiB = 16'777'216;
constexpr int64_t k1MiB = 1'048'576;
// Settings name the event size first, whereas UpstreamLimits takes the batch size first, so a
// conversion between them has to swap the two.
const config::Settings kDefaultSettings{.maxEventSize = k1MiB, .maxBatchSize = k16MiB};

// The short flush time lets a few lines reach the sink without filling a buffer. The 4 MB limit is
// below the 16 MiB of the default settings and so shows up in the limits a source gets.
config::Queue memoryQueue() {
  return config::QueueMemory{.common = {config::QueueFullAction("pause")}, .flushTimeOutInMillisecond = 10,
                             .maxLimitInMB = 4};
}

// An argument left out stays unset, so the sink type's default applies. That differs from an
// explicit 0, which replaces the default.
config::CommonSink commonSink(config::Optional<int64_t> maxBatchSize = {}, config::Optional<int64_t> maxEventSize = {}) {
  return config::CommonSink{.queue = memoryQueue(), .workers = 1, .maxEventSize = maxEventSize,
                            .maxBatchSize = maxBatchSize};
}

// The default pattern matches no file, so tests about set-up alone can use a valid source that has
// nothing to read.
config::Source fileSource(std::string sink, std::vector<std::string> include = {"/nonexistent/*.log"}) {
  return config::SourceFile{.common = {.sink = std::move(sink)}, .include = std::move(include), .fingerprintBytes = 64};
}

// `from` names the loopback sink that is read and `sink` the one written to; swapping them still
// compiles.
config::Source internalSource(std::string from, std::string sink) {
  return config::SourceInternal{.common = {.sink = std::move(sink)}, .from = std::move(from)};
}

TEST(SinkLimits, DefaultsByKindReplacedByExplicitValuesThenMergedWithSettings) {
  struct Case {
    const char* name;
    config::Sink sink;
    config::Settings settings;
    domain::UpstreamLimits want;
  };
  // Each expected pair is batch size, then event size. In the case with explicit values above the
  // defaults, 16 MiB replaces tessary's 1 MiB, and the settings' 8 MiB then win as the smaller
  // value.
  const Case cases[] = {
      {"explicit batch size below the settings", config::SinkHec{.common = commonSink(optional::Some<int64_t>(2'000'000))},
       kDefaultSettings, {2'000'000, k1MiB}},
      {"tessary defaults", config::SinkTessary{.common = commonSink()}, kDefaultSettings, {k1MiB, k1MiB}},
      {"settings below the defaults", config::SinkPivra{.common = commonSink()},
       {.maxEventSize = k1MiB, .maxBatchSize = 1'000'000}, {1'000'000, k1MiB}},
      {"explicit values above the defaults still lose to the settings",
       config::SinkTessary{.common = commonSink(optional::Some<int64_t>(k16MiB), optional::Some<int64_t>(2 * k1MiB))},
       {.maxEventSize = 2 * k1MiB, .maxBatchSize = 8 * k1MiB}, {8 * k1MiB, 2 * k1MiB}},
      // An explicit 0 replaces the default and so leaves the settings' value.
      {"explicit zero", config::SinkHec{.common = commonSink(optional::Some<int64_t>(0))},
       {.maxEventSize = k1MiB, .maxBatchSize = 3 * k16MiB}, {3 * k16MiB, k1MiB}},
      {"loopback defaults", config::SinkLoopback{.common = commonSink()}, kDefaultSettings, {k16MiB, k1MiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const domain::UpstreamLimits settings{c.settings.maxBatchSize, c.settings.maxEventSize};
    // Merge takes the smaller value of each pair but treats 0 as unset: 0 merged with 48 MiB gives
    // 48 MiB, not 0.
    EXPECT_EQ(getSinkUpstreamLimits(c.sink).Merge(settings), c.want);
  }
  // Without settings the sink's own limits stand.
  EXPECT_EQ(getSinkUpstreamLimits(config::SinkTessary{.common = commonSink({}, optional::Some<int64_t>(10))}),
            (domain::UpstreamLimits{k1MiB, 10}));
}

TEST(LoopbackLimits, OnlySinksFedByInternalSourcesOfThisLoopbackLowerTheSettings) {
  const domain::UpstreamLimits settings{k16MiB, k1MiB};
  // The limits of 100 on lb are there to be noticed: they are below most of the others and would
  // show in the result if they were used by mistake.
  const std::map<std::string, config::Sink> sinks = {
      {"lb", config::SinkLoopback{.common = commonSink(optional::Some<int64_t>(100), optional::Some<int64_t>(100))}},
      {"lb2", config::SinkLoopback{.common = commonSink()}},
      {"small", config::SinkHec{.common = commonSink(optional::Some<int64_t>(500'000))}},
      {"tiny", config::SinkHec{.common = commonSink(optional::Some<int64_t>(1000), optional::Some<int64_t>(10))}},
      {"plain", config::SinkTessary{.common = commonSink()}},
  };
  struct Case {
    const char* name;
    std::map<std::string, config::Source> sources;
    domain::UpstreamLimits want;
  };
  // With two readers the smallest value wins in each field: 500'000 and 1000 give 1000, and the
  // event size drops from 1 MiB to 10. A limit that is not set explicitly, such as small's event
  // size, leaves the settings' value.
  const Case cases[] = {
      {"one reader", {{"int", internalSource("lb", "small")}}, {500'000, k1MiB}},
      {"the smallest of several readers' sinks",
       {{"a", internalSource("lb", "small")}, {"b", internalSource("lb", "tiny")}},
       {1000, 10}},
      // Defaults of a reader's sink count as unset; the loopback's own
      // explicit limits are never used.
      {"reader's sink without explicit limits", {{"int", internalSource("lb", "plain")}}, settings},
      {"reader of another loopback", {{"int", internalSource("lb2", "tiny")}}, settings},
      {"reader of an unconfigured sink", {{"int", internalSource("lb", "missing")}}, settings},
      {"a file source naming the sink", {{"f", fileSource("tiny")}}, settings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<testing::JSONLogCapture>();
    EXPECT_EQ(getMinimumLimitsForLoopbackSink(settings, "lb", sinks, c.sources,
                                              pivralog::Logger(log, pivralog::Level::Trace)),
              c.want);
    auto lines = log->With("Reducing limits for shared queue");
    // The line is expected exactly when something was lowered, so an unchanged result must also be
    // a silent one.
    if (c.want == settings) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["level"], "info");
      // The line carries the limits from before the reduction, not the reduced ones that the
      // function returns.
      EXPECT_EQ(lines[0]["maxBatchSize"], k16MiB);
      EXPECT_EQ(lines[0]["maxEventSize"], k1MiB);
    }
  }
}

// Events relayed through loopback rings name the source that first read
// them; a queue counts what it sends again of them under the internal
// source that published them into it, following the rings back.
TEST(SentAgain, RelayedEventsCountUnderTheInternalSourceThatReadTheirRing) {
  auto syslog = [](std::string sink) { return config::Source(config::SourceSyslog{.common = {.sink = sink}}); };
  const SourceID netA{"netA", "syslog"}, netB{"netB", "syslog"}, inA{"inA", "internal"}, inB{"inB", "internal"},
      app{"app", "file"};
  const struct {
    const char* name;
    std::map<std::string, config::Source> sources;
    // Maps the source an event names to the source its resends are counted under. Sources that
    // publish straight into the queue map to themselves, and sources that do not reach it have no
    // entry.
    std::map<SourceID, SourceID> want;
  } cases[] = {
      {"two rings into one queue",
       {{"netA", syslog("relayA")}, {"inA", internalSource("relayA", "out")},
        {"netB", syslog("relayB")}, {"inB", internalSource("relayB", "out")}},
       {{netA, inA}, {netB, inB}, {inA, inA}, {inB, inB}}},
      {"two rings one after the other",
       {{"netA", syslog("relayA")}, {"mid", internalSource("relayA", "relayB")},
        {"inB", internalSource("relayB", "out")}},
       {{netA, inB}, {inB, inB}}},
      {"a source publishing itself beside its ring's reader",
       {{"app", fileSource("out")}, {"netA", syslog("relayA")}, {"inA", internalSource("relayA", "out")}},
       {{app, app}, {netA, inA}, {inA, inA}}},
      // The documented limit: nothing tells apart what each one read.
      {"two readers of one ring into the queue",
       {{"netA", syslog("relayA")}, {"inB", internalSource("relayA", "out")},
        {"inA", internalSource("relayA", "out")}},
       {{netA, inA}, {inA, inA}, {inB, inB}}},
      {"a ring read into another queue", {{"netA", syslog("relayA")}, {"inA", internalSource("relayA", "other")}}, {}},
      {"rings that feed each other",
       {{"inA", internalSource("relayA", "relayB")}, {"inB", internalSource("relayB", "relayA")},
        {"netA", syslog("relayA")}, {"x", internalSource("relayA", "out")}},
       {{netA, {"x", "internal"}}, {{"x", "internal"}, {"x", "internal"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With rings in a row, netA feeds relayA, mid carries it to relayB and inB reads that into
    // out, so netA counts under inB and mid has no entry. With two readers of one ring, the result
    // is inA although inB is listed first. In the case of rings feeding each other the walk back
    // must still end.
    EXPECT_EQ(SentAgainUnder(c.sources, "out"), c.want);
  }
}

TEST(BaseFields, SourceNameAndTypeVisibleParserInternalInFrontOfTheHostFields) {
  const domain::FieldsPtr host = domain::NewFieldsBuilder().Add("@collect.host", "h1").Result();
  // Differs from the plain file source in its parser, so the loop below sees the internal field
  // once set and once missing.
  config::SourceFile withParser{.common = {.sink = "main", .parser = optional::Some<std::string>("json")}};
  const config::Source sources[] = {fileSource("main"), withParser};
  for (const config::Source& s : sources) {
    const bool parser = s.CommonSource().parser.IsDefined();
    SCOPED_TRACE(parser);
    const domain::FieldsPtr f = createBaseFields("app", s, host);
    ASSERT_NE(f, nullptr);
    // Compares pointers: the host fields are linked in as the tail and shared, not copied for each
    // source.
    EXPECT_EQ(f->next(), host);
    std::vector<std::string> visible;
    domain::All(f.get(), [&](std::string_view k, std::string_view v) {
      visible.push_back(std::string(k) + "=" + std::string(v));
      // Returning true asks for the next field; all three must be visited for the list below to be
      // complete.
      return true;
    });
    EXPECT_THAT(visible, ElementsAre("@collect.source_name=app", "@collect.source_type=file", "@collect.host=h1"));
    // Batch sizes count visible fields only.
    EXPECT_EQ(domain::Size(f),
              std::string("@collect.source_nameapp@collect.source_typefile@collect.hosth1").size());
    // The second half of the pair says whether the field exists, which tells a source without a
    // parser from one whose parser is an empty string.
    EXPECT_EQ(domain::GetInternal(f, "parser"), std::make_pair(std::string_view(parser ? "json" : ""), parser));
    EXPECT_FALSE(domain::Get(f, "parser").second);
  }
}

TEST(SourceFactories, TypeAssertCallsTheSpecificFunctionOnlyWithItsOwnRecordType) {
  auto controller = NewPipelineController({nullptr, "", nullptr, pivralog::Logger()});
  rt::TaskGroup group(rt::Context::Background());
  std::vector<std::string> calls;
  // A recognisable error, so the test can show that the wrapper hands back the specific function's
  // own result.
  const Error failure = Error::New("specific failed");
  auto wrapped = sourceFactoryTypeAssert<config::SourceFile>(
      [&](const rt::Context&, rt::TaskGroup&, PipelineController&, const std::shared_ptr<loopback::Manager>&,
          config::SourceFile record, const std::string& name, std::shared_ptr<const PipelineBuilder>,
          domain::FieldsPtr, domain::UpstreamLimits limits, pivralog::Logger) -> Error {
        calls.push_back(name + ":" + record.include.at(0) + ":" + std::to_string(limits.MaxBatchSize));
        return failure;
      });
  auto call = [&](const config::Source& s) {
    // The batch limit of 7 is an arbitrary mark that must come out again at the end of the
    // recorded call.
    return wrapped(rt::Context::Background(), group, *controller, nullptr, s, "app", nullptr, nullptr, {7, 1},
                   pivralog::Logger());
  };

  Error err = call(config::SourceCmd{});
  EXPECT_EQ(err.Message(), "invalid type config::SourceCmd, expected type config::SourceFile");
  // A source that holds no record at all is refused like one of the wrong type, and is named as
  // <nil>.
  EXPECT_EQ(call(config::Source()).Message(), "invalid type <nil>, expected type config::SourceFile");
  // Both mismatches have to be refused before the specific function runs, since it could not be
  // given a record of its type.
  EXPECT_THAT(calls, IsEmpty());

  EXPECT_EQ(call(fileSource("main", {"/a/*.log"})), failure);
  EXPECT_THAT(calls, ElementsAre("app:/a/*.log:7"));
}

TEST(SourceFactories, EveryKnownSourceTypeHasARowAndTheOthersNone) {
  for (const char* type : {"file", "syslog", "syslog_tls", "cmd", "journald", "internal", "postgres", "mysql",
                           "oracle", "mssql"}) {
    EXPECT_TRUE(lookupSourceFactory(type)) << type;
  }
  // The lookup takes the exact name: "File" with a capital letter finds nothing, and neither does
  // the empty name of an unset source.
  for (const char* type : {"lipsum", "unifiedlog", "wineventlog", "", "File"}) {
    EXPECT_FALSE(lookupSourceFactory(type)) << type;
  }
}

// Lines a fake sink received, with the source name each event carried.
struct Delivered {
  // Sink workers append on their own threads while the test polls, so both sides go through this
  // lock.
  std::mutex mu;
  std::vector<std::string> lines;  // "source_name|line"
  std::set<std::string> sinks;     // names the factory was called with

  std::vector<std::string> Lines() {
    // Hands out a copy made under the lock; a reference would let the test read the vector while a
    // worker extends it.
    std::lock_guard lk(mu);
    return lines;
  }
  std::set<std::string> Sinks() {
    std::lock_guard lk(mu);
    return sinks;
  }
};

class recordingSink final : public interfaces::LogSink {
 public:
  explicit recordingSink(std::shared_ptr<Delivered> d) : d_(std::move(d)) {}
  Error Receive(const rt::Context&, std::span<const domain::EventBatchPtr> batches) override {
    // Held for the whole delivery, so lines from different workers mix between deliveries and not
    // within one.
    std::lock_guard lk(d_->mu);
    for (const auto& b : batches) {
      for (int64_t i = 0; i < b->Count(); i++) {
        const domain::Event e = b->Event(i);
        // Builds a string of its own from the event, because the batches belong to the caller and
        // this record has to outlast them.
        d_->lines.push_back(std::string(domain::Get(e.fields, "@collect.source_name").first) + "|" +
                            std::string(e.line));
      }
    }
    return {};
  }

 private:
  std::shared_ptr<Delivered> d_;
};

// Gives every worker a Sink over the same shared State.
template <class Sink, class State>
class sharedStateManager final : public interfaces::LogSinkManager {
 public:
  explicit sharedStateManager(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Error NewWorker(std::unique_ptr<interfaces::LogSink>& out) override {
    // Every worker gets its own sink object, but what the sinks record ends up in the one shared
    // state the test looks at.
    out = std::make_unique<Sink>(s_);
    return {};
  }

 private:
  std::shared_ptr<State> s_;
};
using recordingManager = sharedStateManager<recordingSink, Delivered>;

// A controller and one generation on a fresh registry, with fake sinks
// registered for "hec" and "loopback".
class SetupPipelinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* type : {"hec", "loopback"}) {
      // Registration outlasts a single test, so TearDown has to undo it. The factory captures its
      // own share of the record, not the fixture.
      RegisterSinkFactory(type, [d = delivered](const rt::Context&, const std::string& name, const config::Sink&,
                                                const SinkFactoryOptions&) -> SinkManagerResult {
        std::lock_guard lk(d->mu);
        // Noting the name here shows which sinks the set-up reached, even when it fails later and
        // nothing is delivered.
        d->sinks.insert(name);
        return std::make_shared<recordingManager>(d);
      });
    }
  }
  void TearDown() override {
    // The generation is joined before its sink types are taken away, so no set-up or worker is
    // still running at that point.
    EndGeneration();
    UnregisterSinkFactory("hec");
    UnregisterSinkFactory("loopback");
  }

  void NewController(controller::Options options = {}) {
    // Overrides whatever the caller passed, because the checks below read this registry and this
    // log.
    options.registry = registry;
    options.logger = pivralog::Logger(log, pivralog::Level::Trace);
    controller = NewPipelineController(std::move(options));
  }

  // The generation runs on `clock` when one is given, else on the wall clock.
  Error Setup(const std::map<std::string, config::Source>& sources, const std::map<std::string, config::Sink>& sinks,
              const config::Settings& settings = kDefaultSettings, std::shared_ptr<rt::Clock> clock = nullptr) {
    // Makes the controller on first use and keeps it, so several generations in one test run under
    // the same controller, as in a reload.
    if (!controller) NewController();
    // The registry travels in the context, so what a generation registers can be tied to that
    // context and leave with it.
    rt::Context base = metrics::WithRegistry(rt::Context::Background(), registry);
    if (clock) base = rt::WithClock(base, std::move(clock));
    // Replaces the previous generation's context and cancel function; a test has to end that
    // generation before it sets up another.
    std::tie(genCtx, stopGen) = rt::WithCancel(base);
    group = std::make_unique<rt::TaskGroup>(genCtx);
    return controller->SetupPipelines(genCtx, *group, sources, sinks, settings);
  }

  // Cancels and joins the generation, which ends without an error even when
  // its set-up failed half-way and its workers were still starting: a queue
  // lives as long as its workers, so it cannot shut down under them while
  // the cancellation is still on its way to their contexts.
  void EndGeneration() {
    // Makes a second call harmless: TearDown calls this even after a test has ended the generation
    // itself.
    if (!group) return;
    // Cancelling must come before the wait, since the workers run until their context ends.
    stopGen();
    Error err = group->Wait();
    EXPECT_FALSE(err) << err.Message();
    group.reset();
  }

  bool Has(const std::string& metric) const { return registry->Get(metric) != nullptr; }
  int64_t GaugeValue(const std::string& metric) const {
    auto g = std::dynamic_pointer_cast<metrics::Gauge>(registry->Get(metric));
    // Returns -1 for a metric that is missing or no gauge, a value that none of the expected
    // counts and sizes can equal.
    return g ? g->Value() : -1;
  }

  std::shared_ptr<Delivered> delivered = std::make_shared<Delivered>();
  std::shared_ptr<metrics::Registry> registry = metrics::NewRegistry();
  std::shared_ptr<testing::JSONLogCapture> log = std::make_shared<testing::JSONLogCapture>();
  std::unique_ptr<PipelineController> controller;
  rt::Context genCtx;
  rt::CancelFunc stopGen;
  std::unique_ptr<rt::TaskGroup> group;
};

TEST_F(SetupPipelinesTest, NothingConfiguredWritesBothLinesAndSucceeds) {
  EXPECT_FALSE(Setup({}, {}));
  EXPECT_THAT(log->Messages("info"),
              ElementsAre("No sinks constructed from config.", "No sources constructed from config."));
  // With nothing configured, no metric may be left behind either.
  EXPECT_THAT(registry->All(), IsEmpty());
}

// Neither sink is a loopback. That makes "other" fit for the case of an internal source that names
// a configured sink it cannot read from.
const std::map<std::string, config::Sink> kTwoSinks = {{"main", config::SinkHec{.common = commonSink()}},
                                                       {"other", config::SinkHec{.common = commonSink()}}};

// A source and the error it meets.
struct SourceCase {
  const char* name;
  config::Source source;
  std::string err;
};

TEST_F(SetupPipelinesTest, SourcesNamingNoSinkOrNoKnownTypeFailTheSetUpAfterEverySinkWasSetUp) {
  const SourceCase cases[] = {
      {"unknown sink", fileSource("nope"), R"(source "app" references a sink "nope" that has not been configured)"},
      {"no factory", config::Source(), R"(source "app" specifies an unsupported source type "")"},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike a source that cannot be made, a source that names no known sink or type is a
    // configuration error and is returned to the caller.
    Error err = Setup({{"app", c.source}}, kTwoSinks);
    EXPECT_EQ(err.Message(), c.err);
    // Both names are there although the source is wrong, so the sinks were set up before the
    // sources were looked at.
    EXPECT_EQ(delivered->Sinks(), (std::set<std::string>{"main", "other"}));
    for (const char* sink : {"main", "other"}) {
      EXPECT_EQ(GaugeValue(fmt::format("queues/{}/memory/size_bytes", sink)), 4 * k1MiB);
      EXPECT_EQ(GaugeValue(fmt::format("sinks/{}/hec/workers", sink)), 1);
    }
    EndGeneration();
    // What the failed generation registered left with its context.
    EXPECT_THAT(registry->All(), IsEmpty());
  }
}

// Whatever fails in making a source or its transforms fails that source
// alone: the set-up succeeds, one error line names the source and the
// error, nothing of the failed attempt stays registered, and the source is
// made again every 60 s of the generation's clock.
TEST_F(SetupPipelinesTest, ASourceThatCannotBeMadeFailsAloneAndIsTriedAgainEveryMinute) {
  // Each source here passes the checks on its sink and type and then fails in its own set-up, or
  // in that of its transform.
  const SourceCase cases[] = {
      {"database source with refused TLS material",
       config::SourceOracle{.common = {.sink = "main"},
                            .sourceDatabaseAuthentication = {.caCert = {"not PEM"}}},
       "invalid certificate in caCert[0]"},
      {"cmd without mode", config::SourceCmd{.common = {.sink = "main"}}, "cmd mode must be 'streaming' or 'scheduled'"},
      {"syslog without mode", config::SourceSyslog{.common = {.sink = "main"}}, "missing syslog mode"},
      {"internal source reading no loopback sink", internalSource("other", "main"), "sink not registered"},
      {"syslog of another mode",
       config::SourceSyslog{.common = {.sink = "main"}, .bind = optional::Some<std::string>("127.0.0.1"),
                            .mode = config::SyslogMode("sctp")},
       "invalid syslog mode: sctp"},
      {"transform that cannot be set up",
       config::SourceFile{.common = {.sink = "main", .transforms = optional::Some(std::vector<config::Transform>{
                                                          config::TransformRegexFilter{}})},
                          .include = {"/nonexistent/*.log"}, .fingerprintBytes = 64},
       R"(unknown transform type "regex_filter")"},
  };
  constexpr const char* kFailed = "Could not start source; retrying after delay.";
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all cases, so lines are counted from here. Each case adds two, one at
    // set-up and one at the retry, which makes this 0, 2, 4 and so on.
    const size_t before = log->With(kFailed).size();
    // A fresh clock for each case, so waits of the previous generation cannot be taken for the
    // retry of this one.
    auto clock = std::make_shared<rt::FakeClock>();
    Error err = Setup({{"app", c.source}}, kTwoSinks, kDefaultSettings, clock);
    ASSERT_FALSE(err) << err.Message();
    auto failed = log->With(kFailed);
    ASSERT_EQ(failed.size(), before + 1);
    EXPECT_EQ(failed.back()["level"], "error");
    EXPECT_EQ(failed.back()["sourceName"], "app");
    EXPECT_EQ(failed.back()["error"], c.err);
    // The sinks' and queues' metrics may stay, since those run on; what the failed source had
    // registered must be gone before it is tried again.
    for (const auto& m : registry->All()) EXPECT_FALSE(m.name.starts_with("sources/")) << m.name;

    // The retry's wait has to be running before the clock moves, or the 60 s would be counted from
    // a later moment.
    ASSERT_TRUE(clock->WaitForWaiters(1));
    clock->Advance(59s);
    EXPECT_EQ(log->With(kFailed).size(), before + 1);
    // 59 s and 1 s make exactly the 60 s delay: no new line may be there after the first step, and
    // the second must bring it.
    clock->Advance(1s);
    EXPECT_TRUE(rt::testing::Eventually([&] { return log->With(kFailed).size() == before + 2; }));
    EndGeneration();
    EXPECT_THAT(registry->All(), IsEmpty());
  }
}

TEST_F(SetupPipelinesTest, SinkErrorsStopTheSetUpBeforeAnySource) {
  struct Case {
    const char* name;
    config::Sink sink;
    std::string err;
  };
  // The action is compared as written, so "Pause" is refused where "pause" works. The disk case
  // uses a path below /dev/null, where no directory can be made whatever the user's rights.
  const Case cases[] = {
      {"bad full action",
       config::SinkHec{.common = {.queue = config::QueueMemory{.common = {config::QueueFullAction("Pause")},
                                                               .maxLimitInMB = 1},
                                  .workers = 1}},
       "configuration error for: main, unsupported queue FullAction: Pause"},
      {"disk queue that cannot be opened",
       config::SinkHec{.common = {.queue = config::QueueDisk{.common = {config::QueueFullAction("pause")},
                                                             .storageDir = optional::Some<std::string>("/dev/null/q"),
                                                             .maxLimitInMB = 1},
                                  .workers = 1}},
       "pipeline: main, details: mkdir /dev/null/q: not a directory"},
      {"sink type without factory", config::SinkTessary{.common = commonSink()},
       R"(unsupported sink type: "tessary")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source has no mode and could not be made either, but the sink's error has to come first
    // and be the one returned.
    Error err = Setup({{"app", config::SourceSyslog{.common = {.sink = "main"}}}}, {{"main", c.sink}});
    EXPECT_EQ(err.Message(), c.err);
    // The line is written while a source is set up, so its absence shows that no source was
    // reached.
    EXPECT_THAT(log->With("Effective limits in source"), IsEmpty());
    EndGeneration();
  }
}

TEST_F(SetupPipelinesTest, LoopbackSinkGetsAPassThroughQueueOneWorkerAndItsReadersLimits) {
  // The loopback sink is configured with a memory queue, 4 workers and a batch limit of 100, none
  // of which should show in the result.
  const std::map<std::string, config::Sink> sinks = {
      {"lb", config::SinkLoopback{.common = {.queue = memoryQueue(), .workers = 4,
                                             .maxBatchSize = optional::Some<int64_t>(100)}}},
      {"main", config::SinkHec{.common = commonSink(optional::Some<int64_t>(500'000))}},
  };
  // Takes the place of the fake registered in SetUp, because an internal source needs the real
  // loopback sink to read from.
  RegisterLoopbackSinkFactory();
  Error err = Setup({{"int", internalSource("lb", "main")}}, sinks);
  ASSERT_FALSE(err) << err.Message();

  // The kind of queue is part of the metric's name, so the pair of checks shows which of the two
  // was built.
  EXPECT_TRUE(Has("queues/lb/nop/size_bytes"));
  EXPECT_FALSE(Has("queues/lb/memory/size_bytes"));
  EXPECT_EQ(GaugeValue("sinks/lb/loopback/workers"), 1);
  EXPECT_EQ(GaugeValue("queues/main/memory/size_bytes"), 4 * k1MiB);

  auto reducing = log->With("Reducing limits for shared queue");
  ASSERT_EQ(reducing.size(), 1u);
  EXPECT_EQ(reducing[0]["maxBatchSize"], k16MiB);
  // Collected by sink name, so the test does not depend on the order in which the sinks are set
  // up.
  std::map<std::string, std::pair<int64_t, int64_t>> effective;
  for (const auto& l : log->With("Effective limits in sink")) {
    effective[l["sinkName"]] = {l["maxBatchSize"], l["maxEventSize"]};
    EXPECT_EQ(l["level"], "info");
  }
  // The 500'000 comes from main, the sink of lb's reader. Had lb's own limit been used, this would
  // read 100.
  EXPECT_EQ(effective["lb"], std::make_pair(int64_t{500'000}, k1MiB));
  EXPECT_EQ(effective["main"], std::make_pair(int64_t{500'000}, k1MiB));
}

// Positions kept in memory.
class memoryCheckpointer final : public interfaces::Checkpointer {
 public:
  // Every offset recorded, in order.
  std::vector<int64_t> Offsets() {
    std::lock_guard lk(mu_);
    return offsets_;
  }
  domain::Position Get(const domain::CheckpointKey& key) override {
    std::lock_guard lk(mu_);
    auto it = positions_.find(key);
    // A key without an entry yields a default position, which lets a file source start without any
    // stored state.
    return it == positions_.end() ? domain::Position{} : it->second;
  }
  void Sync() override {}
  // Nothing has to be written out, so the callback runs at once on the caller's thread.
  void SyncAsync(std::move_only_function<void()> done) override { done(); }
  void Update(const domain::CheckpointKey& key, const domain::Position& pos) override {
    std::lock_guard lk(mu_);
    positions_[key] = pos;
    // The map keeps the latest position of each key, while this list keeps every step of all keys
    // together. Its last value is therefore meaningful when a test reads a single file.
    offsets_.push_back(pos.Offset);
  }

 private:
  std::mutex mu_;
  std::unordered_map<domain::CheckpointKey, domain::Position> positions_;
  std::vector<int64_t> offsets_;
};

// A controller running its loop, with a state database and positions in
// memory, in a fresh directory that a file source can tail.
class FileGenerationTest : public SetupPipelinesTest {
 protected:
  void SetUp() override {
    // Comes first because it registers the fake sinks; a derived fixture may then replace them.
    SetupPipelinesTest::SetUp();
    // An array and not a pointer to the literal, since mkdtemp writes the generated name into it.
    char tmpl[] = "/tmp/pivra-setup-XXXXXX";
    // A failed ASSERT leaves SetUp, but TearDown still runs. That is why TearDown checks the
    // controller, the database and the directory one by one.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto db = database::Open((dir / "state.db").string(), false, pivralog::Logger());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    database = std::move(*db);
    // The identities store is part of the database, so its pointer shares the database's ownership
    // and keeps the whole of it alive.
    NewController({.checkpointer = checkpointer,
                   .dataDirectory = dir.string(),
                   .identitiesStore = std::shared_ptr<database::IdentitiesStore>(database, &database->IdentitiesStore())});
    // The loop has a context apart from the generation's, so a generation can end and another
    // follow while the controller keeps running.
    auto [loopCtx, stop] = rt::WithCancel(metrics::WithRegistry(rt::Context::Background(), registry));
    stopLoop = stop;
    loop = std::async(std::launch::async, [this, loopCtx = loopCtx] { return controller->Run(loopCtx); });
  }
  void TearDown() override {
    if (controller) {
      // The order goes from user to used: first the generation, then what the controller still has
      // to work off, then its loop, and the database at the end.
      EndGeneration();
      controller->Drain();
      stopLoop();
      // Waits for the loop's thread and checks that the cancellation made it return without an
      // error.
      EXPECT_FALSE(loop.get());
      controller.reset();
    }
    if (database) {
      // Closed after the controller is gone, since the controller was given a store that lives in
      // this database.
      EXPECT_FALSE(database->Close());
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
    // Comes last. Its own call to end the generation finds none, and the fake sinks are
    // unregistered once nothing uses them.
    SetupPipelinesTest::TearDown();
  }

  // Writes `n` numbered lines to app.log; returns them as the sink sees
  // them.
  std::vector<std::string> WriteLines(int n) {
    std::vector<std::string> want;
    std::ofstream out(dir / "app.log");
    for (int i = 0; i < n; i++) {
      const std::string line = fmt::format("line number {:04}", i);
      out << line << "\n";
      want.push_back("app|" + line);
    }
    return want;
  }

  Error SetupFileSource(std::shared_ptr<rt::Clock> clock = nullptr) {
    // The pattern takes in app.log but not state.db, which lies in the same directory.
    return Setup({{"app", fileSource("main", {(dir / "*.log").string()})}},
                 {{"main", config::SinkHec{.common = commonSink()}}}, kDefaultSettings, std::move(clock));
  }

  std::filesystem::path dir;
  std::shared_ptr<database::Database> database;
  // Owned by the fixture too, so the recorded positions can still be read after a generation has
  // ended.
  std::shared_ptr<memoryCheckpointer> checkpointer = std::make_shared<memoryCheckpointer>();
  rt::CancelFunc stopLoop;
  std::future<Error> loop;
};

TEST_F(FileGenerationTest, FileLinesReachTheSinkThroughTheMemoryQueue) {
  const std::vector<std::string> want = WriteLines(40);
  Error err = SetupFileSource();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(rt::testing::Eventually([&] { return delivered->Lines().size() >= want.size(); }, 60s));
  // The wait ends at 40 lines or more; the full comparison then shows that they came in file
  // order, without gaps or repeats. One sink worker keeps that order.
  EXPECT_EQ(delivered->Lines(), want);

  auto sourceLimits = log->With("Effective limits in source");
  ASSERT_EQ(sourceLimits.size(), 1u);
  EXPECT_EQ(sourceLimits[0]["level"], "debug");
  EXPECT_EQ(sourceLimits[0]["sourceName"], "app");
  EXPECT_EQ(sourceLimits[0]["sourceType"], "file");
  // The queue's limits, which the 4 MiB memory queue lowered below the sink's.
  EXPECT_EQ(sourceLimits[0]["maxBatchSize"], 4 * k1MiB);
  EXPECT_TRUE(Has("sources/main/app/file/manager/active_files"));
}

// One stream fanned out: what the file source delivers to the loopback sink
// reaches the other sink once through each internal source, with the fields
// it had.
TEST_F(FileGenerationTest, InternalSourcesEachDeliverWhatTheLoopbackSinkReceived) {
  // The fake loopback sink would swallow the lines, so the real one has to be registered before
  // the set-up.
  RegisterLoopbackSinkFactory();
  const std::vector<std::string> lines = WriteLines(40);
  // Named to be set up after the file source: the readers must exist
  // before it writes, whatever the order of the names.
  Error err = Setup({{"app", fileSource("lb", {(dir / "*.log").string()})},
                     {"x-first", internalSource("lb", "main")},
                     {"x-second", internalSource("lb", "main")}},
                    {{"lb", config::SinkLoopback{.common = commonSink()}},
                     {"main", config::SinkHec{.common = commonSink()}}});
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> want;
  // Each line is expected twice, once for each internal source, and still under the name app,
  // because relayed events keep the fields they had.
  for (const auto& l : lines) want.insert(want.end(), {l, l});
  EXPECT_TRUE(rt::testing::Eventually([&] { return delivered->Lines().size() >= want.size(); }, 60s));
  std::vector<std::string> got = delivered->Lines();
  // The two readers deliver independently and may mix in any way. After sorting, equal lines lie
  // side by side, as in the expected list.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(log->With("New internal reader").size(), 2u);
}

// A source that cannot be made does not keep the others from running.
TEST_F(FileGenerationTest, FileLinesArriveBesideASourceThatCannotBeMade) {
  const std::vector<std::string> want = WriteLines(40);
  Error err = Setup({{"app", fileSource("main", {(dir / "*.log").string()})},
                     {"int", internalSource("nowhere", "main")}},
                    {{"main", config::SinkHec{.common = commonSink()}}});
  // The set-up succeeds although the sink "nowhere" does not exist, because reading from it fails
  // just the one source.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(rt::testing::Eventually([&] { return delivered->Lines().size() >= want.size(); }, 60s));
  EXPECT_EQ(delivered->Lines(), want);
  EXPECT_EQ(log->With("Could not start source; retrying after delay.").size(), 1u);
}

// A reload that changes only one sink's queue replaces the whole generation;
// the totals of the sink, its queue and the source that keep their names go
// on from where they were.
TEST_F(FileGenerationTest, TotalsOfKeptNamesGoOnAcrossAReload) {
  auto append = [&](const std::string& file, int from, int n) {
    // Opens in append mode, so the second round extends the same file and the source can go on
    // from its stored position.
    std::ofstream out(dir / file, std::ios::app);
    for (int i = from; i < from + n; i++) out << fmt::format("line number {:04}\n", i);
  };
  auto count = [&](const std::string& name) -> int64_t {
    auto m = std::dynamic_pointer_cast<metrics::Meter>(registry->Get(name));
    // A missing meter gives -1, which differs from the 0 of a meter that exists and was not marked
    // yet.
    return m ? m->Count() : -1;
  };
  auto appLines = [&] {
    const auto lines = delivered->Lines();
    // Both sinks record into the same place, so the lines of the other source have to be left out
    // of the count.
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("app|"); });
  };
  // Each source names its one file instead of *.log, or both would read both files and the totals
  // would double. Between the two calls only the queue of "side" changes.
  auto setup = [&](int64_t sideQueueInMB) {
    config::CommonSink side = commonSink();
    side.queue = config::QueueMemory{.common = {config::QueueFullAction("pause")}, .flushTimeOutInMillisecond = 10,
                                     .maxLimitInMB = sideQueueInMB};
    return Setup({{"app", fileSource("main", {(dir / "app.log").string()})},
                  {"other", fileSource("side", {(dir / "other.log").string()})}},
                 {{"main", config::SinkHec{.common = commonSink()}}, {"side", config::SinkHec{.common = side}}});
  };
  const std::string events = "sources/main/app/file/published_events";
  const std::string published = "sources/main/app/file/published_bytes";
  const std::string queued = "queues/main/memory/published_events";
  const std::string sent = "sinks/main/hec/sent_bytes";

  append("app.log", 0, 40);
  append("other.log", 0, 10);
  Error err = setup(4);
  ASSERT_FALSE(err) << err.Message();
  // The source's meters are marked once a second, the sink's after each
  // delivery.
  ASSERT_TRUE(rt::testing::Eventually([&] { return count(events) == 40 && count(sent) == count(published); }, 60s))
      << count(events) << " events, " << count(sent) << " bytes sent, " << count(published) << " published";
  // Kept as a lower bound: a total that began again at 0 would have to climb past it to go
  // unnoticed.
  const int64_t firstBytes = count(sent);
  EXPECT_EQ(count(queued), 40);

  // Everything of the old generation is finished before the new one takes over the same names, so
  // the two do not count side by side.
  EndGeneration();
  controller->Drain();
  err = setup(8);
  ASSERT_FALSE(err) << err.Message();
  append("app.log", 40, 20);
  EXPECT_TRUE(rt::testing::Eventually([&] { return appLines() == 60; }, 60s)) << appLines();
  // 40 events from before and 20 new ones. A meter that started afresh would stop at 20, and a
  // file read again from its start would bring the total to 100.
  EXPECT_TRUE(rt::testing::Eventually([&] { return count(events) == 60 && count(sent) == count(published); }, 60s))
      << count(events) << " events, " << count(sent) << " bytes sent, " << count(published) << " published";
  EXPECT_EQ(count(queued), 60);
  EXPECT_GT(count(sent), firstBytes);
}

// A sink whose deliveries wait until the test lets them go, or until their
// context ends (then they report the cancellation).
struct HeldDeliveries {
  std::mutex mu;
  // The _any variant is needed because its wait also takes a stop token.
  std::condition_variable_any cv;
  // Stays true once set, so later deliveries pass without waiting.
  bool released = false;
  int started = 0;
  int cancelled = 0;
  std::vector<std::string> lines;

  void Release() {
    std::lock_guard lk(mu);
    // Set under the lock, so a worker cannot test the flag, miss the change and then sleep through
    // the notification.
    released = true;
    cv.notify_all();
  }
  int Started() {
    std::lock_guard lk(mu);
    return started;
  }
  int Cancelled() {
    std::lock_guard lk(mu);
    return cancelled;
  }
};

class heldSink final : public interfaces::LogSink {
 public:
  explicit heldSink(std::shared_ptr<HeldDeliveries> h) : h_(std::move(h)) {}
  Error Receive(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches) override {
    std::unique_lock lk(h_->mu);
    // Counts calls and not events, which lets a test wait until a delivery is really under way.
    h_->started++;
    for (const auto& b : batches) {
      // Noted before the wait, so the list also holds the lines of a delivery that is abandoned
      // later; it shows what was handed over, not what was acknowledged.
      for (int64_t i = 0; i < b->Count(); i++) h_->lines.emplace_back(b->Event(i).line);
    }
    // Gives up the lock while it waits, so Release and the counters can be used meanwhile. It
    // returns when the flag is set or the context ends.
    h_->cv.wait(lk, ctx.StopToken(), [&] { return h_->released; });
    // Looks at the flag again, because the wait may have ended through the context. If both
    // happened, the release wins and the delivery counts as done.
    if (h_->released) return {};
    h_->cancelled++;
    // Reports the context's own error inside the message, as a real sink would whose request was
    // cut off.
    return Wrap(ctx.Err(), "could not send");
  }

 private:
  std::shared_ptr<HeldDeliveries> h_;
};

using heldManager = sharedStateManager<heldSink, HeldDeliveries>;

// The end of a generation while the receiver still holds a delivery: the
// end waits for the delivery, within the grace, and what it delivered moves
// the file's position before the end is over, so the next generation (or
// the next start) does not send it again. Past the grace the delivery is
// abandoned and the position stays.
class GenerationEndTest : public FileGenerationTest {
 protected:
  void SetUp() override {
    FileGenerationTest::SetUp();
    // Replaces the recording sink that the base fixture registered for the same type.
    RegisterSinkFactory("hec", [h = held](const rt::Context&, const std::string&, const config::Sink&,
                                          const SinkFactoryOptions&) -> SinkManagerResult {
      return std::make_shared<heldManager>(h);
    });
  }

  // Asks the generation to end and waits, on another thread, until it has;
  // returns once the end waits for the sink workers.
  void BeginEnd() {
    stopGen();
    // The wait blocks until the held delivery is over, so it needs its own thread; the test's
    // thread has to stay free to release the delivery or move the clock.
    ender = std::async(std::launch::async, [this] { return group->Wait(); });
    ASSERT_TRUE(rt::testing::EventuallyWaiting("generation", "task group wait"));
  }
  // Waits for the end; afterwards nothing of the generation runs.
  void FinishEnd() {
    // A limited wait turns an end that hangs into a failed check at this point.
    ASSERT_EQ(ender.wait_for(60s), std::future_status::ready);
    Error err = ender.get();
    EXPECT_FALSE(err) << err.Message();
    // With the group gone, the call in TearDown finds no generation to end.
    group.reset();
    controller->Drain();
  }

  int64_t FileSize() { return static_cast<int64_t>(std::filesystem::file_size(dir / "app.log")); }

  std::shared_ptr<HeldDeliveries> held = std::make_shared<HeldDeliveries>();
  std::future<Error> ender;
};

TEST_F(GenerationEndTest, DeliveryInFlightFinishesAndMovesThePositionBeforeTheEnd) {
  WriteLines(40);
  ASSERT_FALSE(SetupFileSource());
  // The delivery must have begun before the end does, or there would be nothing in flight to
  // finish.
  ASSERT_TRUE(rt::testing::Eventually([&] { return held->Started() == 1; }, 60s));

  // The end is waiting before the release, so the acknowledgement arrives during it and has to be
  // taken in by then.
  BeginEnd();
  held->Release();
  FinishEnd();
  EXPECT_EQ(held->Cancelled(), 0);
  // Read without the lock, which is fine once the generation has ended and no worker can write any
  // more.
  EXPECT_EQ(held->lines.size(), 40u);
  const std::vector<int64_t> offsets = checkpointer->Offsets();
  ASSERT_FALSE(offsets.empty()) << "the acknowledgement never reached the source";
  // The last position equals the file's size of 40 lines of 17 bytes, 680, so the next generation
  // would find nothing left to send.
  EXPECT_EQ(offsets.back(), FileSize());
}

TEST_F(GenerationEndTest, DeliveryBeyondTheGraceIsAbandonedUnacknowledged) {
  auto clock = std::make_shared<rt::FakeClock>();
  WriteLines(40);
  ASSERT_FALSE(SetupFileSource(clock));
  // The discovery, the tailer and the queue's flush all wait on this clock.
  ASSERT_TRUE(rt::testing::Eventually(
      [&] {
        // Each poll moves the clock by 100 ms, so steps that wait one after another all fall due,
        // however many there are.
        clock->Advance(100ms);
        return held->Started() == 1;
      },
      60s));

  BeginEnd();
  // One millisecond short of the grace the delivery must still be waiting and the end with it; the
  // last millisecond then cancels it.
  clock->Advance(kDeliveryGrace - 1ms);
  EXPECT_EQ(held->Cancelled(), 0);
  EXPECT_EQ(ender.wait_for(0s), std::future_status::timeout) << "the end did not wait for the grace";
  clock->Advance(1ms);
  FinishEnd();
  EXPECT_EQ(held->Cancelled(), 1);
  // A position at the end of the file would mean that the abandoned lines count as delivered and
  // are skipped next time.
  for (int64_t offset : checkpointer->Offsets()) EXPECT_LT(offset, FileSize());
  // Counted for its source, and not called lost: the file is read again.
  const auto undelivered = log->With(
      "Events the source had read were not delivered at the end of its pipelines; they are read again from its "
      "position");
  ASSERT_EQ(undelivered.size(), 1u);
  EXPECT_EQ(undelivered[0]["sourceName"], "app");
  EXPECT_EQ(undelivered[0]["count"], 40);
  EXPECT_TRUE(log->With("Events the source had read were lost at the end of its pipelines").empty());
}

// A command's lines that its source had read when its generation's end
// began, but that nobody had asked for yet (the queue was full), are handed
// over and delivered by that end: they could not be read again.
TEST_F(GenerationEndTest, WhatACommandSourceHadReadIsDeliveredAtTheEnd) {
  // 6 MiB of file lines: more than the held worker and the 1 MiB queue take.
  {
    // Each line has 4 digits, a space, 1000 letters and a newline, so 1006 bytes, and 6000 of them
    // come to 6,036,000. The block closes the file before the set-up.
    std::ofstream out(dir / "app.log");
    for (int i = 0; i < 6000; i++) out << fmt::format("{:04} {}\n", i, std::string(1000, 'f'));
  }
  // Once told to, prints lines too long for the room the file's lines left
  // in the queue, then waits until they were read out of the pipe before it
  // says so.
  const std::filesystem::path go = dir / "go";
  // Neither this name nor go ends in .log, so the file source does not take the two signal files
  // for input.
  const std::filesystem::path marker = dir / "read";
  // The script asks its own output pipe how many bytes are still unread. At 0 the source has taken
  // all three lines and the marker file is written. The long sleep at the end keeps the command
  // running, so its lines are not pushed out by its exit.
  const std::string script = fmt::format(
      "import fcntl, os, struct, termios, time\n"
      "while not os.path.exists('{go}'): time.sleep(0.01)\n"
      "print('\\n'.join('cmd-%d %s' % (i, 'c' * 1500) for i in range(3)), flush=True)\n"
      "while struct.unpack('i', fcntl.ioctl(1, termios.FIONREAD, b'\\0' * 4))[0] > 0: time.sleep(0.01)\n"
      "open('{marker}', 'w').close()\n"
      "time.sleep(1000)\n",
      fmt::arg("go", go.string()), fmt::arg("marker", marker.string()));
  const config::Sink sink = config::SinkHec{
      .common = {.queue = config::QueueMemory{.common = {config::QueueFullAction("pause")},
                                              .flushTimeOutInMillisecond = 10,
                                              .maxLimitInMB = 1},
                 .workers = 1}};
  Error err = Setup({{"app", fileSource("main", {(dir / "*.log").string()})},
                     {"probe", config::SourceCmd{.common = {.sink = "main"}, .cmd = "python3", .args = {"-c", script},
                                                 .mode = config::CmdMode("streaming")}}},
                    {{"main", sink}});
  ASSERT_FALSE(err) << err.Message();
  // The file's lines leave less room in the queue than one more line.
  ASSERT_TRUE(rt::testing::Eventually(
      [&] { return GaugeValue("queues/main/memory/used_bytes") > k1MiB - 2000; }, 60s));
  // Creates an empty file, which is the signal the script waits for. It must not come before the
  // queue is full, or the lines could be asked for at once.
  std::ofstream(go).close();
  ASSERT_TRUE(rt::testing::Eventually([&] { return std::filesystem::exists(marker); }, 60s));

  // The receiver answers once the end has begun.
  stopGen();
  // Starts the end by hand instead of through BeginEnd, because the test has to wait for a later
  // point: the log line about the workers' last deliveries.
  ender = std::async(std::launch::async, [this] { return group->Wait(); });
  ASSERT_TRUE(rt::testing::Eventually(
      [&] { return !log->With("Letting the sink workers finish their deliveries").empty(); }, 60s));
  held->Release();
  FinishEnd();
  // A set is enough here, since the file's lines arrive as well and the test asks just whether the
  // command's lines are among them.
  std::set<std::string> got;
  {
    std::lock_guard lk(held->mu);
    got.insert(held->lines.begin(), held->lines.end());
  }
  for (int i = 0; i < 3; i++) {
    // Compares the whole text, so a line that was cut off on the way would not pass as delivered.
    EXPECT_TRUE(got.contains(fmt::format("cmd-{} {}", i, std::string(1500, 'c')))) << i;
  }
  EXPECT_TRUE(log->With("Events the source had read were lost at the end of its pipelines").empty());
}

}  // namespace
}  // namespace pivra::controller

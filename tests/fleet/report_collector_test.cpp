/*
 * Tests a collector that turns the provider's answer and the management errors into at most two
 * events, a problems report and a source list, and returns each one just when it has news or when
 * the last one sent is more than an hour old. The collector remembers what it sent, so the order
 * and the times of the Collect calls within a test matter, and each scenario starts with a new
 * Rig. Rig sets the provider's next answer, collects at an offset from kStart and splits the
 * result by type.
 */
#include "fleet/report_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pivra::fleet {
namespace {

using namespace std::chrono_literals;

class FakeProvider : public PipelineReportProvider {
 public:
  ProcessedReport ProcessReport(const rt::Context&) override {
    ++calls;
    return next;
  }
  ProcessedReport next;
  // Shows whether the provider was asked at all, which must not happen while the feature is not
  // enabled. A plain int is enough, as everything here runs on one thread.
  int calls = 0;
};

LogSource Src(std::string name, std::string typ = "file", uint64_t bytes = 10) {
  LogSource s;
  s.name = std::move(name);
  s.typ = std::move(typ);
  s.sinkType = "hec";
  // Events and batches are fixed, so tests that vary the bytes change that one figure and nothing
  // else.
  s.published = {bytes, 2, 1};
  return s;
}

const rt::Time kStart = rt::Time(std::chrono::seconds(1714564800));  // 2024-05-01T12:00:00Z

// The collector reads the provider and, through a lambda holding `this`, the error list of this
// very object. Tests change both between collections; a Rig must therefore stay where it was
// built.
struct Rig {
  FakeProvider provider;
  std::vector<std::string> mgmtErrors;
  std::shared_ptr<telemetry::ServerFeature> feature = std::make_shared<telemetry::ServerFeature>("reportMetrics");
  // Declared last because its initializer uses the provider and the feature, and members are built
  // in order of declaration.
  std::shared_ptr<ReportCollector> collector =
      NewReportsCollector([this] { return mgmtErrors; }, provider, feature);

  // Without this each collection would come back empty, since a new feature starts out as not yet
  // known.
  Rig() { feature->SetEnabled(); }

  struct Got {
    std::shared_ptr<telemetry::ProblemsReportEvent> problems;
    std::shared_ptr<telemetry::SourcesEvent> sources;
  };
  // Collects at kStart + at and splits the answer, checking its order.
  Got Collect(rt::Duration at) {
    auto evs = collector->Collect(rt::Context::Background(), kStart + at);
    EXPECT_TRUE(evs.has_value());
    Got g;
    for (size_t i = 0; i < evs->size(); ++i) {
      if (auto p = std::dynamic_pointer_cast<telemetry::ProblemsReportEvent>((*evs)[i])) {
        // Holds only if there is a problems report; a source list sent alone stands at index 0
        // itself.
        EXPECT_EQ(i, 0u) << "the problems report comes first";
        EXPECT_EQ(g.problems, nullptr);
        g.problems = p;
      } else if (auto s = std::dynamic_pointer_cast<telemetry::SourcesEvent>((*evs)[i])) {
        EXPECT_EQ(g.sources, nullptr);
        g.sources = s;
      } else {
        ADD_FAILURE() << "unexpected event kind " << (*evs)[i]->Kind();
      }
    }
    return g;
  }
};

TEST(ReportCollector, NothingAndNoQuestionsWhileTheFeatureIsNotEnabled) {
  // Covers both ways of not being enabled: not yet known and known to be disabled. Either gives an
  // empty list, not an error.
  for (bool known : {false, true}) {
    FakeProvider provider;
    provider.next.sources = {Src("a")};
    auto feature = std::make_shared<telemetry::ServerFeature>("reportMetrics");
    if (known) feature->SetDisabled();
    auto c = NewReportsCollector({}, provider, feature);
    auto evs = c->Collect(rt::Context::Background(), kStart);
    ASSERT_TRUE(evs.has_value());
    EXPECT_TRUE(evs->empty()) << "known=" << known;
    EXPECT_EQ(provider.calls, 0) << "known=" << known;
  }
}

// Nothing was sent before, so even empty lists are news. Later an empty problems report is sent
// once, when the problems go away.
TEST(ReportCollector, FirstCollectionSendsBothReportsEvenWhenEmpty) {
  Rig r;
  auto g = r.Collect(0s);
  ASSERT_NE(g.problems, nullptr);
  ASSERT_NE(g.sources, nullptr);
  EXPECT_TRUE(g.problems->Problems.empty());
  EXPECT_TRUE(g.sources->Sources.empty());
  // Timestamps are in milliseconds: the seconds of kStart times 1000.
  EXPECT_EQ(g.problems->Timestamp, 1714564800000);
  EXPECT_EQ(g.sources->Timestamp, 1714564800000);
  EXPECT_EQ(r.provider.calls, 1);
}

TEST(ReportCollector, MapsAndSortsSourcesAndProblems) {
  Rig r;
  r.mgmtErrors = {"poll failed", "a refresh failed"};
  LogSource withAll = Src("b", "syslog", 100);
  withAll.token = "tok";
  withAll.parser = "json";
  withAll.errors = {{"stream-x", "text y"}, {"stream-a", ""}};
  // Given in reverse, to show the sorting by name and then by type: "a", then "b" as file, then
  // "b" as syslog.
  r.provider.next.sources = {withAll, Src("b", "file"), Src("a")};
  r.provider.next.problems = {{"sink z", "refused"}, {"sink a", ""}};

  auto g = r.Collect(0s);
  ASSERT_NE(g.sources, nullptr);
  ASSERT_EQ(g.sources->Sources.size(), 3u);
  EXPECT_EQ(g.sources->Sources[0].SourceName, "a");
  EXPECT_EQ(g.sources->Sources[1].SourceType, "file");  // "b" by type
  const auto& s = g.sources->Sources[2];
  EXPECT_EQ(s.SourceName, "b");
  EXPECT_EQ(s.SourceType, "syslog");
  EXPECT_EQ(s.SinkType, "hec");
  EXPECT_EQ(s.Token, optional::Some("tok"));
  EXPECT_EQ(s.Parser, optional::Some("json"));
  EXPECT_EQ(s.CollectedBytes, 100);
  EXPECT_EQ(s.CollectedEvents, 2);
  EXPECT_EQ(s.CollectedBatches, 1);
  EXPECT_TRUE(s.Errors.empty()) << "source errors travel as problems";
  // An empty token or parser is left undefined instead of being sent as an empty string.
  EXPECT_FALSE(g.sources->Sources[0].Token.IsDefined());
  EXPECT_FALSE(g.sources->Sources[0].Parser.IsDefined());

  ASSERT_NE(g.problems, nullptr);
  using P = telemetry::Problems;
  // Management errors have no description, so it is undefined, while an empty text of a source or
  // sink error stays a defined empty string. The first field orders the list; with these names the
  // groups come out in alphabetical order too.
  EXPECT_EQ(g.problems->Problems, (std::vector<P>{
                                      {"a refresh failed", {}, "fleetmanagement"},
                                      {"poll failed", {}, "fleetmanagement"},
                                      {"stream-a", optional::Some(""), "logsources"},
                                      {"stream-x", optional::Some("text y"), "logsources"},
                                      {"sink a", optional::Some(""), "pipeline"},
                                      {"sink z", optional::Some("refused"), "pipeline"},
                                  }));
}

// One step of a run: what the provider answers at `at` after the start, and
// which reports must come.
struct Step {
  // Measured from kStart, not from the step before, so the values must rise within a scenario.
  rt::Duration at;
  std::vector<LogSource> sources;
  std::vector<diagnostics::Problem> problems;
  bool wantProblems;
  bool wantSources;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReportCollector, SendsOnlyNews) {
  const std::vector<diagnostics::Problem> two = {{"sink a", "refused"}, {"sink b", "timeout"}};
  LogSource otherSink = Src("a");
  otherSink.sinkType = "quorvane";
  // The hour is exclusive: nothing is repeated at 60 min, but it is at 60 min + 1 s, and the count
  // then starts anew, so 61 min is quiet. Sources are compared by name and type, which is why new
  // figures or another sink type are no news. An empty source list is repeated after the hour,
  // unlike an empty problems report.
  const std::vector<Scenario> scenarios = {
      {"unchanged for an hour, then repeated; an empty problems report is not",
       {{0s, {Src("a")}, {}, true, true},
        {1min, {Src("a")}, {}, false, false},
        {60min, {Src("a")}, {}, false, false},
        {60min + 1s, {Src("a")}, {}, false, true},
        {61min, {Src("a")}, {}, false, false}}},
      {"non-empty problems are repeated after the hour, not at it",
       {{0s, {}, two, true, true}, {30min, {}, two, false, false}, {60min, {}, two, false, false},
        {60min + 1ms, {}, two, true, true}}},
      {"only the figures or the sink type changed",
       {{0s, {Src("a", "file", 1)}, {}, true, true},
        {1min, {Src("a", "file", 999)}, {}, false, false},
        {2min, {otherSink}, {}, false, false}}},
      {"a source added, then removed",
       {{0s, {Src("a")}, {}, true, true},
        {1min, {Src("a"), Src("b")}, {}, false, true},
        {2min, {Src("a"), Src("b")}, {}, false, false},
        {3min, {Src("b")}, {}, false, true}}},
      {"problems change, then go away once",
       {{0s, {}, two, true, true},
        {1min, {}, {two[0]}, true, false},
        {2min, {}, {two[0]}, false, false},
        {3min, {}, {}, true, false},
        {4min, {}, {}, false, false},
        {90min, {}, {}, false, true}}},
  };
  for (const auto& sc : scenarios) {
    // A new collector for each scenario; otherwise the lists sent in the one before would decide
    // what counts as news.
    Rig r;
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const auto& st = sc.steps[i];
      r.provider.next = {st.sources, st.problems};
      auto g = r.Collect(st.at);
      EXPECT_EQ(g.problems != nullptr, st.wantProblems) << sc.name << ", step " << i;
      EXPECT_EQ(g.sources != nullptr, st.wantSources) << sc.name << ", step " << i;
    }
  }
}

TEST(ReportCollector, RepeatedSourcesCarryTheLatestFiguresAndEmptyProblemsReportIsEmpty) {
  Rig r;
  r.provider.next.sources = {Src("a", "file", 1)};
  r.provider.next.problems = {{"sink a", "refused"}};
  // Sent only to give the collector something to compare with.
  r.Collect(0s);
  r.provider.next.sources = {Src("a", "file", 7)};
  r.provider.next.problems = {};
  // Two different reasons meet here: the source list is unchanged but older than an hour, so it is
  // repeated with 7 bytes in place of 1, while the problems went from one to none, which is a
  // change and is reported as an empty list.
  auto g = r.Collect(61min);
  ASSERT_NE(g.sources, nullptr);
  ASSERT_EQ(g.sources->Sources.size(), 1u);
  EXPECT_EQ(g.sources->Sources[0].CollectedBytes, 7);
  ASSERT_NE(g.problems, nullptr);
  EXPECT_TRUE(g.problems->Problems.empty());
  EXPECT_EQ(g.problems->Timestamp, 1714564800000 + 61 * 60 * 1000);
}

TEST(ReportCollector, CollectionsWhileNotEnabledChangeNothing) {
  Rig r;
  r.provider.next.sources = {Src("a")};
  r.Collect(0s);
  r.feature->SetDisabled();
  // If the paused collection took note of "b", the return to "a" below would look like a change
  // and be sent.
  r.provider.next.sources = {Src("b")};
  auto g = r.Collect(1min);
  EXPECT_EQ(g.sources, nullptr);
  // Still the one call from the first collection: a paused collector does not ask the provider.
  EXPECT_EQ(r.provider.calls, 1);
  r.feature->SetEnabled();
  r.provider.next.sources = {Src("a")};
  g = r.Collect(2min);
  EXPECT_EQ(g.sources, nullptr) << "compared with the list sent before the pause";
  EXPECT_EQ(g.problems, nullptr);
}

}  // namespace
}  // namespace pivra::fleet

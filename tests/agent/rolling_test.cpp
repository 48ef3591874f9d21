#include "agent/rolling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "self_signed.h"
#include "support/json_log.h"
#include "support/tempdir.h"

namespace pivra::agent {
namespace {

using namespace std::chrono_literals;

// Stands in for the pipeline controller: one task per source in the
// generation's group, counting how many are alive.
struct FakeState {
  std::mutex mu;
  int setups = 0;
  int drains = 0;
  std::vector<int> liveAtSetup;  // tasks still alive when a set-up began
  std::vector<std::set<std::string>> setUp;  // source names of each set-up
  std::string failSetupWith;     // the next set-up starts its tasks, then fails
  std::string failTasksWith;     // the next generation's tasks fail at once
  std::vector<domain::PipelineReport> reports;  // handed out in order, the last one repeated
  std::atomic<int> live{0};
};

class FakePipelines final : public Pipelines {
 public:
  explicit FakePipelines(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}

  Error SetupPipelines(const rt::Context&, rt::TaskGroup& group, const std::map<std::string, config::Source>& sources,
                       const std::map<std::string, config::Sink>&, const config::Settings&) override {
    std::string failSetup, failTasks;
    {
      std::lock_guard lk(s_->mu);
      s_->setups++;
      s_->liveAtSetup.push_back(s_->live.load());
      std::set<std::string> names;
      for (auto& [name, _] : sources) names.insert(name);
      s_->setUp.push_back(names);
      failSetup = std::exchange(s_->failSetupWith, "");
      failTasks = std::exchange(s_->failTasksWith, "");
    }
    for (auto& [name, _] : sources) {
      s_->live++;
      group.Go("pipe " + name, [s = s_, failTasks](rt::Context ctx) -> Error {
        if (failTasks.empty()) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lk(m);
          cv.wait(lk, ctx.StopToken(), [] { return false; });
        }
        s->live--;
        return failTasks.empty() ? Error() : Error::New(failTasks);
      });
    }
    return failSetup.empty() ? Error() : Error::New(failSetup);
  }

  void Drain() override {
    std::lock_guard lk(s_->mu);
    s_->drains++;
  }

  domain::PipelineReport Report(const rt::Context&) override {
    std::lock_guard lk(s_->mu);
    if (s_->reports.empty()) return {};
    auto r = s_->reports.front();
    if (s_->reports.size() > 1) s_->reports.erase(s_->reports.begin());
    return r;
  }

 private:
  std::shared_ptr<FakeState> s_;
};

config::Sink HTTPSinkOf(std::string_view type, std::string url, std::string token) {
  config::HTTPSink http;
  http.url = std::move(url);
  http.token = std::move(token);
  if (type == "hec") return config::SinkHec{.httpSink = http};
  if (type == "pivra") return config::SinkPivra{.httpSink = http};
  if (type == "tessary") return config::SinkTessary{.httpSink = http};
  return config::SinkLoopback{};
}

config::Source FileSource(std::string sink, std::string path, std::optional<std::string> parser = {}) {
  config::SourceFile f;
  f.common.sink = std::move(sink);
  if (parser) f.common.parser = optional::Some(*parser);
  f.include = {std::move(path)};
  return f;
}

// Sources named by `names`, each tailing /var/log/<name>, all into one
// loopback sink.
config::PipelineConfig ConfigOf(std::initializer_list<std::string> names) {
  config::PipelineConfig c;
  c.sinks["out"] = config::SinkLoopback{};
  for (auto& n : names) c.sources[n] = FileSource("out", "/var/log/" + n);
  return c;
}

struct Rig {
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::shared_ptr<testing::JSONLogCapture> log = std::make_shared<testing::JSONLogCapture>();
  RollingPipelinesController rolling;

  explicit Rig(std::string fleetURL = "")
      : rolling(std::make_unique<FakePipelines>(state), std::move(fleetURL),
                pivralog::Logger(log, pivralog::Level::Trace)) {}
};

TEST(RollingPipelines, ReplacesTheGenerationOnlyWhenTheConfigChanges) {
  Rig rig;
  auto ctx = rt::Context::Background();

  // The initial configuration is the empty one.
  ASSERT_FALSE(rig.rolling.SetConfig(ctx, {}));
  EXPECT_EQ(rig.state->setups, 0);

  ASSERT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"a", "b"})));
  EXPECT_EQ(rig.state->live, 2);
  ASSERT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"a", "b"})));
  EXPECT_EQ(rig.state->setups, 1) << "an equal configuration restarted the pipelines";
  EXPECT_EQ(rig.log->With("Pipeline config was unchanged").size(), 2u);

  // A change of one source replaces the whole generation, the old one
  // stopped and drained before the new one is set up.
  auto changed = ConfigOf({"a", "b"});
  changed.sources["b"] = FileSource("out", "/var/log/other");
  ASSERT_FALSE(rig.rolling.SetConfig(ctx, changed));
  EXPECT_EQ(rig.state->setups, 2);
  EXPECT_EQ(rig.state->drains, 1);
  EXPECT_EQ(rig.state->live, 2);

  // The empty configuration stops everything.
  ASSERT_FALSE(rig.rolling.SetConfig(ctx, {}));
  EXPECT_EQ(rig.state->setups, 3);
  EXPECT_EQ(rig.state->live, 0);
  EXPECT_EQ(rig.state->liveAtSetup, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(rig.state->setUp.back(), std::set<std::string>{});
}

TEST(RollingPipelines, TraceLinesOfAChange) {
  Rig rig;
  auto saved = pivralog::L();
  pivralog::SetProcessLogger(pivralog::Logger(rig.log, pivralog::Level::Trace));
  auto ctx = rt::Context::Background();
  ASSERT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"a"})));
  ASSERT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"b"})));
  pivralog::SetProcessLogger(saved);

  EXPECT_EQ(rig.log->Messages("trace"),
            (std::vector<std::string>{"Pipeline config update requested", "Setting up new pipelines",
                                      "Pipeline config update done", "Pipeline config update requested",
                                      "Cancelling running pipelines and waiting for them to stop",
                                      "Running pipelines stopped", "Setting up new pipelines",
                                      "Pipeline config update done"}));
}

TEST(RollingPipelines, AFailedGenerationIsLoggedAndReplaced) {
  Rig rig;
  auto ctx = rt::Context::Background();
  rig.state->failTasksWith = "sink worker broke";
  ASSERT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"a"})));

  // The failure of the old generation does not refuse the new configuration.
  EXPECT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"b"})));
  EXPECT_EQ(rig.state->setups, 2);
  EXPECT_EQ(rig.state->drains, 1);
  auto lines = rig.log->With("Running pipelines ended with an error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["error"], "sink worker broke");

  // Nothing of the failure is left: the next change is an ordinary one.
  EXPECT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"b"})));
  EXPECT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"c"})));
  EXPECT_EQ(rig.state->setups, 3);
  EXPECT_EQ(rig.log->With("Running pipelines ended with an error").size(), 1u);
}

TEST(RollingPipelines, AFailedSetUpIsJoinedAndKeepsThePreviousConfig) {
  Rig rig;
  auto ctx = rt::Context::Background();
  ASSERT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"a"})));

  rig.state->failSetupWith = "could not bind";
  Error err = rig.rolling.SetConfig(ctx, ConfigOf({"b", "c"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "could not bind");
  // Both tasks the failed set-up had started are gone by the time the error
  // comes back, and their pipelines drained.
  EXPECT_EQ(rig.state->live, 0);
  EXPECT_EQ(rig.state->drains, 2);

  // The previous configuration is still the current one, but nothing runs:
  // applying it again sets it up, and then it is unchanged; another one is
  // set up as any change.
  EXPECT_EQ(rig.rolling.Current(), ConfigOf({"a"}));
  EXPECT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"a"})));
  EXPECT_EQ(rig.state->setups, 3);
  EXPECT_EQ(rig.state->live, 1);
  EXPECT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"a"})));
  EXPECT_EQ(rig.state->setups, 3);
  EXPECT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"d"})));
  EXPECT_EQ(rig.state->setups, 4);
  EXPECT_EQ(rig.state->liveAtSetup.back(), 0);
  EXPECT_EQ(rig.state->live, 1);
}

// A sink whose CA file is `ca`, renewed in place by the tests below with the
// certificates `pems` holds.
struct CAFileRig : Rig {
  CAFileRig() {
    for (const char* name : {"first", "second", "third"}) pems.push_back(testing::SelfSignedPEM(dir.str(), name));
    config = ConfigOf({"a"});
    config::HTTPSink http{.url = "https://h", .token = "t"};
    http.tls.caFile = {ca};
    config.sinks["out"] = config::SinkHec{.httpSink = http};
  }
  void WriteCA(const std::string& content) const { std::ofstream(ca, std::ios::trunc) << content; }
  // Sets the configuration up with the first certificate in the CA file.
  ::testing::AssertionResult Started() {
    if (pems.back().empty()) return ::testing::AssertionFailure() << "openssl could not make a certificate";
    WriteCA(pems[0]);
    if (Error err = rolling.SetConfig(rt::Context::Background(), config)) {
      return ::testing::AssertionFailure() << err.Message();
    }
    return ::testing::AssertionSuccess();
  }

  testing::TempDir dir{"rolling"};
  const std::string ca = dir.str() + "/ca.pem";
  std::vector<std::string> pems;
  config::PipelineConfig config;
};

// A SIGHUP with the text unchanged: a renewed CA file replaces the
// generation once; one that has gone, cannot be read, or holds no
// certificate (emptied by a copy under way) since the loader found it usable
// keeps the generation, with the file named.
TEST(RollingPipelines, RenewedFilesReplaceTheGenerationAndUnusableOnesKeepIt) {
  CAFileRig rig;
  ASSERT_TRUE(rig.Started());
  auto ctx = rt::Context::Background();

  EXPECT_FALSE(rig.rolling.RenewChangedFiles(ctx));
  EXPECT_EQ(rig.state->setups, 1) << "an unchanged file replaced the generation";
  rig.WriteCA(rig.pems[1]);
  EXPECT_FALSE(rig.rolling.RenewChangedFiles(ctx));
  EXPECT_EQ(rig.state->setups, 2);
  EXPECT_FALSE(rig.rolling.RenewChangedFiles(ctx));
  EXPECT_EQ(rig.state->setups, 2);

  const std::string unusable = "A file named by the config cannot be used; the pipelines stay as they are";
  rig.WriteCA("");
  EXPECT_FALSE(rig.rolling.RenewChangedFiles(ctx));
  std::filesystem::remove(rig.ca);
  EXPECT_FALSE(rig.rolling.RenewChangedFiles(ctx));
  std::filesystem::create_directory(rig.ca);
  EXPECT_FALSE(rig.rolling.RenewChangedFiles(ctx));
  EXPECT_EQ(rig.state->setups, 2) << "a file that cannot be used replaced the generation";
  EXPECT_EQ(rig.state->live, 1);
  auto lines = rig.log->With(unusable);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["path"], rig.ca);
  }
  EXPECT_EQ(lines[0]["error"], "no certificate found");
  EXPECT_EQ(lines[1]["error"], "open " + rig.ca + ": no such file or directory");

  // Back, renewed: replaced as any renewal is.
  std::filesystem::remove(rig.ca);
  rig.WriteCA(rig.pems[2]);
  EXPECT_FALSE(rig.rolling.RenewChangedFiles(ctx));
  EXPECT_EQ(rig.state->setups, 3);
  EXPECT_EQ(rig.log->With("Files named by the config changed").size(), 2u);
}

// A renewal whose set-up fails leaves nothing running. The file put back as
// it was is no "unchanged" configuration then: the retry (SetConfig with
// the current configuration) and a SIGHUP's renewal check both set the
// pipelines up again, and only once they run is the same text unchanged.
TEST(RollingPipelines, AFilePutBackAfterAFailedRenewalIsSetUpAgain) {
  CAFileRig rig;
  ASSERT_TRUE(rig.Started());
  auto ctx = rt::Context::Background();

  for (const char* retriedBy : {"SetConfig", "RenewChangedFiles"}) {
    SCOPED_TRACE(retriedBy);
    const int setups = rig.state->setups;
    rig.WriteCA(rig.pems[1]);
    rig.state->failSetupWith = "no valid certificates found";
    EXPECT_TRUE(rig.rolling.RenewChangedFiles(ctx));
    EXPECT_EQ(rig.state->live, 0);

    rig.WriteCA(rig.pems[0]);
    const Error err = std::string_view(retriedBy) == "SetConfig" ? rig.rolling.SetConfig(ctx, rig.rolling.Current())
                                                                 : rig.rolling.RenewChangedFiles(ctx);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(rig.state->setups, setups + 2);
    EXPECT_EQ(rig.state->live, 1) << "nothing runs after the file was put back";

    EXPECT_FALSE(rig.rolling.SetConfig(ctx, rig.rolling.Current()));
    EXPECT_FALSE(rig.rolling.RenewChangedFiles(ctx));
    EXPECT_EQ(rig.state->setups, setups + 2) << "what runs was set up again";
  }
  // The configuration that runs is the one set up, and only its own
  // renewals are logged as changed files.
  EXPECT_EQ(rig.rolling.Current(), rig.config);
  EXPECT_EQ(rig.log->With("Files named by the config changed").size(), 2u);
}

TEST(RollingPipelines, TheGenerationEndsWithTheContextItWasSetUpUnder) {
  Rig rig;
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  ASSERT_FALSE(rig.rolling.SetConfig(ctx, ConfigOf({"a"})));
  cancel();
  // The next change meets a generation that ended without failing.
  EXPECT_FALSE(rig.rolling.SetConfig(rt::Context::Background(), ConfigOf({"b"})));
  EXPECT_TRUE(rig.log->With("Running pipelines ended with an error").empty());
  EXPECT_EQ(rig.state->live, 1);
}

domain::PipelineError Failed(std::string source, std::string id, std::string text) {
  return {std::move(source), std::move(id), std::move(text)};
}

TEST(RollingPipelines, ReportsPerSourceSinceThePreviousReport) {
  const std::string fleet = "https://fleet.example/api";
  Rig rig(fleet);
  config::PipelineConfig c;
  c.sinks["fleet"] = HTTPSinkOf("hec", fleet, "t-fleet");
  c.sinks["slash"] = HTTPSinkOf("hec", fleet + "/", "t-slash");
  c.sinks["loop"] = config::SinkLoopback{};
  c.sources["b"] = FileSource("fleet", "/b", "json");
  c.sources["a"] = FileSource("slash", "/a");
  c.sources["C"] = FileSource("loop", "/c");
  ASSERT_FALSE(rig.rolling.SetConfig(rt::Context::Background(), c));

  domain::PipelineReport first;
  first.Published = {{"a", {100, 10, 2}}, {"b", {50, 5, 1}}, {"gone", {7, 7, 7}}};
  first.Errors = {Failed("b", "/b/1", "e1"), Failed("a", "/a/1", "e2"), Failed("gone", "/x", "e3"),
                  Failed("b", "/b/2", "e4")};
  first.Problems = {{"disk is full", "no space"}};
  domain::PipelineReport second = first;  // no traffic in between
  second.Errors.clear();
  domain::PipelineReport third = second;
  third.Published["a"] = {160, 16, 3};
  third.Published["C"] = {1, 1, 1};
  rig.state->reports = {first, second, third};

  auto r1 = rig.rolling.ProcessReport(rt::Context::Background());
  ASSERT_EQ(r1.sources.size(), 3u);
  std::vector<std::string> names;
  for (auto& s : r1.sources) names.push_back(s.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b"}));
  const LogSource &C = r1.sources[0], &a = r1.sources[1], &b = r1.sources[2];
  EXPECT_EQ(C.Published(), (domain::PipelinePublished{}));
  EXPECT_EQ(a.Published(), (domain::PipelinePublished{100, 10, 2}));
  EXPECT_EQ(b.Published(), (domain::PipelinePublished{50, 5, 1}));
  EXPECT_EQ(b.Errors(), (std::vector<LogSourceError>{{"/b/1", "e1"}, {"/b/2", "e4"}}));
  EXPECT_EQ(a.Errors(), (std::vector<LogSourceError>{{"/a/1", "e2"}}));
  EXPECT_TRUE(C.Errors().empty());
  EXPECT_EQ(b.Token(), "t-fleet");
  EXPECT_EQ(a.Token(), "") << "a trailing slash is another URL";
  EXPECT_EQ(C.Token(), "");
  EXPECT_EQ(b.SinkType(), "hec");
  EXPECT_EQ(C.SinkType(), "loopback");
  EXPECT_EQ(b.Type(), "file");
  EXPECT_EQ(b.Parser(), "json");
  EXPECT_EQ(a.Parser(), "");
  ASSERT_EQ(r1.problems.size(), 1u);
  EXPECT_EQ(r1.problems[0].Description, "disk is full");

  auto r2 = rig.rolling.ProcessReport(rt::Context::Background());
  for (auto& s : r2.sources) {
    EXPECT_EQ(s.Published(), (domain::PipelinePublished{})) << s.Name();
    EXPECT_TRUE(s.Errors().empty()) << s.Name();
  }
  auto r3 = rig.rolling.ProcessReport(rt::Context::Background());
  EXPECT_EQ(r3.sources[0].Published(), (domain::PipelinePublished{1, 1, 1}));
  EXPECT_EQ(r3.sources[1].Published(), (domain::PipelinePublished{60, 6, 1}));

  // With the empty configuration nothing is reported but the problems.
  ASSERT_FALSE(rig.rolling.SetConfig(rt::Context::Background(), {}));
  auto r4 = rig.rolling.ProcessReport(rt::Context::Background());
  EXPECT_TRUE(r4.sources.empty());
  EXPECT_EQ(r4.problems.size(), 1u);
}

TEST(RollingPipelines, TokenOnlyForHTTPSinksOfTheFleetURL) {
  const std::string fleet = "https://fleet.example";
  struct Case {
    std::string fleetURL, sinkType, sinkURL, want;
  } cases[] = {
      {fleet, "hec", fleet, "tok"},
      {fleet, "pivra", fleet, "tok"},
      {fleet, "tessary", fleet, "tok"},
      {fleet, "loopback", fleet, ""},
      {fleet, "hec", "https://other.example", ""},
      {"", "hec", "", ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.sinkType + " " + tc.sinkURL + " fleet=" + tc.fleetURL);
    Rig rig(tc.fleetURL);
    config::PipelineConfig c;
    c.sinks["s"] = HTTPSinkOf(tc.sinkType, tc.sinkURL, "tok");
    c.sources["src"] = FileSource("s", "/x");
    ASSERT_FALSE(rig.rolling.SetConfig(rt::Context::Background(), c));
    auto r = rig.rolling.ProcessReport(rt::Context::Background());
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources[0].Token(), tc.want);
    EXPECT_EQ(r.sources[0].SinkType(), tc.sinkType);
  }
}

TEST(RollingPipelines, ReportsRunDuringChanges) {
  Rig rig;
  std::atomic<bool> stop{false};
  std::set<std::set<std::string>> seen;
  std::thread reader([&] {
    while (!stop) {
      std::set<std::string> names;
      for (auto& s : rig.rolling.ProcessReport(rt::Context::Background()).sources) names.insert(s.Name());
      seen.insert(names);
    }
  });
  for (int i = 0; i < 20; i++) {
    ASSERT_FALSE(rig.rolling.SetConfig(rt::Context::Background(), i % 2 ? ConfigOf({"a", "b"}) : ConfigOf({"c"})));
  }
  stop = true;
  reader.join();
  // Every report describes one whole configuration.
  for (auto& names : seen) {
    EXPECT_TRUE((names.empty() || names == std::set<std::string>{"a", "b"} || names == std::set<std::string>{"c"}));
  }
}

}  // namespace
}  // namespace pivra::agent

#include "agent/config_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "domain/config/defaults.h"
#include "domain/config/invalid_config.h"
#include "rt/mailbox.h"
#include "self_signed.h"
#include "support/hostile_yaml.h"
#include "support/json_log.h"

namespace pivra::agent {
namespace {

using namespace std::chrono_literals;

// SIGHUP must reach the hub's signalfd, so it is blocked before any thread
// starts.
const bool signalsBlocked = (rt::BlockSignals(), true);

const std::string kOneSource =
    "sinks: {out: {type: hec, url: 'https://h', token: t}}\n"
    "sources: {a: {type: file, include: [/var/log/a], sink: out}}\n";
const std::string kTwoSources =
    "sinks: {out: {type: hec, url: 'https://h', token: t}}\n"
    "sources: {a: {type: file, include: [/var/log/a], sink: out}, b: {type: file, include: [/var/log/b], sink: out}}\n";
const std::string kTwoWarnings =
    "flags: {allowInsecureHTTP: true}\nsinks: {h: {type: hec, url: 'http://h', token: t, tls: {insecure: true}}}\n";

// Counts set-ups and the sources of the running generation. A source named
// "unbindable" makes the set-up fail, and so does every set-up while
// `refused` holds.
struct FakeState {
  std::mutex mu;
  int setups = 0;
  bool refused = false;
  std::set<std::string> running;
};

class FakePipelines final : public Pipelines {
 public:
  explicit FakePipelines(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  Error SetupPipelines(const rt::Context&, rt::TaskGroup&, const std::map<std::string, config::Source>& sources,
                       const std::map<std::string, config::Sink>&, const config::Settings&) override {
    std::lock_guard lk(s_->mu);
    s_->setups++;
    if (sources.contains("unbindable")) return Error::New("could not bind");
    if (s_->refused) return Error::New("wrong magic value");
    for (auto& [name, _] : sources) s_->running.insert(name);
    return {};
  }
  void Drain() override {
    std::lock_guard lk(s_->mu);
    s_->running.clear();
  }
  domain::PipelineReport Report(const rt::Context&) override { return {}; }

 private:
  std::shared_ptr<FakeState> s_;
};

// The problems behind a refused text, for failure messages.
std::string Why(const Error& err) {
  auto* invalid = err.As<config::ErrInvalidConfig>();
  return invalid ? invalid->problems().String() : err.Message();
}

// Polls cond with a generous limit, so that a broken loop fails the test
// instead of hanging it.
template <class F>
bool Eventually(F cond) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class ConfigLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { config::InitDefaults(); }

  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "config_loop_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.yaml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& text) { WriteWhole(path_, text); }
  // Written aside and renamed into place, as an operator's tools do: a
  // SIGHUP still being handled never reads a file half written.
  static void WriteWhole(const std::string& path, const std::string& text) {
    std::ofstream(path + ".new", std::ios::trunc) << text;
    std::filesystem::rename(path + ".new", path);
  }

  pivralog::Logger Log() const { return pivralog::Logger(log_, pivralog::Level::Trace); }

  RollingPipelinesController NewRolling() {
    return RollingPipelinesController(std::make_unique<FakePipelines>(state_), "", Log());
  }

  int Setups() {
    std::lock_guard lk(state_->mu);
    return state_->setups;
  }
  std::set<std::string> Running() {
    std::lock_guard lk(state_->mu);
    return state_->running;
  }
  void Refuse(bool refused) {
    std::lock_guard lk(state_->mu);
    state_->refused = refused;
  }

  std::string dir_, path_;
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  std::shared_ptr<testing::JSONLogCapture> log_ = std::make_shared<testing::JSONLogCapture>();
};

// A runner that offers scripted texts one at a time and keeps the outcomes.
class ScriptedRunner final : public ConfigStringRunnable {
 public:
  explicit ScriptedRunner(std::vector<std::string> texts, Error endWith = {})
      : texts_(std::move(texts)), endWith_(std::move(endWith)) {}

  Error Run(const rt::Context& ctx, const ApplyFunc& apply) override {
    for (auto& t : texts_) {
      apply(ctx, t, [this](const std::string& text, const std::string& err) { outcomes_.TrySend({text, err}); });
      auto outcome = outcomes_.Receive(ctx);
      if (!outcome) return {};
      results.push_back(*outcome);
    }
    if (endWith_) return endWith_;
    auto r = rt::SleepFor(ctx, std::chrono::hours(24));
    (void)r;
    return {};
  }

  std::vector<std::pair<std::string, std::string>> results;  // read after Run

 private:
  std::vector<std::string> texts_;
  Error endWith_;
  rt::Mailbox<std::pair<std::string, std::string>> outcomes_{1};
};

TEST_F(ConfigLoopTest, OutcomesOfEachKindOfText) {
  auto parsed = ParseConfig(kOneSource, false, false, false, Log());
  ASSERT_TRUE(parsed) << Why(parsed.error());
  auto rolling = NewRolling();
  ASSERT_FALSE(rolling.SetConfig(rt::Context::Background(), *parsed->localPipelineConfig));

  const std::string unbindable =
      "sinks: {out: {type: hec, url: 'https://h', token: t}}\n"
      "sources: {unbindable: {type: file, include: [/x], sink: out}}\n";
  ScriptedRunner runner(
      {kTwoSources, "bogus: 1\n", "sources: [\n", kOneSource, "logLevel: debug\n" + kOneSource, unbindable},
      Error::New("runner gave up"));
  Management loop(runner, Log());
  Error err = loop.Run(rt::WithTimeout(rt::Context::Background(), 60s).first, parsed->context, rolling);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "runner gave up");

  const std::string problems = "  - bogus: invalid field (Error)\n";
  ASSERT_EQ(runner.results.size(), 6u);
  EXPECT_EQ(runner.results[0], std::pair(kTwoSources, std::string()));
  EXPECT_EQ(runner.results[1], std::pair(std::string(), "There are problems in the config:\n\n" + problems));
  EXPECT_EQ(runner.results[2].first, "");
  EXPECT_EQ(runner.results[2].second.rfind("Could not read and parse the config: yaml: ", 0), 0u)
      << runner.results[2].second;
  EXPECT_EQ(runner.results[3], std::pair(kOneSource, std::string()));
  // A static key changed: applied (its pipelines are unchanged), with a
  // warning that the key needs a restart.
  EXPECT_EQ(runner.results[4].second, "");
  auto restart = log_->With("Changes to these settings take effect only after a restart");
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_EQ(restart[0]["keys"], nlohmann::json::array({"logLevel"}));
  EXPECT_EQ(runner.results[5], std::pair(unbindable, std::string("Could not apply the config: could not bind")));

  // A rejected text applies the empty configuration, so the later valid
  // one is a change: a, a+b, (none), (none again: unchanged), a, (a again:
  // unchanged), unbindable.
  EXPECT_EQ(Setups(), 5);
  EXPECT_TRUE(Running().empty());
  auto invalid = log_->With("There were problems with the config:\n\n" + problems);
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["level"], "error");
  EXPECT_EQ(log_->With("Could not parse the config").size(), 1u);
  auto notApplied = log_->With("Could not apply the config");
  ASSERT_EQ(notApplied.size(), 1u);
  EXPECT_EQ(notApplied[0]["error"], "could not bind");
}

TEST_F(ConfigLoopTest, EndsWithoutErrorWhenTheContextEnds) {
  auto parsed = ParseConfig(kOneSource, false, false, false, Log());
  ASSERT_TRUE(parsed) << Why(parsed.error());
  auto rolling = NewRolling();
  ScriptedRunner runner({kTwoSources});
  Management loop(runner, Log());
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  std::thread stopper([&] {
    EXPECT_TRUE(Eventually([&] { return Running().size() == 2; }));
    cancel();
  });
  EXPECT_FALSE(loop.Run(ctx, parsed->context, rolling));
  stopper.join();
}

// The real loader, reloading on real SIGHUPs.
class LoaderTest : public ConfigLoopTest {
 protected:
  void SetUp() override {
    ConfigLoopTest::SetUp();
    auto hub = rt::SignalHub::Open();
    ASSERT_TRUE(hub) << hub.error().Message();
    hub_ = std::move(*hub);
  }

  // Sends SIGHUP until cond holds: the loader may not have subscribed yet,
  // and a signal nobody waits for is dropped.
  template <class F>
  bool HupUntil(F cond) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      kill(getpid(), SIGHUP);
      for (int i = 0; i < 20; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
      }
    }
    return cond();
  }

  size_t Count(const std::string& message) { return log_->With(message).size(); }

  std::unique_ptr<rt::SignalHub> hub_;
};

TEST_F(LoaderTest, ReloadsChangedFilesOnly) {
  Write(kOneSource);
  auto loader = NewLocalFileLoader(path_, Log());
  ASSERT_TRUE(loader) << loader.error().Message();
  EXPECT_EQ((*loader)->ConfigString(), kOneSource);
  (*loader)->SetSignalHub(hub_.get());
  auto parsed = ParseConfig((*loader)->ConfigString(), false, false, false, Log());
  ASSERT_TRUE(parsed) << Why(parsed.error());
  auto rolling = NewRolling();
  ASSERT_FALSE(rolling.SetConfig(rt::Context::Background(), *parsed->localPipelineConfig));

  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  Management loop(**loader, Log());
  Error result;
  std::thread running([&] { result = loop.Run(ctx, parsed->context, rolling); });

  // Unchanged: only the info line.
  ASSERT_TRUE(HupUntil([&] { return Count("Received signal to reload config") > 0; }));
  EXPECT_EQ(Count("Pipeline config update requested"), 1u);  // the initial one

  // A source added: a new generation with both.
  Write(kTwoSources);
  ASSERT_TRUE(HupUntil([&] { return Running() == std::set<std::string>{"a", "b"}; }));
  EXPECT_EQ(Setups(), 2);

  // A trailing blank line is a new text, which changes no pipeline.
  Write(kTwoSources + "\n");
  ASSERT_TRUE(HupUntil([&] { return Count("Pipeline config was unchanged") > 0; }));
  EXPECT_EQ((*loader)->Path(), path_);

  // An unreadable file: logged, the pipelines stay.
  std::filesystem::remove(path_);
  ASSERT_TRUE(HupUntil([&] { return Count("could not read config file") > 0; }));
  auto unreadable = log_->With("could not read config file")[0];
  EXPECT_EQ(unreadable["level"], "error");
  EXPECT_EQ(unreadable["path"], path_);
  EXPECT_NE(unreadable["error"].get<std::string>().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(Running(), (std::set<std::string>{"a", "b"}));

  cancel();
  running.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(Setups(), 2);
}

// A CA file renewed in place, as the run step wires the loader: a SIGHUP
// with the text unchanged replaces the generation when a named file
// changed, and only then; a named file that cannot be read keeps what runs;
// a text changed to no other configuration still counts a changed file. A
// renewal whose set-up fails is tried again until the pipelines run, even
// once the file is put back as it was.
TEST_F(LoaderTest, AChangedNamedFileIsAChangedConfiguration) {
  const std::string ca = dir_ + "/ca.pem";
  const std::string text = "sinks: {out: {type: hec, url: 'https://h', token: t, tls: {caFile: " + ca + "}}}\n"
                           "sources: {a: {type: file, include: [/var/log/a], sink: out}}\n";
  std::map<std::string, std::string> pems;
  for (const char* name : {"first", "second", "third", "fourth"}) {
    pems[name] = testing::SelfSignedPEM(dir_, name);
    ASSERT_FALSE(pems[name].empty()) << "openssl could not make a certificate";
  }
  auto writeCA = [&](const std::string& name) { WriteWhole(ca, pems.at(name)); };
  writeCA("first");
  Write(text);
  auto loader = NewLocalFileLoader(path_, Log());
  ASSERT_TRUE(loader) << loader.error().Message();
  (*loader)->SetSignalHub(hub_.get());
  auto parsed = ParseConfig((*loader)->ConfigString(), false, false, false, Log());
  ASSERT_TRUE(parsed) << Why(parsed.error());
  auto rolling = NewRolling();
  ASSERT_FALSE(rolling.SetConfig(rt::Context::Background(), *parsed->localPipelineConfig));
  Management loop(**loader, Log());
  (*loader)->SetOnUnchanged([&loop](auto judged) { loop.ReloadUnchanged(std::move(judged)); });
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  Error result;
  std::thread running([&] { result = loop.Run(ctx, parsed->context, rolling); });

  // Nothing changed: the next set-up below is the only one.
  ASSERT_TRUE(HupUntil([&] { return Count("Received signal to reload config") > 0; }));
  writeCA("second");
  ASSERT_TRUE(HupUntil([&] { return Setups() == 2; }));
  auto renewed = log_->With("Files named by the config changed");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0]["paths"], nlohmann::json::array({ca}));
  EXPECT_EQ(Running(), std::set<std::string>{"a"});

  // Gone: logged with its path, and what runs stays.
  std::filesystem::remove(ca);
  const std::string unusable = "A file named by the config cannot be used; the pipelines stay as they are";
  ASSERT_TRUE(HupUntil([&] { return Count(unusable) > 0; }));
  auto line = log_->With(unusable)[0];
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["path"], ca);
  EXPECT_EQ(line["error"], "open " + ca + ": no such file or directory");
  EXPECT_EQ(Running(), std::set<std::string>{"a"});

  // Back as it was applied: nothing to do. Then a trailing blank line, no
  // other configuration, with the file renewed: a changed configuration.
  writeCA("second");
  const size_t hups = Count("Received signal to reload config");
  ASSERT_TRUE(HupUntil([&] { return Count("Received signal to reload config") > hups; }));
  // A SIGHUP sent before the file was back may have been taken after the
  // line above: counted from here, the file is there.
  const size_t unusableLines = Count(unusable);
  // Both taken before the next step: the new text and the renewed file.
  const size_t updates = Count("Pipeline config update requested");
  Write(text + "\n");
  writeCA("third");
  ASSERT_TRUE(HupUntil([&] { return Setups() == 3 && Count("Pipeline config update requested") > updates; }));
  // A SIGHUP taken before the new text was written may have set up the
  // renewed file while the text's own update still runs, reading the files
  // again: a verdict taken after this point comes after it, in order.
  const size_t verdicts = Count("Pipeline config was unchanged");
  ASSERT_TRUE(HupUntil([&] { return Count("Pipeline config was unchanged") > verdicts; }));
  EXPECT_EQ(Setups(), 3);
  EXPECT_EQ(log_->With("Files named by the config changed").size(), 2u);
  EXPECT_EQ(Count(unusable), unusableLines);

  // A renewal whose set-up fails leaves nothing running: it is tried again
  // as a failed start is, here at the next SIGHUP, with the file unchanged.
  Refuse(true);
  writeCA("fourth");
  ASSERT_TRUE(HupUntil([&] { return Count("Could not apply the configuration") > 0; }));
  EXPECT_EQ(log_->With("Could not apply the configuration")[0]["error"], "wrong magic value");
  EXPECT_TRUE(Running().empty());
  Refuse(false);
  ASSERT_TRUE(HupUntil([&] { return Running() == std::set<std::string>{"a"}; }));

  // Again, the renewal undone before the next try: the file as the last
  // generation that ran had it is no "unchanged" configuration while
  // nothing runs.
  Refuse(true);
  writeCA("third");
  const size_t failures = Count("Could not apply the configuration");
  ASSERT_TRUE(HupUntil([&] { return Count("Could not apply the configuration") > failures; }));
  EXPECT_TRUE(Running().empty());
  writeCA("fourth");
  Refuse(false);
  ASSERT_TRUE(HupUntil([&] { return Running() == std::set<std::string>{"a"}; }));

  cancel();
  running.join();
  EXPECT_FALSE(result) << result.Message();
}

// Whatever makes a file invalid, a key nobody reads or texts that expand
// past their budget, it ends the same way.
TEST_F(LoaderTest, AnInvalidFileStopsThePipelinesAndEndsTheLoop) {
  // Set before the loop's threads start, and for this test only.
  ASSERT_EQ(setenv("PIVRA_TEST_KIB", std::string(1024, 'x').c_str(), 1), 0);
  struct Case {
    const char* name;
    std::string text, problem;
  } cases[] = {
      {"unknown key", kOneSource + "bogus: 1\n", "bogus: invalid field"},
      // Logged and reported with its control bytes spelt out.
      {"unknown key with control bytes", kOneSource + "\"bad\\e]0;T\\akey\": 1\n",
       R"(bad\x1b]0;T\akey: invalid field)"},
      // 12 copies of 1 MiB once expanded: the ninth passes 8 MiB.
      {"expanded past the limit", pivra::testing::AliasedReferences("PIVRA_TEST_KIB", 1024, 12),
       "sources.f.include.8: the texts with their environment variables expanded come to more than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(kOneSource);
    auto loader = NewLocalFileLoader(path_, Log());
    ASSERT_TRUE(loader);
    (*loader)->SetSignalHub(hub_.get());
    auto parsed = ParseConfig(kOneSource, false, false, false, Log());
    ASSERT_TRUE(parsed) << Why(parsed.error());
    auto rolling = NewRolling();
    ASSERT_FALSE(rolling.SetConfig(rt::Context::Background(), *parsed->localPipelineConfig));

    Write(c.text);
    Management loop(**loader, Log());
    Error result;
    std::atomic<bool> ended{false};
    std::thread running([&] {
      result = loop.Run(rt::WithTimeout(rt::Context::Background(), 60s).first, parsed->context, rolling);
      ended = true;
    });
    EXPECT_TRUE(HupUntil([&] { return ended.load() || Running().contains("f"); }));
    running.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result.Message(), "There are problems in the config:\n\n  - " + c.problem + " (Error)\n");
    EXPECT_EQ(Count("There were problems with the config:\n\n  - " + c.problem + " (Error)\n"), 1u);
    EXPECT_TRUE(Running().empty());
  }
  unsetenv("PIVRA_TEST_KIB");
}

// The reload reads no more than the reader takes: an endless file is refused
// at once and the running pipelines stay.
TEST_F(LoaderTest, AFileLongerThanTheReaderTakesIsRefusedOnReload) {
  Write(kOneSource);
  auto loader = NewLocalFileLoader(path_, Log());
  ASSERT_TRUE(loader) << loader.error().Message();
  (*loader)->SetSignalHub(hub_.get());
  auto parsed = ParseConfig(kOneSource, false, false, false, Log());
  ASSERT_TRUE(parsed) << Why(parsed.error());
  auto rolling = NewRolling();
  ASSERT_FALSE(rolling.SetConfig(rt::Context::Background(), *parsed->localPipelineConfig));

  std::filesystem::remove(path_);
  std::filesystem::create_symlink("/dev/zero", path_);
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  Management loop(**loader, Log());
  Error result;
  std::thread running([&] { result = loop.Run(ctx, parsed->context, rolling); });
  ASSERT_TRUE(HupUntil([&] { return Count("could not read config file") > 0; }));
  EXPECT_EQ(log_->With("could not read config file")[0]["error"],
            "yaml: the text is 8388609 bytes, more than the limit of 8388608 bytes");
  EXPECT_EQ(Running(), std::set<std::string>{"a"});
  cancel();
  running.join();
  EXPECT_FALSE(result) << result.Message();
}

// The start as the run step makes it when the set-up fails: the loader over
// the file, and the loop told to try the start configuration again, on a
// fake clock that only the test moves.
class RetryTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    if (HasFatalFailure()) return;
    Write(kOneSource);
    auto loader = NewLocalFileLoader(path_, Log());
    ASSERT_TRUE(loader) << loader.error().Message();
    loader_ = std::move(*loader);
    loader_->SetSignalHub(hub_.get());
    auto parsed = ParseConfig(loader_->ConfigString(), false, false, false, Log());
    ASSERT_TRUE(parsed) << Why(parsed.error());
    parsed_ = std::move(*parsed);
    Refuse(true);
    ASSERT_TRUE(rolling_.SetConfig(rt::Context::Background(), *parsed_->localPipelineConfig));
    loop_ = std::make_unique<Management>(*loader_, Log());
    loop_->RetrySetup(*parsed_->localPipelineConfig);
    loader_->SetOnUnchanged([this](auto judged) { loop_->ReloadUnchanged(std::move(judged)); });
    std::tie(ctx_, cancel_) = rt::WithCancel(rt::Context::Background());
    running_ = std::thread([this] {
      result_ = loop_->Run(rt::WithClock(ctx_, clock_), parsed_->context, rolling_);
      ended_ = true;
    });
  }
  void TearDown() override {
    Stop();
    LoaderTest::TearDown();
  }

  // Ends the loop without moving the clock.
  void Stop() {
    if (cancel_) cancel_();
    if (running_.joinable()) running_.join();
  }

  size_t Failures() { return Count("Could not apply the configuration"); }

  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::unique_ptr<LocalFileLoader> loader_;
  std::optional<ParsedStartConfig> parsed_;
  RollingPipelinesController rolling_ = NewRolling();
  std::unique_ptr<Management> loop_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::thread running_;
  std::atomic<bool> ended_{false};
  Error result_;
};

TEST_F(RetryTest, AFailedStartSetUpIsTriedAgainEveryMinuteUntilItRuns) {
  // One failed try a minute, each with its error line.
  for (size_t tries = 1; tries <= 2; tries++) {
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    clock_->Advance(kSetupRetryDelay - 1s);
    EXPECT_EQ(Failures(), tries - 1);
    clock_->Advance(1s);
    ASSERT_TRUE(Eventually([&] { return Failures() == tries; })) << tries;
  }
  EXPECT_EQ(Setups(), 3);
  auto failed = log_->With("Could not apply the configuration");
  EXPECT_EQ(failed[1]["level"], "error");
  EXPECT_EQ(failed[1]["error"], "wrong magic value");

  // Mended: the next try runs it, and the tries stop.
  Refuse(false);
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(kSetupRetryDelay);
  ASSERT_TRUE(Eventually([&] { return Running() == std::set<std::string>{"a"}; }));
  ASSERT_TRUE(Eventually([&] { return clock_->Waiters() == 0; })) << "a try is still pending";
  clock_->Advance(10 * kSetupRetryDelay);
  EXPECT_EQ(Setups(), 4);
  EXPECT_EQ(Failures(), 2u);
  EXPECT_FALSE(ended_);
}

TEST_F(RetryTest, ASighupTriesAFailedStartSetUpAtOnceWithTheFileUnchanged) {
  ASSERT_TRUE(HupUntil([&] { return Failures() > 0; }));
  Refuse(false);
  ASSERT_TRUE(HupUntil([&] { return Running() == std::set<std::string>{"a"}; }));
  ASSERT_TRUE(Eventually([&] { return clock_->Waiters() == 0; })) << "a try is still pending";

  // Running now: an unchanged file waits again, as at any reload. A text
  // queued behind such a SIGHUP shows that it left no try behind.
  const size_t requested = Count("Pipeline config update requested");
  const size_t hups = Count("Received signal to reload config");
  ASSERT_TRUE(HupUntil([&] { return Count("Received signal to reload config") > hups; }));
  Write(kTwoSources);
  ASSERT_TRUE(HupUntil([&] { return Running() == std::set<std::string>{"a", "b"}; }));
  EXPECT_EQ(Count("Pipeline config update requested"), requested + 1);
  EXPECT_FALSE(ended_);
}

// A pending try holds up no stop: the clock never moves here.
TEST_F(RetryTest, AStopWhileATryIsPendingEndsTheLoopAtOnce) {
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  Stop();
  EXPECT_FALSE(result_) << result_.Message();
  EXPECT_EQ(Failures(), 0u);
}

TEST_F(RetryTest, ARefusedFileAtTheSighupEndsTheLoopAsAnyReloadDoes) {
  Write(kOneSource + "bogus: 1\n");
  ASSERT_TRUE(HupUntil([&] { return ended_.load(); }));
  Stop();
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_.Message(), "There are problems in the config:\n\n  - bogus: invalid field (Error)\n");
  EXPECT_EQ(Setups(), 1);
}

TEST(LocalFileLoader, AReadThatWaitsForAWriterEndsWithTheContext) {
  char tmpl[] = "/tmp/loader-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string fifo = std::string(tmpl) + "/agent.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto loader = NewLocalFileLoader(fifo, {}, ctx);
  canceller.join();
  std::filesystem::remove_all(tmpl);
  ASSERT_FALSE(loader);
  EXPECT_EQ(loader.error().Message(), "read " + fifo + ": operation canceled");
}

TEST(LocalFileLoader, AMissingFileIsAnError) {
  auto loader = NewLocalFileLoader("/nonexistent/agent.yaml", {});
  ASSERT_FALSE(loader);
  EXPECT_EQ(loader.error().Message(), "open /nonexistent/agent.yaml: no such file or directory");
}

TEST_F(ConfigLoopTest, ParseConfigAtStart) {
  auto none = ParseConfig(kTwoWarnings, false, false, false, Log());
  ASSERT_TRUE(none) << none.error().Message();
  ASSERT_TRUE(none->localPipelineConfig);
  EXPECT_TRUE(none->localPipelineConfig->sinks.contains("h"));
  EXPECT_FALSE(none->context.isManaged());
  auto warned = log_->With("There are warnings about the configuration file.");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  ASSERT_EQ(warned[0]["warnings"].size(), 2u);
  EXPECT_EQ(warned[0]["warnings"][1], "allowInsecureHTTP: insecure configuration flag is enabled (Informational)");

  auto full = ParseConfig("fleetManagement: {mode: full, url: 'https://f'}\n", false, false, false, Log());
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_FALSE(full->localPipelineConfig);
  EXPECT_TRUE(full->context.isManaged());
  EXPECT_EQ(full->staticConfig.fleetManagement.FleetManagementMode(), "full");

  // The switch given by the caller counts like the file's flag.
  auto plain = "sinks: {h: {type: hec, url: 'http://h', token: t}}\n";
  auto refused = ParseConfig(plain, false, false, false, Log());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().As<config::ErrInvalidConfig>(), nullptr);
  EXPECT_TRUE(ParseConfig(plain, true, false, false, Log()));

  EXPECT_EQ(log_->With("There are warnings about the configuration file.").size(), 1u);
}

TEST_F(ConfigLoopTest, ExperimentalFeatures) {
  EnableExperimentalFeatures({{"certpinning", false}, {"warp", true}}, Log());
  EXPECT_FALSE(ExperimentalCertPinning());
  EXPECT_EQ(log_->Messages("error"), std::vector<std::string>{"Invalid experimental feature: warp"});
  EnableExperimentalFeatures({{"certpinning", true}}, Log());
  EXPECT_TRUE(ExperimentalCertPinning());
  EnableExperimentalFeatures({{"certpinning", false}}, Log());
  EXPECT_TRUE(ExperimentalCertPinning()) << "nothing turns the switch off";
}

}  // namespace
}  // namespace pivra::agent

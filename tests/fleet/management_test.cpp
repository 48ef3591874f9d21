/*
 * Runs the management loop against a fake fleet service over HTTP and checks what it sends, logs,
 * stores and applies. The fixture builds the fake and the signal hub, Make puts a client and a
 * Management on top, and Start runs the loop on a second thread under a fake clock. A test then
 * sets the fake's next answers, moves the clock to release one poll, and waits for the requests or
 * texts that follow. Answers therefore have to be set before the clock moves, and the clock may
 * move only once the loop has armed its timer. Small tests without the fixture cover error
 * bookkeeping, back-off steps, the poll interval and construction.
 */
#include "fleet/management.h"

#include "fleet/construction.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "support/fake_fleet.h"
#include "support/json_log.h"
#include "support/tempdir.h"
#include "pivralog/setup.h"
#include "x/gofmt.h"

namespace pivra::fleet {
namespace {

using namespace std::chrono_literals;
using pivra::testing::FakeFleet;
using pivra::testing::FleetEndpoint;
using pivra::testing::FleetPollState;

// SIGHUP must reach the hub's signalfd, so it is blocked before any thread
// starts.
const bool signalsBlocked = (rt::BlockSignals(), true);

// Real time, not fake-clock time: the limit for waiting on another thread. Waits return as soon as
// their condition holds, so the full ten seconds pass only in a failing test.
constexpr auto kWait = 10000ms;

// Polls `done` every 5 ms until it holds (true) or `limit` has passed.
template <class F>
bool PollFor(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the deadline, so one that already holds gives true even with a
  // limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// An apply function that records the texts and answers each through the
// result function it was given, as the configuration loop does.
struct Applier {
  // Guards the fields below once the loop runs. Tests set errorText and hold before Start, when no
  // other thread uses them yet.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  size_t entered = 0;     // apply calls begun
  std::string errorText;  // the outcome given to every text
  bool hold = false;      // apply waits until released (a busy config loop)

  ApplyFunc Func() {
    return [this](const rt::Context& ctx, const std::string& text, ResultFunc onResult) {
      std::unique_lock lk(mu);
      // Counted before the hold, so WaitEntered can see a call that is stuck inside apply.
      entered++;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold || ctx.Done(); });
      // Copied under the lock, because the result function below runs with the lock released and
      // may take its time without blocking Texts or Release.
      const std::string err = errorText;
      lk.unlock();
      // Exactly one side carries the outcome for a non-empty text: an accepted text comes back
      // with an empty error, a rejected one as an empty text with the error.
      if (onResult) onResult(err.empty() ? text : "", err);
      // Recorded once the result is on its way.
      lk.lock();
      texts.push_back(text);
      cv.notify_all();
    };
  }
  // Lets the waiting call go, and later calls pass straight through because hold stays false.
  void Release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu);
    return texts;
  }
  bool WaitEntered(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return entered >= n; });
  }
  // Once this is true, the result function has already returned for the first n texts, which
  // WaitEntered does not promise.
  bool WaitTexts(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return texts.size() >= n; });
  }
};

// Tests call Make and then Start, or start Run themselves with a context of their own when they
// loop over cases. TearDown ends whatever is still running before the members are destroyed.
struct ManagementTest : ::testing::Test {
  void SetUp() override {
    NewFleet();
    auto hub_ = rt::SignalHub::Open();
    ASSERT_TRUE(hub_);
    hub = std::move(*hub_);
  }
  void TearDown() override { Stop(); }

  // A fresh service (for tables of cases).
  void NewFleet() {
    // The new fake replaces the old one, so a client made earlier points at a service that is
    // gone; Make has to follow.
    auto f = FakeFleet::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fleet = std::move(*f);
  }

  // A client of the fake and a Management over it, with `token` in memory.
  void Make(std::string token, std::optional<AutoEnrollmentOptions> ae = std::nullopt) {
    auto c = fleetapi::Client::NewClient(fleet->URL(), false,
                                         {xhttp::WithAllowInsecureHTTP(true, pivralog::Logger())});
    ASSERT_TRUE(c) << c.error().Message();
    ManagementSettings s;
    // Only the path is handed over; the directory need not exist yet.
    s.fleetDirectory = fleetDir;
    s.client = std::shared_ptr<fleetapi::Client>(std::move(*c));
    s.accessToken = std::move(token);
    s.mode = "full";
    s.autoEnrollmentOptions = std::move(ae);
    s.logger = pivralog::Logger(log, pivralog::Level::Debug);
    // The enrollment test expects this ID among the fake's enrolled machines.
    s.machineID = [] { return std::string("machine-1"); };
    m = std::make_unique<Management>(std::move(s));
    // The fixture keeps ownership of the hub and passes a plain pointer, so the hub has to outlive
    // the run.
    m->SetSignalHub(hub.get());
  }

  void Start() {
    result = std::async(std::launch::async, [this] { return m->Run(ctx, applier.Func()); });
  }
  void Stop() {
    // Cancel comes first, since a healthy Run ends only through its context and the wait would
    // hang. The future is not valid when nothing was started or when get() already took the
    // result, and then there is nothing to wait for.
    cancel();
    if (result.valid()) result.wait();
  }
  // Run's error once it ended by itself.
  Error Ended() {
    // A run that does not end gives an ordinary error, so the caller's message check fails instead
    // of the test hanging. Otherwise get() uses up the future, and Stop later skips its wait.
    if (result.wait_for(kWait) != std::future_status::ready) return Error::New("still running");
    return result.get();
  }

  // The poll timer is armed for exactly d: nothing polls before, one poll
  // after.
  void ExpectNextPollAfter(rt::Duration d) {
    const size_t n = fleet->Count(FleetEndpoint::kPoll);
    // Advancing before the timer is armed would be lost: the timer would count from the later time
    // and the expected poll would not come.
    ASSERT_TRUE(clock->WaitForWaiters(1));
    // For d = 4s the clock moves 3.999s, where no poll may have come, and then the last
    // millisecond releases it.
    clock->Advance(d - 1ms);
    EXPECT_EQ(fleet->Count(FleetEndpoint::kPoll), n) << "polled before " << x::FormatDuration(d);
    clock->Advance(1ms);
    ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPoll, n + 1, kWait)) << x::FormatDuration(d);
  }

  std::string Bearer(const pivra::testing::FleetRequest& r) { return r.HeaderValue("Authorization").value_or(""); }

  size_t Logged(std::string_view message) { return log->With(message).size(); }
  // True once `message` was logged n times.
  bool WaitLogged(std::string_view message, size_t n = 1) {
    return PollFor(kWait, [&] { return Logged(message) >= n; });
  }

  pivra::testing::TempDir dir{"mgmt"};
  // Not created by the fixture. The enrollment test checks the mode of the directory the run
  // makes, and the refresh test puts a plain file in its place.
  std::string fleetDir = (dir.path() / "data" / "fleet").string();
  std::unique_ptr<FakeFleet> fleet;
  std::unique_ptr<rt::SignalHub> hub;
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  // Built from clock, so clock has to be declared above it; ctx and cancel below are taken from
  // this pair. Carrying the clock in the context is what puts the loop's timers under the test's
  // control.
  std::pair<rt::Context, rt::CancelFunc> cc = rt::WithCancel(rt::WithClock(rt::Context(), clock));
  rt::Context ctx = cc.first;
  rt::CancelFunc cancel = cc.second;
  std::shared_ptr<pivra::testing::JSONLogCapture> log = std::make_shared<pivra::testing::JSONLogCapture>();
  Applier applier;
  std::unique_ptr<Management> m;
  // Declared last and so destroyed first: a future from std::async waits in its destructor, and
  // everything Run uses still exists then.
  std::future<Error> result;
};

TEST(ManagementErrorsTest, OrderAndPendingPush) {
  managementErrors e;
  EXPECT_TRUE(e.errors().empty());
  EXPECT_FALSE(e.pendingPush());
  // The setters run in the reverse of the list expected below, so the order must come from the
  // kind of error and not from the order of the calls.
  e.setReportConfigResult("report");
  e.setRefreshResult("refresh");
  e.setPollResult("poll");
  e.setPullResult("pull");
  e.setConfigResult("config");
  // Poll comes before refresh.
  EXPECT_EQ(e.errors(), (std::vector<std::string>{"config", "pull", "poll", "refresh", "report"}));
  EXPECT_TRUE(e.pendingPush());
  e.clearPendingPush();
  e.setPollResult("poll");  // the same text: no change
  EXPECT_FALSE(e.pendingPush());
  // An empty text removes the entry, and that counts as a change: the service has to be told that
  // the error is gone.
  e.setPollResult("");
  EXPECT_TRUE(e.pendingPush());
  EXPECT_EQ(e.errors(), (std::vector<std::string>{"config", "pull", "refresh", "report"}));
}

TEST(BackoffTest, DoublesFromOneSecondUpToAMinute) {
  backoff b;
  std::vector<int64_t> waits;
  waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.Duration()).count());
  for (int i = 0; i < 9; i++) {
    b.Failed();
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.Duration()).count());
  }
  // The first value is read before any failure. After n failures the wait is 2^(n-1) seconds, so
  // the sixth gives 32, and the seventh would give 64 but is capped at 60.
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 1, 2, 4, 8, 16, 32, 60, 60, 60}));
  for (int i = 0; i < 200; i++) b.Failed();  // far past the shift's range
  EXPECT_EQ(b.Duration(), 60s);
  b.Reset();
  EXPECT_EQ(b.Duration(), 1s);
}

TEST(PollIntervalTest, KeepsTheOneSecondFloor) {
  struct Case {
    rt::Duration in, want;
  };
  // Zero, negative and sub-second values are raised to one second. The largest duration has to
  // pass through unchanged, which arithmetic on it could easily overflow.
  for (auto c : {Case{0s, 1s}, Case{-5s, 1s}, Case{999ms, 1s}, Case{3s, 3s},
                 Case{rt::Duration::max(), rt::Duration::max()}}) {
    EXPECT_EQ(PollInterval(c.in), c.want) << c.in.count();
  }
}

TEST_F(ManagementTest, StoredTokenWithAutoEnrollmentPollsTwiceAtStart) {
  const std::string token = fleet->IssueToken();
  Make(token, AutoEnrollmentOptions{"install", std::nullopt, false});
  Start();
  // Both polls come without the clock moving: the first tries the stored token, the second is the
  // loop's own first poll.
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPoll, 2, kWait));
  auto polls = fleet->Requests(FleetEndpoint::kPoll);
  EXPECT_EQ(fleet->Count(FleetEndpoint::kEnroll), 0u);
  for (const auto& p : polls) EXPECT_EQ(Bearer(p), "Bearer " + token);
  EXPECT_NE(polls[0].body.find(R"("serverState":"")"), std::string::npos) << polls[0].body;
  EXPECT_NE(polls[1].body.find(R"("serverState":"")"), std::string::npos) << polls[1].body;
  // A later poll sends back the pulled state.
  fleet->SetConfig("sources: {}\n", "state-1");
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPull, 1, kWait));
  // A poll is sent before the pull it leads to, so the new state can show only in the poll after
  // that one.
  ExpectNextPollAfter(1s);
  EXPECT_EQ(fleet->LastPoll()->first, "state-1");
  EXPECT_EQ(fleet->LastPoll()->second, "full");
}

TEST_F(ManagementTest, AutoEnrollmentStoresTheToken) {
  struct Case {
    std::string name;
    bool storedTokenRevoked;  // else no token stored
    std::string logLine;
  };
  for (const Case& c : {Case{"none stored", false, "No access token stored. Performing enrollment."},
                        Case{"revoked", true, "Existing access token was unauthorized. Performing re-enrollment."}}) {
    SCOPED_TRACE(c.name);
    NewFleet();
    // A fresh capture starts the log counts at zero for each case. It has to be in place before
    // Make, which hands it to the logger.
    log = std::make_shared<pivra::testing::JSONLogCapture>();
    std::string stored;
    if (c.storedTokenRevoked) {
      stored = fleet->IssueToken();
      fleet->RevokeToken(stored);
    }
    Make(stored, AutoEnrollmentOptions{"install", 12, true});
    // A context per case: stop() ends this run only and leaves the fixture's ctx usable for the
    // next case.
    auto [runCtx, stop] = rt::WithCancel(ctx);
    result = std::async(std::launch::async, [&, rc = runCtx] { return m->Run(rc, applier.Func()); });
    // With a revoked token, the first poll is refused and the second carries the enrolled token.
    // With none stored there is nothing to try, so the first poll already carries it.
    ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPoll, c.storedTokenRevoked ? 2 : 1, kWait));
    // The stored token, if there is one, was issued earlier, so the last one issued is the one
    // from enrollment.
    const std::string enrolled = fleet->IssuedTokens().back();
    EXPECT_EQ(Bearer(fleet->Requests(FleetEndpoint::kPoll).back()), "Bearer " + enrolled);
    EXPECT_EQ(m->AccessToken(), enrolled);
    EXPECT_EQ(fleet->EnrolledMachines(), std::vector<std::string>{"machine-1"});
    EXPECT_EQ(Logged(c.logLine), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(fleetDir.c_str(), &st), 0);
    // The mask drops the file-type bits and keeps the permission bits. The directory is closed to
    // others, and the token file below is for its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((fleetDir + "/token.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    stop();
    // Ending through cancellation is not an error. get() also waits for Run, so nothing is still
    // using the directory when it is removed.
    EXPECT_FALSE(result.get());
    std::filesystem::remove_all(dir.path() / "data");
  }
}

TEST_F(ManagementTest, AFailedEnrollmentEndsRun) {
  fleet->Script(FleetEndpoint::kEnroll, {pivra::testing::Answer{500}});
  Make("", AutoEnrollmentOptions{"install", std::nullopt, false});
  Start();
  Error err = Ended();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("could not auto enroll: ")) << err.Message();
  // Enrollment comes before polling, and its failure is returned instead of being retried with a
  // back-off as a failed poll is.
  EXPECT_EQ(fleet->Count(FleetEndpoint::kPoll), 0u);
}

// An enrollment answer without a token fails auto-enrollment like any other
// failed enrollment: Run ends, nothing more is sent, and the stored file is
// neither written nor changed.
TEST_F(ManagementTest, AnEnrollmentAnswerWithoutATokenEndsRun) {
  auto answers = pivra::testing::AnswersLacking("accessToken", R"("t-1")");
  // A field that is present but empty is refused as well, with its own wording, so it is added to
  // the cases where the field is lacking.
  answers.push_back({"empty token", R"({"accessToken":""})"});
  for (const auto& a : answers) {
    for (const bool stored : {false, true}) {
      SCOPED_TRACE(a.name + (stored ? ", a revoked token stored" : ", no token stored"));
      NewFleet();
      std::string token;
      if (stored) {
        token = fleet->IssueToken();
        fleet->RevokeToken(token);
        std::filesystem::create_directories(fleetDir);
        // An Error that converts to false means success, so ASSERT_FALSE checks that the write
        // worked.
        ASSERT_FALSE(fleetapi::WriteTokenFile(fleetDir + "/token.json", token));
      }
      fleet->Script(FleetEndpoint::kEnroll, {pivra::testing::Answer{.status = 200, .body = a.body}});
      Make(token, AutoEnrollmentOptions{"install", std::nullopt, false});
      auto [runCtx, stop] = rt::WithCancel(ctx);
      result = std::async(std::launch::async, [&, rc = runCtx] { return m->Run(rc, applier.Func()); });
      Error err = Ended();
      stop();
      const bool empty = a.body == R"({"accessToken":""})";
      EXPECT_EQ(err.Message(), fmt::format(R"(could not auto enroll: could not decode answer: "accessToken" is {})",
                                           empty ? "empty" : "missing"));
      EXPECT_EQ(fleet->Count(FleetEndpoint::kEnroll), 1u);
      // The single poll is the one that finds the stored token revoked; without a stored token
      // none is sent.
      EXPECT_EQ(fleet->Count(FleetEndpoint::kPoll), stored ? 1u : 0u);
      auto read = fleetapi::ReadTokenFile(fleetDir + "/token.json");
      EXPECT_EQ(read.has_value(), stored);
      if (stored && read) {
        EXPECT_EQ(*read, token);
      }
      // Clears the token file, so that the next case without a stored token really starts without
      // one.
      std::filesystem::remove_all(dir.path() / "data");
    }
  }
}

TEST_F(ManagementTest, APoll401EndsRunEvenWithAutoEnrollment) {
  const std::string token = fleet->IssueToken();
  Make(token, AutoEnrollmentOptions{"install", std::nullopt, false});
  fleet->SetPoll(FleetPollState{.pollAfterSeconds = 5});
  Start();
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPoll, 2, kWait));
  // Revoked only after both start polls were accepted, so enrollment is already behind the loop.
  // From here a 401 ends Run with ErrLostAuthorization and does not enroll again.
  fleet->RevokeToken(token);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(5s);
  Error err = Ended();
  EXPECT_TRUE(err.Is(fleetapi::ErrLostAuthorization)) << err.Message();
  EXPECT_EQ(fleet->Count(FleetEndpoint::kEnroll), 0u);
}

TEST_F(ManagementTest, PulledTextsAreAppliedOnlyWhenNew) {
  Make(fleet->IssueToken());
  fleet->SetConfig("", "s0");  // an empty first text is never applied
  Start();
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPull, 1, kWait));
  fleet->SetConfig("a: 1\n", "s1");
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPull, 2, kWait));
  // Makes sure the first text has been through apply before the same text is offered under another
  // state.
  ASSERT_TRUE(applier.WaitTexts(1));
  fleet->SetConfig("a: 1\n", "s2");  // the same text again
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPull, 3, kWait));
  // The applied text is what report-config sends.
  fleet->QueueActions({"reportConfig"});
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kReportConfig, 1, kWait));
  EXPECT_EQ(applier.Texts(), std::vector<std::string>{"a: 1\n"});
  EXPECT_EQ(fleet->ReportedConfigs(), std::vector<std::string>{"a: 1\n"});
  // The state moves on with each pull, even when its text is not applied: "s2" came with a text
  // that was already running.
  EXPECT_EQ(fleet->LastPoll()->first, "s2");
}

// A pull answer without "yaml" is a failed pull: logged and pushed, while
// the applied text and the server state stay. The next pull the service
// asks for is read afresh; an explicit empty text is still applied.
TEST_F(ManagementTest, APullWithoutItsConfigurationKeepsTheRunningOne) {
  Make(fleet->IssueToken());
  fleet->SetConfig("a: 1\n", "s1");
  Start();
  ASSERT_TRUE(applier.WaitTexts(1));
  size_t pulls = 1;
  for (const std::string body : {"null", R"({"serverState":"s2"})"}) {
    SCOPED_TRACE(body);
    // A scripted answer serves one request, after which the fake answers by itself again.
    fleet->Script(FleetEndpoint::kPull, {pivra::testing::Answer{.status = 200, .body = body}});
    // The service's state is still "s1", so the pull has to be asked for with an explicit action.
    fleet->QueueActions({"pull"});
    ExpectNextPollAfter(1s);
    ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPull, ++pulls, kWait));
    // The good pull at the start makes pulls one ahead of the failures: after the second bad body
    // it is 3 and two log lines are expected.
    ASSERT_TRUE(WaitLogged("Could not pull from fleet management", pulls - 1));
  }
  const std::string want = R"(Could not pull from fleet management: could not decode answer: "yaml" is missing)";
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPush, 1, kWait));
  EXPECT_EQ(fleet->Pushes().front(), std::vector<std::string>{want});
  // Both failures produce the same text for the same kind of error, so it is held once.
  EXPECT_EQ(m->Errors(), std::vector<std::string>{want});
  ExpectNextPollAfter(1s);
  // The second bad body carried "s2", but a failed pull must not take over even the state it did
  // contain. Otherwise the service would believe its configuration had arrived.
  EXPECT_EQ(fleet->LastPoll()->first, "s1");
  EXPECT_EQ(applier.Texts(), std::vector<std::string>{"a: 1\n"});

  fleet->SetConfig("b: 2\n", "s3");
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(applier.WaitTexts(2));
  fleet->Script(FleetEndpoint::kPull,
                {pivra::testing::Answer{.status = 200, .body = R"({"yaml":"","serverState":"s4"})"}});
  fleet->QueueActions({"pull"});
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(applier.WaitTexts(3));
  EXPECT_EQ(applier.Texts(), (std::vector<std::string>{"a: 1\n", "b: 2\n", ""}));
  // The successful pulls since then have cleared the pull error.
  EXPECT_TRUE(m->Errors().empty());
  ExpectNextPollAfter(1s);
  EXPECT_EQ(fleet->LastPoll()->first, "s4");
}

TEST_F(ManagementTest, ARejectedTextIsPushedAndTheLoopGoesOn) {
  Make(fleet->IssueToken());
  applier.errorText = "There are problems in the config:\n\nbad";
  fleet->SetConfig("bad: [\n", "s1");
  Start();
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPush, 1, kWait));
  // The text is pushed exactly as the apply side gave it, without the "Could not ..." prefix that
  // poll and pull errors carry.
  EXPECT_EQ(fleet->Pushes().front(), std::vector<std::string>{applier.errorText});
  EXPECT_EQ(m->Errors(), std::vector<std::string>{applier.errorText});
  ExpectNextPollAfter(1s);
}

TEST_F(ManagementTest, ABusyConfigLoopNeverBlocksPolling) {
  Make(fleet->IssueToken());
  applier.hold = true;
  fleet->SetConfig("v: 1\n", "s1");
  Start();
  // The first text is now stuck inside apply, so the texts set below can only wait behind it.
  ASSERT_TRUE(applier.WaitEntered(1));
  for (int i = 2; i <= 4; i++) {
    fleet->SetConfig("v: " + std::to_string(i) + "\n", "s");
    ExpectNextPollAfter(1s);
    // Text 1 was pull 1, so text i arrives with pull i even though nothing has left apply yet.
    ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPull, i, kWait));
  }
  // The loop has finished the last pull once it polls again.
  ExpectNextPollAfter(1s);
  applier.Release();
  // The first text was in apply already; of the others only the newest is
  // handed on.
  ASSERT_TRUE(applier.WaitTexts(2));
  ExpectNextPollAfter(1s);
  // Texts 2 and 3 were each replaced by a newer one while waiting, so they never reach apply.
  EXPECT_EQ(applier.Texts(), (std::vector<std::string>{"v: 1\n", "v: 4\n"}));
}

TEST_F(ManagementTest, BackOffAfterFailedPolls) {
  Make(fleet->IssueToken());
  fleet->SetUnavailable(503);
  Start();
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPoll, 1, kWait));
  // The poll at Start is the first failure, so its wait is the first entry. Each poll released
  // here fails too and sets the next entry.
  for (auto d : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) ExpectNextPollAfter(d);
  // The loop is already waiting 60 seconds for its last failure, so the better answer changes only
  // what comes after that wait.
  fleet->SetUnavailable(std::nullopt);
  ExpectNextPollAfter(60s);  // succeeds
  fleet->SetUnavailable(503);
  ExpectNextPollAfter(1s);  // the poll interval of the success
  ExpectNextPollAfter(1s);  // the first step again
  // Eleven polls failed: nine before the success and two after it. The last one may have reached
  // the fake but not the log yet, so ten are required.
  EXPECT_GE(Logged("Could not poll fleet management"), 10u);
  const auto errs = m->Errors();
  // Repeated failures overwrite the same entry instead of piling up.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("Could not poll fleet management: received HTTP status 503")) << errs[0];
}

// An answer the client refuses (here one with more actions than it reads)
// is a failed poll like any other: logged, pushed, polled again after the
// back-off step, and the pipelines keep the text they run.
TEST_F(ManagementTest, ARefusedPollAnswerIsAFailedPoll) {
  Make(fleet->IssueToken());
  fleet->SetConfig("a: 1\n", "s1");
  Start();
  ASSERT_TRUE(applier.WaitTexts(1));
  // One real action plus kMaxPollActions empty ones is one more than the client reads. The valid
  // pull comes first, to show that nothing of a refused answer is carried out.
  std::string actions = R"({"pull":true})";
  for (size_t i = 0; i < fleetapi::kMaxPollActions; ++i) actions += ",{}";
  fleet->Script(FleetEndpoint::kPoll, {pivra::testing::Answer{.status = 200, .body = R"({"actions":[)" + actions + "]}"}});
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPush, 1, kWait));
  const std::string want = fmt::format(
      R"(Could not poll fleet management: could not decode answer: "actions" holds more than {} elements)",
      fleetapi::kMaxPollActions);
  EXPECT_EQ(fleet->Pushes().front(), std::vector<std::string>{want});
  EXPECT_EQ(Logged("Could not poll fleet management"), 1u);
  ExpectNextPollAfter(1s);
  // Still only the pull from the start.
  EXPECT_EQ(fleet->Count(FleetEndpoint::kPull), 1u);
  EXPECT_EQ(applier.Texts(), std::vector<std::string>{"a: 1\n"});
}

TEST_F(ManagementTest, PollIntervalOfTheAnswer) {
  Make(fleet->IssueToken());
  struct Case {
    int64_t seconds;
    rt::Duration want;
  };
  fleet->SetPoll(FleetPollState{.pollAfterSeconds = 0});
  Start();
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPoll, 1, kWait));
  // Each want belongs to the answer before it: the starting 0 gives 1s in the first case, -5 gives
  // 1s in the second, 3 gives 3s in the third, and 0 gives 1s in the last.
  for (auto c : {Case{-5, 1s}, Case{3, 1s}, Case{0, 3s}, Case{std::numeric_limits<int64_t>::max(), 1s}}) {
    // Each case's value is in the answer to the poll that ends the wait
    // before it.
    fleet->SetPoll(FleetPollState{.pollAfterSeconds = c.seconds});
    ExpectNextPollAfter(c.want);
  }
  // The largest value waits "forever" without wrapping round.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  // A hundred years pass without a poll. The five counted are the one at Start and one for each
  // case.
  clock->Advance(24h * 365 * 100);
  EXPECT_EQ(fleet->Count(FleetEndpoint::kPoll), 5u);
}

TEST_F(ManagementTest, SighupDuringBackOffPollsAtOnceAndKeepsTheStep) {
  Make(fleet->IssueToken());
  fleet->SetUnavailable(503);
  Start();
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPoll, 1, kWait));
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(clock->WaitForWaiters(1));  // the 2 s step is armed
  ::kill(::getpid(), SIGHUP);
  // The clock has not moved, so only the signal can have caused this third poll.
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPoll, 3, kWait));
  // The third poll failed as well, so the back-off goes on from 2s to 4s. Had the signal reset it,
  // the next poll would have come after 1s.
  ExpectNextPollAfter(4s);
}

TEST_F(ManagementTest, ServerVersionStartsAndStopsTheMetricsServiceOnce) {
  Make(fleet->IssueToken());
  Start();
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPoll, 1, kWait));  // version 1
  // The first poll already moved the version from 0 to 1, so these make five changes in all. Start
  // and stop are logged once each, so a change of version does not by itself restart the service.
  for (int64_t v : {2, 3, 1, 0}) {
    fleet->SetPoll(FleetPollState{.serverVersion = v});
    ExpectNextPollAfter(1s);
  }
  // The fake counts a poll when it arrives, before the loop has dealt with the answer, so the last
  // change has to be waited for.
  ASSERT_TRUE(WaitLogged("Server version changed from 1 to 0."));
  EXPECT_EQ(Logged("Starting Metrics service."), 1u);
  EXPECT_EQ(Logged("Stopping Metrics service."), 1u);
  for (auto line : {"Server version changed from 0 to 1.", "Server version changed from 1 to 2.",
                    "Server version changed from 2 to 3.", "Server version changed from 3 to 1.",
                    "Server version changed from 1 to 0."}) {
    EXPECT_EQ(Logged(line), 1u) << line;
  }
}

TEST_F(ManagementTest, LoggingBlockWithABadFilter) {
  // A static initialiser runs once per process, so the logger is set up only once even if the test
  // is repeated.
  static const bool loggerReady = (pivralog::SetupLogger(), true);
  ASSERT_TRUE(loggerReady);
  Make(fleet->IssueToken());
  fleet->SetPoll(FleetPollState{.logging = pivra::testing::FleetLogging{fleet->URL(), "t", "{not json"}});
  Start();
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPoll, 1, kWait));
  ExpectNextPollAfter(1s);  // the same block again changes nothing
  // The timer is armed again only after the second answer was handled, so the single line below
  // shows that the filter was not compiled twice.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  auto lines = log->With("Could not compile filter");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("filter", ""), "{not json");
  EXPECT_EQ(lines[0].value("level", ""), "error");
  // A good block starts a sender, a missing one stops it.
  fleet->SetPoll(FleetPollState{.logging = pivra::testing::FleetLogging{fleet->URL(), "t", ""}});
  ExpectNextPollAfter(1s);
  fleet->SetPoll(FleetPollState{});
  ExpectNextPollAfter(1s);
  ExpectNextPollAfter(1s);  // the loop is past the block's end
  EXPECT_EQ(Logged("Could not start Log sender."), 0u);
  EXPECT_EQ(Logged("Could not compile filter"), 1u);
}

TEST_F(ManagementTest, AClearedReportConfigErrorIsPushedOnce) {
  Make(fleet->IssueToken());
  fleet->Script(FleetEndpoint::kReportConfig, {pivra::testing::Answer{500}});
  fleet->QueueActions({"reportConfig"});
  Start();
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPush, 1, kWait));
  // This report gets no scripted answer and succeeds, which clears the error and calls for a
  // second push.
  fleet->QueueActions({"reportConfig"});
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPush, 2, kWait));
  // One more round in which a wrongly repeated push would show up.
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  const auto pushes = fleet->Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  ASSERT_EQ(pushes[0].size(), 1u);
  EXPECT_TRUE(pushes[0][0].starts_with("Could not report config to fleet management: received HTTP status 500"))
      << pushes[0][0];
  // An empty list is how the service learns that no errors are left.
  EXPECT_TRUE(pushes[1].empty());
}

TEST_F(ManagementTest, AFailedPushIsTriedAgainOncePerPoll) {
  Make(fleet->IssueToken());
  fleet->Script(FleetEndpoint::kReportConfig, {pivra::testing::Answer{500}});
  // The first two pushes fail. The first goes out after the poll at Start, and the second and
  // third each follow one later poll.
  fleet->Script(FleetEndpoint::kPush, {pivra::testing::Answer{503}, pivra::testing::Answer{503}});
  fleet->QueueActions({"reportConfig"});
  Start();
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPush, 1, kWait));
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPush, 2, kWait));
  ExpectNextPollAfter(1s);
  ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kPush, 3, kWait));  // succeeds
  // After the successful push nothing is pending, so two more polls must bring no further push.
  ExpectNextPollAfter(1s);
  ExpectNextPollAfter(1s);
  EXPECT_EQ(fleet->Count(FleetEndpoint::kPush), 3u);
  EXPECT_EQ(Logged("Could not push to fleet management"), 2u);
}

TEST_F(ManagementTest, Refresh) {
  struct Case {
    std::string name;
    bool writable;
  };
  for (const Case& c : {Case{"stored", true}, Case{"write fails", false}}) {
    SCOPED_TRACE(c.name);
    NewFleet();
    std::filesystem::create_directories(dir.path() / "data");
    if (c.writable) {
      std::filesystem::create_directories(fleetDir);
    } else {
      // With a plain file at this path, no directory can be made there and the token file cannot
      // be written.
      std::ofstream(fleetDir) << "a file where the directory should be";
    }
    const std::string old = fleet->IssueToken();
    Make(old);
    fleet->QueueActions({"refreshToken"});
    auto [runCtx, stop] = rt::WithCancel(ctx);
    result = std::async(std::launch::async, [&, rc = runCtx] { return m->Run(rc, applier.Func()); });
    ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kRefresh, 1, kWait));
    ExpectNextPollAfter(1s);
    const std::string fresh = fleet->IssuedTokens().back();
    // The new token is used only once it is on disk. Otherwise memory would hold a token that a
    // restart could not find again.
    const std::string want = c.writable ? fresh : old;
    EXPECT_EQ(m->AccessToken(), want);
    if (c.writable) {
      EXPECT_EQ(Bearer(fleet->Requests(FleetEndpoint::kPoll).back()), "Bearer " + fresh);
      auto read = fleetapi::ReadTokenFile(fleetDir + "/token.json");
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, fresh);
      EXPECT_TRUE(m->Errors().empty());
    } else {
      // The old token was revoked by the refresh: the poll is refused.
      EXPECT_EQ(Bearer(fleet->Requests(FleetEndpoint::kPoll).back()), "Bearer " + old);
      auto errs = m->Errors();
      ASSERT_FALSE(errs.empty());
      EXPECT_TRUE(errs[0].starts_with("Could not write new access token: ")) << errs[0];
    }
    stop();
    // Run has to be over before its directory is removed and before the next case replaces the
    // fake and the Management it uses.
    result.wait();
    std::filesystem::remove_all(dir.path() / "data");
  }
}

// A refresh answer without a token is a failed refresh: the old token stays
// in use and on disk, and the failure is pushed.
TEST_F(ManagementTest, ARefreshAnswerWithoutATokenKeepsTheOldOne) {
  auto answers = pivra::testing::AnswersLacking("token", R"("t-1")");
  answers.push_back({"empty token", R"({"token":""})"});
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    NewFleet();
    std::filesystem::create_directories(fleetDir);
    const std::string old = fleet->IssueToken();
    ASSERT_FALSE(fleetapi::WriteTokenFile(fleetDir + "/token.json", old));
    Make(old);
    fleet->Script(FleetEndpoint::kRefresh, {pivra::testing::Answer{.status = 200, .body = a.body}});
    fleet->QueueActions({"refreshToken"});
    auto [runCtx, stop] = rt::WithCancel(ctx);
    result = std::async(std::launch::async, [&, rc = runCtx] { return m->Run(rc, applier.Func()); });
    ASSERT_TRUE(fleet->WaitForCount(FleetEndpoint::kRefresh, 1, kWait));
    // The poll after the refresh shows which token the loop really uses.
    ExpectNextPollAfter(1s);
    EXPECT_EQ(m->AccessToken(), old);
    EXPECT_EQ(Bearer(fleet->Requests(FleetEndpoint::kPoll).back()), "Bearer " + old);
    auto read = fleetapi::ReadTokenFile(fleetDir + "/token.json");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, old);
    const bool empty = a.body == R"({"token":""})";
    EXPECT_EQ(m->Errors(), std::vector<std::string>{fmt::format(
                               R"(Could not refresh token from fleet management: could not decode answer: "token" is {})",
                               empty ? "empty" : "missing")});
    stop();
    result.wait();
    std::filesystem::remove_all(dir.path() / "data");
  }
}

// A loader that hands over its texts at once and then waits for the end.
struct ListLoader final : ConfigStringRunnable {
  std::vector<std::string> texts;
  Error Run(const rt::Context& ctx, const ApplyFunc& apply) override {
    // The wrapper must put its own result function in place of this one, since that is how it
    // learns of a rejection; a call that reaches this one fails the test.
    for (const auto& t : texts) apply(ctx, t, [](const std::string&, const std::string&) { ADD_FAILURE(); });
    // The loader does not return after its last text, so the end of the run has to come from the
    // rejection.
    rt::SleepFor(ctx, std::chrono::hours(1));
    return {};
  }
};

TEST_F(ManagementTest, LocalConfigEndsWithTheFirstRejectedTextAndReportsIt) {
  Make(fleet->IssueToken());
  ListLoader loader;
  loader.texts = {"good: 1\n", "bad: 2\n", "bad: 3\n"};
  // The Management moves into the wrapper, so the fixture's m is empty from here on.
  ManagementWithLocalConfig local(std::move(m), loader);
  auto apply = [&](const rt::Context&, const std::string& text, ResultFunc onResult) {
    const bool bad = text.starts_with("bad");
    // The message repeats the text, so the check below can tell the first rejection from the later
    // one for "bad: 3".
    onResult(bad ? "" : text, bad ? "rejected " + text : "");
  };
  Error err = local.Run(ctx, apply);
  EXPECT_EQ(err.Message(), "rejected bad: 2\n");
  // The control loop never applies what it pulls in this mode.
  EXPECT_TRUE(applier.Texts().empty());
}

TEST(ConstructionTest, StoredTokenAndEnrollmentBlob) {
  pivra::testing::TempDir dir("construct");
  const std::string data = dir.str();
  // No fake service runs in this test, so construction has to succeed or fail without reaching
  // this URL.
  auto client = fleetapi::Client::NewClient("https://fleet.example.com", false, {});
  ASSERT_TRUE(client) << client.error().Message();
  std::shared_ptr<fleetapi::Client> c(std::move(*client));
  // The blob counts only together with autoEnroll; without it the option stays unset. All calls
  // share one data directory, so their outcome depends on whether the token file exists yet.
  auto make = [&](bool autoEnroll, std::string blob) {
    config::Optional<config::AutoEnrollment> ae;
    if (autoEnroll) ae = optional::Some(config::AutoEnrollment{blob, {}});
    return newManagement(c, data, {{"a", "1"}, {"a", "2"}}, "full", false, ae, {}, pivralog::Logger());
  };
  // eyJ1cmwiOiJ4IiwiaW5zdGFsbFRva2VuIjoiaSJ9 = {"url":"x","installToken":"i"}
  const std::string blob = "eyJ1cmwiOiJ4IiwiaW5zdGFsbFRva2VuIjoiaSJ9";

  auto noToken = make(false, "");
  ASSERT_FALSE(noToken);
  EXPECT_THAT(noToken.error().Message(), ::testing::HasSubstr("token.json"));
  auto enrollLater = make(true, blob);
  ASSERT_TRUE(enrollLater) << enrollLater.error().Message();
  // With enrollment configured a missing token file is no error, and the token stays empty until
  // Run enrolls.
  EXPECT_EQ((*enrollLater)->AccessToken(), "");

  std::filesystem::create_directories(dir.path() / "fleet");
  ASSERT_FALSE(fleetapi::WriteTokenFile(fleetapi::TokenFilePath(data + "/fleet"), "stored"));
  auto stored = make(false, "");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ((*stored)->AccessToken(), "stored");
  EXPECT_EQ((*stored)->FleetDirectory(), data + "/fleet");
  // A blob that does not decode fails even with a stored token.
  auto badBlob = make(true, "not+base64url=");
  ASSERT_FALSE(badBlob);
  EXPECT_TRUE(badBlob.error().Message().starts_with("could not decode enrollmentToken: "))
      << badBlob.error().Message();
}

}  // namespace
}  // namespace pivra::fleet

// The agent binary managed by the fake fleet-management service, in each
// fleet mode: configurations pulled and applied, results reported and
// pushed, the token refreshed or enrolled anew, the newest-format metrics
// following the server's version, a service that is down, and the
// connection through a proxy and a TLS front.
#include <sys/stat.h>

#include <fstream>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "support/fake_fleet.h"
#include "support/fake_ingest.h"
#include "support/peer_skip.h"
#include "support/peers.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivra::testing::Agent;
using pivra::testing::Base64URL;
using pivra::testing::FakeFleet;
using pivra::testing::FakeIngest;
using pivra::testing::FleetEndpoint;
using pivra::testing::FleetPollState;
using pivra::testing::PollUntil;
using pivra::testing::WriteFile;
using ::testing::HasSubstr;

// An upper bound, not a fixed delay: the back-off test relies on a wait ending as soon as its
// count is reached.
constexpr auto kWait = 20000ms;
constexpr const char* kSinkToken = "sink-token";

// A request without the header gives an empty string, so a comparison fails with a readable
// message instead of reading an empty optional.
std::string Bearer(const pivra::testing::FleetRequest& r) { return r.HeaderValue("Authorization").value_or(""); }

// Permission bits only: the mask drops the file type, so a regular file's 0100600 becomes 0600. A
// path that cannot be read gives 0, which matches none of the modes expected below.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives each test a fleet service, an event receiver, a log file and a configuration path of its
// own. A test first prepares the token and the configuration, since the agent gets them through
// files, and then calls Start. What the agent did is judged from outside: by the requests the
// service counted, the events the receiver got and the text on stderr.
class FleetAgentTest : public pivra::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // An early return here, or a failed ASSERT below, leaves fleet_ or receiver_ null; TearDown
    // still runs then and has to check both.
    if (!Ready()) return;
    // The legacy test writes this same token into its configuration.
    auto f = FakeFleet::Start({.ingest_token = "ingest-token"});
    ASSERT_TRUE(f) << f.error().Message();
    fleet_ = std::move(*f);
    auto r = FakeIngest::Start({.token = kSinkToken});
    ASSERT_TRUE(r) << r.error().Message();
    receiver_ = std::move(*r);
    log_ = dir_ / "app.log";
    // The file exists before an agent starts, so the include list built by Pipelines names a real
    // file from the beginning.
    WriteFile(log_, "");
    cfg_ = dir_ / "agent.yaml";
  }
  void TearDown() override {
    if (fleet_) fleet_->Stop();
    if (receiver_) receiver_->Stop();
    AgentTest::TearDown();
  }

  // A pipeline from the tailed file to the receiver, tagged `tag`.
  std::string Pipelines(const std::string& tag) const {
    // The tag ends up in the sink's source key. Texts made with different tags differ only there,
    // so a test can recognise a text by searching it for its tag.
    return "sources:\n  app:\n    type: file\n    include: [" + log_.string() + "]\n    sink: hec\n" +
           "sinks:\n  hec:\n    type: hec\n    url: " + receiver_->URL() + "\n    token: " + kSinkToken +
           "\n    source: " + tag + "\n    queue:\n      type: memory\n";
  }
  // The file's fleetManagement section for `mode` and `url`, plus `extra`
  // lines (indented by the caller).
  void WriteConfig(const std::string& mode, const std::string& url, const std::string& extra = "",
                   const std::string& rest = "") {
    // The text in extra continues the fleetManagement map, so its lines need two spaces of
    // indentation and a final newline. The text in rest starts at column 0 and opens top-level
    // keys such as sources and sinks.
    WriteFile(cfg_, "dataDirectory: " + data_.string() + "\nfleetManagement:\n  mode: " + mode + "\n  url: " + url +
                        "\n" + extra + rest);
  }
  // A stored token the fake accepts.
  std::string StoreToken() {
    const std::string token = fleet_->IssueToken();
    fs::create_directories(data_ / "fleet");
    // The token is pasted in without JSON escaping, so it must hold no quote or backslash. An
    // issued token abc gives {"accessToken":"abc"}. This has to happen before Start, because an
    // agent that finds no stored token goes to enrollment.
    WriteFile(data_ / "fleet" / "token.json", R"({"accessToken":")" + token + R"("})");
    return token;
  }
  // The autoEnrollment lines of the fleetManagement section.
  static std::string AutoEnrollment() {
    // The address inside the encoded JSON is not the fake's. An enrollment that the fake counts
    // therefore shows that the url of the fleetManagement section was the one used.
    return "  autoEnrollment:\n    enrollmentToken: " +
           Base64URL(R"({"url":"https://elsewhere.example","installToken":"install-1","header":false})") + "\n";
  }
  Agent Start(const std::string& level = "info") {
    // The agent reads cfg_, so WriteConfig must have run before. Tests that look for more detailed
    // log lines pass "debug".
    return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", level, "--allow-insecure-http"});
  }
  void Append(const std::string& line) {
    // The temporary stream closes at the end of this statement, so the whole line is in the file
    // when Append returns.
    std::ofstream(log_, std::ios::app) << line << "\n";
  }
  // True once the receiver got an event whose line is `line`.
  bool WaitForLine(const std::string& line) {
    // Searches every event received since the test began, so a test must use a different text for
    // each line it waits for.
    return PollUntil([&] {
      for (const auto& e : receiver_->Events()) {
        if (e.message == line) return true;
      }
      return false;
    });
  }

  std::unique_ptr<FakeFleet> fleet_;
  std::unique_ptr<FakeIngest> receiver_;
  fs::path log_, cfg_;
};

TEST_F(FleetAgentTest, FullModeAppliesPulledConfigurationsAndReportsThem) {
  const std::string token = StoreToken();
  // No sources or sinks are written here, so whatever reaches the receiver was carried by a pulled
  // configuration.
  WriteConfig("full", fleet_->URL());
  Agent a = Start();
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, 1, kWait)) << a.Stderr();
  // Written while no pipeline exists yet: its arrival also shows that a new pipeline reads what
  // the file already held.
  Append("before");
  const std::string good = Pipelines("remote");
  fleet_->SetConfig(good, "state-1");
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPull, 1, kWait));
  // Waiting for the delivery first makes sure the text is applied before its report is asked for.
  ASSERT_TRUE(WaitForLine("before")) << a.Stderr();
  fleet_->QueueActions({"reportConfig"});
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kReportConfig, 1, kWait));
  EXPECT_EQ(fleet_->ReportedConfigs().back(), good);
  EXPECT_EQ(Bearer(fleet_->Requests(FleetEndpoint::kPull).back()), "Bearer " + token);

  // A broken text stops every pipeline; its problems are pushed and the
  // agent runs on.
  fleet_->SetConfig("sources:\n  app:\n    type: nosuchtype\n", "state-2");
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPush, 1, kWait)) << a.Stderr();
  const auto pushed = fleet_->Pushes().back();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_THAT(pushed[0], HasSubstr("There are problems in the config:"));
  // The push and the log line leave the agent by different ways, so having seen one does not mean
  // the other is there yet.
  ASSERT_TRUE(PollUntil([&] { return a.Stderr().find("There were problems with the config") != std::string::npos; }));
  Append("after");
  // Counted after the append: with 5 polls seen, the test waits for the 7th. That gives a pipeline
  // still running time to deliver the line, and lets a poll carry the new state.
  const size_t polls = fleet_->Count(FleetEndpoint::kPoll);
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, polls + 2, kWait));
  // The state moves on even though its text could not be run, unlike a pull whose answer cannot be
  // decoded, which leaves the old state in place.
  EXPECT_EQ(fleet_->LastPoll()->first, "state-2");
  for (const auto& e : receiver_->Events()) EXPECT_NE(e.message, "after");
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

TEST_F(FleetAgentTest, LocalConfigModeRunsTheFileAndReportsReloads) {
  StoreToken();
  WriteConfig("localConfig", fleet_->URL(), "", Pipelines("local"));
  Agent a = Start();
  Append("one");
  ASSERT_TRUE(WaitForLine("one")) << a.Stderr();
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, 1, kWait));
  // LastPoll holds a pair: the configuration state the agent reported, then its mode.
  EXPECT_EQ(fleet_->LastPoll()->second, "localConfig");
  // A pull changes nothing that runs.
  fleet_->SetConfig("sources: {}\nsinks: {}\n", "remote-state");
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPull, 1, kWait));
  // A reload is applied and becomes the reported text.
  WriteConfig("localConfig", fleet_->URL(), "", Pipelines("reloaded"));
  ASSERT_TRUE(a.WaitUntilRunning());
  Append("two");
  ASSERT_TRUE(WaitForLine("two")) << a.Stderr();
  fleet_->QueueActions({"reportConfig"});
  // The list is checked for being empty before back(), which is undefined on an empty vector. Only
  // the text made with the tag "reloaded" contains that word, so an earlier report does not match.
  ASSERT_TRUE(PollUntil([&] {
    auto r = fleet_->ReportedConfigs();
    return !r.empty() && r.back().find("reloaded") != std::string::npos;
  })) << a.Stderr();
  // The pulled state is acknowledged in polls although the local file is what runs and what is
  // reported.
  EXPECT_EQ(fleet_->LastPoll()->first, "remote-state");
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

TEST_F(FleetAgentTest, LegacyModeSendsOlderRecordsWithTheIngestToken) {
  WriteFile(cfg_, "dataDirectory: " + data_.string() + "\nfleetManagement:\n  mode: legacy\n  url: " + fleet_->URL() +
                      "\n  token: ingest-token\n" + Pipelines("local"));
  Agent a = Start();
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kMetrics, 1, kWait)) << a.Stderr();
  const auto req = fleet_->Requests(FleetEndpoint::kMetrics).front();
  EXPECT_EQ(Bearer(req), "Bearer ingest-token");
  auto record = nlohmann::json::parse(fleet_->OlderMetrics(FleetEndpoint::kMetrics).front());
  // Has to be an ASSERT: on this non-const object, operator[] would insert a null for a missing
  // key, and value() would then throw.
  ASSERT_TRUE(record.contains("logSources"));
  EXPECT_EQ(record["logSources"][0].value("sourceName", ""), "app");
  // Legacy mode sends its records without ever polling.
  EXPECT_EQ(fleet_->Count(FleetEndpoint::kPoll), 0u);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

TEST_F(FleetAgentTest, ServerVersionTwoRunsTheNewestMetrics) {
  const std::string token = StoreToken();
  WriteConfig("full", fleet_->URL());
  // Set before the agent starts, so its very first poll is answered with version 2.
  fleet_->SetPoll(FleetPollState{.serverVersion = 2});
  Agent a = Start("debug");
  ASSERT_TRUE(fleet_->WaitForMetricsV3Events(1, kWait)) << a.Stderr();
  const auto req = fleet_->Requests(FleetEndpoint::kMetricsV3).front();
  EXPECT_EQ(req.path, "/api/v1/vez-iravorodi/metrics-v3");
  EXPECT_EQ(Bearer(req), "Bearer " + token);
  fleet_->SetPoll(FleetPollState{.serverVersion = 1});
  // The count below is taken only after this line appears; a request sent while the service was
  // still stopping would otherwise raise it later.
  ASSERT_TRUE(PollUntil([&] { return a.Stderr().find("Stopping Metrics service.") != std::string::npos; }));
  const size_t sent = fleet_->Count(FleetEndpoint::kMetricsV3);
  const size_t polls = fleet_->Count(FleetEndpoint::kPoll);
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, polls + 2, kWait));
  EXPECT_EQ(fleet_->Count(FleetEndpoint::kMetricsV3), sent);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

// The service asks for the agent's own log: its lines reach the ingest
// path the poll answer names, with that answer's token; without the block
// the shipping stops.
TEST_F(FleetAgentTest, TheServiceTurnsDebugLogShippingOnAndOff) {
  StoreToken();
  WriteConfig("full", fleet_->URL());
  // This token differs from the stored one, so the bearer check below can tell which of the two
  // the log requests carry.
  fleet_->SetPoll(FleetPollState{.logging = pivra::testing::FleetLogging{fleet_->URL(), "debug-token", ""}});
  Agent a = Start("debug");
  ASSERT_TRUE(fleet_->WaitForDebugLogLines(1, kWait)) << a.Stderr();
  EXPECT_EQ(Bearer(fleet_->Requests(FleetEndpoint::kDebugLog).front()), "Bearer debug-token");
  bool sawPoll = false;
  // The closing quote belongs to the search text, so a longer message that merely begins with Poll
  // does not count.
  for (const auto& line : fleet_->DebugLogLines()) sawPoll = sawPoll || line.find("\"message\":\"Poll\"") != std::string::npos;
  EXPECT_TRUE(sawPoll);
  fleet_->SetPoll(FleetPollState{});
  // Two stretches of polls: with 5 counted here, the number of log requests is taken at the 7th
  // and compared at the 9th. The first stretch lets the agent see the answer without the block and
  // finish sending; the second must pass without a new request.
  const size_t polls = fleet_->Count(FleetEndpoint::kPoll);
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, polls + 2, kWait));
  const size_t shipped = fleet_->Count(FleetEndpoint::kDebugLog);
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, polls + 4, kWait));
  EXPECT_EQ(fleet_->Count(FleetEndpoint::kDebugLog), shipped);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

TEST_F(FleetAgentTest, TokenRefresh) {
  const std::string old = StoreToken();
  WriteConfig("full", fleet_->URL());
  Agent a = Start();
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, 1, kWait)) << a.Stderr();
  fleet_->QueueActions({"refreshToken"});
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kRefresh, 1, kWait));
  const std::string fresh = fleet_->IssuedTokens().back();
  // Were both tokens equal, the checks below would pass without any refresh having taken effect.
  ASSERT_NE(fresh, old);
  const size_t polls = fleet_->Count(FleetEndpoint::kPoll);
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, polls + 1, kWait)) << a.Stderr();
  EXPECT_EQ(Bearer(fleet_->Requests(FleetEndpoint::kPoll).back()), "Bearer " + fresh);
  // Compares the whole file, so a leftover of the old token or an extra field would fail.
  EXPECT_EQ(pivra::testing::ReadFile(data_ / "fleet" / "token.json"), R"({"accessToken":")" + fresh + R"("})");
  EXPECT_EQ(Mode(data_ / "fleet" / "token.json"), 0600u);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

TEST_F(FleetAgentTest, AutoEnrollmentAndLostAuthorization) {
  // No stored token: the agent enrolls at once.
  WriteConfig("full", fleet_->URL(), AutoEnrollment());
  Agent a = Start();
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kEnroll, 1, kWait)) << a.Stderr();
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, 1, kWait)) << a.Stderr();
  const std::string enrolled = fleet_->IssuedTokens().back();
  EXPECT_EQ(Bearer(fleet_->Requests(FleetEndpoint::kPoll).back()), "Bearer " + enrolled);
  // This test stores no token and so never creates the directory; the mode is the one the agent
  // gave it.
  EXPECT_EQ(Mode(data_ / "fleet"), 0750u);
  EXPECT_EQ(Mode(data_ / "fleet" / "token.json"), 0600u);
  EXPECT_THAT(a.Stderr(), HasSubstr("No access token stored. Performing enrollment."));
  // A 401 to a later poll ends the agent.
  fleet_->RevokeAllTokens();
  // No signal is sent here: the agent has to exit by itself, with status 1.
  EXPECT_EQ(a.Wait(), 1) << a.Stderr();
  EXPECT_THAT(a.Stderr(), HasSubstr("lost authorization to communicate with fleet management service"));
  // Still one: losing authorization while running does not lead to a new enrollment. That happens
  // only at the next start.
  EXPECT_EQ(fleet_->Count(FleetEndpoint::kEnroll), 1u);

  // Started again with the token now stored but revoked: re-enrollment.
  Agent b = Start();
  // The count covers both agents: one enrollment by the first and one by the second.
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kEnroll, 2, kWait)) << b.Stderr();
  ASSERT_TRUE(PollUntil([&] {
    return b.Stderr().find("Existing access token was unauthorized. Performing re-enrollment.") != std::string::npos;
  }));
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Stderr();
}

// An enrollment answer without a token is a failed enrollment: the agent
// ends at start with the reason and writes no token file.
TEST_F(FleetAgentTest, AnEnrollmentAnswerWithoutATokenEndsTheAgent) {
  WriteConfig("full", fleet_->URL(), AutoEnrollment());
  fleet_->Script(FleetEndpoint::kEnroll, {pivra::testing::Answer{.status = 200, .body = R"({"accessToken":""})"}});
  Agent a = Start();
  EXPECT_EQ(a.Wait(), 1) << a.Stderr();
  // The backslashes are part of the expected text: the raw string matches the message as it stands
  // on stderr, with its quotes escaped.
  EXPECT_THAT(a.Stderr(), HasSubstr(R"(could not auto enroll: could not decode answer: \"accessToken\" is empty)"));
  EXPECT_EQ(fleet_->Count(FleetEndpoint::kEnroll), 1u);
  EXPECT_EQ(fleet_->Count(FleetEndpoint::kPoll), 0u);
  EXPECT_FALSE(fs::exists(data_ / "fleet" / "token.json"));
}

// A pull answer without its configuration changes nothing that runs: the
// failure is logged and pushed, the pipelines keep delivering, and the text
// reported is still the one applied.
TEST_F(FleetAgentTest, APullWithoutItsConfigurationKeepsThePipelines) {
  StoreToken();
  WriteConfig("full", fleet_->URL());
  Agent a = Start();
  const std::string good = Pipelines("remote");
  fleet_->SetConfig(good, "state-1");
  Append("before");
  ASSERT_TRUE(WaitForLine("before")) << a.Stderr();
  // Two unusable answers for the next two pulls: a JSON null, and an object that names a new state
  // but carries no configuration.
  fleet_->Script(FleetEndpoint::kPull, {pivra::testing::Answer{.status = 200, .body = "null"},
                                        pivra::testing::Answer{.status = 200, .body = R"({"serverState":"state-2"})"}});
  fleet_->QueueActions({"pull"});
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPush, 1, kWait)) << a.Stderr();
  const std::string want = R"(Could not pull from fleet management: could not decode answer: "yaml" is missing)";
  // Exactly one problem is pushed, and its quotes are not escaped as they are on stderr.
  EXPECT_EQ(fleet_->Pushes().back(), std::vector<std::string>{want});
  fleet_->QueueActions({"pull"});
  // Three pulls: the one that brought the good text and the two scripted ones.
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPull, 3, kWait));
  Append("after");
  ASSERT_TRUE(WaitForLine("after")) << a.Stderr();
  fleet_->QueueActions({"reportConfig"});
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kReportConfig, 1, kWait));
  EXPECT_EQ(fleet_->ReportedConfigs().back(), good);
  // The second scripted answer named state-2; a state is not taken over when its configuration is
  // missing.
  EXPECT_EQ(fleet_->LastPoll()->first, "state-1");
  const std::string err = a.Stderr();
  size_t failed = 0;
  // Each search starts one character after the last hit, so every occurrence is counted once. Two
  // are expected, one for each scripted answer.
  for (size_t at = err.find("Could not pull from fleet management"); at != std::string::npos;
       at = err.find("Could not pull from fleet management", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 2u) << err;
  EXPECT_THAT(err, ::testing::Not(HasSubstr("No sinks constructed from config.")));
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

TEST_F(FleetAgentTest, AServiceThatIsDownIsPolledWithBackOff) {
  StoreToken();
  WriteConfig("full", fleet_->URL());
  fleet_->SetUnavailable(503);
  // Taken before the agent starts, so start-up time can only lengthen the measured span: waits of
  // 1 s and 2 s put the third poll at 3 s or later.
  const auto start = std::chrono::steady_clock::now();
  Agent a = Start();
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, 1, kWait)) << a.Stderr();
  // Waits of 1 and 2 s, then 4 s: three polls in the first 3 s, and no
  // fourth for 4 s after the third.
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, 3, kWait)) << a.Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  // Stays 1.5 s short of the 4 s wait, so a fourth poll seen now would have come too early.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(fleet_->Count(FleetEndpoint::kPoll), 3u);
  EXPECT_THAT(a.Stderr(), HasSubstr("Could not poll fleet management"));
  // SIGHUP polls at once, without waiting out the back-off.
  fleet_->SetUnavailable(std::nullopt);
  a.Signal(SIGHUP);
  // The short limit is what proves the point: 2.5 s slept plus 1.5 s here is the 4 s the back-off
  // would have lasted, so a poll within it was caused by the signal.
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, 4, 1500ms)) << a.Stderr();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

TEST_F(FleetAgentTest, ThroughAProxy) {
  START_PEER_OR_SKIP(proxy, pivra::testing::TinyProxy::Start({}));
  StoreToken();
  WriteConfig("full", fleet_->URL(), "  proxy: " + (*proxy)->URL() + "\n");
  Agent a = Start();
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, 1, kWait)) << a.Stderr();
  // The fake's count alone would not show which way the poll came; the proxy's own record does.
  EXPECT_TRUE((*proxy)->WaitForRequest("/api/v1/vez-iravorodi/poll"));
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

TEST_F(FleetAgentTest, ThroughATLSFront) {
  auto ca = pivra::testing::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  // The front gets a plain pointer to the authority, which must outlive it; being declared first,
  // ca is destroyed last.
  START_PEER_OR_SKIP(front, pivra::testing::Nginx::Start(
                                {.upstream = "127.0.0.1:" + std::to_string(fleet_->Port()), .tls = ca->get()}));
  StoreToken();
  // The front's certificate comes from the test's own authority, which no system store knows, so
  // the agent has to be given it. The key takes a list.
  WriteConfig("full", (*front)->URL(), "  tls:\n    caFile: [" + (*ca)->CACertPath() + "]\n");
  Agent a = Start();
  ASSERT_TRUE(fleet_->WaitForCount(FleetEndpoint::kPoll, 2, kWait)) << a.Stderr();
  // nginx writes an access log entry when a request is finished, so a poll the fake has already
  // counted may appear there a little later.
  EXPECT_TRUE((*front)->WaitForText(pivra::testing::Nginx::kAccessLog, "/api/v1/vez-iravorodi/poll"));
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

}  // namespace

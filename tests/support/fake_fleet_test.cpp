// The fake fleet service is what the fleet tests trust: its token state, its
// checks of what the agent sends, and the debug-log path.
#include "support/fake_fleet.h"

#include <gtest/gtest.h>

#include "httpclient/options.h"
#include "support/gzip.h"

namespace pivra::testing {
namespace {

using namespace std::chrono_literals;

// Each test drives its own fake fleet server over HTTP: Send makes one request and returns its
// status, while direct calls on fleet change the server's state or read its records. SetUp has to
// start the server before the first Send, which builds its URL from it. GoogleTest creates a new
// fixture for every test, so tokens, scripts and counts never carry over.
class FakeFleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeFleet::Start({.debug_log_token = "log-tok"});
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences a null
    // fleet or http.
    ASSERT_TRUE(f) << f.error().Message();
    fleet = std::move(*f);
    auto c = xhttp::NewHTTPClient("127.0.0.1", {xhttp::WithAllowInsecureHTTP(true, pivralog::Logger())});
    ASSERT_TRUE(c) << c.error().Message();
    http = std::move(*c);
  }

  // The status of one request.
  int Send(std::string method, FleetEndpoint e, const std::string& token, std::string body = "",
           xhttp::Headers headers = {}, std::string* answer = nullptr) {
    xhttp::Request req;
    req.method = std::move(method);
    req.url = *xhttp::URL::Parse(fleet->URL() + std::string(FleetPath(e)));
    // An empty token sends no Authorization header at all, as the enroll call needs.
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    // JSON is assumed only when there is a body and the caller named no type. A refresh with an
    // empty body therefore goes out without a Content-Type, which the fake would answer with 400.
    if (!body.empty() && !xhttp::FindHeader(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
    req.headers = std::move(headers);
    req.body = body;
    auto r = http->Do(rt::Context::Background(), req);
    EXPECT_TRUE(r) << r.error().Message();
    // EXPECT_TRUE does not leave the function, so a failed exchange returns here before r is read.
    // 0 is no HTTP status, so the caller's comparison fails too, and answer keeps its old value.
    if (!r) return 0;
    if (answer != nullptr) *answer = r->body;
    return r->status;
  }

  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  std::unique_ptr<FakeFleet> fleet;
  std::unique_ptr<xhttp::HTTPClient> http;
};

TEST_F(FakeFleetTest, TokenState) {
  const std::string poll = R"({"serverState":"","mode":"full"})";
  // The body is the one accepted below with token-2, so this 401 can only come from the token.
  EXPECT_EQ(Send("POST", FleetEndpoint::kPoll, "nobody", poll), 401);
  std::string answer;
  ASSERT_EQ(Send("POST", FleetEndpoint::kEnroll, "", R"({"machineId":"m"})", {}, &answer), 200);
  EXPECT_EQ(answer, R"({"accessToken":"token-1"})");
  ASSERT_EQ(Send("POST", FleetEndpoint::kRefresh, "token-1", "", {}, &answer), 200);
  EXPECT_EQ(answer, R"({"token":"token-2"})");
  // Refresh revokes the token it was called with.
  EXPECT_EQ(Send("POST", FleetEndpoint::kPoll, "token-1", poll), 401);
  EXPECT_EQ(Send("POST", FleetEndpoint::kPoll, "token-2", poll), 200);
  fleet->RevokeAllTokens();
  EXPECT_EQ(Send("GET", FleetEndpoint::kPing, "token-2"), 401);
  // The list is a history: both tokens stay in it after being revoked.
  EXPECT_EQ(fleet->IssuedTokens(), (std::vector<std::string>{"token-1", "token-2"}));
}

TEST_F(FakeFleetTest, RefusesWhatTheServiceWould) {
  // A valid token gets every case past the token check, so the status comes from the case itself.
  const std::string t = fleet->IssueToken();
  struct Case {
    std::string name, method;
    FleetEndpoint e;
    std::string body;
    xhttp::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"wrong method", "GET", FleetEndpoint::kPoll, "", {}, 405},
      {"body on pull", "GET", FleetEndpoint::kPull, "{}", {}, 400},
      {"content type on refresh", "POST", FleetEndpoint::kRefresh, "", {{"Content-Type", "application/json"}}, 400},
      {"null errors", "POST", FleetEndpoint::kPush, R"({"errors":null})", {}, 400},
      {"mode missing", "POST", FleetEndpoint::kPoll, R"({"serverState":""})", {}, 400},
      {"padding without gzip", "POST", FleetEndpoint::kPush, R"({"errors":[]})", {{"X-Padding", "00"}}, 400},
      {"not gzip", "POST", FleetEndpoint::kPush, R"({"errors":[]})", {{"Content-Encoding", "gzip"}}, 400},
      {"events missing", "POST", FleetEndpoint::kMetricsV3, R"({"event":[]})", {}, 400},
      {"accepted", "POST", FleetEndpoint::kPush, R"({"errors":["a"]})", {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send(c.method, c.e, t, c.body, c.headers), c.status);
  }
  // Of the four pushes above, three were refused and left no record; only the accepted one,
  // holding "a", remains.
  EXPECT_EQ(fleet->Pushes(), std::vector<std::vector<std::string>>{{"a"}});
  fleet->SetUnavailable(503);
  EXPECT_EQ(Send("GET", FleetEndpoint::kPing, t), 503);
  fleet->SetUnavailable(std::nullopt);
  EXPECT_EQ(Send("GET", FleetEndpoint::kPing, t), 200);
  // Both pings count, including the one answered 503.
  EXPECT_EQ(fleet->Count(FleetEndpoint::kPing), 2u);
}

TEST_F(FakeFleetTest, ScriptedAnswers) {
  const std::string t = fleet->IssueToken();
  // The second answer sets only a delay, so its status stays 200 and the usual ping body is
  // expected.
  fleet->Script(FleetEndpoint::kPing, {Answer{.status = 500, .body = "down"}, Answer{.delay = 150ms}});
  std::string answer;
  EXPECT_EQ(Send("GET", FleetEndpoint::kPing, t, "", {}, &answer), 500);
  EXPECT_EQ(answer, "down");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send("GET", FleetEndpoint::kPing, t, "", {}, &answer), 200);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(answer, R"({"id":"fake-fleet"})");
  // The token check comes first: a script is not used up by a refused call.
  fleet->Script(FleetEndpoint::kPing, {Answer{.status = 500}});
  EXPECT_EQ(Send("GET", FleetEndpoint::kPing, "bad"), 401);
  EXPECT_EQ(Send("GET", FleetEndpoint::kPing, t), 500);
}

TEST_F(FakeFleetTest, DebugLogPath) {
  const std::string lines = "{\"message\":\"a\"}\n{\"message\":\"b\"}\n";
  const xhttp::Headers gzip = {{"Content-Encoding", "gzip"}};
  // Token and lines are the ones accepted below; only the missing gzip encoding earns the 415.
  EXPECT_EQ(Send("POST", FleetEndpoint::kDebugLog, "log-tok", lines), 415);
  EXPECT_EQ(Send("POST", FleetEndpoint::kDebugLog, "wrong", Gzip(lines), gzip), 401);
  EXPECT_EQ(Send("POST", FleetEndpoint::kDebugLog, "log-tok", Gzip("{\"a\":1}"), gzip), 400);
  EXPECT_EQ(Send("POST", FleetEndpoint::kDebugLog, "log-tok", Gzip(lines), gzip), 200);
  ASSERT_TRUE(fleet->WaitForDebugLogLines(2, 5s));
  EXPECT_EQ(fleet->DebugLogLines(), (std::vector<std::string>{R"({"message":"a"})", R"({"message":"b"})"}));
  auto rs = fleet->Requests(FleetEndpoint::kDebugLog);
  // All four posts are recorded, the three refused ones included.
  ASSERT_EQ(rs.size(), 4u);
  // The recorded body is the decompressed text, not the gzip bytes that were sent.
  EXPECT_EQ(rs.back().body, lines);
}

}  // namespace
}  // namespace pivra::testing

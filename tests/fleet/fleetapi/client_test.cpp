// The API client against the fake fleet-management service: what goes on the
// wire (paths, bodies, headers, compression) and how answers are read.
#include "fleet/fleetapi/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "httpclient/status.h"
#include "support/fake_fleet.h"
#include "support/gzip.h"
#include "version/version.h"

namespace pivra::fleetapi {
namespace {

using namespace std::chrono_literals;
using pivra::testing::Answer;
using pivra::testing::FakeFleet;
using pivra::testing::FleetEndpoint;
using pivra::testing::FleetRequest;

// This context is never cancelled and has no deadline; tests that need either derive a context
// from it.
const rt::Context kCtx = rt::Context::Background();

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use the service
  // and the token without checking them.
  void SetUp() override {
    // Refresh keeps the old token so that one token serves every method.
    auto f = FakeFleet::Start({.install_token = "inst-1", .keep_old_token_on_refresh = true});
    ASSERT_TRUE(f) << f.error().Message();
    fleet = std::move(*f);
    // Issued directly by the fake and not through an enrollment, so the list of recorded requests
    // starts empty; several tests count on that.
    token = fleet->IssueToken();
  }

  std::unique_ptr<Client> NewClient(bool compress, std::string suffix = "") {
    auto c = Client::NewClient(fleet->URL() + suffix, compress,
                               {xhttp::WithAllowInsecureHTTP(true, pivralog::Logger())});
    // ASSERT cannot be used in a function that returns a value, so a failure is only recorded here
    // and the caller gets null.
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // The only request recorded so far.
  FleetRequest Only() {
    auto all = fleet->Requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? FleetRequest{} : all.back();
  }

  std::unique_ptr<FakeFleet> fleet;
  std::string token;
};

// One call of every method with a given credential; the error it ended in.
struct Call {
  std::string name;
  FleetEndpoint endpoint;
  std::function<Error(const Client&, const std::string&)> run;
};

// Drops the value and keeps only the outcome, so that methods with different result types fit one
// signature.
template <class T>
Error ErrOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

// Metrics appears twice because its version argument selects the endpoint, while the third version
// has a method of its own. Enroll is called in the form that sends the install token as the
// credential.
std::vector<Call> EveryMethod() {
  return {
      {"Enroll", FleetEndpoint::kEnroll,
       [](const Client& c, const std::string& t) { return ErrOf(c.Enroll(kCtx, t, true, "m-1")); }},
      {"Refresh", FleetEndpoint::kRefresh, [](const Client& c, const std::string& t) { return ErrOf(c.Refresh(kCtx, t)); }},
      {"Poll", FleetEndpoint::kPoll,
       [](const Client& c, const std::string& t) { return ErrOf(c.Poll(kCtx, t, "s", "full")); }},
      {"Ping", FleetEndpoint::kPing, [](const Client& c, const std::string& t) { return ErrOf(c.Ping(kCtx, t)); }},
      {"Pull", FleetEndpoint::kPull, [](const Client& c, const std::string& t) { return ErrOf(c.Pull(kCtx, t)); }},
      {"Push", FleetEndpoint::kPush, [](const Client& c, const std::string& t) { return c.Push(kCtx, t, {"e"}); }},
      {"ReportConfig", FleetEndpoint::kReportConfig,
       [](const Client& c, const std::string& t) { return c.ReportConfig(kCtx, t, "x: 1"); }},
      {"Metrics1", FleetEndpoint::kMetrics,
       [](const Client& c, const std::string& t) { return c.Metrics(kCtx, t, MetricEvent{}, 1); }},
      {"Metrics2", FleetEndpoint::kMetricsV2,
       [](const Client& c, const std::string& t) { return c.Metrics(kCtx, t, MetricEvent{}, 2); }},
      {"Metrics3", FleetEndpoint::kMetricsV3,
       [](const Client& c, const std::string& t) { return c.Metrics3(kCtx, t, {R"({"a":1})"}); }},
  };
}

TEST_F(ClientTest, EveryMethodSendsItsRequest) {
  struct Want {
    std::string method, path;
    bool body;
  };
  // The flag tells whether the request carries a body. Refresh is a POST without one, so the
  // method alone does not decide it.
  const std::map<FleetEndpoint, Want> want = {
      {FleetEndpoint::kEnroll, {"POST", "/api/v1/vez-iravorodi/enroll", true}},
      {FleetEndpoint::kRefresh, {"POST", "/api/v1/vez-iravorodi/refresh", false}},
      {FleetEndpoint::kPoll, {"POST", "/api/v1/vez-iravorodi/poll", true}},
      {FleetEndpoint::kPing, {"GET", "/api/v1/vez-iravorodi/ping", false}},
      {FleetEndpoint::kPull, {"GET", "/api/v1/vez-iravorodi/pull", false}},
      {FleetEndpoint::kPush, {"POST", "/api/v1/vez-iravorodi/push", true}},
      {FleetEndpoint::kReportConfig, {"POST", "/api/v1/vez-iravorodi/report-config", true}},
      {FleetEndpoint::kMetrics, {"POST", "/api/v1/vez-iravorodi/metrics", true}},
      {FleetEndpoint::kMetricsV2, {"POST", "/api/v1/vez-iravorodi/metrics-v2", true}},
      {FleetEndpoint::kMetricsV3, {"POST", "/api/v1/vez-iravorodi/metrics-v3", true}},
  };
  // A base URL with a path keeps it in front of the endpoint's path.
  auto client = NewClient(false, "/prefix/");
  for (const Call& c : EveryMethod()) {
    SCOPED_TRACE(c.name);
    // Enroll is authorised by the install token and the others by the issued one, which stays
    // valid after Refresh because the fake was started to keep old tokens.
    const std::string credential = c.endpoint == FleetEndpoint::kEnroll ? "inst-1" : token;
    Error err = c.run(*client, credential);
    EXPECT_FALSE(err) << err.Message();
    auto rs = fleet->Requests(c.endpoint);
    ASSERT_FALSE(rs.empty());
    const FleetRequest& r = rs.back();
    const Want& w = want.at(c.endpoint);
    EXPECT_EQ(r.method, w.method);
    // The base ends in a slash and the endpoint path begins with one; only a single slash may
    // remain between them.
    EXPECT_EQ(r.path, "/prefix" + w.path);
    EXPECT_EQ(r.HeaderValue("User-Agent"), version::UserAgent());
    EXPECT_EQ(r.HeaderValue("Authorization"), "Bearer " + credential);
    // The header must be absent, not merely empty, when there is no body.
    EXPECT_EQ(r.HeaderCount("Content-Type"), w.body ? 1u : 0u);
    if (w.body) {
      EXPECT_EQ(r.HeaderValue("Content-Type"), "application/json");
    } else {
      EXPECT_TRUE(r.raw_body.empty());
    }
    EXPECT_EQ(r.status, 200) << r.rejection;
  }
}

TEST_F(ClientTest, RequestBodies) {
  auto client = NewClient(false);
  // With true the install token travels as the credential and the body names only the machine;
  // with false it moves into the body. The timeout appears only in the second call, which passes
  // 5.
  ASSERT_TRUE(client->Enroll(kCtx, "inst-1", true, "m-1"));
  ASSERT_TRUE(client->Enroll(kCtx, "inst-1", false, "m-2", 5));
  ASSERT_FALSE(client->Push(kCtx, token, {}));
  ASSERT_TRUE(client->Poll(kCtx, token, "", "localConfig"));
  ASSERT_FALSE(client->ReportConfig(kCtx, token, "a: \"<b>\""));
  // The events are JSON already and must go into the list as they are, not quoted again as
  // strings.
  ASSERT_FALSE(client->Metrics3(kCtx, token, {R"({"x":1})", "[2]"}));
  const std::vector<std::string> want = {
      R"({"machineId":"m-1"})",
      R"({"installToken":"inst-1","machineId":"m-2","ephemeralTimeout":5})",
      R"({"errors":[]})",
      R"({"serverState":"","mode":"localConfig"})",
      R"({"configString":"a: \"\u003cb\u003e\""})",
      R"({"events":[{"x":1},[2]]})",
  };
  auto rs = fleet->Requests();
  // The sizes must match before the loop below may index the requests.
  ASSERT_EQ(rs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rs[i].body, want[i]) << i;
  // The install token goes in the body or as the credential, never both.
  EXPECT_EQ(rs[0].HeaderValue("Authorization"), "Bearer inst-1");
  EXPECT_EQ(rs[1].HeaderCount("Authorization"), 0u);
  EXPECT_EQ(fleet->EnrolledMachines(), (std::vector<std::string>{"m-1", "m-2"}));
  // One push with an empty list of errors, which is different from no push at all.
  EXPECT_EQ(fleet->Pushes(), std::vector<std::vector<std::string>>{{}});
}

TEST_F(ClientTest, EmptyCredentialSendsNoAuthorization) {
  auto client = NewClient(false);
  for (const Call& c : EveryMethod()) {
    SCOPED_TRACE(c.name);
    (void)c.run(*client, "");
    // The request goes out even without a credential, and the header is left out instead of being
    // sent with an empty token. Whether the service accepts the call does not matter here.
    auto rs = fleet->Requests(c.endpoint);
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().HeaderCount("Authorization"), 0u);
  }
}

// A configuration text whose report body gzips to exactly `delta` bytes more
// than the body itself: a random tail that does not compress behind a run
// that does, grown until the sizes meet.
std::string ConfigWithGzipDelta(long delta) {
  // The search is bounded at 49 seeds with 200 run lengths each. The generator's output for a seed
  // is fixed by the C++ standard, so each run of the test tries the same texts.
  for (unsigned seed = 1; seed < 50; ++seed) {
    std::mt19937 rng(seed);
    std::string tail;
    for (int i = 0; i < 60; ++i) tail.push_back(static_cast<char>('A' + rng() % 26));
    for (size_t run = 0; run < 200; ++run) {
      std::string text = std::string(run, 'a') + tail;
      // Must equal the client's own JSON byte for byte. Plain letters need no escaping, which
      // keeps the two the same.
      const std::string body = R"({"configString":")" + text + R"("})";
      // Both sizes are cast to a signed type first, because an unsigned difference would wrap and
      // could never equal -1. The result is useful only as long as this helper compresses to the
      // same length as the client.
      if (static_cast<long>(pivra::testing::Gzip(body, 1).size()) - static_cast<long>(body.size()) == delta) return text;
    }
  }
  // Empty when no text fits; callers check for this before using the result.
  return {};
}

TEST_F(ClientTest, CompressionOnlyWhenStrictlyShorter) {
  auto client = NewClient(true);
  // The two sides of the boundary: equal length must go out plain, one byte less must go out
  // compressed.
  const std::string same = ConfigWithGzipDelta(0);
  const std::string shorter = ConfigWithGzipDelta(-1);
  ASSERT_FALSE(same.empty());
  ASSERT_FALSE(shorter.empty());
  ASSERT_FALSE(client->ReportConfig(kCtx, token, same));
  ASSERT_FALSE(client->ReportConfig(kCtx, token, shorter));
  ASSERT_FALSE(client->ReportConfig(kCtx, token, std::string(5000, 'x')));
  auto rs = fleet->Requests();
  ASSERT_EQ(rs.size(), 3u);
  // As long as the JSON: sent as it is, without the headers of compression.
  EXPECT_EQ(rs[0].HeaderCount("Content-Encoding"), 0u);
  EXPECT_EQ(rs[0].HeaderCount("X-Padding"), 0u);
  EXPECT_EQ(rs[0].raw_body, rs[0].body);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(rs[i].HeaderValue("Content-Encoding"), "gzip");
    ASSERT_EQ(rs[i].HeaderCount("X-Padding"), 1u);
    // Even lengths from 0 to 32 leave 17 possible values, the number the padding test below
    // reckons with.
    EXPECT_LE(*rs[i].padding, 32u);
    EXPECT_EQ(*rs[i].padding % 2, 0u);
    EXPECT_LT(rs[i].raw_body.size(), rs[i].body.size());
    EXPECT_EQ(rs[i].status, 200) << rs[i].rejection;
  }
  // The service recovers all three texts whole, whether they came compressed or not.
  EXPECT_EQ(fleet->ReportedConfigs(), (std::vector<std::string>{same, shorter, std::string(5000, 'x')}));
}

TEST_F(ClientTest, PaddingVaries) {
  auto client = NewClient(true);
  // The body is the same in every round, so only the padding can make the requests differ.
  std::set<size_t> seen;
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(client->ReportConfig(kCtx, token, std::string(500, 'y')));
  for (const FleetRequest& r : fleet->Requests()) seen.insert(*r.padding);
  // 60 draws of 17 equally likely counts: all alike would be a fault.
  EXPECT_GT(seen.size(), 5u);
}

TEST_F(ClientTest, NoCompressionNoCompressionHeaders) {
  auto client = NewClient(false);
  // The answers are ignored, as only the headers of the recorded requests count. Enroll is even
  // handed the wrong kind of token.
  for (const Call& c : EveryMethod()) (void)c.run(*client, token);
  // A long run of one letter would surely have been compressed if compression were on.
  ASSERT_FALSE(client->ReportConfig(kCtx, token, std::string(5000, 'x')));
  for (const FleetRequest& r : fleet->Requests()) {
    EXPECT_EQ(r.HeaderCount("Content-Encoding"), 0u) << r.path;
    EXPECT_EQ(r.HeaderCount("X-Padding"), 0u) << r.path;
  }
}

// `n` copies of `element`, comma-separated, with `last` in place of the final one when given.
std::string Elements(size_t n, std::string_view element, std::string_view last = "") {
  std::string out;
  // Room for one comma per element and for the last one, so that building millions of elements
  // does not keep reallocating.
  out.reserve(n * (element.size() + 1) + last.size());
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    // The replacement is used only at the final position: three copies of "{}" with "x" as the
    // last give "{},{},x".
    out += (i + 1 == n && !last.empty()) ? last : element;
  }
  return out;
}

// Keys the client does not know, with values deep, large or shaped like known ones.
std::string UnknownKeys() {
  // Returns bare members without the outer braces, so callers must add those and any comma. The
  // 100,000 nested lists would strain a reader that recurses, the string is 4 MiB, and the wrapper
  // holds known keys at a depth where they must not be picked up.
  return R"("deep":)" + std::string(100'000, '[') + std::string(100'000, ']') + R"(,"big":")" +
         std::string(4 << 20, 'x') +
         R"(","wrapper":{"actions":[{"pull":true}],"serverVersion":"x","id":5,"token":[],"yaml":{}},"n":1.5e300)";
}

TEST_F(ClientTest, PollAnswers) {
  struct Case {
    std::string name, body;
    std::vector<std::string> actions;
    // Seconds become nanoseconds, and a value too large for that is held at the maximum instead of
    // overflowing. Negative seconds pass through as they are.
    std::chrono::nanoseconds pollAfter;
    int64_t version;
    // Absent and null both give nullopt, while an empty object gives a configuration with empty
    // fields.
    std::optional<PollLoggingConfiguration> logging;
    std::vector<std::string> features;
  };
  // An action element counts only when exactly one flag is true. In the first case the element
  // with both pull and push yields nothing and the empty one is skipped, leaving refreshToken,
  // push, reportConfig and pull in the order received. Features keep their duplicates but drop
  // false ones.
  const std::vector<Case> cases = {
      {"flags",
       R"({"actions":[{"pull":true,"push":true},{},{"refreshToken":true},{"push":true},{"reportConfig":true,"pull":false},{"pull":true}],"pollAfterSeconds":30,"serverVersion":2})",
       {"refreshToken", "push", "reportConfig", "pull"}, 30s, 2, std::nullopt, {}},
      {"logging null", R"({"logging":null,"pollAfterSeconds":0})", {}, 0s, 0, std::nullopt, {}},
      {"logging empty", R"({"logging":{},"pollAfterSeconds":-5})", {}, -5s, 0, PollLoggingConfiguration{}, {}},
      {"logging set", R"({"logging":{"url":"https://u","token":"t","filter":"f","x":1}})", {}, 0s, 0,
       PollLoggingConfiguration{"https://u", "t", "f"}, {}},
      {"features", R"({"features":[{"reportMetrics":true},{"reportMetrics":false},{},{"reportMetrics":true,"other":1}]})",
       {}, 0s, 0, std::nullopt, {"reportMetrics", "reportMetrics"}},
      {"unknown keys and nulls", R"({"new":{"deep":[1]},"actions":null,"features":null,"serverVersion":null})", {}, 0s,
       0, std::nullopt, {}},
      {"seconds beyond nanoseconds", R"({"pollAfterSeconds":9223372036854775807})", {}, std::chrono::nanoseconds::max(),
       0, std::nullopt, {}},
      {"null answer", "null", {}, 0s, 0, std::nullopt, {}},
      // As a whole JSON value would read it: the last occurrence of a key counts, null included.
      {"repeated keys",
       R"({"serverVersion":"x","serverVersion":3,"actions":[{"pull":true}],)"
       R"("actions":[{"push":true,"push":false},{"reportConfig":1,"reportConfig":true}],)"
       R"("logging":{"url":5},"logging":null,"pollAfterSeconds":2,"pollAfterSeconds":null,)"
       R"("features":{},"features":[{"reportMetrics":true}]})",
       {"reportConfig"}, 0s, 3, std::nullopt, {"reportMetrics"}},
      {"repeated logging", R"({"logging":{"url":"u","token":"t"},"logging":{"filter":"f"}})", {}, 0s, 0,
       PollLoggingConfiguration{"", "", "f"}, {}},
      {"unknown keys with deep and large values",
       "{" + UnknownKeys() +
           R"(,"actions":[{"x":[[{"push":true}]],"pull":true}],"serverVersion":4,)"
           R"("logging":{"url":"u","more":{"url":5}},"features":[{"other":[{"reportMetrics":false}],"reportMetrics":true}]})",
       {"pull"}, 0s, 4, PollLoggingConfiguration{"u", "", ""}, {"reportMetrics"}},
      {"lists at their caps",
       R"({"actions":[)" + Elements(kMaxPollActions, "{}", R"({"push":true})") + R"(],"features":[)" +
           Elements(kMaxPollFeatures, "null", R"({"reportMetrics":true})") + "]}",
       {"push"}, 0s, 0, std::nullopt, {"reportMetrics"}},
  };
  // One client serves all the cases, so nothing read from one answer may leak into the next.
  auto client = NewClient(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the call, as it sets what the service will answer to this poll.
    fleet->Script(FleetEndpoint::kPoll, {Answer{.status = 200, .body = c.body}});
    auto r = client->Poll(kCtx, token, "", "full");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Actions, c.actions);
    EXPECT_EQ(r->PollAfter, c.pollAfter);
    EXPECT_EQ(r->ServerVersion, c.version);
    EXPECT_EQ(r->Logging, c.logging);
    EXPECT_EQ(r->Features, c.features);
  }
}

TEST_F(ClientTest, PollAnswerListsOverTheirCapsAreRefused) {
  // The expected text is built from the constant, so changing the cap does not break the test.
  const std::string actionsOver =
      fmt::format(R"(could not decode answer: "actions" holds more than {} elements)", kMaxPollActions);
  const std::string featuresOver =
      fmt::format(R"(could not decode answer: "features" holds more than {} elements)", kMaxPollFeatures);
  struct Case {
    std::string name, body, error;
  };
  // Each list is one element over its cap. Empty and null elements count as well, although they
  // yield no action.
  const std::vector<Case> cases = {
      {"actions", R"({"actions":[)" + Elements(kMaxPollActions + 1, "{}") + "]}", actionsOver},
      {"features", R"({"serverVersion":2,"features":[)" + Elements(kMaxPollFeatures + 1, R"({"reportMetrics":true})") +
                       "]}",
       featuresOver},
      // The reading stops at the cap: what follows is not looked at.
      {"actions, then no valid JSON", R"({"actions":[)" + Elements(kMaxPollActions + 1, "null") + ",{", actionsOver},
  };
  auto client = NewClient(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fleet->Script(FleetEndpoint::kPoll, {Answer{.status = 200, .body = c.body}});
    auto r = client->Poll(kCtx, token, "", "full");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // The HTTP status was 200, so the failure must not look like one of status.
    EXPECT_FALSE(xhttp::StatusCodeOf(r.error()).has_value());
  }
  // Nothing of a refused answer stays behind.
  fleet->Script(FleetEndpoint::kPoll, {Answer{.status = 200, .body = R"({"actions":[{"pull":true}]})"}});
  auto next = client->Poll(kCtx, token, "", "full");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Actions, std::vector<std::string>{"pull"});
}

// Answers of some 60 MB, under the body cap, made of empty list elements:
// refused at the cap rather than read whole (the memory this takes is
// measured by bench/fleet_answer_bench).
TEST_F(ClientTest, HugeListAnswersAreRefusedAtTheirCap) {
  constexpr size_t kElements = 20'000'000;
  auto client = NewClient(false);
  for (const auto& [key, cap] : {std::pair{"actions", kMaxPollActions}, std::pair{"features", kMaxPollFeatures}}) {
    SCOPED_TRACE(key);
    // The doubled brace is how fmt writes a literal one.
    std::string body = fmt::format(R"({{"{}":[)", key) + Elements(kElements, "{}") + "]}";
    // Twenty million elements and their commas make 59,999,999 bytes; the 12 bytes before and 2
    // after them bring "actions" to 60,000,013, just over the mark.
    ASSERT_GT(body.size(), size_t{60'000'000});
    // The body must stay below the size cap, or the refusal would come from there and not from the
    // list cap.
    ASSERT_LT(body.size(), kMaxAnswerBody);
    fleet->Script(FleetEndpoint::kPoll, {Answer{.status = 200, .body = std::move(body)}});
    auto r = client->Poll(kCtx, token, "", "full");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              fmt::format(R"(could not decode answer: "{}" holds more than {} elements)", key, cap));
  }
}

TEST_F(ClientTest, FakeServicePollState) {
  fleet->SetPoll({.pollAfterSeconds = 7, .serverVersion = 3, .features = {true}});
  // Besides storing the text and its state, this makes the next poll answer with a pull.
  fleet->SetConfig("a: 1", "st-1");
  auto client = NewClient(true);
  auto r = client->Poll(kCtx, token, "st-0", "full");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Actions, std::vector<std::string>{"pull"});
  EXPECT_EQ(r->PollAfter, 7s);
  EXPECT_EQ(r->ServerVersion, 3);
  EXPECT_EQ(r->Features, std::vector<std::string>{"reportMetrics"});
  auto pulled = client->Pull(kCtx, token);
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->ServerState, "st-1");
  EXPECT_EQ(pulled->YAML, "a: 1");
  // Actions go out once.
  EXPECT_TRUE(client->Poll(kCtx, token, "st-1", "full")->Actions.empty());
  // The service saw the state and mode of the second poll, not those of the first.
  EXPECT_EQ(fleet->LastPoll(), std::make_pair(std::string("st-1"), std::string("full")));
}

TEST_F(ClientTest, AnswersOfTheOtherMethods) {
  auto client = NewClient(false);
  auto enrolled = client->Enroll(kCtx, "inst-1", false, "m");
  ASSERT_TRUE(enrolled);
  EXPECT_TRUE(fleet->TokenValid(*enrolled));
  auto fresh = client->Refresh(kCtx, *enrolled);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fleet->TokenValid(*fresh));
  // Refreshing gives a different token; returning the one sent would not do.
  EXPECT_NE(*fresh, *enrolled);
  // An error never equals a value, so this comparison also checks that the call succeeded.
  EXPECT_EQ(client->Ping(kCtx, *fresh), "fake-fleet");
  // A wrong install token is refused like any status.
  auto refused = client->Enroll(kCtx, "wrong", false, "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(xhttp::StatusCodeOf(refused.error()), 401);
}

TEST_F(ClientTest, OtherAnswersSkipUnknownKeysAndKeepTheLastOfRepeatedOnes) {
  auto client = NewClient(false);
  // Reduces each method to a text, with "failed" standing for an error, which matches no expected
  // value below.
  std::map<FleetEndpoint, std::function<std::string()>> run = {
      {FleetEndpoint::kEnroll, [&] { return client->Enroll(kCtx, "inst-1", false, "m").value_or("failed"); }},
      {FleetEndpoint::kRefresh, [&] { return client->Refresh(kCtx, token).value_or("failed"); }},
      {FleetEndpoint::kPing, [&] { return client->Ping(kCtx, token).value_or("failed"); }},
      {FleetEndpoint::kPull,
       [&] {
         auto r = client->Pull(kCtx, token);
         return r ? r->ServerState + "|" + r->YAML : "failed";
       }},
  };
  struct Case {
    std::string name;
    FleetEndpoint endpoint;
    std::string body, want;
  };
  // An earlier occurrence of the wrong type does no harm: "accessToken" is first 5 and then "a-1",
  // and the result is "a-1". For the pull, the later "a: 1" replaces "y" although large unknown
  // keys lie between them.
  const std::vector<Case> cases = {
      {"enroll", FleetEndpoint::kEnroll, "{" + UnknownKeys() + R"(,"accessToken":5,"accessToken":"a-1"})", "a-1"},
      {"refresh", FleetEndpoint::kRefresh, R"({"token":"t-1",)" + UnknownKeys() + "}", "t-1"},
      {"ping", FleetEndpoint::kPing, "{" + UnknownKeys() + R"(,"id":null,"id":"p-1"})", "p-1"},
      {"pull", FleetEndpoint::kPull, R"({"yaml":"y","serverState":"s",)" + UnknownKeys() + R"(,"yaml":"a: 1"})",
       "s|a: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fleet->Script(c.endpoint, {Answer{.status = 200, .body = c.body}});
    EXPECT_EQ(run.at(c.endpoint)(), c.want);
  }
}

// A pull without its configuration, an enrollment without its token and a
// ping without its identifier fail as undecodable, naming the key and never
// quoting the answer; an empty configuration text is still one.
TEST_F(ClientTest, AnswersWithoutWhatTheyAreForFail) {
  const std::string secret = "s3cr3t-value";
  const std::string quoted = "\"" + secret + "\"";
  auto client = NewClient(false);
  struct Endpoint {
    FleetEndpoint endpoint;
    std::string key;
    std::function<Error()> run;
    // Answers that suit only this endpoint, tried after the common ones.
    std::vector<pivra::testing::LackingAnswer> more;
  };
  const std::vector<Endpoint> endpoints = {
      {FleetEndpoint::kPull, "yaml", [&] { return ErrOf(client->Pull(kCtx, token)); },
       {{"server state alone", R"({"serverState":")" + secret + R"("})"}}},
      {FleetEndpoint::kEnroll, "accessToken", [&] { return ErrOf(client->Enroll(kCtx, "inst-1", false, "m")); },
       {{"empty token", R"({"accessToken":""})"}}},
      {FleetEndpoint::kPing, "id", [&] { return ErrOf(client->Ping(kCtx, token)); }, {{"empty id", R"({"id":""})"}}},
  };
  for (const Endpoint& e : endpoints) {
    // The secret is passed in so that the answers can contain it; comparing the whole message
    // below then shows that it is not quoted.
    auto answers = pivra::testing::AnswersLacking(e.key, quoted);
    answers.insert(answers.end(), e.more.begin(), e.more.end());
    for (const auto& a : answers) {
      SCOPED_TRACE(e.key + ": " + a.name);
      fleet->Script(e.endpoint, {Answer{.status = 200, .body = a.body}});
      Error err = e.run();
      ASSERT_TRUE(err);
      // Looks for an empty string value in the body. An empty "accessToken" contains the pattern
      // and is reported as empty; a lone "serverState" with text does not, so the key counts as
      // missing.
      const bool empty = a.body.find(R"(":"")") != std::string::npos;
      EXPECT_EQ(err.Message(),
                fmt::format(R"(could not decode answer: "{}" is {})", e.key, empty ? "empty" : "missing"));
      EXPECT_FALSE(xhttp::StatusCodeOf(err).has_value());
    }
  }
  // An empty text is accepted for "yaml" only, whereas an empty token or identifier is an error.
  fleet->Script(FleetEndpoint::kPull, {Answer{.status = 200, .body = R"({"serverState":"s","yaml":""})"}});
  auto pulled = client->Pull(kCtx, token);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(pulled->YAML, "");
  EXPECT_EQ(pulled->ServerState, "s");
}

TEST_F(ClientTest, UnauthorizedIsLostAuthorizationOnlyForPollAndPing) {
  auto client = NewClient(false);
  for (const Call& c : EveryMethod()) {
    SCOPED_TRACE(c.name);
    // The scripted 401 replaces the normal answer, so the refusal does not depend on the
    // credential, which is a good one.
    fleet->Script(c.endpoint, {Answer{.status = 401, .body = "go away"}});
    Error err = c.run(*client, c.endpoint == FleetEndpoint::kEnroll ? "inst-1" : token);
    ASSERT_TRUE(err);
    if (c.endpoint == FleetEndpoint::kPoll || c.endpoint == FleetEndpoint::kPing) {
      // Callers can recognise this case by the error itself. Its message is fixed and drops the
      // body of the answer.
      EXPECT_TRUE(err.Is(ErrLostAuthorization)) << err.Message();
      EXPECT_EQ(err.Message(), "lost authorization to communicate with fleet management service");
    } else {
      EXPECT_FALSE(err.Is(ErrLostAuthorization));
      EXPECT_EQ(xhttp::StatusCodeOf(err), 401);
      // The other methods keep the status and the text of the answer in the message.
      EXPECT_EQ(err.Message(), "received HTTP status 401 Unauthorized: go away");
    }
  }
}

TEST_F(ClientTest, OnlyStatus200Succeeds) {
  auto client = NewClient(false);
  // Other success codes are refused as well, and a redirect is not followed: 302 comes back as the
  // error although a Location is given.
  for (int status : {204, 201, 302, 500}) {
    for (const Call& c : EveryMethod()) {
      SCOPED_TRACE(c.name + " " + std::to_string(status));
      // A 204 answer cannot have a body, so none is scripted for it.
      fleet->Script(c.endpoint, {Answer{.status = status, .body = status == 204 ? "" : "x",
                                        .headers = {{"Location", "/elsewhere"}}}});
      Error err = c.run(*client, c.endpoint == FleetEndpoint::kEnroll ? "inst-1" : token);
      ASSERT_TRUE(err);
      EXPECT_EQ(xhttp::StatusCodeOf(err), status) << err.Message();
    }
  }
}

TEST_F(ClientTest, MetricsVersionOutOfRangeSendsNothing) {
  auto client = NewClient(false);
  // Version 3 is refused here because it has its own method, Metrics3, which takes ready-made
  // events.
  for (int v : {0, 3, -1}) {
    Error err = client->Metrics(kCtx, token, MetricEvent{}, v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid apiVersion argument " + std::to_string(v));
  }
  // The argument is checked before anything is sent.
  EXPECT_TRUE(fleet->Requests().empty());
}

TEST_F(ClientTest, UndecodableAnswersFailWithoutQuotingThem) {
  const std::string secret = "s3cr3t-value";
  struct Case {
    std::string name;
    FleetEndpoint endpoint;
    std::string body;
  };
  // Integers must be written as integers: 1e3 is refused although it equals 1000. The value
  // 9223372036854775808 is one above the largest int64 and must fail, not wrap. Where a case has
  // the secret, it lies in the bad value or next to it.
  const std::vector<Case> cases = {
      {"not JSON", FleetEndpoint::kEnroll, R"({"accessToken":")" + secret},
      {"string for int", FleetEndpoint::kPoll, R"({"serverVersion":")" + secret + R"("})"},
      {"float for int", FleetEndpoint::kPoll, R"({"pollAfterSeconds":1.5,"k":")" + secret + R"("})"},
      {"exponent for int", FleetEndpoint::kPoll, R"({"pollAfterSeconds":1e3})"},
      {"beyond int64", FleetEndpoint::kPoll, R"({"serverVersion":9223372036854775808})"},
      {"number for bool", FleetEndpoint::kPoll, R"({"actions":[{"pull":1}]})"},
      {"object for list", FleetEndpoint::kPoll, R"({"features":{"reportMetrics":true}})"},
      {"string for logging", FleetEndpoint::kPoll, R"({"logging":")" + secret + R"("})"},
      {"number for id", FleetEndpoint::kPing, R"({"id":12,"s":")" + secret + R"("})"},
      {"list for answer", FleetEndpoint::kPull, R"([")" + secret + R"("])"},
      {"number for token", FleetEndpoint::kRefresh, R"({"token":5})"},
  };
  auto client = NewClient(false);
  std::map<FleetEndpoint, std::function<Error()>> run = {
      {FleetEndpoint::kEnroll, [&] { return ErrOf(client->Enroll(kCtx, "inst-1", false, "m")); }},
      {FleetEndpoint::kPoll, [&] { return ErrOf(client->Poll(kCtx, token, "", "full")); }},
      {FleetEndpoint::kPing, [&] { return ErrOf(client->Ping(kCtx, token)); }},
      {FleetEndpoint::kPull, [&] { return ErrOf(client->Pull(kCtx, token)); }},
      {FleetEndpoint::kRefresh, [&] { return ErrOf(client->Refresh(kCtx, token)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fleet->Script(c.endpoint, {Answer{.status = 200, .body = c.body}});
    Error err = run.at(c.endpoint)();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find(secret), std::string::npos) << err.Message();
    // Decoding errors carry no status code, which sets them apart from refusals by the service.
    EXPECT_FALSE(xhttp::StatusCodeOf(err).has_value());
  }
}

TEST_F(ClientTest, AnswerBodyCap) {
  // The same rule at a cap small enough for a quick test.
  constexpr size_t kCap = 256 << 10;
  // The client is put together by hand, because its constructor takes the cap as an argument.
  auto http = xhttp::NewHTTPClient("127.0.0.1", {xhttp::WithAllowInsecureHTTP(true, pivralog::Logger())});
  ASSERT_TRUE(http);
  Client client(fleet->URL(), false, std::move(*http), kCap);
  const std::string head = R"({"serverState":"s","yaml":")", tail = R"("})";
  // Fills the body to exactly 262,144 bytes: 27 in front, 2 behind and 262,115 letters between
  // them. A body right at the cap must still pass.
  const std::string fits = head + std::string(kCap - head.size() - tail.size(), 'y') + tail;
  fleet->Script(FleetEndpoint::kPull, {Answer{.status = 200, .body = fits}});
  auto r = client.Pull(kCtx, token);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->YAML.size(), kCap - head.size() - tail.size());

  // Trailing spaces keep the JSON valid, so only the size can be the reason for refusal.
  fleet->Script(FleetEndpoint::kPull, {Answer{.status = 200, .body = fits + std::string(4 << 20, ' ')}});
  auto over = client.Pull(kCtx, token);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "answer body is larger than 262144 bytes");
  // The rest of that answer is not read: its connection is not used again.
  ASSERT_TRUE(client.Ping(kCtx, token));
  auto rs = fleet->Requests();
  ASSERT_EQ(rs.size(), 3u);
  // The first answer was read to its end, which let the second request reuse its connection.
  EXPECT_EQ(rs[0].connection, rs[1].connection);
  EXPECT_NE(rs[2].connection, rs[1].connection);

  // The real cap leaves room for a configuration of a few MiB.
  const std::string large = head + std::string(3 << 20, 'z') + tail;
  fleet->Script(FleetEndpoint::kPull, {Answer{.status = 200, .body = large}});
  // Goes through the normal factory, so the default cap applies.
  auto pulled = NewClient(false)->Pull(kCtx, token);
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(pulled->YAML.size(), size_t{3} << 20);
}

TEST_F(ClientTest, TransportErrorsComeBackUnchanged) {
  auto client = NewClient(false);
  auto [ctx, cancel] = rt::WithCancel(kCtx);
  // Cancelled before the call, so the poll must fail at once with the context's own error.
  cancel();
  auto r = client->Poll(ctx, token, "", "full");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(rt::ErrCanceled)) << r.error().Message();

  // A silent service: the caller's deadline ends the wait.
  fleet->Script(FleetEndpoint::kPing, {Answer{.status = 200, .silent = true}});
  auto [short_ctx, stop] = rt::WithTimeout(kCtx, 100ms);
  auto pinged = client->Ping(short_ctx, token);
  // Releases the timeout's context before the assertions, which may leave the test early.
  stop();
  ASSERT_FALSE(pinged);
  EXPECT_TRUE(pinged.error().Is(rt::ErrDeadlineExceeded)) << pinged.error().Message();
}

TEST(NewClientTest, ErrorsOfTheURLAndTheFactory) {
  // The bracket of the IPv6 address is never closed, so the URL cannot be parsed.
  auto bad = Client::NewClient("http://[::1", true, {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("parse"), std::string::npos) << bad.error().Message();
  // This URL parses but names no host, so the error is about the missing hostname and not about
  // parsing.
  auto hostless = Client::NewClient("file:///x", true, {});
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().Message(), "missing required argument 'hostname'");
}

}  // namespace
}  // namespace pivra::fleetapi

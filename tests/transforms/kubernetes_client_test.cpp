// The Kubernetes client against the fake API server over TLS, with a CA
// made at test time.
#include "transforms/kubernetes/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "domain/event.h"
#include "domain/fields.h"
#include "domain/pipeline_state.h"
#include "rt/clock.h"
#include "support/fake_kube.h"
#include "support/test_ca.h"
#include "transforms/kubernetes/kubernetes.h"
#include "transforms/kubernetes_fixtures.h"

namespace pivra::kubernetes {
namespace {

using namespace std::chrono_literals;
using ::pivra::testing::FakeKube;
using testing::Fixed;
using testing::PodJSON;
using ::pivra::testing::KubeAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The token the fake server is started with, and the one the test clients send unless a case
// passes another.
constexpr const char* kToken = "sa-token";

// Gives each test its own CA, a TLS server with a certificate from that CA, and one pod,
// "nginx-7d9f" in "default", whose container "web" has the ID "3f2a1b". Clients are made by the
// tests, after the server is up, because they need its port.
class KubernetesClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = ::pivra::testing::TestCA::Create();
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    ca_ = std::move(*ca);
    StartServer("127.0.0.1");
  }

  // May be called again to serve on another host: the new server replaces the old one and starts
  // without pods, so the pod is added here and not in SetUp. Needs ca_ to be set.
  void StartServer(const std::string& host) {
    auto s = FakeKube::Start(
        {.host = host, .token = kToken, .certPEM = ca_->ServerCertPEM(), .keyPEM = ca_->ServerKeyPEM()});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    server_->AddPod("default", "nginx-7d9f", PodJSON("default", "nginx-7d9f", "web", "3f2a1b"));
  }

  // A null `ca` stands for the fixture's own CA. The port is read at the time of the call, so a
  // client made before another StartServer would keep the old port. The check is not a fatal one
  // because gtest allows those only in functions returning void; a failure is recorded and null
  // returned.
  std::shared_ptr<Client> NewTestClient(std::shared_ptr<const ValueSource> token = Fixed(kToken),
                                        std::shared_ptr<const ValueSource> ca = nullptr,
                                        const std::string& host = "127.0.0.1") {
    auto c = NewClient(std::move(token), ca ? std::move(ca) : Fixed(ca_->CACertPEM()), Fixed(host),
                       Fixed(std::to_string(server_->Port())));
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(nullptr);
  }

  // Asks for the container that StartServer put into the pod; only the pod name varies between
  // cases.
  std::expected<Metadata, Error> Get(Client& c, const std::string& pod = "nginx-7d9f") {
    return c.GetPodMetadata(rt::Context::Background(), "default", pod, "web", "3f2a1b");
  }

  std::unique_ptr<::pivra::testing::TestCA> ca_;
  std::unique_ptr<FakeKube> server_;
};

TEST_F(KubernetesClientTest, FetchesThePodWithTheBearerToken) {
  auto c = NewTestClient();
  auto md = Get(*c);
  ASSERT_TRUE(md.has_value()) << md.error().Message();
  EXPECT_EQ(md->PodName, "nginx-7d9f");
  EXPECT_EQ(md->PodID, "uid-nginx-7d9f");
  EXPECT_EQ(md->ContainerID, "containerd://3f2a1b");
  EXPECT_EQ(md->Image, "web:1");
  EXPECT_EQ(md->NodeName, "node-nginx-7d9f");
  auto reqs = server_->Requests();
  // One look-up is one request. Its target names just the namespace and the pod, so the
  // container's name and ID play no part until the answer is there.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v1/namespaces/default/pods/nginx-7d9f");
  EXPECT_EQ(reqs[0].authorization, "Bearer sa-token");
}

TEST_F(KubernetesClientTest, AnIPv6ServiceHostIsWrittenInBrackets) {
  // Replaces the IPv4 server from SetUp. The brackets are needed because the address has colons of
  // its own, which would run into the one before the port.
  StartServer("::1");
  auto c = NewTestClient(Fixed(kToken), nullptr, "::1");
  EXPECT_EQ(c->Address(), fmt::format("https://[::1]:{}", server_->Port()));
  auto md = Get(*c);
  ASSERT_TRUE(md.has_value()) << md.error().Message();
  EXPECT_EQ(md->PodName, "nginx-7d9f");
}

TEST_F(KubernetesClientTest, AnswersOtherThanAPodFailTheCall) {
  // 5 MiB of spaces, more than the 4194304 bytes accepted for a pod.
  const std::string big(5 << 20, ' ');
  // Exactly the limit still parses.
  std::string atLimit = PodJSON("default", "nginx-7d9f", "web", "3f2a1b");
  // JSON allows white space after the value, so the padding brings the body to the limit without
  // changing the pod.
  atLimit.resize(kMaxPodBody, ' ');
  // `answers` are queued for the case's single request. A `maxErrSize` of 0 leaves the size
  // unchecked, and an empty `errHas` is found in any message.
  struct Case {
    const char* name;
    std::vector<KubeAnswer> answers;  // empty: the pod as it is served
    std::string pod;
    std::string errPrefix;  // empty: success
    size_t maxErrSize = 0;
    std::string errHas;
  };
  // The bodies are chosen so that one thing fails at a time. The oversized one is "{}" followed by
  // spaces, which would be valid JSON if its size were accepted, and the slow one is a correct pod
  // that arrives after the client has stopped waiting for the headers.
  const std::vector<Case> cases = {
      {"unknown pod", {}, "other", R"(http status 404 Not Found: {"kind":"Status")"},
      {"server error", {{.status = 500, .body = "boom"}}, "nginx-7d9f", "http status 500 Internal Server Error: boom"},
      {"long error body quoted up to 1024 bytes", {{.status = 503, .body = big}}, "nginx-7d9f",
       "http status 503 Service Unavailable: ", std::string("http status 503 Service Unavailable: ").size() + 1024},
      {"malformed JSON", {{.body = R"({"metadata": {"name": )"}}, "nginx-7d9f",
       "could not parse JSON response from kubernetes: [json.exception.parse_error"},
      {"oversized pod", {{.body = "{}" + big}}, "nginx-7d9f",
       "could not parse JSON response from kubernetes: the answer is larger than 4194304 bytes"},
      {"slow answer", {{.body = PodJSON("default", "nginx-7d9f", "web", "3f2a1b"), .delay = 1500ms}}, "nginx-7d9f",
       "could not send pod metadata request to kubernetes: ", 0, "timeout awaiting response headers"},
      {"pod at the size limit", {{.body = atLimit}}, "nginx-7d9f", ""},
  };
  // One client serves all cases, so a failure that left it unusable would show in the cases after
  // it.
  auto c = NewTestClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_->Enqueue(tc.answers);
    auto md = Get(*c, tc.pod);
    if (tc.errPrefix.empty()) {
      ASSERT_TRUE(md.has_value()) << md.error().Message();
      EXPECT_EQ(md->PodName, "nginx-7d9f");
      continue;
    }
    ASSERT_FALSE(md.has_value());
    EXPECT_THAT(md.error().Message(), StartsWith(tc.errPrefix));
    if (tc.maxErrSize) {
      // An exact size and not just an upper bound: the 5 MiB body must be quoted up to 1024 bytes,
      // no less.
      EXPECT_EQ(md.error().Message().size(), tc.maxErrSize);
    }
    EXPECT_THAT(md.error().Message(), HasSubstr(tc.errHas));
  }
  // Each call went out once, and the client still works after all of them.
  EXPECT_EQ(server_->Requests().size(), cases.size());
  // Comes after the count above, since it sends one request more.
  EXPECT_TRUE(Get(*c).has_value());
}

TEST_F(KubernetesClientTest, TokenAndCertificateProblemsFailBeforeOrAtTheRequest) {
  auto other = ::pivra::testing::TestCA::Create();
  ASSERT_TRUE(other.has_value());
  // `requested` tells whether the server gets to see an HTTP request. A wrong token does reach it
  // and is answered with 401, while a certificate from an unknown CA ends the TLS handshake before
  // a request is sent.
  struct Case {
    const char* name;
    std::shared_ptr<const ValueSource> token, ca;
    std::string err;
    bool requested;
  };
  // A line break in the token would end the Authorization header and start another, here
  // "X-Injected", so such a token must fail before anything is sent. The token with NUL is given
  // its length, 2 + 1 + 5 = 8, because a plain literal would stop after "sa".
  const Case cases[] = {
      {"token with a line break", Fixed("sa-token\nX-Injected: 1"), nullptr,
       "could not retrieve kubernetes token: token contains a line break or NUL byte", false},
      {"token with CR", Fixed("sa-token\r"), nullptr,
       "could not retrieve kubernetes token: token contains a line break or NUL byte", false},
      {"token with NUL", Fixed(std::string("sa\0token", 8)), nullptr,
       "could not retrieve kubernetes token: token contains a line break or NUL byte", false},
      {"no token file", ValueFromFile("/nonexistent/token"), nullptr,
       R"(could not retrieve kubernetes token: error reading value from file "/nonexistent/token": )"
       "open /nonexistent/token: no such file or directory",
       false},
      {"no CA file", Fixed(kToken), ValueFromFile("/nonexistent/ca.crt"),
       R"(could not retrieve kubernetes CA certificate: error reading value from file "/nonexistent/ca.crt": )"
       "open /nonexistent/ca.crt: no such file or directory",
       false},
      {"empty CA", Fixed(kToken), Fixed(""), "could not create HTTP client for kubernetes: no valid certificates found",
       false},
      {"wrong token", Fixed("nope"), nullptr, "http status 401 Unauthorized: ", true},
      {"another CA", Fixed(kToken), Fixed((*other)->CACertPEM()),
       "could not send pod metadata request to kubernetes: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases and its list keeps growing, so each case compares with the
    // count just before its own call.
    const size_t before = server_->Requests().size();
    auto md = Get(*NewTestClient(c.token, c.ca));
    ASSERT_FALSE(md.has_value());
    EXPECT_THAT(md.error().Message(), StartsWith(c.err));
    EXPECT_EQ(server_->Requests().size(), before + (c.requested ? 1 : 0));
  }
}

TEST_F(KubernetesClientTest, TheHTTPClientIsKeptWhileTheCAContentStaysTheSame) {
  cachedHTTPClient cache("127.0.0.1", {});
  auto first = cache.Get(ca_->CACertPEM());
  ASSERT_TRUE(first.has_value());
  // Compares the pointers themselves: the same client must come back, not just one that works
  // alike.
  EXPECT_EQ(*cache.Get(ca_->CACertPEM()), *first);

  // A content that builds no client leaves the cache as it was.
  auto bad = cache.Get("");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "no valid certificates found");
  // A failed Get must neither replace nor drop the cached client.
  EXPECT_EQ(*cache.Get(ca_->CACertPEM()), *first);

  auto other = ::pivra::testing::TestCA::Create();
  ASSERT_TRUE(other.has_value());
  // Other content means another set of trusted certificates, which the client built before cannot
  // take on, so a new one is made.
  auto second = cache.Get((*other)->CACertPEM());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  // The client handed out before still works for its holder.
  xhttp::Request req;
  req.url = *xhttp::URL::Parse(fmt::format("https://127.0.0.1:{}/api/v1/namespaces/default/pods/nginx-7d9f",
                                           server_->Port()));
  req.headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
  // The server's certificate comes from ca_, which the first client trusts. The request therefore
  // goes through although the cache has moved on to the other CA.
  auto resp = (*first)->Do(rt::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
}

TEST_F(KubernetesClientTest, TheCAFileIsReadForEveryRequest) {
  const std::filesystem::path file = std::filesystem::path(ca_->Dir()) / "sa-ca.crt";
  // The stream is a temporary that is closed at the end of the statement, so the content is in the
  // file before the next request reads it.
  auto write = [&](const std::string& pem) { std::ofstream(file, std::ios::trunc) << pem; };
  write("");
  auto c = NewTestClient(Fixed(kToken), ValueFromFile(file.string()));
  // The file exists but holds no certificate. The same client succeeds once the file is filled, so
  // neither the content nor the failure is kept from the first request.
  EXPECT_FALSE(Get(*c).has_value());
  write(ca_->CACertPEM());
  EXPECT_TRUE(Get(*c).has_value());
}

// Needs no fixture, as no request is made: NewClient resolves host and port at once.
TEST(KubernetesClientSetUp, HostAndPortAreRequired) {
  auto c = NewClient(Fixed(kToken), Fixed(""), ValueFromEnv("PIVRA_TEST_UNSET_HOST"), Fixed("443"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(),
            "could not retrieve kubernetes host value: environment variable not found: PIVRA_TEST_UNSET_HOST");
  c = NewClient(Fixed(kToken), Fixed(""), Fixed("10.0.0.1"), ValueFromEnv("PIVRA_TEST_UNSET_PORT"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(),
            "could not retrieve kubernetes port value: environment variable not found: PIVRA_TEST_UNSET_PORT");
  // Succeeds despite the empty CA, which is looked at when a request is made and not here.
  c = NewClient(Fixed(kToken), Fixed(""), Fixed("10.0.0.1"), Fixed("443"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->Address(), "https://10.0.0.1:443");

  // Outside a cluster the transform cannot be built.
  if (std::getenv("KUBERNETES_SERVICE_HOST") != nullptr) GTEST_SKIP() << "running inside a cluster";
  // Stands last because the skip above leaves the test; the checks before it run inside a cluster
  // too.
  auto t = NewTransform(config::TransformKubernetes{}, {});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(),
            "could not create default kubernetes client: could not retrieve kubernetes host value: environment "
            "variable not found: KUBERNETES_SERVICE_HOST");
}

// The 500 lets the stream's first batch go on without the fields; the call
// made again a second later finds the pod, and the stream's later batches
// carry it.
TEST_F(KubernetesClientTest, AServerErrorThenThePodEnrichesTheStreamFromItsSecondCall) {
  // Answers the first request only; the one after it gets the pod as it is served.
  server_->Enqueue({{.status = 500, .body = "try again"}});
  auto c = NewTestClient();
  // Prefix and name are joined, so the pod's name ends up in the field "k8s.pod".
  auto t = NewTransformWithClient(c, config::TransformKubernetes{.prefix = "k8s.", .fields = {.podName = "pod"}}, {});
  ASSERT_TRUE(t.has_value());
  auto clock = std::make_shared<rt::FakeClock>();
  const rt::Context ctx = rt::WithClock(rt::Context::Background(), clock);
  // One state for the whole stream: it is passed to Ready and to each Apply, which ties the later
  // batches to the look-up begun for the first.
  domain::TransformPipelineState st;
  // The pod is named by the file alone: "nginx-7d9f_default_web-3f2a1b.log" gives the pod, the
  // namespace, the container and its ID.
  auto batch = [] {
    domain::MultiEventBatchBuilder b;
    b.AppendLine("hello",
                 domain::NewFieldsBuilder().Add("@collect.file", "/c/nginx-7d9f_default_web-3f2a1b.log").Result());
    return b.Result();
  };
  auto podOf = [&](domain::EventBatchPtr b) {
    domain::EventBatchPtr out = (*t)->Apply(ctx, st, std::move(b));
    auto [v, found] = domain::Get(out->Event(0).fields, "k8s.pod");
    // The dash tells a missing field from one that is present but empty.
    return found ? std::string(v) : "-";
  };
  auto pod = [&] { return podOf(batch()); };
  // Handed on as the file source does: once the transform is ready for it,
  // here on the first call's failure.
  domain::EventBatchPtr first = batch();
  std::promise<void> ready;
  // True means the batch can be applied at once; otherwise the callback says when. The wait is in
  // real time, since the request goes over a real socket that the fake clock does not govern.
  if (!(*t)->Ready(ctx, st, *first, [&ready] { ready.set_value(); })) {
    ASSERT_EQ(ready.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(podOf(std::move(first)), "-");
  EXPECT_EQ(server_->Requests().size(), 1u);
  // The retry comes within its second.
  clock->Advance(1s);
  std::string got;
  // Advancing the clock makes the retry due, but its answer still takes real time, so fresh
  // batches are applied until one carries the pod, for up to 10000 rounds.
  for (int i = 0; i < 10000 && got != "nginx-7d9f"; ++i) {
    got = pod();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, "nginx-7d9f");
  // The failed call and its retry: the batches applied while polling caused no requests of their
  // own.
  EXPECT_EQ(server_->Requests().size(), 2u);
}

}  // namespace
}  // namespace pivra::kubernetes

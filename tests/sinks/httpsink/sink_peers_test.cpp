// The ingest sink against real servers started by the tests: nginx (TLS with
// a test CA, its own 413 and 405) in front of the fake receiver, haproxy's
// own error answers, and tinyproxy as a configured proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sinks/httpsink/sink_harness.h"
#include "support/fake_ingest.h"
#include "support/peers.h"
#include "support/test_ca.h"
#include "x/error.h"
#include "support/peer_skip.h"

namespace pivra::httpsink {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using pivra::testing::FakeIngest;
using testing::Events;
using testing::Group;
using testing::Harness;
using testing::HTTPRecord;
using testing::PivraRecord;

std::string Upstream(const FakeIngest& fake) { return "127.0.0.1:" + std::to_string(fake.Port()); }

class NginxTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeIngest::Start({.token = "tok"});
    ASSERT_TRUE(f) << f.error().Message();
    fake = std::move(*f);
    auto c = pivra::testing::TestCA::Create();
    ASSERT_TRUE(c) << c.error().Message();
    ca = std::move(*c);
  }
  config::HTTPSink Record(const std::string& url, const std::string& compression) {
    config::HTTPSink rec = HTTPRecord(url, compression);
    rec.tls.caCert = {ca->CACertPEM()};
    return rec;
  }
  std::unique_ptr<FakeIngest> fake;
  std::unique_ptr<pivra::testing::TestCA> ca;
};

TEST_F(NginxTLS, DeliversAndSplitsOnNginxsOwn413) {
  START_PEER_OR_SKIP(nginx, pivra::testing::Nginx::Start(
                           {.upstream = Upstream(*fake), .tls = ca.get(), .client_max_body_size = "1k"}));
  Harness h;
  ASSERT_FALSE(h.Build(PivraRecord(Record((*nginx)->URL(), "none"))));
  // About 2.4 KB in one request, 1.2 KB in halves, 0.6 KB per event: only
  // single events get past the 1 KB limit.
  ASSERT_FALSE(h.Receive(Group(Events(4, "e", 600))));
  ASSERT_TRUE(fake->WaitForEvents(4, 30s));
  auto reqs = fake->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); i++) {
    ASSERT_EQ(reqs[i].events.size(), 1u);
    EXPECT_THAT(reqs[i].events[0].message, StartsWith("e" + std::to_string(i)));
  }
  EXPECT_EQ(h.Meter("requests_too_large"), 3);
  EXPECT_EQ(h.Meter("successful_requests"), 4);
  EXPECT_EQ(h.logs->With("Received 413 Request Entity Too Large when sending request.").size(), 3u);
  EXPECT_TRUE((*nginx)->WaitForText(pivra::testing::Nginx::kAccessLog, "413"));
}

TEST_F(NginxTLS, AutoFallsBackOnARealRefusalThenRetries) {
  START_PEER_OR_SKIP(nginx, pivra::testing::Nginx::Start({.upstream = Upstream(*fake), .tls = ca.get()}));
  Harness h;
  // POSTs below the static prefix get nginx's own 405.
  ASSERT_FALSE(h.Build(PivraRecord(Record((*nginx)->URL() + "/static", "auto"))));
  h.Start(Group(Events(1)));
  ASSERT_TRUE(h.clock->WaitForWaiters(1));
  EXPECT_EQ(h.logs->With("Server doesn't support the compression method \"gzip\". Fallback to \"none\" was possible.")
                .size(),
            1u);
  EXPECT_EQ(h.logs->With("server did not support the compression method and there is no fallback.").size(), 1u);
  h.CancelReceive();
  EXPECT_TRUE(h.Result().Is(rt::ErrCanceled));
  EXPECT_TRUE(fake->Requests().empty());
}

TEST_F(NginxTLS, UnknownCAIsATransportErrorNotAnAnswer) {
  START_PEER_OR_SKIP(nginx, pivra::testing::Nginx::Start({.upstream = Upstream(*fake), .tls = ca.get()}));
  Harness h;
  ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord((*nginx)->URL(), "gzip"))));  // system roots only
  h.Start(Group(Events(1)));
  ASSERT_TRUE(h.clock->WaitForWaiters(1));
  EXPECT_EQ(h.Meter("network_errors"), 1);
  h.CancelReceive();
  EXPECT_TRUE(h.Result().Is(rt::ErrCanceled));
  EXPECT_TRUE(fake->Requests().empty());
}

TEST(HAProxyAnswers, EachStatusTakesItsPath) {
  START_PEER_OR_SKIP(haproxy, pivra::testing::HAProxy::Start({}));
  {
    SCOPED_TRACE("503 is retried");
    Harness h;
    ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord((*haproxy)->URL(503)))));
    h.Start(Group(Events(1)));
    ASSERT_TRUE(h.clock->WaitForWaiters(1));
    EXPECT_EQ(h.Meter("http_server_errors"), 1);
    auto problems = h.store->ReadAllAndFlushOld();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_THAT(problems[0].Error, StartsWith("responded with status 503 Service Unavailable - body (snipped): \""));
    h.CancelReceive();
    EXPECT_TRUE(h.Result().Is(rt::ErrCanceled));
  }
  {
    SCOPED_TRACE("415 without fall-back is retried");
    Harness h;
    ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord((*haproxy)->URL(415), "deflate"))));
    h.Start(Group(Events(1)));
    ASSERT_TRUE(h.clock->WaitForWaiters(1));
    EXPECT_EQ(h.logs->With("server did not support the compression method and there is no fallback.").size(), 1u);
    h.CancelReceive();
    EXPECT_TRUE(h.Result().Is(rt::ErrCanceled));
  }
  struct {
    int status;
    std::string discarded;
  } splits[] = {{413, "Discarded single event due to 413 Request Entity Too Large."},
                {408, "Discarded single event due to 408 Request Timeout."}};
  for (const auto& c : splits) {
    SCOPED_TRACE(c.status);
    Harness h;
    ASSERT_FALSE(h.Build(PivraRecord(HTTPRecord((*haproxy)->URL(c.status)))));
    // Two events: the pair, then each alone, each dropped. The second drop
    // is within ten seconds of the first line: said when the sink ends.
    EXPECT_FALSE(h.Receive(Group(Events(2))));
    EXPECT_EQ(h.logs->With(c.discarded).size(), 1u);
    EXPECT_EQ(h.Meter("requests_too_large"), 3);
    h.worker.reset();
    h.manager.reset();
    auto lines = h.logs->With(c.discarded);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["count"].get<int64_t>() + lines[1]["count"].get<int64_t>(), 2);
    EXPECT_EQ(h.clock->Waiters(), 0u);
  }
}

TEST(TinyProxyFixed, DeliversThroughTheConfiguredProxyWithCredentials) {
  auto f = FakeIngest::Start({.token = "tok"});
  ASSERT_TRUE(f) << f.error().Message();
  auto& fake = *f;
  START_PEER_OR_SKIP(proxy, pivra::testing::TinyProxy::Start({.user = "agent", .password = "s3cret"}));
  std::string proxyURL = (*proxy)->URL();
  proxyURL.insert(proxyURL.find("//") + 2, "agent:s3cret@");
  config::HTTPSink rec = HTTPRecord(fake->URL(), "gzip");
  rec.proxy = config::Proxy(proxyURL);
  Harness h;
  ASSERT_FALSE(h.Build(PivraRecord(rec)));
  // A fixed proxy is used for loopback endpoints too.
  ASSERT_FALSE(h.Receive(Group(Events(3))));
  EXPECT_TRUE(fake->WaitForEvents(3, 30s));
  EXPECT_TRUE((*proxy)->WaitForRequest("POST " + fake->URL() + "/api/v1/ingest/pivra-unstructured HTTP/1.1"));
  ASSERT_FALSE(h.logs->With("proxy settings for endpoint").empty());
  for (const auto& l : h.logs->Lines()) EXPECT_THAT(l.dump(), Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace pivra::httpsink

// The "system" proxy setting with a real proxy. The process reads its proxy
// environment once, so this test has a binary of its own and sets the
// environment before any request asks for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "sinks/httpsink/sink_harness.h"
#include "support/fake_ingest.h"
#include "support/peers.h"
#include "support/peer_skip.h"

namespace pivra::httpsink {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using pivra::testing::FakeIngest;
using testing::Events;
using testing::Group;
using testing::Harness;
using testing::HTTPRecord;
using testing::PivraRecord;

TEST(SystemProxy, NonLoopbackGoesThroughTheEnvironmentsProxyLoopbackDirect) {
  START_PEER_OR_SKIP(proxy, pivra::testing::TinyProxy::Start({}));
  for (const char* v : {"http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    ::unsetenv(v);
  }
  ::setenv("HTTP_PROXY", (*proxy)->URL().c_str(), 1);

  // The name cannot resolve: only the proxy's log shows the request.
  config::HTTPSink rec = HTTPRecord("http://ingest.invalid:8080");
  rec.proxy = config::Proxy("system");
  Harness remote;
  ASSERT_FALSE(remote.Build(PivraRecord(rec)));
  remote.Start(Group(Events(1)));
  EXPECT_TRUE(
      (*proxy)->WaitForRequest("POST http://ingest.invalid:8080/api/v1/ingest/pivra-unstructured HTTP/1.1"));
  // Whatever the proxy answered, the sink keeps trying.
  ASSERT_TRUE(remote.clock->WaitForWaiters(1));
  remote.CancelReceive();
  EXPECT_TRUE(remote.Result().Is(rt::ErrCanceled));

  auto fake = FakeIngest::Start({.token = "tok"});
  ASSERT_TRUE(fake) << fake.error().Message();
  config::HTTPSink local = HTTPRecord((*fake)->URL());
  local.proxy = config::Proxy("system");
  Harness direct;
  ASSERT_FALSE(direct.Build(PivraRecord(local)));
  ASSERT_FALSE(direct.Receive(Group(Events(2))));
  EXPECT_TRUE((*fake)->WaitForEvents(2, 30s));
  for (const auto& line : (*proxy)->Requests()) EXPECT_THAT(line, Not(HasSubstr((*fake)->URL())));
}

}  // namespace
}  // namespace pivra::httpsink

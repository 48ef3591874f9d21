// The client against real servers started by the test: nginx for HTTP/2 over
// TLS, tinyproxy for tunnels through a proxy that wants credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/peers.h"
#include "support/test_ca.h"
#include "httpclient/client.h"
#include "httpclient/options.h"
#include "support/peer_skip.h"

namespace pivra::xhttp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Request Make(const std::string& method, const std::string& url) {
  Request r;
  r.method = method;
  auto u = URL::Parse(url);
  EXPECT_TRUE(u) << url;
  if (u) r.url = *u;
  return r;
}

TEST(ClientPeers, HTTP2WhenTheServerOffersIt) {
  auto ca = pivra::testing::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  for (bool h2 : {true, false}) {
    START_PEER_OR_SKIP(nginx, pivra::testing::Nginx::Start({.tls = ca->get(), .http2 = h2}));
    auto client = NewHTTPClient("127.0.0.1", {WithCACertificate((*ca)->CACertPEM())});
    ASSERT_TRUE(client) << client.error().Message();
    auto resp = (*client)->Do(rt::Context::Background(), Make("GET", (*nginx)->URL() + "/static/a"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "static\n");
    // nginx writes its own phrase over HTTP/1.1; HTTP/2 carries none, so the
    // standard one stands in.
    resp = (*client)->Do(rt::Context::Background(), Make("POST", (*nginx)->URL() + "/static/a"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 405);
    EXPECT_EQ(resp->statusLine, h2 ? "405 Method Not Allowed" : "405 Not Allowed") << "http2 " << h2;
  }
}

TEST(ClientPeers, TLSThroughAProxyWithCredentials) {
  auto ca = pivra::testing::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  START_PEER_OR_SKIP(nginx, pivra::testing::Nginx::Start({.tls = ca->get()}));
  START_PEER_OR_SKIP(proxy, pivra::testing::TinyProxy::Start({.user = "puser", .password = "ppass"}));
  const std::string target = (*nginx)->URL() + "/static/x";
  const std::string port = target.substr(target.rfind(':') + 1, target.find('/', 8) - target.rfind(':') - 1);

  auto via = [&](const std::string& proxy_url) {
    auto p = URL::Parse(proxy_url);
    EXPECT_TRUE(p);
    auto client = NewHTTPClient(
        "127.0.0.1", {WithCACertificate((*ca)->CACertPEM()),
                      WithProxy([p = *p](const URL&) -> std::expected<std::optional<URL>, Error> { return p; })});
    EXPECT_TRUE(client);
    return (*client)->Do(rt::Context::Background(), Make("GET", target));
  };

  const std::string with_creds = "http://puser:ppass@" + (*proxy)->URL().substr(7);
  auto resp = via(with_creds);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE((*proxy)->WaitForRequest("CONNECT 127.0.0.1:" + port));

  const std::string wrong = "http://puser:wrongpw@" + (*proxy)->URL().substr(7);
  resp = via(wrong);
  ASSERT_FALSE(resp);
  // tinyproxy refuses the tunnel with 401 rather than 407.
  EXPECT_THAT(resp.error().Message(), HasSubstr("CONNECT tunnel failed"));
  EXPECT_THAT(resp.error().Message(), Not(HasSubstr("wrongpw")));
}

}  // namespace
}  // namespace pivra::xhttp

// The client against real local servers: plain and TLS, silent, redirecting,
// and one standing in for a proxy.
#include "httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/json_log.h"
#include "support/test_ca.h"
#include "httpclient/guards.h"
#include "httpclient/options.h"
#include "httpclient/status.h"
#include "httpclient/test_server.h"

namespace pivra::xhttp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsrv::Reply;
using testsrv::SeenRequest;
using testsrv::TestServer;

using Clock = std::chrono::steady_clock;

URL MustParse(const std::string& text) {
  auto u = URL::Parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : URL();
}

Request Get(const std::string& url) {
  Request r;
  r.url = MustParse(url);
  return r;
}

std::unique_ptr<HTTPClient> MustBuild(const std::vector<HTTPClientOption>& opts, std::string_view host = "127.0.0.1") {
  auto c = NewHTTPClient(host, opts);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// A client that may talk plain http to the test servers.
std::unique_ptr<HTTPClient> PlainClient(std::vector<HTTPClientOption> more = {}) {
  more.insert(more.begin(), WithAllowInsecureHTTP(true, pivralog::Logger()));
  return MustBuild(more);
}

std::unique_ptr<pivra::testing::TestCA> MustCA() {
  auto ca = pivra::testing::TestCA::Create();
  EXPECT_TRUE(ca) << ca.error().Message();
  return ca ? std::move(*ca) : nullptr;
}

TestServer::TLS ServerTLS(const pivra::testing::TestCA& ca) { return {ca.ServerCertPEM(), ca.ServerKeyPEM(), true}; }

// A loopback port with nothing listening.
int ClosedPort() {
  TestServer s;
  const int port = s.Port();
  s.Stop();
  return port;
}

TEST(Client, PlainHTTPIsRefusedBeforeAnyConnection) {
  TestServer server;
  auto client = MustBuild({});
  Request req = Get("http://user:secret@127.0.0.1:" + std::to_string(server.Port()) + "/path?q=1");
  req.method = "POST";
  req.body = "payload";
  auto resp = client->Do(rt::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "disallowed protocol schema 'http' in url: \"http://user:xxxxx@127.0.0.1:" +
                                        std::to_string(server.Port()) + "/path?q=1\"");
  EXPECT_TRUE(resp.error().Is(ErrDisallowedHTTP));
  EXPECT_EQ(server.Connections(), 0);

  // Also through a proxy: the refusal comes first.
  auto proxied = MustBuild(
      {WithProxy([&](const URL&) -> std::expected<std::optional<URL>, Error> { return MustParse(server.URL()); })});
  resp = proxied->Do(rt::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrDisallowedHTTP));
  EXPECT_EQ(server.Connections(), 0);
}

TEST(Client, PlainHTTPAllowedByTheOption) {
  TestServer server([](const SeenRequest&) { return Reply{.status = 200, .body = "hello"}; });
  auto log = std::make_shared<pivra::testing::JSONLogCapture>();
  auto client = MustBuild({WithAllowInsecureHTTP(true, pivralog::Logger(log, pivralog::Level::Debug))});
  auto resp = client->Do(rt::Context::Background(), Get(server.URL("/x")));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(log->Messages("warn").size(), 1u);
}

TEST(Client, SendsExactlyTheRequestItWasGiven) {
  TestServer server([](const SeenRequest&) {
    return Reply{.status = 503, .headers = {{"X-Answer", "yes"}, {"Retry-After", "5"}}, .body = "busy"};
  });
  auto client = PlainClient();
  const std::string body(100000, 'z');
  Request req = Get(server.URL("/api/v1/../v1/ingest?x=1"));
  req.method = "POST";
  req.body = body;
  req.headers = {{"Authorization", "Bearer t0ken"}, {"Content-Encoding", "gzip"}, {"X-Padding", ""}};
  auto resp = client->Do(rt::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->statusLine, "503 Service Unavailable");
  ASSERT_NE(resp->Header("x-answer"), nullptr);
  EXPECT_EQ(*resp->Header("x-answer"), "yes");
  EXPECT_EQ(resp->body, "busy");
  EXPECT_FALSE(resp->bodyTruncated);

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/../v1/ingest?x=1") << "the path is sent as written";
  EXPECT_EQ(seen[0].body, body);
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[0].headers) names.push_back(k);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Content-Length", "Authorization", "Content-Encoding",
                                                     "X-Padding"));
  EXPECT_EQ(*FindHeader(seen[0].headers, "Authorization"), "Bearer t0ken");
  EXPECT_EQ(*FindHeader(seen[0].headers, "X-Padding"), "") << "an empty value is sent, not dropped";
  EXPECT_EQ(*FindHeader(seen[0].headers, "Content-Length"), "100000");
}

// A body read while it is sent: `size` bytes of a known pattern, handed over
// in pieces of at most `piece`; it can be told to end early or to fail.
class PatternBody final : public BodySource {
 public:
  PatternBody(uint64_t size, size_t piece) : size_(size), piece_(piece) {}
  uint64_t Size() const override { return size_; }
  std::expected<size_t, Error> Read(char* dst, size_t n) override {
    if (failAt && at_ >= *failAt) return std::unexpected(Error::New("the source broke"));
    const uint64_t end = std::min<uint64_t>(size_, endAt.value_or(size_));
    const size_t k = static_cast<size_t>(std::min<uint64_t>({n, piece_, end - at_}));
    for (size_t i = 0; i < k; i++) dst[i] = Byte(at_ + i);
    at_ += k;
    return k;
  }
  Error Rewind() override {
    at_ = 0;
    return {};
  }
  static char Byte(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 1000) % 26); }
  std::string Whole() const {
    std::string s(size_, '\0');
    for (uint64_t i = 0; i < size_; i++) s[i] = Byte(i);
    return s;
  }
  std::optional<uint64_t> endAt, failAt;

 private:
  const uint64_t size_;
  const size_t piece_;
  uint64_t at_ = 0;
};

TEST(Client, BodySourceIsSentWithItsLengthAndItsFailuresFailTheRequest) {
  TestServer server([](const SeenRequest&) { return Reply{.status = 200}; });
  auto client = PlainClient();
  auto post = [&](BodySource& src) {
    Request req = Get(server.URL("/in"));
    req.method = "POST";
    req.bodySource = &src;
    return client->Do(rt::Context::Background(), req);
  };

  PatternBody whole(300001, 777);
  auto resp = post(whole);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->requestBodySent, 300001u);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, whole.Whole());
  ASSERT_NE(FindHeader(seen[0].headers, "Content-Length"), nullptr);
  EXPECT_EQ(*FindHeader(seen[0].headers, "Content-Length"), "300001");
  EXPECT_EQ(FindHeader(seen[0].headers, "Transfer-Encoding"), nullptr);

  PatternBody empty(0, 10);
  ASSERT_TRUE(post(empty));
  EXPECT_EQ(server.Requests().back().body, "");

  PatternBody shortBody(100000, 4096);
  shortBody.endAt = 50000;
  auto cut = post(shortBody);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().Message(), HasSubstr("request body ended after 50000 of 100000 bytes"));

  PatternBody broken(100000, 4096);
  broken.failAt = 8192;
  auto failed = post(broken);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("reading the request body: the source broke"));

  // The client goes on serving requests after the failures.
  PatternBody again(1000, 1000);
  ASSERT_TRUE(post(again));
  EXPECT_EQ(server.Requests().back().body, again.Whole());
}

// A server (or a proxy) may answer as soon as the headers are in and close
// without reading the body: the response says how little of it left.
TEST(Client, AnAnswerBeforeTheBodySaysHowMuchOfItLeft) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<int> conn{-1};
  std::thread server([&] {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char c;
    while (fd >= 0 && head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (fd >= 0) (void)!::write(fd, answer.data(), answer.size());
    ::shutdown(fd, SHUT_WR);  // read no more, and do not reset the body still coming
    conn = fd;
  });
  const std::string body(32 << 20, 'b');
  Request req = Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/in");
  req.method = "POST";
  req.body = body;
  auto resp = PlainClient()->Do(rt::Context::Background(), req);
  server.join();
  ::close(conn);
  ::close(lfd);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_LT(resp->requestBodySent, body.size());
}

TEST(Client, HeaderValuesThatWouldAddHeadersAreRefused) {
  TestServer server;
  auto client = PlainClient();
  for (std::string bad : {std::string("t\r\nX-Evil: 1"), std::string("t\nx"), std::string("t\0x", 3)}) {
    Request req = Get(server.URL());
    req.headers = {{"Authorization", "Bearer " + bad}};
    auto resp = client->Do(rt::Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), HasSubstr("invalid header field value for \"Authorization\""));
    EXPECT_THAT(resp.error().Message(), Not(HasSubstr("Bearer")));
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST(Client, RedirectsAreReturnedNotFollowed) {
  TestServer server([](const SeenRequest& r) {
    if (r.target == "/old") return Reply{.status = 302, .headers = {{"Location", "/new"}}};
    return Reply{.status = 200};
  });
  auto client = PlainClient();
  auto resp = client->Do(rt::Context::Background(), Get(server.URL("/old")));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(*resp->Header("Location"), "/new");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(Client, ReusesOneConnection) {
  TestServer server([](const SeenRequest&) { return Reply{.body = "ok"}; });
  auto client = PlainClient();
  for (int i = 0; i < 3; ++i) {
    auto resp = client->Do(rt::Context::Background(), Get(server.URL()));
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(Client, ExpectContinueWaitsForItsTimeOutOnly) {
  // The server never answers "100 Continue": it reads the body when it comes.
  TestServer server([](const SeenRequest&) { return Reply{.body = "got it"}; });
  const std::string body(4096, 'e');
  Request req = Get(server.URL("/upload"));
  req.method = "POST";
  req.body = body;
  req.headers = {{"Expect", "100-continue"}};

  // The factory's time-out: the body follows once it has passed.
  auto resp = PlainClient()->Do(rt::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "got it");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, body);
  ASSERT_NE(FindHeader(server.Requests()[0].headers, "Expect"), nullptr);

  // The transfer waits as long as the setting says, not libcurl's own
  // default: given an hour, the body is still held when the request's 2 s
  // are up.
  ClientSettings patient;
  patient.expectContinueTimeout = std::chrono::hours(1);
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 2s);
  resp = NewTransport(patient, TLSSettings())->Do(ctx, req);
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(rt::ErrDeadlineExceeded)) << resp.error().Message();
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().size(), 1u) << "the second body never left";
}

TEST(Client, ConnectionLimitPerHost) {
  // Each request waits (a while) for a second one to be in flight at the
  // same time, and notes the most that ever were.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  for (int limit : {0, 1}) {
    // Without a limit the second request surely comes; with one it must
    // not, and the wait only gives it the chance.
    const auto patience = limit == 0 ? std::chrono::milliseconds(10s) : 300ms;
    TestServer server([&](const SeenRequest&) {
      std::unique_lock lk(mu);
      most = std::max(most, ++in_flight);
      cv.notify_all();
      cv.wait_for(lk, patience, [&] { return in_flight >= 2; });
      --in_flight;
      return Reply{};
    });
    most = 0;
    auto client = PlainClient({WithMaxConnsPerHost(limit)});
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] { ok += client->Do(rt::Context::Background(), Get(server.URL())).has_value(); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 2) << limit;
    EXPECT_EQ(most, limit == 0 ? 2 : 1) << "limit " << limit;
  }
}

TEST(Client, ResponseBodyIsCapped) {
  TestServer server(
      [](const SeenRequest& r) { return Reply{.body = std::string(r.target == "/huge" ? 3 << 20 : 10000, 'b')}; });
  auto client = PlainClient();
  Request req = Get(server.URL("/big"));
  req.maxResponseBody = 128;
  auto resp = client->Do(rt::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, std::string(128, 'b'));
  EXPECT_TRUE(resp->bodyTruncated);
  // The rest was read, so the connection serves the next request.
  resp = client->Do(rt::Context::Background(), Get(server.URL("/big")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body.size(), 10000u);
  EXPECT_EQ(server.Connections(), 1);
  // Without a drain the rest is not read, and the connection goes.
  req.maxDrain = 0;
  resp = client->Do(rt::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, std::string(128, 'b'));
  resp = client->Do(rt::Context::Background(), Get(server.URL("/big")));
  ASSERT_TRUE(resp);
  EXPECT_EQ(server.Connections(), 2);
  req.maxDrain = size_t{1} << 20;

  // A body far beyond the cap ends the read early but is still an answer.
  req.url = MustParse(server.URL("/huge"));
  resp = client->Do(rt::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body.size(), 128u);
  EXPECT_TRUE(resp->bodyTruncated);
}

TEST(Client, SilentServerIsAbandonedAtTheResponseHeaderTimeout) {
  TestServer server([](const SeenRequest&) { return Reply{.mode = Reply::Mode::Silent}; });
  auto client = PlainClient({WithResponseHeaderTimeout(300ms)});
  Request req = Get(server.URL("/slow"));
  req.method = "POST";
  const std::string body(200000, 'p');
  req.body = body;
  const auto start = Clock::now();
  auto resp = client->Do(rt::Context::Background(), req);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "Post \"" + server.URL("/slow") + "\": timeout awaiting response headers");
  EXPECT_GE(took, 300ms) << "not before the time-out";
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body.size(), 200000u) << "the time-out runs once the request is written";
}

TEST(Client, OverallTimeoutCoversTheBody) {
  TestServer server([](const SeenRequest&) { return Reply{.body = "part", .mode = Reply::Mode::HeadersThenStall}; });
  auto client = PlainClient({WithClientTimeout(500ms)});
  auto resp = client->Do(rt::Context::Background(), Get(server.URL()));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), HasSubstr("timed out"));
}

TEST(Client, CancellationAbortsAnInFlightRequest) {
  TestServer server([](const SeenRequest&) { return Reply{.mode = Reply::Mode::Silent}; });
  auto client = PlainClient();  // the header time-out is 30 s
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(server.WaitForRequests(1));
    cancel();
  });
  const auto start = Clock::now();
  auto resp = client->Do(ctx, Get(server.URL("/wait")));
  const auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(rt::ErrCanceled));
  EXPECT_EQ(resp.error().Message(), "Get \"" + server.URL("/wait") + "\": context canceled");
  EXPECT_LT(took, 20s) << "ended by the cancellation, not by a time-out";

  // An already cancelled context sends nothing.
  resp = client->Do(ctx, Get(server.URL("/never")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(rt::ErrCanceled));
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A failed request says whether any of it left: not when it could not
// connect, failed its handshake, or was cancelled before its connection was
// made; it did when the server holds it past a time-out or a cancellation.
TEST(Client, AFailedRequestSaysWhetherItLeft) {
  auto ca = MustCA();
  auto other = MustCA();
  ASSERT_TRUE(ca && other);
  TestServer holding([](const SeenRequest&) { return Reply{.mode = Reply::Mode::Silent}; });
  TestServer::TLS silentTLS = ServerTLS(*ca);
  silentTLS.handshake = false;
  TestServer noHandshake({}, silentTLS);
  TestServer secure({}, ServerTLS(*ca));
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  const struct {
    const char* name;
    std::vector<HTTPClientOption> opts;
    std::string host, url;
    bool cancelled;    // the context ends: at once, or once the server holds the request
    bool canceledFirst;
    bool sent;
  } cases[] = {
      {"connection refused", {}, "127.0.0.1", closed, false, false, false},
      {"cancelled before it began", {}, "127.0.0.1", holding.URL("/"), true, true, false},
      {"handshake time-out", {WithCACertificate(ca->CACertPEM()), WithTLSHandshakeTimeout(300ms)}, "localhost",
       noHandshake.URL("/", "localhost"), false, false, false},
      {"certificate refused", {WithCACertificate(other->CACertPEM())}, "localhost", secure.URL("/", "localhost"), false,
       false, false},
      {"answer time-out", {WithResponseHeaderTimeout(300ms)}, "127.0.0.1", holding.URL("/"), false, false, true},
      {"cancelled while the server holds it", {}, "127.0.0.1", holding.URL("/"), true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HTTPClientOption> opts = c.opts;
    opts.insert(opts.begin(), WithAllowInsecureHTTP(true, pivralog::Logger()));
    auto client = MustBuild(opts, c.host);
    ASSERT_TRUE(client);
    auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
    if (c.canceledFirst) cancel();
    const size_t held = holding.Requests().size();
    std::thread canceller([&, cancel = cancel] {
      if (c.cancelled && !c.canceledFirst) {
        EXPECT_TRUE(holding.WaitForRequests(held + 1));
        cancel();
      }
    });
    auto resp = client->Do(ctx, Get(c.url));
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Is(rt::ErrCanceled), c.cancelled) << resp.error().Message();
    EXPECT_EQ(NotSent(resp.error()), !c.sent) << resp.error().Message();
  }
}

TEST(Client, ContextDeadline) {
  TestServer server([](const SeenRequest&) { return Reply{.mode = Reply::Mode::Silent}; });
  auto client = PlainClient();
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 200ms);
  auto resp = client->Do(ctx, Get(server.URL()));
  cancel();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(rt::ErrDeadlineExceeded));
}

TEST(Client, TransportErrorsHideURLPasswords) {
  auto client = PlainClient();
  const std::string port = std::to_string(ClosedPort());
  auto resp = client->Do(rt::Context::Background(), Get("http://user:s3cr3tpw@127.0.0.1:" + port + "/x"));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Message(), ::testing::StartsWith("Get \"http://user:xxxxx@127.0.0.1:" + port + "/x\": "));
  EXPECT_THAT(resp.error().Message(), Not(HasSubstr("s3cr3tpw")));
}

TEST(Client, TLSTrustFollowsTheCAOptions) {
  auto ca = MustCA();
  auto other = MustCA();
  ASSERT_TRUE(ca && other);
  TestServer server([](const SeenRequest&) { return Reply{.body = "secure"}; }, ServerTLS(*ca));
  const std::string url = server.URL("/", "localhost");
  auto fetch = [&](const std::vector<HTTPClientOption>& opts) {
    auto client = MustBuild(opts, "localhost");
    return client ? client->Do(rt::Context::Background(), Get(url)) : std::unexpected(Error::New("no client"));
  };

  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(fetch({})) << "the test CA is not a system root";
  auto resp = fetch({WithCACertificate(ca->CACertPEM())});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "secure");
  EXPECT_TRUE(fetch({WithCACertificates({}, {ca->CACertPath()})}));
  EXPECT_FALSE(fetch({WithCACertificate(other->CACertPEM())}));
  auto log = std::make_shared<pivra::testing::JSONLogCapture>();
  EXPECT_TRUE(fetch({WithTLS(true, {}, {}, pivralog::Logger(log, pivralog::Level::Debug))}));
  EXPECT_EQ(log->Messages("warn").size(), 1u);

  // With the test CA among the system's roots, a CA option still replaces
  // them.
  ::setenv("SSL_CERT_FILE", ca->CACertPath().c_str(), 1);
  EXPECT_TRUE(fetch({}));
  EXPECT_FALSE(fetch({WithCACertificate(other->CACertPEM())}));
  ::unsetenv("SSL_CERT_FILE");
}

TEST(Client, TLSVersionsReachTheConnection) {
  auto ca = MustCA();
  ASSERT_TRUE(ca);
  TestServer::TLS capped = ServerTLS(*ca);
  capped.maxVersion = TLS1_2_VERSION;
  TestServer tls12({}, capped);
  TestServer tls13({}, ServerTLS(*ca));
  TLSSettings only13;
  only13.minVersion = only13.maxVersion = TLSVersion::TLS13;
  only13.rootCAs.emplace();
  ASSERT_TRUE(only13.rootCAs->AppendCertsFromPEM(ca->CACertPEM()));
  ClientSettings settings;
  auto transport = NewTransport(settings, only13);
  EXPECT_FALSE(transport->Do(rt::Context::Background(), Get(tls12.URL("/", "localhost"))));
  EXPECT_TRUE(transport->Do(rt::Context::Background(), Get(tls13.URL("/", "localhost"))));

  TLSSettings defaults;
  defaults.rootCAs = only13.rootCAs;
  transport = NewTransport(settings, defaults);
  EXPECT_TRUE(transport->Do(rt::Context::Background(), Get(tls12.URL("/", "localhost"))));
}

TEST(Client, SilentTLSServerIsAbandonedAtTheHandshakeTimeout) {
  auto ca = MustCA();
  ASSERT_TRUE(ca);
  TestServer::TLS tls = ServerTLS(*ca);
  tls.handshake = false;
  TestServer server({}, tls);
  auto client = MustBuild({WithCACertificate(ca->CACertPEM()), WithTLSHandshakeTimeout(300ms)}, "localhost");
  const auto start = Clock::now();
  auto resp = client->Do(rt::Context::Background(), Get(server.URL("/", "localhost")));
  ASSERT_FALSE(resp);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(resp.error().Message(), "Get \"" + server.URL("/", "localhost") + "\": TLS handshake timeout");
  EXPECT_EQ(server.Connections(), 1);
}

TEST(Client, PinnedVendorClientRefusesOtherCAs) {
  auto ca = MustCA();
  ASSERT_TRUE(ca);
  TestServer server({}, ServerTLS(*ca));
  // The test CA is given, but pinning replaces it with the vendor's CAs.
  auto client = MustBuild({WithCACertificate(ca->CACertPEM()), WithExperimentalCertPinning(true)}, "api.maltrove.com");
  EXPECT_FALSE(client->Do(rt::Context::Background(), Get(server.URL("/", "localhost"))));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Client, PinningGuardRefusesVendorHostsOnly) {
  auto ca = MustCA();
  ASSERT_TRUE(ca);
  TestServer server({}, ServerTLS(*ca));
  auto client = MustBuild({WithCACertificate(ca->CACertPEM()), WithExperimentalCertPinning(true)}, "localhost");
  for (const char* host : {"maltrove.com", "ingest.EU.maltrove.io", "maltrove.net."}) {
    Request req = Get(std::string("https://") + host + ":8443/api");
    auto resp = client->Do(rt::Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              "request to Maltrove domain \"" + req.url.Hostname() + "\" rejected by http client configuration");
  }
  Request empty;
  auto resp = client->Do(rt::Context::Background(), empty);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "missing url in request");
  EXPECT_TRUE(client->Do(rt::Context::Background(), Get(server.URL("/", "localhost"))));
}

TEST(Client, FixedProxyIsUsedWhateverTheEnvironmentSays) {
  TestServer proxy([](const SeenRequest&) { return Reply{.body = "via proxy"}; });
  TestServer target([](const SeenRequest&) { return Reply{.body = "direct"}; });
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
  auto proxy_url = MustParse("http://puser:ppass@127.0.0.1:" + std::to_string(proxy.Port()));
  auto client =
      PlainClient({WithProxy([&](const URL&) -> std::expected<std::optional<URL>, Error> { return proxy_url; })});
  auto resp = client->Do(rt::Context::Background(), Get(target.URL("/x")));
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "via proxy");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, target.URL("/x")) << "absolute form, as proxies are asked";
  ASSERT_NE(FindHeader(seen[0].headers, "Proxy-Authorization"), nullptr);
  EXPECT_EQ(*FindHeader(seen[0].headers, "Proxy-Authorization"), "Basic cHVzZXI6cHBhc3M=");
  EXPECT_EQ(target.Connections(), 0);
}

TEST(Client, DirectMeansDirectWhateverTheEnvironmentSays) {
  TestServer proxy([](const SeenRequest&) { return Reply{.body = "via proxy"}; });
  TestServer target([](const SeenRequest&) { return Reply{.body = "direct"}; });
  const std::string p = "http://127.0.0.1:" + std::to_string(proxy.Port());
  for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(var, p.c_str(), 1);
  auto client = PlainClient({WithProxy(nullptr)});
  auto resp = client->Do(rt::Context::Background(), Get(target.URL("/x")));
  for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(var);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "direct");
  EXPECT_EQ(proxy.Connections(), 0);
}

TEST(Client, ProxyFunctionErrorFailsTheRequest) {
  TestServer target;
  auto client = PlainClient({WithProxy([](const URL&) -> std::expected<std::optional<URL>, Error> {
    return std::unexpected(Error::New("refusing to use HTTP_PROXY"));
  })});
  auto resp = client->Do(rt::Context::Background(), Get(target.URL("/x")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "Get \"" + target.URL("/x") + "\": refusing to use HTTP_PROXY");
  EXPECT_EQ(target.Connections(), 0);
}

}  // namespace
}  // namespace pivra::xhttp

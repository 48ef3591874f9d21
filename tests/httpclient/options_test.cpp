// The factory's steps and its options, short of sending requests.
#include "httpclient/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "domain/config/records.h"
#include "rt/judged_files.h"
#include "support/json_log.h"
#include "support/test_ca.h"
#include "httpclient/pinning.h"

namespace pivra::xhttp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kInsecureHTTPWarning[] =
    "Using insecure 'http://' address, which is deprecated and future versions may require using only 'https://' "
    "addresses.";
constexpr char kInsecureTLSWarning[] =
    "Using insecure TLS configuration which is deprecated, and future versions will require establishing a valid "
    "chain of trust.";

struct Logged {
  std::shared_ptr<pivra::testing::JSONLogCapture> capture = std::make_shared<pivra::testing::JSONLogCapture>();
  pivralog::Logger logger{capture, pivralog::Level::Debug};
};

// The process logger, captured for the test's life.
class ProcessLog {
 public:
  ProcessLog() { pivralog::SetProcessLogger(logged_.logger); }
  ~ProcessLog() { pivralog::SetProcessLogger(pivralog::Logger()); }
  const pivra::testing::JSONLogCapture& Capture() const { return *logged_.capture; }

 private:
  Logged logged_;
};

// An option that notes that it ran.
HTTPClientOption Note(std::vector<std::string>& ran, std::string name, Error result = {}) {
  return [&ran, name, result](ClientSettings&, TLSSettings&, Config&) {
    ran.push_back(name);
    return result;
  };
}

std::string TempFile(const std::string& content) {
  char path[] = "/tmp/xhttp-options-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << content;
  return path;
}

TEST(PlanHTTPClient, Defaults) {
  auto plan = PlanHTTPClient("example.com", {});
  ASSERT_TRUE(plan) << plan.error().Message();
  const ClientSettings& s = plan->settings;
  EXPECT_EQ(s.timeout, std::chrono::seconds(60));
  EXPECT_EQ(s.dialTimeout, std::chrono::seconds(30));
  EXPECT_EQ(s.keepAlive, std::chrono::seconds(30));
  EXPECT_EQ(s.tlsHandshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(s.responseHeaderTimeout, std::chrono::seconds(30));
  EXPECT_EQ(s.expectContinueTimeout, std::chrono::seconds(1));
  EXPECT_EQ(s.idleConnTimeout, std::chrono::seconds(60));
  EXPECT_EQ(s.maxIdleConns, 100);
  EXPECT_EQ(s.maxIdleConnsPerHost, 2);
  EXPECT_EQ(s.maxConnsPerHost, 0);
  EXPECT_TRUE(s.http2);
  EXPECT_TRUE(s.proxy) << "the environment rule is the default proxy";
  EXPECT_EQ(plan->tls.minVersion, TLSVersion::TLS12);
  EXPECT_EQ(plan->tls.maxVersion, TLSVersion::Unset);
  EXPECT_FALSE(plan->tls.insecureSkipVerify);
  EXPECT_FALSE(plan->tls.rootCAs.has_value());
  EXPECT_TRUE(plan->refuseInsecureHTTP);
  EXPECT_FALSE(plan->refuseVendorHosts);
}

TEST(PlanHTTPClient, EmptyHostnameFailsBeforeAnyOption) {
  std::vector<std::string> ran;
  auto client = NewHTTPClient("", {Note(ran, "a")});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "missing required argument 'hostname'");
  EXPECT_TRUE(ran.empty());
}

TEST(PlanHTTPClient, OptionsRunInOrderAndTheFirstErrorStops) {
  std::vector<std::string> ran;
  const Error boom = Error::New("boom");
  auto plan =
      PlanHTTPClient("example.com", {Note(ran, "a"), WithClientTimeout(std::chrono::seconds(5)),
                                     WithClientTimeout(std::chrono::seconds(7)), Note(ran, "b", boom), Note(ran, "c")});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), boom) << "returned as it is";
  EXPECT_THAT(ran, ElementsAre("a", "b"));

  plan = PlanHTTPClient("example.com",
                        {WithClientTimeout(std::chrono::seconds(5)), WithClientTimeout(std::chrono::seconds(7))});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->settings.timeout, std::chrono::seconds(7)) << "the later option wins";
}

TEST(PlanHTTPClient, SettingOptions) {
  auto plan = PlanHTTPClient(
      "example.com", {WithClientTimeout(std::chrono::seconds(300)), WithResponseHeaderTimeout(std::chrono::seconds(90)),
                      WithTLSHandshakeTimeout(std::chrono::seconds(1)), WithMaxIdleConns(7), WithMaxIdleConnsPerHost(3),
                      WithMaxConnsPerHost(4), WithProxy(nullptr)});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->settings.timeout, std::chrono::seconds(300));
  EXPECT_EQ(plan->settings.responseHeaderTimeout, std::chrono::seconds(90));
  EXPECT_EQ(plan->settings.tlsHandshakeTimeout, std::chrono::seconds(1));
  EXPECT_EQ(plan->settings.maxIdleConns, 7);
  EXPECT_EQ(plan->settings.maxIdleConnsPerHost, 3);
  EXPECT_EQ(plan->settings.maxConnsPerHost, 4);
  EXPECT_FALSE(plan->settings.proxy);
}

TEST(WithAllowInsecureHTTP, WarnsEachTimeAClientIsBuilt) {
  Logged log;
  const std::vector<HTTPClientOption> opts = {WithAllowInsecureHTTP(true, log.logger)};
  for (int i = 0; i < 2; ++i) {
    auto plan = PlanHTTPClient("example.com", opts);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->config.AllowInsecureHTTP);
    EXPECT_FALSE(plan->refuseInsecureHTTP);
  }
  EXPECT_THAT(log.capture->Messages("warn"), ElementsAre(kInsecureHTTPWarning, kInsecureHTTPWarning));

  Logged quiet;
  auto plan = PlanHTTPClient("example.com", {WithAllowInsecureHTTP(false, quiet.logger)});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->refuseInsecureHTTP);
  EXPECT_TRUE(quiet.capture->Lines().empty());
}

TEST(WithTLS, InsecureFlag) {
  const struct {
    const char* name;
    std::optional<bool> insecure;
    bool start;  // verification skipping before the option
    bool want;
    bool warned;
  } cases[] = {
      {"unset keeps the default", std::nullopt, false, false, false},
      {"unset keeps what an earlier option set", std::nullopt, true, true, false},
      {"false turns verification on", false, true, false, false},
      {"true turns it off with a warning", true, false, true, true},
  };
  for (const auto& c : cases) {
    Logged log;
    ClientSettings s;
    TLSSettings t;
    t.insecureSkipVerify = c.start;
    Config cfg;
    EXPECT_FALSE(WithTLS(c.insecure, {}, {}, log.logger)(s, t, cfg)) << c.name;
    EXPECT_EQ(t.insecureSkipVerify, c.want) << c.name;
    EXPECT_FALSE(t.rootCAs.has_value()) << c.name << ": no CA given, system roots stay";
    EXPECT_EQ(log.capture->Messages("warn"),
              c.warned ? std::vector<std::string>{kInsecureTLSWarning} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(WithCACertificates, ReplacesRootsAndJoinsEveryFailure) {
  auto ca = pivra::testing::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().Message();
  const std::string good_file = (*ca)->CACertPath();
  const std::string empty_file = TempFile("not a certificate\n");
  const std::string missing_file = "/nonexistent/ca.pem";

  const struct {
    const char* name;
    std::vector<std::string> pems;
    std::vector<std::string> files;
    size_t certs;
    std::string error;  // "": none
  } cases[] = {
      {"one text", {(*ca)->CACertPEM()}, {}, 1, ""},
      {"one file", {}, {good_file}, 1, ""},
      {"text without a certificate, then a good file", {"garbage"}, {good_file}, 1, "no valid certificates found"},
      {"server and CA in one text", {(*ca)->ServerCertPEM() + (*ca)->CACertPEM()}, {}, 2, ""},
      {"unreadable file", {}, {missing_file}, 0, "error reading certificate file: /nonexistent/ca.pem"},
      {"every failure, in order",
       {"garbage", (*ca)->CACertPEM()},
       {missing_file, empty_file, good_file},
       2,
       "no valid certificates found\nerror reading certificate file: /nonexistent/ca.pem\nno valid certificates "
       "found in " + empty_file},
  };
  for (const auto& c : cases) {
    ClientSettings s;
    TLSSettings t;
    Config cfg;
    Error err = WithCACertificates(c.pems, c.files)(s, t, cfg);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.name;
    ASSERT_TRUE(t.rootCAs.has_value()) << c.name;
    EXPECT_EQ(t.rootCAs->Size(), c.certs) << c.name;
  }
  std::remove(empty_file.c_str());

  // With nothing given the system's roots stay.
  ClientSettings s;
  TLSSettings t;
  Config cfg;
  EXPECT_FALSE(WithCACertificates({}, {})(s, t, cfg));
  EXPECT_FALSE(t.rootCAs.has_value());

  // A failing CA option stops the build with its error.
  std::vector<std::string> ran;
  auto plan = PlanHTTPClient("example.com", {WithCACertificate("garbage"), Note(ran, "after")});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().Message(), "no valid certificates found");
  EXPECT_TRUE(ran.empty());
}

TEST(WithConfigTLS, ReadsTheRecord) {
  auto ca = pivra::testing::TestCA::Create();
  ASSERT_TRUE(ca);
  Logged log;
  config::TLS record;
  record.insecure = optional::Some(true);
  record.caFile = {(*ca)->CACertPath()};
  ClientSettings s;
  TLSSettings t;
  Config cfg;
  EXPECT_FALSE(WithConfigTLS(record, log.logger)(s, t, cfg));
  EXPECT_TRUE(t.insecureSkipVerify);
  ASSERT_TRUE(t.rootCAs);
  EXPECT_EQ(t.rootCAs->Size(), 1u);
  EXPECT_THAT(log.capture->Messages("warn"), ElementsAre(kInsecureTLSWarning));
}

// A sink set up by a reload loads its CA files as the reload's check read
// them: the file rewritten since (a copy under way) is not read again,
// while a file the check did not read is.
TEST(WithConfigTLS, TakesTheCAFilesAsJudged) {
  auto ca = pivra::testing::TestCA::Create();
  ASSERT_TRUE(ca);
  const std::string rewritten = TempFile("-----BEGIN CERTIFICATE-----\nMIIB");
  config::TLS record;
  record.caFile = {rewritten, (*ca)->CACertPath()};
  const rt::Context judged = rt::WithValue(rt::Context(), rt::kJudgedFilesKey,
                                           std::make_shared<const rt::JudgedFiles>(rt::JudgedFiles{
                                               {rewritten, (*ca)->ServerCertPEM() + (*ca)->CACertPEM()}}));
  ClientSettings s;
  TLSSettings t;
  Config cfg;
  const Error err = WithConfigTLS(record, pivralog::Logger(), judged)(s, t, cfg);
  EXPECT_FALSE(err) << err.Message();
  ASSERT_TRUE(t.rootCAs);
  EXPECT_EQ(t.rootCAs->Size(), 3u);
  // Without the judged contents the rewritten file is read, and refused.
  TLSSettings now;
  EXPECT_TRUE(WithConfigTLS(record, pivralog::Logger(), rt::Context())(s, now, cfg));
  std::remove(rewritten.c_str());
}

TEST(JoinOpts, RunsEveryOptionAndJoinsTheirErrors) {
  std::vector<std::string> ran;
  ClientSettings s;
  TLSSettings t;
  Config cfg;
  Error first = Error::New("first");
  Error err = JoinOpts({Note(ran, "a", first), Note(ran, "b"), Note(ran, "c", Error::New("third"))})(s, t, cfg);
  EXPECT_THAT(ran, ElementsAre("a", "b", "c"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "first\nthird");
  EXPECT_TRUE(err.Is(first));
  EXPECT_FALSE(JoinOpts({Note(ran, "d")})(s, t, cfg));
  EXPECT_FALSE(JoinOpts({})(s, t, cfg));
}

TEST(IsMaltroveOwnedDomain, Table) {
  const struct {
    const char* host;
    bool want;
  } cases[] = {
      {"maltrove.com", true},
      {"maltrove.io", true},
      {"maltrove.net", true},
      {"api.maltrove.com", true},
      {"a.b.c.maltrove.net", true},
      {"API.Maltrove.COM.", true},
      {"maltrove.com.", true},
      {"maltrove", false},
      {"com", false},
      {"", false},
      {".", false},
      {"maltrove.org", false},
      {"notmaltrove.com", false},
      {"maltrove.com.evil.org", false},
      {"maltrove.com..", false},
      {"xmaltrove.io", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMaltroveOwnedDomain(c.host), c.want) << c.host;
}

TEST(Pinning, VendorClientTrustsOnlyTheVendorCAsOverTLS13) {
  ProcessLog log;
  auto vendor = CreateMaltroveRootCAPool();
  ASSERT_TRUE(vendor) << vendor.error().Message();
  EXPECT_EQ(vendor->Size(), VendorCAFiles().size());
  EXPECT_GE(VendorCAFiles().size(), 1u);

  Logged opt_log;
  auto plan =
      PlanHTTPClient("API.Maltrove.com.", {WithInsecureSkipVerify(true, opt_log.logger),
                                           WithCACertificate(vendor->PEM()), WithExperimentalCertPinning(true)});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_FALSE(plan->tls.insecureSkipVerify) << "pinning overrides the option";
  EXPECT_EQ(plan->tls.minVersion, TLSVersion::TLS13);
  EXPECT_EQ(plan->tls.maxVersion, TLSVersion::TLS13);
  ASSERT_TRUE(plan->tls.rootCAs);
  EXPECT_EQ(plan->tls.rootCAs->PEM(), vendor->PEM()) << "a fresh pool of the vendor's files only";
  EXPECT_FALSE(plan->refuseVendorHosts);
  auto lines = log.Capture().With("Certificate pinning configured.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["hostname"], "API.Maltrove.com.");
  EXPECT_EQ(lines[0]["enabled"], true);
}

TEST(Pinning, OtherClientsKeepTheirTrustAndRefuseVendorHosts) {
  ProcessLog log;
  auto plan = PlanHTTPClient("example.com", {WithExperimentalCertPinning(true)});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->refuseVendorHosts);
  EXPECT_EQ(plan->tls.minVersion, TLSVersion::TLS12);
  EXPECT_FALSE(plan->tls.rootCAs);
  auto lines = log.Capture().With("Certificate pinning configured.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["enabled"], false);

  // Switched off again by a later option: no guard, no line.
  ProcessLog quiet;
  plan = PlanHTTPClient("api.maltrove.com", {WithExperimentalCertPinning(true), WithExperimentalCertPinning(false)});
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->refuseVendorHosts);
  EXPECT_FALSE(plan->tls.rootCAs);
  EXPECT_TRUE(quiet.Capture().Lines().empty());
}

TEST(Pinning, PoolFromFilesNamesTheFileWithoutACertificate) {
  auto vendor = CreateMaltroveRootCAPool();
  ASSERT_TRUE(vendor);
  const EmbeddedFile files[] = {{"a.pem", vendor->PEM()}, {"notes.txt", "hello"}};
  auto pool = RootCAPoolFromFiles(files);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().Message(), "no certificate appended from file \"notes.txt\"");
}

TEST(WithConfigProxy, LogsTheChosenProxyRedacted) {
  Logged log;
  ClientSettings s;
  TLSSettings t;
  Config cfg;
  EXPECT_FALSE(WithConfigProxy("https://ingest.example.com/api", "http://user:secret@proxy.example.com:3128",
                               log.logger)(s, t, cfg));
  ASSERT_TRUE(s.proxy);
  auto lines = log.capture->With("proxy settings for endpoint");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["endpoint"], "https://ingest.example.com/api");
  EXPECT_EQ(lines[0]["proxy"], "http://user:xxxxx@proxy.example.com:3128");
  EXPECT_THAT(log.capture->Lines()[0].dump(), ::testing::Not(HasSubstr("secret")));
  auto chosen = s.proxy(*URL::Parse("https://other.example.com/"));
  ASSERT_TRUE(chosen && chosen->has_value());
  EXPECT_EQ((*chosen)->Hostname(), "proxy.example.com");

  Logged direct;
  EXPECT_FALSE(WithConfigProxy("https://ingest.example.com", "none", direct.logger)(s, t, cfg));
  lines = direct.capture->With("proxy settings for endpoint");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["proxy"], "");
  chosen = s.proxy(*URL::Parse("https://other.example.com/"));
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->has_value());
}

TEST(WithConfigProxy, EndpointPasswordIsRedacted) {
  // A password in the endpoint, in the proxy, or in both: no line holds one.
  const struct {
    const char* endpoint;
    const char* proxy;
    const char* loggedEndpoint;
    const char* loggedProxy;
  } cases[] = {
      {"https://user:s3cret@ingest.example.com/api", "http://proxy.example.com:3128",
       "https://user:xxxxx@ingest.example.com/api", "http://proxy.example.com:3128"},
      {"https://user:s3cret@ingest.example.com", "http://puser:s3cret@proxy.example.com:3128",
       "https://user:xxxxx@ingest.example.com", "http://puser:xxxxx@proxy.example.com:3128"},
      {"https://user:s3cret@ingest.example.com", "none", "https://user:xxxxx@ingest.example.com", ""},
  };
  for (const auto& c : cases) {
    Logged log;
    ClientSettings s;
    TLSSettings t;
    Config cfg;
    EXPECT_FALSE(WithConfigProxy(c.endpoint, c.proxy, log.logger)(s, t, cfg));
    auto lines = log.capture->With("proxy settings for endpoint");
    ASSERT_EQ(lines.size(), 1u) << c.endpoint;
    EXPECT_EQ(lines[0]["endpoint"], c.loggedEndpoint);
    EXPECT_EQ(lines[0]["proxy"], c.loggedProxy);
    for (const auto& line : log.capture->Lines()) EXPECT_THAT(line.dump(), ::testing::Not(HasSubstr("s3cret")));
  }
}

TEST(WithConfigProxy, Errors) {
  Logged log;
  ClientSettings s;
  TLSSettings t;
  Config cfg;
  Error err = WithConfigProxy("https://ingest.example.com", "http://bad%zzproxy", log.logger)(s, t, cfg);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("error in proxy URL: "));
  err = WithConfigProxy("https://ingest.example.com/%zz", "none", log.logger)(s, t, cfg);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("error parsing address: "));
  EXPECT_FALSE(s.proxy) << "nothing installed after a failure";
}

TEST(DebugLogProxy, ProxyFunctionFailure) {
  Logged log;
  DebugLogProxy(
      "https://ingest.example.com",
      [](const URL&) -> std::expected<std::optional<URL>, Error> { return std::unexpected(Error::New("refused")); },
      log.logger);
  auto lines = log.capture->With("error getting proxy url for request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "refused");
}

}  // namespace
}  // namespace pivra::xhttp

#include "httpclient/proxy/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/json_log.h"

namespace pivra::proxy {
namespace {

xhttp::URL MustParse(const std::string& s) {
  auto u = xhttp::URL::Parse(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u ? *u : xhttp::URL();
}

// "" for direct, the proxy URL otherwise, "error: ..." for a failure.
std::string Ask(const ForRequestFunc& fn, const std::string& request) {
  auto p = fn(MustParse(request));
  if (!p) return "error: " + p.error().Message();
  return p->has_value() ? (*p)->String() : "";
}

ForRequestFunc Bind(std::string_view setting, pivralog::Logger log = {}) {
  auto factory = FromConfig(setting, std::move(log));
  EXPECT_TRUE(factory.has_value()) << setting;
  if (!factory) return nullptr;
  auto fn = (*factory)(MustParse("https://ingest.example.com:8088"));
  EXPECT_TRUE(fn.has_value()) << setting;
  return fn ? *fn : nullptr;
}

TEST(FromConfigTest, FixedAndNone) {
  const char* requests[] = {"https://ingest.example.com/", "http://other.example:81/x",
                            "https://127.0.0.1:8088/", "http://localhost/"};
  struct Case {
    std::string setting;
    std::string want;  // for every request
  };
  const Case cases[] = {
      {"", ""},
      {"none", ""},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://user:p%40ss@proxy.example:3128", "http://user:p%40ss@proxy.example:3128"},
      {"socks5://proxy.example:1080", "socks5://proxy.example:1080"},
      // Keywords are case-sensitive: other spellings are proxy URLs.
      {"NONE", "NONE"},
      {"Auto", "Auto"},
      {"System", "System"},
  };
  for (const auto& c : cases) {
    ForRequestFunc fn = Bind(c.setting);
    ASSERT_TRUE(fn) << c.setting;
    for (const char* r : requests) EXPECT_EQ(Ask(fn, r), c.want) << c.setting << " for " << r;
  }
}

TEST(FromConfigTest, FixedProxyKeepsCredentials) {
  ForRequestFunc fn = Bind("http://user:p%40ss@proxy.example:3128");
  auto p = fn(MustParse("https://ingest.example.com/"));
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->Username(), "user");
  EXPECT_EQ((*p)->Password(), "p@ss");
  EXPECT_EQ((*p)->Redacted(), "http://user:xxxxx@proxy.example:3128");
}

TEST(FromConfigTest, BadProxyURL) {
  auto f = FromConfig("http://user:secret@proxy.example:3128/%zz", {});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(),
            R"(error in proxy URL: parse "http://user:xxxxx@proxy.example:3128/%zz": invalid URL escape "%zz")");
  auto g = FromConfig("http://proxy.example:bad", {});
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().Message().starts_with("error in proxy URL: ")) << g.error().Message();
}

TEST(WarnAboutProxyErrorTest, FailureLogsAndGoesDirect) {
  auto capture = std::make_shared<testing::JSONLogCapture>();
  pivralog::Logger log(capture, pivralog::Level::Debug);
  FactoryFunc failing = [](const xhttp::URL&) -> std::expected<ForRequestFunc, Error> {
    return std::unexpected(Error::New("no detection here"));
  };
  auto fn = warnAboutProxyError(failing, log)(MustParse("https://u:secret@ingest.example.com/x"));
  ASSERT_TRUE(fn.has_value());
  EXPECT_EQ(Ask(*fn, "https://ingest.example.com/x"), "");

  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["error"], "no detection here");
  EXPECT_EQ(lines[0]["message"],
            "Automatic proxy detection failed for URL https://u:xxxxx@ingest.example.com/x");
}

TEST(WarnAboutProxyErrorTest, SuccessPassesThroughQuietly) {
  auto capture = std::make_shared<testing::JSONLogCapture>();
  pivralog::Logger log(capture, pivralog::Level::Trace);
  FactoryFunc fixed = [](const xhttp::URL& e) {
    return FixedProxy{MustParse("http://p:1")}.Factory(e);
  };
  auto fn = warnAboutProxyError(fixed, log)(MustParse("https://ingest.example.com/"));
  ASSERT_TRUE(fn.has_value());
  EXPECT_EQ(Ask(*fn, "https://ingest.example.com/"), "http://p:1");
  EXPECT_TRUE(capture->Lines().empty());
}

// The only test in this binary that lets the process take its environment
// snapshot: it sets the variables first. ctest runs every test in a process
// of its own.
TEST(SystemProxyTest, SystemAndAutoFollowProcessEnvironment) {
  ASSERT_EQ(setenv("HTTPS_PROXY", "http://env-proxy.example:3128", 1), 0);
  ASSERT_EQ(setenv("NO_PROXY", "direct.example", 1), 0);
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  auto capture = std::make_shared<testing::JSONLogCapture>();
  pivralog::Logger log(capture, pivralog::Level::Trace);

  for (const char* setting : {"system", "auto"}) {
    ForRequestFunc fn = Bind(setting, log);
    ASSERT_TRUE(fn);
    EXPECT_EQ(Ask(fn, "https://ingest.example.com/"), "http://env-proxy.example:3128") << setting;
    EXPECT_EQ(Ask(fn, "https://127.0.0.1:8088/"), "") << setting;
    EXPECT_EQ(Ask(fn, "https://a.direct.example/"), "") << setting;
    EXPECT_EQ(Ask(fn, "http://ingest.example.com/"), "") << setting;
  }
  // "none" stays direct although a proxy is in the environment.
  EXPECT_EQ(Ask(Bind("none"), "https://ingest.example.com/"), "");

  // The snapshot is the process's: a later change is not seen, also not by
  // factories bound afterwards.
  ASSERT_EQ(setenv("HTTPS_PROXY", "http://changed.example:1", 1), 0);
  EXPECT_EQ(Ask(Bind("system"), "https://ingest.example.com/"), "http://env-proxy.example:3128");
  EXPECT_TRUE(capture->Lines().empty());
}

}  // namespace
}  // namespace pivra::proxy

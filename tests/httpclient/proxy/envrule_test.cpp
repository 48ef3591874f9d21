#include "httpclient/proxy/envrule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pivra::proxy {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup LookupIn(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The proxy chosen for `request` as text: "" for direct, "error: ..." for a
// refused request.
std::string Choose(const Env& env, const std::string& request) {
  EnvironmentRule rule(ProxyEnvironment::Read(LookupIn(env)));
  auto u = xhttp::URL::Parse(request);
  if (!u) return "bad request URL: " + u.error().Message();
  auto p = rule.ProxyFor(*u);
  if (!p) return "error: " + p.error().Message();
  return p->has_value() ? (*p)->String() : "";
}

struct Case {
  const char* name;
  Env env;
  std::string request;
  std::string want;
};

constexpr const char* kHP = "http://hp:3128";
constexpr const char* kSP = "http://sp:3128";

TEST(EnvironmentRuleTest, Table) {
  const Case cases[] = {
      // Which variable, and in which letter case.
      {"https uses HTTPS_PROXY", {{"HTTPS_PROXY", kSP}, {"HTTP_PROXY", kHP}}, "https://r.example/", kSP},
      {"http uses HTTP_PROXY", {{"HTTPS_PROXY", kSP}, {"HTTP_PROXY", kHP}}, "http://r.example/", kHP},
      {"lower case alone", {{"https_proxy", kSP}}, "https://r.example/", kSP},
      {"upper case first", {{"HTTPS_PROXY", kSP}, {"https_proxy", "http://lower:1"}}, "https://r.example/", kSP},
      {"empty upper falls to lower", {{"HTTPS_PROXY", ""}, {"https_proxy", kSP}}, "https://r.example/", kSP},
      {"mixed case is not read", {{"Https_Proxy", kSP}}, "https://r.example/", ""},
      {"http proxy not used for https", {{"HTTP_PROXY", kHP}}, "https://r.example/", ""},
      {"https proxy not used for http", {{"HTTPS_PROXY", kSP}}, "http://r.example/", ""},
      {"other schemes go direct", {{"HTTPS_PROXY", kSP}, {"HTTP_PROXY", kHP}}, "ftp://r.example/", ""},
      {"nothing set", {}, "https://r.example/", ""},
      // Proxy values.
      {"bare host:port is http", {{"HTTPS_PROXY", "sp:3128"}}, "https://r.example/", "http://sp:3128"},
      {"bare host is http", {{"HTTPS_PROXY", "sp"}}, "https://r.example/", "http://sp"},
      {"https proxy kept", {{"HTTPS_PROXY", "https://u:p@sp:443"}}, "https://r.example/", "https://u:p@sp:443"},
      {"unparsable value is unset", {{"HTTPS_PROXY", "http://sp/%zz"}}, "https://r.example/", ""},
      // Loopback always goes direct.
      {"localhost", {{"HTTPS_PROXY", kSP}}, "https://localhost:8088/", ""},
      {"localhost any case", {{"HTTPS_PROXY", kSP}}, "https://LocalHost/", ""},
      {"127.0.0.1", {{"HTTPS_PROXY", kSP}}, "https://127.0.0.1/", ""},
      {"127/8", {{"HTTPS_PROXY", kSP}}, "https://127.8.9.10/", ""},
      {"::1", {{"HTTPS_PROXY", kSP}}, "https://[::1]:8088/", ""},
      {"v4-mapped loopback", {{"HTTPS_PROXY", kSP}}, "https://[::ffff:127.0.0.1]/", ""},
      {"short numeric loopback", {{"HTTPS_PROXY", kSP}}, "https://127.1/", ""},
      {"localhost as a label is remote", {{"HTTPS_PROXY", kSP}}, "https://localhost.example/", kSP},
      {"128.0.0.1 is remote", {{"HTTPS_PROXY", kSP}}, "https://128.0.0.1/", kSP},
      // NO_PROXY forms.
      {"star", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "*"}}, "https://r.example/", ""},
      {"star among others", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "a.example, *"}}, "https://r.example/", ""},
      {"lower-case no_proxy", {{"HTTPS_PROXY", kSP}, {"no_proxy", "r.example"}}, "https://r.example/", ""},
      {"host itself", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "r.example"}}, "https://r.example/", ""},
      {"host's sub-domain", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "r.example"}}, "https://a.b.r.example/", ""},
      {"not a mere suffix", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "r.example"}}, "https://barr.example/", kSP},
      {"case and blanks", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", " x.example ,  R.Example\t"}}, "https://r.EXAMPLE/", ""},
      {"leading dot: sub-domains", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", ".r.example"}}, "https://a.r.example/", ""},
      {"leading dot: not itself", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", ".r.example"}}, "https://r.example/", kSP},
      {"star dot: sub-domains", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "*.r.example"}}, "https://a.r.example/", ""},
      {"star dot: not itself", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "*.r.example"}}, "https://r.example/", kSP},
      {"host:port, that port", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "r.example:8443"}}, "https://r.example:8443/", ""},
      {"host:port, other port", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "r.example:8443"}}, "https://r.example/", kSP},
      {"host:port, default port", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "r.example:443"}}, "https://r.example/", ""},
      {"http default port", {{"HTTP_PROXY", kHP}, {"NO_PROXY", "r.example:80"}}, "http://r.example/", ""},
      {"ip", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "192.0.2.7"}}, "https://192.0.2.7/", ""},
      {"other ip", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "192.0.2.7"}}, "https://192.0.2.8/", kSP},
      {"ip:port", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "192.0.2.7:8443"}}, "https://192.0.2.7:8443/", ""},
      {"ip:port, other port", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "192.0.2.7:8443"}}, "https://192.0.2.7/", kSP},
      {"ipv6", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "2001:DB8::1"}}, "https://[2001:db8::1]/", ""},
      {"[ipv6]", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "[2001:db8::1]"}}, "https://[2001:db8::1]/", ""},
      {"[ipv6]:port", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "[2001:db8::1]:8443"}}, "https://[2001:db8::1]:8443/", ""},
      {"[ipv6]:port, other", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "[2001:db8::1]:8443"}}, "https://[2001:db8::1]/", kSP},
      {"cidr v4", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.200.3.4/", ""},
      {"cidr v4 outside", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.0.0.1/", kSP},
      {"cidr v4 odd prefix", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "192.0.2.64/27"}}, "https://192.0.2.95/", ""},
      {"cidr v4 odd prefix outside", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "192.0.2.64/27"}}, "https://192.0.2.96/", kSP},
      {"cidr v6", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "fd00::/8"}}, "https://[fd12::3]/", ""},
      {"cidr v6 outside", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "fd00::/8"}}, "https://[fe80::3]/", kSP},
      {"cidr is not a host name", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "10.0.0.0/8"}}, "https://r.example/", kSP},
      {"ip entry does not match names", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", "192.0.2.7"}}, "https://x.192.0.2.7.example/", kSP},
      {"empty entries ignored", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", ",, ,"}}, "https://r.example/", kSP},
      {"port without host ignored", {{"HTTPS_PROXY", kSP}, {"NO_PROXY", ":443"}}, "https://r.example/", kSP},
      // CGI: HTTP_PROXY may come from a request header.
      {"cgi http refused", {{"HTTP_PROXY", kHP}, {"REQUEST_METHOD", "GET"}}, "http://r.example/",
       "error: refusing to use HTTP_PROXY value in CGI environment"},
      {"cgi lower http refused", {{"http_proxy", kHP}, {"REQUEST_METHOD", "GET"}}, "http://r.example/",
       "error: refusing to use HTTP_PROXY value in CGI environment"},
      {"cgi https fine", {{"HTTPS_PROXY", kSP}, {"HTTP_PROXY", kHP}, {"REQUEST_METHOD", "GET"}}, "https://r.example/", kSP},
      {"cgi without HTTP_PROXY", {{"REQUEST_METHOD", "GET"}}, "http://r.example/", ""},
      {"cgi loopback direct", {{"HTTP_PROXY", kHP}, {"REQUEST_METHOD", "GET"}}, "http://127.0.0.1/", ""},
      {"cgi no_proxy direct", {{"HTTP_PROXY", kHP}, {"NO_PROXY", "r.example"}, {"REQUEST_METHOD", "GET"}}, "http://r.example/", ""},
      {"empty REQUEST_METHOD", {{"HTTP_PROXY", kHP}, {"REQUEST_METHOD", ""}}, "http://r.example/", kHP},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Choose(c.env, c.request), c.want) << c.name;
  }
}

// A lookup that counts its calls and reads a map the test may change.
struct CountingEnv {
  std::mutex mu;
  Env env;
  std::atomic<int> reads{0};
  EnvLookup Lookup() {
    return [this](std::string_view name) -> std::optional<std::string> {
      reads++;
      std::lock_guard lk(mu);
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  void Set(const std::string& k, const std::string& v) {
    std::lock_guard lk(mu);
    env[k] = v;
  }
};

std::string Ask(const ForRequestFunc& fn, const std::string& request) {
  auto p = fn(*xhttp::URL::Parse(request));
  if (!p) return "error: " + p.error().Message();
  return p->has_value() ? (*p)->String() : "";
}

TEST(EnvironmentProxyOnceTest, SnapshotAtFirstRequestOnly) {
  CountingEnv env;
  env.Set("HTTPS_PROXY", "http://before:1");
  ForRequestFunc fn = EnvironmentProxyOnce(env.Lookup());
  env.Set("HTTPS_PROXY", kSP);  // before the first request: seen
  EXPECT_EQ(env.reads.load(), 0);

  EXPECT_EQ(Ask(fn, "https://r.example/"), kSP);
  int after_first = env.reads.load();
  EXPECT_GT(after_first, 0);

  env.Set("HTTPS_PROXY", "http://after:1");
  env.Set("NO_PROXY", "*");
  EXPECT_EQ(Ask(fn, "https://r.example/"), kSP);
  EXPECT_EQ(env.reads.load(), after_first);
}

TEST(EnvironmentProxyOnceTest, ConcurrentFirstRequestsShareOneSnapshot) {
  CountingEnv env;
  env.Set("HTTPS_PROXY", kSP);
  ForRequestFunc fn = EnvironmentProxyOnce(env.Lookup());
  // How many reads one snapshot of the same environment takes.
  CountingEnv twin;
  twin.Set("HTTPS_PROXY", kSP);
  Ask(EnvironmentProxyOnce(twin.Lookup()), "https://r.example/");

  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); i++) {
      threads.emplace_back([&, i] { got[i] = Ask(fn, "https://r.example/"); });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, kSP);
  EXPECT_EQ(env.reads.load(), twin.reads.load());
}

}  // namespace
}  // namespace pivra::proxy

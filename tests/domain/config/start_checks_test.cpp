// The checks `config validate` adds: clashing syslog listeners, and
// certificate, key and CA files that cannot be read here.
#include "domain/config/start_checks.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "domain/config/defaults.h"
#include "domain/config/pipeline_reader.h"
#include "domain/config/yaml/reader.h"
#include "support/tempdir.h"
#include "values.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAreArray;
using testing::Lines;

class StartChecksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitDefaults(); }

  // The text read as a file, which must read without problems.
  static Config Read(std::string_view text) { return testing::ReadConfig(text); }
  // The pipelines of `sources` into one HEC sink "s".
  static PipelineConfig Pipelines(const std::string& sources) {
    return Read("sources:\n" + sources + "sinks:\n  s:\n    type: hec\n    url: https://h.example.com\n    token: t\n")
        .pipelineConfig;
  }
};

// The addresses of a few names, as a listener would bind them.
std::optional<std::string> FakeHosts(const std::string& host, bool) {
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "logs.example.com" || lower == "alias.example.com") return "10.0.0.5";
  if (lower == "a.example.com") return "10.0.0.1";
  if (lower == "b.example.com") return "10.0.0.2";
  if (lower == "v6.example.com") return "::1";
  return std::nullopt;
}

std::string Syslog(const std::string& name, const std::string& mode, int port, const std::string& bind = "") {
  return "  " + name + ":\n    type: syslog\n    mode: " + mode + "\n    port: " + std::to_string(port) +
         (bind.empty() ? "" : "\n    bind: " + bind) + "\n    sink: s\n";
}

std::string SyslogTLS(const std::string& name, int port, const std::string& bind = "") {
  return "  " + name + ":\n    type: syslog_tls\n    port: " + std::to_string(port) +
         (bind.empty() ? "" : "\n    bind: " + bind) +
         "\n    certificateFile: c\n    keyFile: k\n    clientAuthentication:\n      type: none\n    sink: s\n";
}

TEST_F(StartChecksTest, ListenerClashes) {
  const struct {
    const char* name;
    std::string sources;
    std::vector<std::string> problems;
  } cases[] = {
      {"one per transport on a port", Syslog("a", "tcp", 514) + Syslog("b", "udp", 514), {}},
      {"other bind addresses", Syslog("a", "tcp", 514, "127.0.0.1") + Syslog("b", "tcp", 514, "127.0.0.2"), {}},
      {"other ports", Syslog("a", "udp", 514) + Syslog("b", "udp", 515), {}},
      {"two on every address",
       Syslog("a", "udp", 514) + Syslog("b", "udp", 514),
       {"sources.b.port: udp port 514 on every address is already bound by source \"a\" (Error)"}},
      {"the same bind address",
       Syslog("a", "tcp", 1514, "10.0.0.1") + Syslog("b", "tcp", 1514, "10.0.0.1"),
       {"sources.b.port: tcp port 1514 on \"10.0.0.1\" is already bound by source \"a\" (Error)"}},
      {"TLS is TCP",
       SyslogTLS("a", 6514) + Syslog("b", "tcp", 6514),
       {"sources.b.port: tcp port 6514 on every address is already bound by source \"a\" (Error)"}},
      // Binds judged as the kernel judges them.
      {"a wildcard and an address of its family",
       Syslog("a", "tcp", 514, "0.0.0.0") + Syslog("b", "tcp", 514, "127.0.0.1"),
       {"sources.b.port: tcp port 514 on \"127.0.0.1\" is already bound by source \"a\" (Error)"}},
      {"\"::\" is dual-stack",
       Syslog("a", "tcp", 514, "\"::\"") + Syslog("b", "tcp", 514, "0.0.0.0"),
       {"sources.b.port: tcp port 514 on \"0.0.0.0\" is already bound by source \"a\" (Error)"}},
      {"every address is dual-stack",
       Syslog("a", "udp", 514) + Syslog("b", "udp", 514, "10.0.0.1") + Syslog("c", "udp", 514, "\"fe80::1\""),
       {"sources.b.port: udp port 514 on \"10.0.0.1\" is already bound by source \"a\" (Error)",
        "sources.c.port: udp port 514 on \"fe80::1\" is already bound by source \"a\" (Error)"}},
      {"the IPv4 wildcard leaves IPv6 alone",
       Syslog("a", "tcp", 514, "0.0.0.0") + Syslog("b", "tcp", 514, "\"::1\""), {}},
      {"literals compared as addresses, brackets stripped",
       Syslog("a", "tcp", 514, "\"[::1]\"") + Syslog("b", "tcp", 514, "\"0:0::1\"") +
           Syslog("c", "tcp", 1514, "\"::ffff:10.0.0.1\"") + Syslog("d", "tcp", 1514, "10.0.0.1"),
       {"sources.b.port: tcp port 514 on \"0:0::1\" is already bound by source \"a\" (Error)",
        "sources.d.port: tcp port 1514 on \"10.0.0.1\" is already bound by source \"c\" (Error)"}},
      // Names judged by the address the listener binds for them.
      {"a host name and the same name, or a wildcard",
       Syslog("a", "tcp", 514, "Logs.example.com") + Syslog("b", "tcp", 514, "logs.example.com") +
           Syslog("c", "tcp", 1514, "logs.example.com") + Syslog("d", "tcp", 1514, "0.0.0.0"),
       {"sources.b.port: tcp port 514 on \"logs.example.com\" is already bound by source \"a\" (Error)",
        "sources.d.port: tcp port 1514 on \"0.0.0.0\" is already bound by source \"c\" (Error)"}},
      {"other host names", Syslog("a", "tcp", 514, "a.example.com") + Syslog("b", "tcp", 514, "b.example.com"), {}},
      {"two names of one address",
       Syslog("a", "udp", 514, "logs.example.com") + Syslog("b", "udp", 514, "alias.example.com"),
       {"sources.b.port: udp port 514 on \"alias.example.com\" is already bound by source \"a\" (Error)"}},
      {"a name and the address it binds",
       Syslog("a", "tcp", 514, "10.0.0.5") + Syslog("b", "tcp", 514, "logs.example.com"),
       {"sources.b.port: tcp port 514 on \"logs.example.com\" is already bound by source \"a\" (Error)"}},
      {"an IPv6 name beside the IPv4 wildcard",
       Syslog("a", "tcp", 514, "0.0.0.0") + Syslog("b", "tcp", 514, "v6.example.com"), {}},
      {"an IPv6 name beside the IPv6 wildcard",
       Syslog("a", "tcp", 514, "\"::\"") + Syslog("b", "tcp", 514, "v6.example.com"),
       {"sources.b.port: tcp port 514 on \"v6.example.com\" is already bound by source \"a\" (Error)"}},
      {"names that do not resolve are left to the start",
       Syslog("a", "tcp", 514, "nowhere.example.com") + Syslog("b", "tcp", 514, "nowhere.example.com") +
           Syslog("c", "tcp", 514, "0.0.0.0"),
       {}},
      {"link-local addresses on other interfaces",
       Syslog("a", "udp", 514, "\"fe80::1%1\"") + Syslog("b", "udp", 514, "\"fe80::1%2\"") +
           Syslog("c", "udp", 1514, "\"fe80::1%2\"") + Syslog("d", "udp", 1514, "\"[fe80::1%2]\""),
       {"sources.d.port: udp port 1514 on \"[fe80::1%2]\" is already bound by source \"c\" (Error)"}},
      {"port 0 is a free port each",
       Syslog("a", "tcp", 0, "127.0.0.1") + Syslog("b", "tcp", 0, "127.0.0.1") + SyslogTLS("c", 0), {}},
      {"UDP beside TCP on wildcards", Syslog("a", "udp", 514, "0.0.0.0") + Syslog("b", "tcp", 514), {}},
      {"TLS on every address, TCP on one",
       SyslogTLS("a", 6514) + Syslog("b", "tcp", 6514, "127.0.0.1"),
       {"sources.b.port: tcp port 6514 on \"127.0.0.1\" is already bound by source \"a\" (Error)"}},
      {"two TLS sources, each later one named",
       SyslogTLS("a", 6514) + SyslogTLS("b", 6514) + SyslogTLS("c", 6514),
       {"sources.b.port: tcp port 6514 on every address is already bound by source \"a\" (Error)",
        "sources.c.port: tcp port 6514 on every address is already bound by source \"a\" (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Lines(CheckListenerClashes(Pipelines(c.sources), FakeHosts)), ElementsAreArray(c.problems));
  }
}

// The names are looked up as the listener looks them up.
TEST_F(StartChecksTest, ListenerNamesResolvedAsBound) {
  const auto bound = ResolveAsListener("localhost", false);
  ASSERT_TRUE(bound.has_value());
  EXPECT_THAT(*bound, ::testing::AnyOf("127.0.0.1", "::1"));
  EXPECT_EQ(ResolveAsListener("127.0.0.1", true), "127.0.0.1");
  EXPECT_THAT(Lines(CheckListenerClashes(
                  Pipelines(Syslog("a", "tcp", 514, "localhost") + Syslog("b", "tcp", 514, *bound)))),
              ElementsAreArray({"sources.b.port: tcp port 514 on \"" + *bound +
                                "\" is already bound by source \"a\" (Error)"}));
}

TEST_F(StartChecksTest, FilesThatCannotBeRead) {
  pivra::testing::TempDir dir("start-checks");
  const std::string ok = dir.str() + "/ok.pem";
  std::ofstream(ok) << "x";
  const std::string missing = dir.str() + "/missing.pem";
  const std::string folder = dir.str();
  const std::string fifo = dir.str() + "/fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // readable: opening it must not wait for a writer

  const std::string text =
      "fleetManagement:\n  mode: localConfig\n  url: https://fleet.example.com\n  tls:\n    caFile: " + missing +
      "\nsources:\n"
      "  t:\n    type: syslog_tls\n    port: 6514\n    certificateFile: " + ok + "\n    keyFile: " + missing +
      "\n    clientAuthentication:\n      type: ca\n      caFile: " + folder + "\n    sink: s\n"
      "  db:\n    type: postgres\n    hostname: h\n    database: d\n    username: u\n    password: p\n"
      "    caFile: [" + ok + ", " + missing + "]\n    clientCertFile: " + fifo + "\n    clientKeyFile: " + missing +
      "\n    query:\n      type: builder\n      table: t\n      keyColumn: id\n      messageColumn: m\n"
      "    sink: s\n"
      "sinks:\n  s:\n    type: hec\n    url: https://h.example.com\n    token: t\n    tls:\n      caFile: " + missing +
      "\n";
  const Config config = Read(text);
  const std::string gone = "no such file or directory (Informational)";
  EXPECT_THAT(Lines(CheckReadableFiles(config, true)),
              ElementsAreArray({
                  "sources.db.caFile.1: could not read \"" + missing + "\": " + gone,
                  "sources.db.clientKeyFile: could not read \"" + missing + "\": " + gone,
                  "sources.t.keyFile: could not read \"" + missing + "\": " + gone,
                  "sources.t.clientAuthentication.caFile: could not read \"" + folder +
                      "\": is a directory (Informational)",
                  "sinks.s.tls.caFile: could not read \"" + missing + "\": " + gone,
                  "fleetManagement.tls.caFile: could not read \"" + missing + "\": " + gone,
              }));
  // Without the pipelines (mode full delivers them), the fleet section's alone.
  EXPECT_THAT(Lines(CheckReadableFiles(config, false)),
              ElementsAreArray({"fleetManagement.tls.caFile: could not read \"" + missing + "\": " + gone}));
}

}  // namespace
}  // namespace pivra::config

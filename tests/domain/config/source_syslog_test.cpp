// The syslog and syslog TLS source records, the joining and client
// authentication unions, server TLS and the fingerprint rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_testing.h"

namespace pivra::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadSourceText;

struct ProblemCase {
  std::string text;
  std::vector<std::string> problems;
};

std::string Groups(int n, std::string_view group = ":aB") {
  std::string s;
  for (int i = 0; i < n; i++) s += group;
  return s;
}

const std::string kPatternProblem =
    "value must match the pattern ^(sha-1(:[0-9a-fA-F]{2}){20}|sha-256(:[0-9a-fA-F]{2}){32})$ (Error)";

TEST(SourceSyslogKeys, Problems) {
  const std::string udp = "{type: syslog, sink: out, mode: udp, ";
  ProblemCase cases[] = {
      {"{type: syslog, sink: out}", {"sources.s.mode: missing key (Error)"}},
      {"{type: syslog, sink: out, mode: TCP}",
       {"sources.s.mode: invalid value \"TCP\", must be one of: [tcp udp] (Error)"}},
      {udp + "port: '514', bind: 0, maxEventSize: 1.0, workers: x, strict: 1, supportsOctetCounting: on}",
       {"sources.s.port: invalid type string, wanted int (Error)",
        "sources.s.bind: invalid type int, wanted string (Error)",
        "sources.s.maxEventSize: invalid type float64, wanted int (Error)",
        "sources.s.strict: invalid type int, wanted bool (Error)",
        "sources.s.workers: invalid type string, wanted int (Error)"}},
      {udp + "receiveBufferSize: 1024}", {}},
      {udp + "receiveBufferSize: 1023}", {"sources.s.receiveBufferSize: value 1023 is less than minimum 1024 (Error)"}},
      {udp + "receiveBufferSize: big}",
       {"sources.s.receiveBufferSize: invalid type string, wanted int (Error)",
        "sources.s.receiveBufferSize: value 0 is less than minimum 1024 (Error)"}},
      {udp + "nonTransparentFramingTrailer: \"\\n\"}", {}},
      {udp + "nonTransparentFramingTrailer: \"\\r\\n\"}",
       {"sources.s.nonTransparentFramingTrailer: value cannot be more than 1 characters (Error)"}},
      {udp + "nonTransparentFramingTrailer: \"\u00e9\"}",
       {"sources.s.nonTransparentFramingTrailer: value cannot be more than 1 characters (Error)"}},
      {udp + "nonTransparentFramingTrailer: ''}",
       {"sources.s.nonTransparentFramingTrailer: value must be at least 1 characters (Error)"}},
      {udp + "nonTransparentFramingTrailer: 0}",
       {"sources.s.nonTransparentFramingTrailer: invalid type int, wanted string (Error)",
        "sources.s.nonTransparentFramingTrailer: value must be at least 1 characters (Error)"}},
      {udp + "joining: cisco-ise}", {"sources.s.joining: invalid type string, wanted map (Error)"}},
      {udp + "joining: {bufferSize: 1, regex: x}}",
       {"sources.s.joining.type: missing key (Error)", "sources.s.joining.bufferSize: invalid field (Error)",
        "sources.s.joining.regex: invalid field (Error)", "sources.s.joining.type: unsupported type \"\" (Error)"}},
      {udp + "joining: {type: Cisco-ISE}}", {"sources.s.joining.type: unsupported type \"Cisco-ISE\" (Error)"}},
      {udp + "joining: {type: cisco-ise, bufferSize: '1', windowSize: 1.5, eventLimit: , regex: 1, extra: 1}}",
       {"sources.s.joining.bufferSize: invalid type string, wanted int (Error)",
        "sources.s.joining.windowSize: invalid type float64, wanted int (Error)",
        "sources.s.joining.eventLimit: missing value for required field (Error)",
        "sources.s.joining.regex: invalid type int, wanted string (Error)",
        "sources.s.joining.extra: invalid field (Error)"}},
      {"{type: syslog, sink: out, mode: tcp, certificateFile: c.pem}",
       {"sources.s.certificateFile: invalid field (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadSourceText(c.text).problems, c.problems);
  }
}

TEST(SourceSyslogKeys, Joining) {
  auto bare = ReadSourceText("{type: syslog, sink: out, mode: udp, joining: {type: cisco-ise}}");
  EXPECT_THAT(bare.problems, IsEmpty());
  SourceSyslogUDPJoiningCiscoISE want;
  want.bufferSize = 16777216;
  want.windowSize = 1000;
  want.eventLimit = 20;
  ASSERT_TRUE(bare.source.Get<SourceSyslog>().joining.IsDefined());
  EXPECT_TRUE(bare.source.Get<SourceSyslog>().joining.OrZero() == SourceSyslogUDPJoining(want));

  auto given = ReadSourceText(
      "{type: syslog, sink: out, mode: udp, workers: -1, joining: {type: cisco-ise, bufferSize: 0, windowSize: -1, "
      "eventLimit: 3, regex: '(?P<msg>.*)'}}");
  EXPECT_THAT(given.problems, IsEmpty());
  const auto& s = given.source.Get<SourceSyslog>();
  EXPECT_EQ(s.workers, optional::Some(int64_t{-1}));
  const auto& j = s.joining.OrZero().Get<SourceSyslogUDPJoiningCiscoISE>();
  EXPECT_EQ(j.bufferSize, 0);
  EXPECT_EQ(j.windowSize, 18446744073709551615u);  // low bits kept, no range check
  EXPECT_EQ(j.eventLimit, 3);
  EXPECT_EQ(j.regex, optional::Some("(?P<msg>.*)"));
}

TEST(SourceSyslogTLSKeys, Problems) {
  const std::string tls = "{type: syslog_tls, sink: out, certificateFile: c, keyFile: k, ";
  const std::string ciphers =
      "[TLS_RSA_WITH_AES_128_CBC_SHA TLS_RSA_WITH_AES_256_CBC_SHA TLS_RSA_WITH_AES_128_GCM_SHA256 "
      "TLS_RSA_WITH_AES_256_GCM_SHA384 TLS_AES_128_GCM_SHA256 TLS_AES_256_GCM_SHA384 TLS_CHACHA20_POLY1305_SHA256 "
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA "
      "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 "
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 "
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 "
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256]";
  ProblemCase cases[] = {
      {"{type: syslog_tls, sink: out}",
       {"sources.s.certificateFile: missing key (Error)", "sources.s.keyFile: missing key (Error)"}},
      {tls + "mode: tcp, supportsOctetCounting: true, workers: 2, joining: {type: cisco-ise}}",
       {"sources.s.mode: invalid field (Error)", "sources.s.supportsOctetCounting: invalid field (Error)",
        "sources.s.workers: invalid field (Error)", "sources.s.joining: invalid field (Error)"}},
      {tls + "receiveBufferSize: 10, nonTransparentFramingTrailer: ab}",
       {"sources.s.receiveBufferSize: value 10 is less than minimum 1024 (Error)",
        "sources.s.nonTransparentFramingTrailer: value cannot be more than 1 characters (Error)"}},
      {tls + "clientAuthentication: , tls: []}",
       {"sources.s.clientAuthentication: invalid type <nil>, wanted map (Error)",
        "sources.s.tls: invalid type []interface {}, wanted map (Error)"}},
      {tls + "clientAuthentication: {type: ca}}", {"sources.s.clientAuthentication.caFile: missing key (Error)"}},
      {tls + "clientAuthentication: {type: none, caFile: ca.pem}}",
       {"sources.s.clientAuthentication.caFile: invalid field (Error)"}},
      {tls + "clientAuthentication: {type: CA, caFile: ca.pem}}",
       {"sources.s.clientAuthentication.caFile: invalid field (Error)",
        "sources.s.clientAuthentication.type: unsupported type \"CA\" (Error)"}},
      {tls + "clientAuthentication: {type: , caFile: ca.pem}}",
       {"sources.s.clientAuthentication.type: missing value for required field (Error)",
        "sources.s.clientAuthentication.caFile: invalid field (Error)",
        "sources.s.clientAuthentication.type: unsupported type \"\" (Error)"}},
      {tls + "clientAuthentication: {type: fingerprint}}",
       {"sources.s.clientAuthentication.fingerprints: missing key (Error)"}},
      {tls + "clientAuthentication: {type: fingerprint, fingerprints: 'sha-1" + Groups(20) + "'}}",
       {"sources.s.clientAuthentication.fingerprints: invalid type string, wanted array (Error)"}},
      {tls + "clientAuthentication: {type: fingerprint, fingerprints: ['sha-1" + Groups(20) + "', 'sha-1" +
           Groups(32) + "', 7]}}",
       {"sources.s.clientAuthentication.fingerprints.1: " + kPatternProblem,
        "sources.s.clientAuthentication.fingerprints.2: invalid type int, wanted string (Error)",
        "sources.s.clientAuthentication.fingerprints.2: " + kPatternProblem}},
      {tls + "tls: {ciphers: [TLS_AES_128_GCM_SHA256, tls_aes_256_gcm_sha384]}}",
       {"sources.s.tls.ciphers.1: invalid value \"tls_aes_256_gcm_sha384\", must be one of: " + ciphers +
        " (Error)"}},
      {tls + "tls: {ciphers: TLS_AES_128_GCM_SHA256, minVersion: '1.2', maxVersion: 1_4, extra: 1}}",
       {"sources.s.tls.ciphers: invalid type string, wanted array (Error)",
        "sources.s.tls.minVersion: invalid value \"1.2\", must be one of: [1_0 1_1 1_2 1_3] (Error)",
        // YAML 1.1 reads a plain 1_4 as the integer 14: versions are quoted.
        "sources.s.tls.maxVersion: invalid type int, wanted string (Error)",
        "sources.s.tls.extra: invalid field (Error)"}},
      // The versions are not compared with each other here.
      {tls + "tls: {minVersion: '1_3', maxVersion: '1_2'}}", {}},
      {tls + "tls: {maxVersion: '1_4'}}",
       {"sources.s.tls.maxVersion: invalid value \"1_4\", must be one of: [1_0 1_1 1_2 1_3] (Error)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadSourceText(c.text).problems, c.problems);
  }
}

TEST(SourceSyslogTLSKeys, ValuesRead) {
  auto empty = ReadSourceText("{type: syslog_tls, sink: out, certificateFile: c, keyFile: k, "
                              "clientAuthentication: {}, tls: {ciphers: [TLS_RSA_WITH_AES_128_CBC_SHA]}}");
  EXPECT_THAT(empty.problems, IsEmpty());
  const auto& s = empty.source.Get<SourceSyslogTLS>();
  EXPECT_TRUE(s.clientAuthentication.Is<SourceSyslogTLSClientAuthenticationNone>());
  EXPECT_EQ(s.tls.ciphers, optional::Some(std::vector<TLSCipherSuite>{TLSCipherSuite("TLS_RSA_WITH_AES_128_CBC_SHA")}));
  EXPECT_EQ(s.tls.minVersion, "1_2");
  EXPECT_EQ(s.tls.maxVersion, "1_3");

  auto ca = ReadSourceText("{type: syslog_tls, sink: out, certificateFile: c, keyFile: k, port: 7000, bind: 127.0.0.1, "
                           "clientAuthentication: {type: ca, caFile: ca.pem}, strict: true}");
  EXPECT_THAT(ca.problems, IsEmpty());
  const auto& c = ca.source.Get<SourceSyslogTLS>();
  EXPECT_EQ(c.clientAuthentication.Get<SourceSyslogTLSClientAuthenticationCA>().caFile, "ca.pem");
  EXPECT_EQ(c.port, 7000);
  EXPECT_EQ(c.bind, optional::Some("127.0.0.1"));
  EXPECT_TRUE(c.strict);

  const std::string sha256 = "sha-256" + Groups(32, ":0F");
  auto fp = ReadSourceText("{type: syslog_tls, sink: out, certificateFile: c, keyFile: k, clientAuthentication: "
                           "{type: fingerprint, fingerprints: ['" + sha256 + "']}}");
  EXPECT_THAT(fp.problems, IsEmpty());
  EXPECT_THAT(fp.source.Get<SourceSyslogTLS>()
                  .clientAuthentication.Get<SourceSyslogTLSClientAuthenticationFingerprint>()
                  .fingerprints,
              ElementsAre(sha256));
}

TEST(CertificateFingerprint, Pattern) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"sha-1" + Groups(20), true},
      {"sha-256" + Groups(32, ":FF"), true},
      {"sha-1" + Groups(32), false},    // a SHA-256 digest under the SHA-1 name
      {"sha-256" + Groups(20), false},  // and the other way round
      {"sha-1" + Groups(19), false},
      {"sha-1" + Groups(21), false},
      {Groups(20).substr(1), false},    // no algorithm
      {"SHA-1" + Groups(20), false},
      {"sha-1" + Groups(19) + ":0g", false},
      {"sha-1" + Groups(19) + ";00", false},
      {"sha-1" + Groups(20) + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCertificateFingerprint(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace pivra::config

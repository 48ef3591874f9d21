// The `ping` command against the fake fleet-management service behind a TLS
// front (nginx), through a proxy (tinyproxy), and against hosts that fail in
// each way the report tells apart. Most cases run the command in-process;
// the host with two addresses runs the binary with a private /etc/hosts.
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/commands_ping.h"
#include "agent_process.h"
#include "support/fake_fleet.h"
#include "support/loopback_socket.h"
#include "support/peer_skip.h"
#include "support/peers.h"
#include "support/test_ca.h"

namespace pivra::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using pivra::testing::FakeFleet;
using pivra::testing::FleetEndpoint;
using pivra::testing::TestCA;
using pivra::testing::WriteFile;

// The report's lines, without the blanks that pad a block's shorter lines.
std::vector<std::string> Lines(const std::string& out) {
  // A newline ends a line, so a final one adds no empty entry, while a blank line inside the
  // report stays as "". "a\n\nb  \n" gives "a", "", "b", so tests may index lines and compare
  // their count.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // Text without a closing newline still counts as a line; start then becomes size + 1, which
    // ends the loop.
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(start, nl - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  return lines;
}

// What the report says of a certificate, read here with other calls than
// the command's.
struct Leaf {
  // Each value has the form the report prints: a decimal serial, times in UTC, and the fingerprint
  // as lowercase hex without separators.
  std::string serial, from, to, fingerprint;
};
// Reads only the first certificate in the PEM text. If it cannot be parsed, the strings stay empty
// and the caller's comparison fails instead of the test crashing.
Leaf LeafOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The parsed certificate does not depend on the BIO, so the BIO can go before the null check and
  // no return path leaks it.
  BIO_free(bio);
  Leaf l;
  if (cert == nullptr) return l;
  // The serial is borrowed from the certificate, but the BIGNUM made from it, and the decimal text
  // made from that, are owned here and freed separately. OPENSSL_free must come after the copy
  // into l.serial.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* dec = BN_bn2dec(bn);
  l.serial = dec;
  OPENSSL_free(dec);
  BN_free(bn);
  auto when = [](const ASN1_TIME* t) {
    std::tm tm{};
    // ASN1_TIME_to_tm yields GMT, which is why the format below can carry a fixed "+0000 UTC".
    ASN1_TIME_to_tm(t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
    return std::string(buf);
  };
  // The get0 calls return pointers into the certificate, so both times must be formatted before
  // X509_free.
  l.from = when(X509_get0_notBefore(cert));
  l.to = when(X509_get0_notAfter(cert));
  // SHA-256 yields 32 bytes, written below as 64 hex digits.
  unsigned char md[32];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  for (unsigned int i = 0; i < n; ++i) l.fingerprint += fmt::format("{:02x}", md[i]);
  X509_free(cert);
  return l;
}

// The leaf's five lines, indented by `indent`.
std::vector<std::string> LeafLines(const std::string& pem, int indent) {
  // The algorithm is fixed text because the test CA's certificates are expected to be ECDSA; the
  // other four values come from the certificate itself.
  const Leaf l = LeafOf(pem);
  const std::string pad(static_cast<size_t>(indent), ' ');
  return {pad + "Serial: " + l.serial, pad + "Valid from: " + l.from, pad + "Valid to: " + l.to,
          pad + "Fingerprint (SHA-256): " + l.fingerprint, pad + "Algorithm: ECDSA"};
}

// The outcome of one in-process run. `out` is the raw text, needed for checks on single bytes;
// `lines` is the same text split and stripped of trailing blanks.
struct PingRun {
  int code = -1;
  std::string out;
  std::vector<std::string> lines;
};

// Starts the fake service and creates a CA for each test. A typical test then starts a front,
// stores a token, writes the configuration and calls Ping, in that order, since the configuration
// needs the front's port and the command reads the files when it runs.
class PingTest : public pivra::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // When the base fixture is not ready, fleet_ and ca_ stay null and nothing here may be used.
    if (!Ready()) return;
    auto f = FakeFleet::Start({});
    ASSERT_TRUE(f) << f.error().Message();
    fleet_ = std::move(*f);
    auto ca = TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    // Only the path is set. The file does not exist until Configure or the test itself writes it.
    cfg_ = (dir_ / "agent.yaml").string();
  }

  // A TLS front before the fake service, serving `ca`'s certificate.
  std::expected<std::unique_ptr<pivra::testing::Nginx>, Error> Front(const TestCA& ca) {
    // The front forwards to the fake service, so tokens, scripted answers and recorded requests
    // are still handled through fleet_.
    return pivra::testing::Nginx::Start({.upstream = "127.0.0.1:" + std::to_string(fleet_->Port()), .tls = &ca});
  }

  // Issues a fresh token and writes it where the command looks for it below dataDirectory,
  // replacing the one stored before. The return value lets a test compare or revoke that token.
  std::string StoreToken() {
    const std::string token = fleet_->IssueToken();
    fs::create_directories(data_ / "fleet");
    WriteFile(data_ / "fleet" / "token.json", R"({"accessToken":")" + token + R"("})");
    return token;
  }

  // The configuration with the fleetManagement section of `mode` and `url`
  // and `extra` lines below it.
  void Configure(const std::string& url, const std::string& extra = "", const std::string& mode = "full") {
    // `extra` is appended as it stands, so its indentation decides where it belongs: two spaces
    // continue fleetManagement, as TrustCA does, and no indentation opens a new top-level section
    // such as flags.
    WriteFile(cfg_, "dataDirectory: " + data_.string() + "\nfleetManagement:\n  mode: " + mode + "\n  url: " + url +
                        "\n" + extra);
  }
  std::string TrustCA(const TestCA& ca) { return "  tls:\n    caFile: [" + ca.CACertPath() + "]\n"; }

  PingRun Ping(const std::string& timeout = "5s") {
    PingCmd cmd;
    cmd.cfg = cfg_;
    cmd.connectTimeout = timeout;
    PingRun r;
    CmdResult res = RunPingCmd(cmd, {.write = [&](std::string_view t) { r.out += t; }, .colour = false});
    // A failed check is still a completed command: it shows in the exit code and the report, while
    // res.err must stay empty, in the failure tests too.
    EXPECT_FALSE(res.err) << res.err.Message();
    r.code = res.exitCode;
    // Splitting has to wait until the command returns, because the write callback appends to r.out
    // piece by piece.
    r.lines = Lines(r.out);
    return r;
  }

  std::unique_ptr<FakeFleet> fleet_;
  std::unique_ptr<TestCA> ca_;
  std::string cfg_;
};

TEST_F(PingTest, ReportsEveryStepOfASuccessfulCheck) {
  START_PEER_OR_SKIP(front, Front(*ca_));
  const std::string token = StoreToken();
  const std::string url = (*front)->URL();
  const std::string port = std::to_string((*front)->Port());
  Configure(url, TrustCA(*ca_));
  PingRun r = Ping();
  ASSERT_EQ(r.code, 0) << r.out;
  // The whole report in order. "Ciphersuite" is a placeholder, since the suite depends on what the
  // two TLS sides negotiate; the loop below matches that line by pattern.
  std::vector<std::string> want = {
      "✓ Config file read successfully: " + cfg_,
      "→ Fleet management type: full",
      "→ Server URL: " + url,
      "→ Resolving IP addresses for: 127.0.0.1",
      "→ Found 1 IP address(es): 127.0.0.1",
      "→ Testing connections to each IP address:",
      "  → Connecting to 127.0.0.1:" + port + "... ✓ Success: Connected with ID fake-fleet",
      "    TLS Version: TLS 1.3",
      "Ciphersuite",
      "    Certificate:",
      "      ↳ pivra test CA",
      "        ↳ localhost",
  };
  // Each level of the chain is indented two further: the CA at 6, the leaf at 8, and so the leaf's
  // details at 10.
  for (auto& l : LeafLines(ca_->ServerCertPEM(), 10)) want.push_back(l);
  want.push_back("✓ All connection tests completed successfully!");
  // Must be fatal, because the loop indexes r.lines by the positions of `want`.
  ASSERT_EQ(r.lines.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "Ciphersuite") {
      EXPECT_THAT(r.lines[i], MatchesRegex("    Ciphersuite: TLS_[A-Z0-9_]+ \\(x25519\\)")) << r.out;
    } else {
      EXPECT_EQ(r.lines[i], want[i]) << r.out;
    }
  }
  auto pings = fleet_->Requests(FleetEndpoint::kPing);
  // One address means exactly one ping at the service, carrying the stored token as a bearer
  // token.
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].HeaderValue("Authorization").value_or(""), "Bearer " + token);
}

// One address answers, the other refuses: both are tried and the check
// fails. The binary runs with a private /etc/hosts naming both.
TEST_F(PingTest, EveryAddressOfTheHostIsTried) {
  // The URL uses a host name here, so the certificate has to name fleet.test for the reachable
  // address to pass verification.
  auto named = TestCA::Create({.serverCommonName = "fleet.test", .serverNames = "DNS:fleet.test"});
  ASSERT_TRUE(named) << named.error().Message();
  START_PEER_OR_SKIP(front, Front(**named));
  const fs::path hosts = dir_ / "hosts";
  WriteFile(hosts, "127.0.0.1 fleet.test\n127.0.0.2 fleet.test\n");
  // The bind mount is made inside the namespace that unshare creates, so the machine's own
  // /etc/hosts is unaffected.
  const std::string mount = "mount --bind " + hosts.string() + " /etc/hosts";
  // Tries the mount alone first. "mounted" is echoed only if mount succeeded, so lacking
  // privileges lead to a skip rather than a failure.
  auto probe = pivra::testing::RunShell("unshare -m sh -c '" + mount + " && echo mounted' 2>&1");
  if (probe.out.find("mounted") == std::string::npos) {
    GTEST_SKIP() << "a private mount namespace is not permitted here: " << probe.out;
  }
  StoreToken();
  const std::string port = std::to_string((*front)->Port());
  Configure("https://fleet.test:" + port, TrustCA(**named));
  // exec replaces the shell with the agent, so the exit status read below is the agent's own.
  auto run = pivra::testing::RunShell("unshare -m sh -c '" + mount + " && exec " +
                                      pivra::testing::kAgentBinary + " ping --cfg " + cfg_ + "' 2>&1");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.out;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.out;
  const auto lines = Lines(run.out);
  // The resolver may return the addresses in either order, so the pattern accepts both; the two
  // checks that follow require each address to have been tried.
  EXPECT_THAT(lines, Contains(MatchesRegex("→ Found 2 IP address\\(es\\): 127\\.0\\.0\\.[12] 127\\.0\\.0\\.[12]")))
      << run.out;
  EXPECT_THAT(lines, Contains("  → Connecting to 127.0.0.1:" + port + "... ✓ Success: Connected with ID fake-fleet"));
  EXPECT_THAT(lines, Contains("  → Connecting to 127.0.0.2:" + port + "... ✗ Connection failed: Could not connect to "
                              "127.0.0.2:" + port + ": connect: connection refused"));
  EXPECT_THAT(lines, Contains("        ↳ fleet.test"));
  EXPECT_THAT(run.out, Not(HasSubstr("All connection tests completed successfully")));
}

TEST_F(PingTest, AProxyReplacesThePerAddressChecks) {
  START_PEER_OR_SKIP(front, Front(*ca_));
  START_PEER_OR_SKIP(proxy, pivra::testing::TinyProxy::Start({}));
  StoreToken();
  const std::string port = std::to_string((*front)->Port());
  // The proxy line is indented by two spaces to stay within fleetManagement, after the tls block.
  Configure((*front)->URL(), TrustCA(*ca_) + "  proxy: " + (*proxy)->URL() + "\n");
  PingRun r = Ping();
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.lines, Contains("→ Detected proxy URL: " + (*proxy)->URL()));
  EXPECT_THAT(r.lines, Contains("→ Testing connection via proxy:"));
  EXPECT_THAT(r.lines, Contains("  → Connecting to 127.0.0.1:" + port + "... ✓ Success: Connected with ID fake-fleet"));
  EXPECT_THAT(r.lines, Contains("    TLS Version: TLS 1.3"));
  // With a proxy, the command does not resolve the host itself and reports one connection instead
  // of one per address.
  EXPECT_THAT(r.out, Not(HasSubstr("Resolving")));
  EXPECT_EQ(r.lines.back(), "✓ All connection tests completed successfully!");
  // The proxy must have seen the CONNECT, which shows that the success did not come from a direct
  // connection.
  EXPECT_TRUE((*proxy)->WaitForRequest("CONNECT 127.0.0.1:" + port));
}

// The identifier is the service's text: its control bytes are spelt out,
// never sent to the terminal.
TEST_F(PingTest, TheIdentifiersControlBytesAreSpeltOut) {
  START_PEER_OR_SKIP(front, Front(*ca_));
  StoreToken();
  Configure((*front)->URL(), TrustCA(*ca_));
  fleet_->Script(FleetEndpoint::kPing,
                 {pivra::testing::Answer{.status = 200, .body = R"({"id":"OK\u001b[30;40mHIDDEN\u0007"})"}});
  PingRun r = Ping();
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.lines, Contains("  → Connecting to 127.0.0.1:" + std::to_string((*front)->Port()) +
                                "... ✓ Success: Connected with ID OK\\x1b[30;40mHIDDEN\\a"))
      << r.out;
  // Ping runs without colour, so any ESC byte in the output could only have come from the
  // identifier.
  EXPECT_EQ(r.out.find_first_of("\x1b\a"), std::string::npos) << r.out;
}

TEST_F(PingTest, CertificateProblems) {
  auto other = TestCA::Create();
  auto named = TestCA::Create({.serverCommonName = "elsewhere.example", .serverNames = "DNS:elsewhere.example"});
  ASSERT_TRUE(other && named);
  START_PEER_OR_SKIP(front, Front(*ca_));
  START_PEER_OR_SKIP(mismatched, Front(**named));
  StoreToken();
  const std::string port = std::to_string((*front)->Port());
  const std::string mport = std::to_string((*mismatched)->Port());
  {
    SCOPED_TRACE("issuer not trusted");
    // The front serves a certificate from ca_, while the configuration trusts only the unrelated
    // CA `other`.
    Configure((*front)->URL(), TrustCA(**other));
    PingRun r = Ping();
    EXPECT_EQ(r.code, 1);
    // Takes at most two lines, so a shorter report fails the comparison instead of moving the
    // iterator before the beginning.
    std::vector<std::string> tail(r.lines.end() - std::min<size_t>(2, r.lines.size()), r.lines.end());
    EXPECT_THAT(tail, ElementsAre("  → Connecting to 127.0.0.1:" + port + "... ✗ Certificate is not trusted",
                                  "      localhost"))
        << r.out;
  }
  {
    SCOPED_TRACE("name mismatch");
    // The issuer is trusted here, leaving the name as the only fault: the certificate names
    // elsewhere.example and the URL uses 127.0.0.1.
    Configure((*mismatched)->URL(), TrustCA(**named));
    PingRun r = Ping();
    EXPECT_EQ(r.code, 1);
    std::vector<std::string> want = {
        "  → Connecting to 127.0.0.1:" + mport +
            "... ✗ Certificate could not be verified: SSL certificate problem: IP address mismatch",
        "    Certificate:", "      ↳ elsewhere.example"};
    // The leaf stands directly under "Certificate:" at 6 with no CA above it, so its details are
    // at 8, not 10 as in a verified chain.
    for (auto& l : LeafLines((*named)->ServerCertPEM(), 8)) want.push_back(l);
    ASSERT_GE(r.lines.size(), want.size()) << r.out;
    EXPECT_THAT(std::vector<std::string>(r.lines.end() - static_cast<long>(want.size()), r.lines.end()),
                ElementsAreArray(want))
        << r.out;
  }
  {
    SCOPED_TRACE("verification off");
    Configure((*front)->URL(), "  tls:\n    insecure: true\n");
    PingRun r = Ping();
    EXPECT_EQ(r.code, 0) << r.out;
    ASSERT_GE(r.lines.size(), 2u);
    // The second to last line, because the closing line of the report follows it.
    EXPECT_EQ(r.lines[r.lines.size() - 2], "    No verified chain found!") << r.out;
    EXPECT_THAT(r.lines, Contains("    TLS Version: TLS 1.3"));
  }
}

// Each failure prints its one line, and the check ends with exit code 1.
TEST_F(PingTest, FailuresPrintWhatWentWrong) {
  START_PEER_OR_SKIP(front, Front(*ca_));
  pivra::testing::LoopbackSocket silent(pivra::testing::LoopbackSocket::Kind::kSilent);
  const std::string token = StoreToken();
  const std::string trust = TrustCA(*ca_);
  struct Case {
    std::string name;
    // Runs just before the case's Ping, not while the table is built, so the cases can change
    // shared state one after another.
    std::function<void()> arrange;
    std::string timeout;
    std::string line;  // the start of a line of the report
  };
  // The order matters, because service state and files carry over: the revoked token is replaced
  // in the next case, the 503 lasts until "plain http" clears it, and the cases that delete the
  // token and the configuration come last.
  std::vector<Case> cases = {
      {"revoked token",
       [&] {
         fleet_->RevokeToken(token);
         Configure((*front)->URL(), trust);
       },
       "5s", "  → Connecting to 127.0.0.1:" + std::to_string((*front)->Port()) +
                 "... ✗ Authentication failed: Access token was rejected"},
      {"server error",
       [&] {
         StoreToken();
         fleet_->SetUnavailable(503);
         Configure((*front)->URL(), trust);
       },
       "5s", "  → Connecting to 127.0.0.1:" + std::to_string((*front)->Port()) +
                 "... ✗ API error: received HTTP status 503 Service Unavailable"},
      {"no answer", [&] { Configure("https://127.0.0.1:" + std::to_string(silent.Port()), trust); }, "300ms",
       "  → Connecting to 127.0.0.1:" + std::to_string(silent.Port()) + "... ✗ Timed out"},
      {"plain http",
       [&] {
         // Lifts the 503 set two cases earlier, which would otherwise also spoil the scripted
         // answers below.
         fleet_->SetUnavailable(std::nullopt);
         // This URL goes straight to the fake service, without the TLS front. The case expects the
         // http scheme to be refused even with the flag set.
         Configure(fleet_->URL(), "flags:\n  allowInsecureHTTP: true\n");
       },
       "5s",
       "  → Connecting to 127.0.0.1:" + std::to_string(fleet_->Port()) +
           "... ✗ Communication failed: disallowed protocol schema 'http' in url: "},
  };
  // An answer without the identifier fails the check and names what it
  // lacked.
  const std::string at = "  → Connecting to 127.0.0.1:" + std::to_string((*front)->Port()) + "... ";
  auto answers = pivra::testing::AnswersLacking("id", R"("p-1")");
  answers.push_back({"empty id", R"({"id":""})"});
  for (const auto& a : answers) {
    // The body is copied into the closure because `a` is gone by the time the case runs; what is
    // captured by reference lives until the end of the test.
    cases.push_back({a.name,
                     [&, body = a.body] {
                       Configure((*front)->URL(), trust);
                       fleet_->Script(FleetEndpoint::kPing, {pivra::testing::Answer{.status = 200, .body = body}});
                     },
                     "5s",
                     at + "✗ Communication failed: could not decode answer: \"id\" is " +
                         (a.name == "empty id" ? "empty" : "missing")});
  }
  cases.insert(cases.end(), {
      {"legacy mode", [&] { Configure((*front)->URL(), "  token: legacy\n", "legacy"); }, "5s",
       "✗ Unsupported fleet management mode"},
      {"no token file",
       [&] {
         fs::remove(data_ / "fleet" / "token.json");
         Configure((*front)->URL(), trust);
       },
       "5s", "✗ Failed to read access token: open " + (data_ / "fleet" / "token.json").string() + ": "},
      {"no config file", [&] { fs::remove(cfg_); }, "5s",
       "✗ Failed to read config file: open " + cfg_ + ": no such file or directory"},
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    PingRun r = Ping(c.timeout);
    EXPECT_EQ(r.code, 1) << r.out;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_THAT(r.lines, Contains(::testing::StartsWith(c.line))) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("All connection tests completed successfully")));
  }
}

TEST_F(PingTest, TheCommandLine) {
  // The address is never contacted: two cases fail on their arguments and the third stops at the
  // missing token.
  Configure("https://127.0.0.1:1");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string stdoutHas;
  };
  const std::vector<Case> cases = {
      {{"ping"}, 1, "required flag(s) \"cfg\" not set"},
      {{"ping", "--cfg", cfg_, "--connect-timeout", "soon"}, 1, "invalid argument \"soon\" for \"--connect-timeout\""},
      // No token stored: the check stops there, on standard output.
      {{"ping", "--cfg", cfg_}, 1, "✗ Failed to read access token:"},
  };
  for (const Case& c : cases) {
    // The argument counts are 1, 5 and 3, so each identifies its case.
    SCOPED_TRACE(c.args.size());
    auto o = pivra::testing::RunToEnd(dir_, c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_THAT(o.out, HasSubstr(c.stdoutHas)) << o.err;
    // Standard output is a file here: no colours.
    EXPECT_THAT(o.out, Not(HasSubstr("\x1b["))) << o.out;
  }
}

// Without dataDirectory the token is read below the working directory; a URL
// without a port is checked on 443.
TEST_F(PingTest, DefaultsOfDirectoryAndPort) {
  WriteFile(cfg_, "fleetManagement:\n  mode: localConfig\n  url: https://127.0.0.1\nsources: {}\n");
  fs::create_directories(dir_ / "fleet");
  // Lies directly below dir_, not data_, because the command is started from dir_ with no
  // dataDirectory set.
  WriteFile(dir_ / "fleet" / "token.json", R"({"accessToken":"t"})");
  auto run = pivra::testing::RunShell("cd " + dir_.string() + " && " + pivra::testing::kAgentBinary +
                                      " ping --cfg " + cfg_ + " --connect-timeout 2s 2>&1");
  const auto lines = Lines(run.out);
  EXPECT_THAT(lines, Contains("→ Fleet management type: localConfig")) << run.out;
  // What answers on 443 depends on the machine, so only the start of the line is checked and the
  // exit code is left out.
  EXPECT_THAT(lines, Contains(::testing::StartsWith("  → Connecting to 127.0.0.1:443... "))) << run.out;
}

TEST_F(PingTest, StylesMarkTheLinesOnATerminal) {
  fs::remove(cfg_);
  PingCmd cmd;
  cmd.cfg = cfg_;
  std::string out;
  CmdResult res = RunPingCmd(cmd, {.write = [&](std::string_view t) { out += t; }, .colour = true});
  EXPECT_EQ(res.exitCode, 1);
  // The bold red style covers the mark and the message up to the colon, and is reset before the
  // details.
  EXPECT_THAT(out, ::testing::StartsWith("\x1b[1;38;5;9m✗ Failed to read config file:\x1b[0m open "));
}

// On a terminal the marks are coloured unless NO_COLOR is set to a text,
// as in the log's console form.
TEST_F(PingTest, NoColorTurnsTheStylesOffOnATerminal) {
  fs::remove(cfg_);
  // Covers the variable being unset, empty and non-empty; -u also removes a value inherited from
  // the test's own environment.
  const struct {
    const char* env;
    bool coloured;
  } cases[] = {{"-u NO_COLOR", true}, {"NO_COLOR=", true}, {"NO_COLOR=1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    // script(1) gives the command a terminal for its standard output.
    const auto run = pivra::testing::RunShell(std::string("env ") + c.env + " TERM=xterm script -qec '" +
                                              pivra::testing::kAgentBinary + " ping --cfg " + cfg_ +
                                              "' /dev/null </dev/null");
    // Proves that the command ran; without it, the NO_COLOR=1 case would pass on empty output.
    EXPECT_THAT(run.out, HasSubstr("Failed to read config file:"));
    EXPECT_EQ(run.out.find("\x1b[") != std::string::npos, c.coloured) << run.out;
  }
}

}  // namespace
}  // namespace pivra::agent

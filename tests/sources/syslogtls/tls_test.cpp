// The TLS syslog source against openssl s_client: protocol versions, a
// cipher matrix, client certificates accepted and refused by CA and by
// fingerprint, handshakes that never come, connections kept or ended by a
// change of settings, and the settings that make a run fail.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rt/clock.h"
#include "sources/syslog/harness.h"
#include "sources/syslogtls/source.h"
#include "support/tls_client.h"

namespace {

using namespace pivra;
using namespace pivra::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Certificates made with the openssl tool once for the suite: a CA with a
// server and a client certificate, and a self-signed client no CA knows.
class Certs {
 public:
  Certs() {
    char tmpl[] = "/tmp/syslog-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    run(fmt::format("openssl req -x509 {} -keyout {}/ca.key -out {}/ca.pem -days 2 -subj /CN=test-ca", ec, dir_, dir_));
    for (const char* who : {"server", "client"}) {
      run(fmt::format("openssl req {} -keyout {d}/{w}.key -out {d}/{w}.csr -subj /CN={w}", ec, fmt::arg("d", dir_),
                      fmt::arg("w", who)));
      run(fmt::format("openssl x509 -req -in {d}/{w}.csr -CA {d}/ca.pem -CAkey {d}/ca.key -CAcreateserial "
                      "-out {d}/{w}.pem -days 2",
                      fmt::arg("d", dir_), fmt::arg("w", who)));
    }
    run(fmt::format("openssl req -x509 {} -keyout {}/other.key -out {}/other.pem -days 2 -subj /CN=other", ec, dir_,
                    dir_));
  }
  ~Certs() { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // "sha-256:ab:..." of a certificate file, as the configuration writes it.
  std::string Fingerprint(const std::string& name, const std::string& algo) const {
    std::string out;
    RunProgram({"openssl", "x509", "-noout", "-fingerprint", "-" + algo, "-in", Path(name)}, "", &out);
    std::string hex = out.substr(out.find('=') + 1);
    hex.erase(hex.find_last_not_of("\n") + 1);
    return (algo == "sha1" ? "sha-1:" : "sha-256:") + hex;
  }

 private:
  void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }
  std::string dir_;
};

Certs* certs = nullptr;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// Changes of a record's TLS settings, as a reload brings them.
using Edit = std::function<void(config::SourceSyslogTLS&)>;
Edit ByCA(const std::string& file) {
  return [file](auto& r) { r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationCA{.caFile = file}; };
}
Edit ByFingerprints(std::vector<std::string> names) {
  return [names](auto& r) {
    std::vector<std::string> fps;
    for (const auto& n : names) fps.push_back(certs->Fingerprint(n, "sha256"));
    r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationFingerprint{.fingerprints = fps};
  };
}
const Edit kNoClientAuthentication = [](auto& r) {
  r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationNone{};
};
// Serves with the certificate no CA vouches for, authenticating clients by
// `auth`.
Edit OtherServer(Edit auth) {
  return [auth](auto& r) {
    auth(r);
    r.certificateFile = certs->Path("other.pem");
    r.keyFile = certs->Path("other.key");
  };
}

class TLSSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs = new Certs(); }
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }

  config::SourceSyslogTLS Record() const {
    config::SourceSyslogTLS r;
    r.port = 6514;
    r.certificateFile = certs->Path("server.pem");
    r.keyFile = certs->Path("server.key");
    r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationNone{};
    r.tls.minVersion = config::TLSVersion("1_2");
    r.tls.maxVersion = config::TLSVersion("1_3");
    return r;
  }
  std::shared_ptr<syslogtls::Source> NewSource(std::shared_ptr<syslogtls::ListenerGetter> listener,
                                               const config::SourceSyslogTLS& r,
                                               pivralog::Level level = pivralog::Level::Trace) {
    return syslogtls::NewSyslogTLSSource(std::move(listener), nullptr, {16 << 20, 1 << 20}, r,
                                         pivralog::Logger(log_, level));
  }
  // Runs of the source made one after another on one kept listener, as a
  // test of what outlives a reload makes them: each from the record as an
  // edit leaves it, all delivering into `got` with a fresh log, under a
  // context whose cancel (EndConnections) ends what they left open.
  struct Reloads {
    Reloads(TLSSourceTest& t, pivralog::Level level) : test(t), level(level) {
      test.log_ = std::make_shared<JSONLogCapture>();
      keeper->Keep(true);
    }
    std::unique_ptr<Running> Run(const Edit& edit) {
      auto r = test.Record();
      edit(r);
      return std::make_unique<Running>(test.NewSource(keeper, r, level), got, parent);
    }
    void EndConnections() { end.second(); }

    TLSSourceTest& test;
    const pivralog::Level level;
    const std::shared_ptr<KeepingSocket> keeper = std::make_shared<KeepingSocket>("tcp");
    Collector got;
    const std::pair<rt::Context, rt::CancelFunc> end =
        rt::WithCancel(metrics::WithRegistry(rt::Context(), metrics::NewRegistry()));
    const rt::Context parent = WithConnectionsEnd(end.first);
  };
  void Start(const config::SourceSyslogTLS& r, std::chrono::milliseconds handshake = std::chrono::seconds(60),
             rt::Context parent = metrics::WithRegistry(rt::Context(), metrics::NewRegistry())) {
    source_ = NewSource(bound_, r);
    source_->SetHandshakeTimeout(handshake);
    running_ = std::make_unique<Running>(source_, got_, parent);
    WaitListening(*log_, *running_, "Syslog listening on TCP");
  }
  // Sends `data` with s_client and the extra arguments; the client's exit
  // code does not tell whether the server took it (TLS 1.3 finishes the
  // client's handshake before the server judges its certificate).
  void Send(const std::string& data, std::vector<std::string> extra) {
    std::vector<std::string> args{"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", bound_->Port()),
                                  "-quiet", "-no_ign_eof"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunProgram(args, data);
  }
  std::vector<nlohmann::json> Logged(const std::string& message, size_t n) {
    return pivra::testing::Logged(*log_, message, n);
  }
  // Whether a connection delivered its line: it did, or it ended with an
  // error (n connections so far).
  bool Delivered(const std::string& line, size_t connection) {
    // The source's delivery thread hands the line on, possibly after the
    // connection's end was logged: from then on, a short grace.
    int grace = 50;
    for (int i = 0; i < 1000 && grace > 0; i++) {
      auto lines = got_.Lines();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      if (log_->With("closing TCP connection").size() >= connection) grace--;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto lines = got_.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::shared_ptr<BoundSocket> bound_ = std::make_shared<BoundSocket>("tcp");
  std::shared_ptr<JSONLogCapture> log_ = std::make_shared<JSONLogCapture>();
  Collector got_;
  std::shared_ptr<syslogtls::Source> source_;
  std::unique_ptr<Running> running_;
};

TEST_F(TLSSourceTest, VersionsAndCiphers) {
  struct Case {
    const char* name;
    std::string minV = "1_2", maxV = "1_3";
    std::vector<std::string> ciphers;
    std::vector<std::string> client;
    bool accepted;
  };
  const Case cases[] = {
      {"tls13", "1_2", "1_3", {}, {"-tls1_3"}, true},
      {"tls12", "1_2", "1_3", {}, {"-tls1_2"}, true},
      {"min13_refuses_tls12", "1_3", "1_3", {}, {"-tls1_2"}, false},
      {"max12_refuses_tls13", "1_2", "1_2", {}, {"-tls1_3"}, false},
      {"aes128gcm", "1_2", "1_3", {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
      {"aes256gcm_not_listed", "1_2", "1_3", {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}, false},
      {"chacha20", "1_2", "1_3", {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
      {"cbc_sha", "1_2", "1_3", {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA"}, true},
      {"only_tls13_names_tls13", "1_2", "1_3", {"TLS_AES_128_GCM_SHA256"}, {"-tls1_3"}, true},
      {"only_tls13_names_tls12", "1_2", "1_3", {"TLS_AES_128_GCM_SHA256"}, {"-tls1_2"}, false},
      {"tls11", "1_0", "1_1", {}, {"-tls1_1", "-cipher", "ECDHE-ECDSA-AES128-SHA@SECLEVEL=0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bound_ = std::make_shared<BoundSocket>("tcp");
    log_ = std::make_shared<JSONLogCapture>();
    auto r = Record();
    r.tls.minVersion = config::TLSVersion(c.minV);
    r.tls.maxVersion = config::TLSVersion(c.maxV);
    if (!c.ciphers.empty()) {
      std::vector<config::TLSCipherSuite> suites;
      for (auto& n : c.ciphers) suites.emplace_back(n);
      r.tls.ciphers = optional::Some(suites);
    }
    Start(r);
    const std::string line = std::string("<1>") + c.name;
    Send(line + "\n", c.client);
    EXPECT_EQ(Delivered(line, 1), c.accepted);
    running_->Stop();
    // Failed handshakes are logged together, at the latest when the run ends.
    EXPECT_EQ(log_->With("error reading from TCP connection").size(), c.accepted ? 0u : 1u);
  }
}

TEST_F(TLSSourceTest, FramingsAndFields) {
  Start(Record());
  Send("<1>lf framed\n9 <2>octets", {});
  ASSERT_TRUE(got_.WaitFor(2));
  auto events = got_.Events();
  EXPECT_EQ(events[0].line, "<1>lf framed");
  EXPECT_EQ(events[1].line, "<2>octets");
  EXPECT_EQ(events[0].Field("@collect.socket"), ":6514/tls");
}

// A certificate file that holds the leaf and its issuer serves both, so a
// client that knows only the root can build the chain.
TEST_F(TLSSourceTest, TheCertificateFilesChainIsServedWhole) {
  const std::string chain = certs->Path("chain.pem");
  {
    std::ifstream leaf(certs->Path("server.pem")), issuer(certs->Path("ca.pem"));
    std::ofstream(chain) << leaf.rdbuf() << issuer.rdbuf();
  }
  auto r = Record();
  r.certificateFile = chain;
  Start(r);
  std::string out;
  RunProgram({"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", bound_->Port()), "-showcerts"},
             "<1>chained\n", &out);
  EXPECT_EQ(Count(out, "-----BEGIN CERTIFICATE-----"), 2u) << out;
  EXPECT_TRUE(Delivered("<1>chained", 1));
}

TEST_F(TLSSourceTest, ClientAuthenticationByCA) {
  auto r = Record();
  r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationCA{.caFile = certs->Path("ca.pem")};
  Start(r);
  Send("<1>trusted\n", {"-cert", certs->Path("client.pem"), "-key", certs->Path("client.key")});
  EXPECT_TRUE(Delivered("<1>trusted", 1));
  Send("<1>stranger\n", {"-cert", certs->Path("other.pem"), "-key", certs->Path("other.key")});
  EXPECT_FALSE(Delivered("<1>stranger", 2));
  Send("<1>anonymous\n", {});
  EXPECT_FALSE(Delivered("<1>anonymous", 3));
  running_->Stop();
  // The first refusal at once, the second (within 10 s) at the run's end.
  auto errors = log_->With("error reading from TCP connection");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["count"], 1);
  EXPECT_EQ(errors[1]["count"], 1);
}

TEST_F(TLSSourceTest, ClientAuthenticationByFingerprint) {
  auto r = Record();
  r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationFingerprint{
      .fingerprints = {certs->Fingerprint("other.pem", "sha256"), certs->Fingerprint("client.pem", "sha1")}};
  Start(r);
  // Self-signed, known by its SHA-256 fingerprint alone.
  Send("<1>by-sha256\n", {"-tls1_3", "-cert", certs->Path("other.pem"), "-key", certs->Path("other.key")});
  EXPECT_TRUE(Delivered("<1>by-sha256", 1));
  Send("<1>by-sha1\n", {"-tls1_2", "-cert", certs->Path("client.pem"), "-key", certs->Path("client.key")});
  EXPECT_TRUE(Delivered("<1>by-sha1", 2));
  Send("<1>server-cert\n", {"-cert", certs->Path("server.pem"), "-key", certs->Path("server.key")});
  EXPECT_FALSE(Delivered("<1>server-cert", 3));
  Send("<1>none\n", {"-tls1_3"});
  EXPECT_FALSE(Delivered("<1>none", 4));
  running_->Stop();
  // The first refusal at once, the second (within 10 s) at the run's end.
  auto errors = log_->With("error reading from TCP connection");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["error"], "certificate is not authorized");
  EXPECT_EQ(errors[0]["count"], 1);
  EXPECT_EQ(errors[1]["count"], 1);
}

// Clients that reconnect resume their sessions, in TLS 1.2 (by session id)
// and 1.3 (by ticket), under either client authentication, and what they
// send after resuming arrives.
TEST_F(TLSSourceTest, SessionsResume) {
  const std::vector<std::string> cert = {"-cert", certs->Path("client.pem"), "-key", certs->Path("client.key")};
  const std::string session = certs->Path("session.pem");
  int n = 0;
  for (bool byCA : {true, false}) {
    SCOPED_TRACE(byCA ? "ca" : "fingerprint");
    auto r = Record();
    if (byCA) {
      r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationCA{.caFile = certs->Path("ca.pem")};
    } else {
      r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationFingerprint{
          .fingerprints = {certs->Fingerprint("client.pem", "sha256")}};
    }
    bound_ = std::make_shared<BoundSocket>("tcp");
    Start(r);
    const std::string target = fmt::format("127.0.0.1:{}", bound_->Port());
    // TLS 1.2: five reconnections with the first connection's session.
    std::vector<std::string> args{"openssl", "s_client", "-connect", target, "-tls1_2", "-reconnect", "-no_ign_eof"};
    args.insert(args.end(), cert.begin(), cert.end());
    std::string out;
    RunProgram(args, "<1>after-reconnects\n", &out);
    EXPECT_EQ(Count(out, "Reused, TLSv1.2"), 5u) << out;
    EXPECT_EQ(out.find("alert"), std::string::npos) << out;
    EXPECT_TRUE(Delivered("<1>after-reconnects", n += 6));
    // TLS 1.3: a ticket kept from one connection and offered by the next.
    // The client reads a while before it ends, so that the ticket arrives.
    for (const char* flag : {"-sess_out", "-sess_in"}) {
      const std::string line = std::string("<1>tls13") + flag;
      std::vector<std::string> a{"sh", "-c", "(cat; sleep 1) | openssl s_client -connect " + target +
                                                  " -tls1_3 -no_ign_eof " + flag + " " + session + " -cert " +
                                                  cert[1] + " -key " + cert[3]};
      RunProgram(a, line + "\n", &out);
      EXPECT_TRUE(Delivered(line, ++n)) << out;
    }
    EXPECT_THAT(out, HasSubstr("Reused, TLSv1.3"));
    running_->Stop();
  }
  // Every handshake succeeded: no refusal was logged.
  for (const auto& l : log_->With("error reading from TCP connection")) ADD_FAILURE() << l.dump();
}

// Open connections outlive a run whose successor keeps the listener, when
// that run serves with the same versions and suites (a renewed certificate
// and key among them) and still admits the client by its client
// authentication: the client streams on through the change. When the
// versions changed, the next run does not take the connection over: it ends
// our side and reads what the client still sends until the client ends its
// stream.
TEST_F(TLSSourceTest, OpenConnectionsOutliveARunThatStillAdmitsTheClient) {
  const std::string bundle = certs->Path("bundle.pem");
  {
    std::ifstream ca(certs->Path("ca.pem")), other(certs->Path("other.pem"));
    std::ofstream out(bundle);
    out << ca.rdbuf() << other.rdbuf();
  }
  struct Case {
    const char* name;
    Edit before, after;
    bool kept;
  };
  const std::string ca = certs->Path("ca.pem");
  const Case cases[] = {
      {"ca_unchanged", ByCA(ca), ByCA(ca), true},
      {"ca_file_becomes_a_bundle_with_the_same_ca", ByCA(ca), ByCA(bundle), true},
      {"ca_to_none", ByCA(ca), kNoClientAuthentication, true},
      {"fingerprint_added", ByFingerprints({"client.pem"}), ByFingerprints({"client.pem", "other.pem"}), true},
      {"server_certificate_renewed", ByCA(ca), OtherServer(ByCA(ca)), true},
      {"versions_changed", ByCA(ca), [&](auto& r) { ByCA(ca)(r); r.tls.minVersion = config::TLSVersion("1_3"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reloads runs(*this, pivralog::Level::Trace);
    const auto& keeper = runs.keeper;
    Collector& got = runs.got;
    auto a = runs.Run(c.before);
    TLSClient client(keeper->Port(), certs->Path("client.pem"), certs->Path("client.key"));
    ASSERT_TRUE(client.Ok());
    int sent = 0;
    auto stream = [&](int lines) {
      for (int i = 0; i < lines; i++) ASSERT_TRUE(client.Write(fmt::format("<1>line-{:04d}\n", sent++)));
    };
    stream(50);
    ASSERT_TRUE(got.WaitFor(50));
    EXPECT_FALSE(a->Stop());
    EXPECT_EQ(keeper->Held(), 1u);
    stream(50);  // while no run reads

    auto b = runs.Run(c.after);
    stream(50);
    ASSERT_TRUE(got.WaitFor(150));
    if (c.kept) {
      EXPECT_FALSE(client.PeerEnded(std::chrono::milliseconds(300)));
    } else {
      EXPECT_TRUE(client.PeerEnded(std::chrono::seconds(5)));
    }
    stream(10);
    client.Close();
    ASSERT_TRUE(got.WaitFor(160));
    const auto lines = got.Lines();
    for (int i = 0; i < 160; i++) EXPECT_EQ(lines[static_cast<size_t>(i)], fmt::format("<1>line-{:04d}", i));
    EXPECT_FALSE(b->Stop());
    runs.EndConnections();
  }
}

// A renewed server certificate and key keep an open connection: a client
// that writes on without a pause through the change (and would ignore our
// end of the stream) is never ended, and every line it sends arrives, while
// a new client is shown the renewed certificate.
TEST_F(TLSSourceTest, ARenewedServerCertificateKeepsAClientThatWritesOn) {
  ::signal(SIGPIPE, SIG_IGN);
  Reloads runs(*this, pivralog::Level::Info);
  auto a = runs.Run(kNoClientAuthentication);
  TLSClient client(runs.keeper->Port());
  ASSERT_TRUE(client.Ok());
  std::atomic<size_t> written{0};
  std::atomic<bool> failed{false};
  std::jthread sender([&](std::stop_token stop) {
    for (size_t i = 0; !stop.stop_requested(); i++) {
      if (!client.Write(fmt::format("<1>line-{:07d}\n", i))) {
        failed = true;
        return;
      }
      written++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(runs.got.WaitFor(20));
  EXPECT_FALSE(a->Stop());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto b = runs.Run(OtherServer(kNoClientAuthentication));
  TLSClient newcomer(runs.keeper->Port());
  ASSERT_TRUE(newcomer.Ok());
  std::string renewed;
  std::getline(std::ifstream(certs->Path("other.pem")), renewed, '\0');
  EXPECT_EQ(newcomer.PeerCertificatePEM(), renewed);
  newcomer.Close();
  // Longer than a connection that is not taken over is read after our end.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  sender.request_stop();
  sender.join();
  EXPECT_FALSE(failed) << "the connection was ended after " << written << " lines";
  EXPECT_FALSE(client.PeerEnded(std::chrono::milliseconds(0)));
  client.Close();
  ASSERT_TRUE(runs.got.WaitFor(written));
  const auto lines = runs.got.Lines();
  ASSERT_EQ(lines.size(), written.load());
  for (size_t i = 0; i < lines.size(); i++) ASSERT_EQ(lines[i], fmt::format("<1>line-{:07d}", i));
  EXPECT_FALSE(b->Stop());
  runs.EndConnections();
}

// A run whose client authentication no longer admits the client of a
// connection an earlier run left cuts that connection at once, whether or
// not its server settings changed too: what had reached the agent when the
// earlier run stopped reading is delivered, what the client sent after that
// is not, however long the runs take to change, and a warn line names the
// client, with no error line after it. The client streams through the
// change, paced or as fast as it can.
TEST_F(TLSSourceTest, ARunThatNoLongerAdmitsTheClientCutsItsConnection) {
  // The client learns of the cut from a failed write.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string ca = certs->Path("ca.pem"), otherCA = certs->Path("other.pem");
  struct Case {
    const char* name;
    Edit before, after;
    std::chrono::microseconds pace;  // between two lines; 0: as fast as it can
    bool resumed = false;            // a TLS 1.2 session the client resumed
    // From the end of the earlier run's reading to the start of the next
    // run (the old pipelines' end, which a slow receiver draws out).
    std::chrono::milliseconds gap = std::chrono::milliseconds(100);
  };
  using std::chrono::microseconds;
  const Case cases[] = {
      {"ca_replaced", ByCA(ca), ByCA(otherCA), microseconds(2000)},
      {"fingerprint_removed", ByFingerprints({"client.pem", "other.pem"}), ByFingerprints({"other.pem"}),
       microseconds(2000)},
      {"none_to_ca", kNoClientAuthentication, ByCA(otherCA), microseconds(2000)},
      {"ca_replaced_and_server_changed", ByCA(ca), OtherServer(ByCA(otherCA)), microseconds(2000)},
      {"tls12_session_resumed_ca_replaced", ByCA(ca), ByCA(otherCA), microseconds(2000), true},
      {"ca_replaced_client_as_fast_as_it_can", ByCA(ca), ByCA(otherCA), microseconds(0)},
      {"ca_replaced_old_run_ends_slowly", ByCA(ca), ByCA(otherCA), microseconds(2000), false,
       std::chrono::milliseconds(2500)},
      {"ca_replaced_old_run_ends_slowly_client_as_fast_as_it_can", ByCA(ca), ByCA(otherCA), microseconds(0), false,
       std::chrono::milliseconds(2500)},
  };
  using clock = std::chrono::steady_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reloads runs(*this, pivralog::Level::Info);
    const auto& keeper = runs.keeper;
    Collector& got = runs.got;
    auto a = runs.Run(c.before);
    TLSClient client(keeper->Port(), certs->Path("client.pem"), certs->Path("client.key"), c.resumed);
    ASSERT_TRUE(client.Ok());
    ASSERT_EQ(client.Resumed(), c.resumed);
    // The sender's own: when each line began to go out, and how many went.
    std::vector<clock::time_point> sentAt;
    clock::time_point refusedAt = clock::time_point::max();
    std::atomic<size_t> written{0};
    std::atomic<bool> refused{false};
    std::jthread sender([&](std::stop_token stop) {
      for (size_t i = 0; !stop.stop_requested(); i++) {
        sentAt.push_back(clock::now());
        if (!client.Write(fmt::format("<1>line-{:07d}\n", i))) {
          refusedAt = clock::now();
          refused = true;
          return;
        }
        written++;
        if (c.pace.count() > 0) std::this_thread::sleep_for(c.pace);
      }
    });
    ASSERT_TRUE(got.WaitFor(20));
    const size_t sentBefore = written;
    EXPECT_FALSE(a->Stop());
    const clock::time_point stopped = clock::now();
    EXPECT_EQ(keeper->Held(), 1u);
    std::this_thread::sleep_for(c.gap);  // sent while no run reads
    const clock::time_point applied = clock::now();
    auto b = runs.Run(c.after);
    // The client streams on until its connection fails, within the test's
    // patience.
    while (!refused && clock::now() < applied + std::chrono::seconds(3)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sender.request_stop();
    ASSERT_TRUE(refused) << "the connection outlived the change";
    EXPECT_LT(refusedAt - applied, std::chrono::seconds(1)) << "the connection was not cut at once";
    EXPECT_FALSE(b->Stop());
    runs.EndConnections();

    const auto lines = got.Lines();
    if (c.pace.count() > 0) {
      // What had reached the agent is delivered.
      EXPECT_GE(lines.size(), sentBefore);
    }
    size_t late = 0;
    for (size_t i = 0; i < lines.size(); i++) {
      ASSERT_EQ(lines[i], fmt::format("<1>line-{:07d}", i));
      if (sentAt[i] >= stopped) late++;
    }
    EXPECT_EQ(late, 0u) << "of " << lines.size() << " lines delivered, " << sentAt.size() << " sent";
    const auto cut = log_->With("Closing TLS connection: client certificate not admitted by the new settings");
    ASSERT_EQ(cut.size(), 1u);
    const auto incoming = log_->With("incoming TCP connection");
    ASSERT_EQ(incoming.size(), c.resumed ? 2u : 1u);
    EXPECT_EQ(cut[0]["address"], incoming.back()["address"]);
    EXPECT_EQ(cut[0]["level"], "warn");
    // What the client sent after the earlier run stopped reading, dropped.
    ASSERT_TRUE(cut[0].contains("bytes")) << cut[0].dump();
    EXPECT_GT(cut[0]["bytes"].get<int64_t>(), 0);
    // The cut is said once: the replay of the held bytes ends in good
    // order, with no error after it.
    EXPECT_TRUE(log_->With("error reading from TCP connection").empty())
        << log_->With("error reading from TCP connection")[0].dump();
  }
}

// Failed handshakes of a listener (a client that speaks no TLS, clients
// that never start their handshakes): one after a quiet spell of 10 seconds
// is logged at once; those that follow within 10 seconds of a line are
// logged together at the spell's end, with the first one's error and
// address and their count, and what is pending when the run ends.
TEST_F(TLSSourceTest, FailedHandshakesAreLoggedTogether) {
  auto clock = std::make_shared<rt::FakeClock>();
  Start(Record(), std::chrono::milliseconds(200),
        rt::WithClock(metrics::WithRegistry(rt::Context(), metrics::NewRegistry()), clock));
  const std::string timedOut = "TLS handshake did not complete within 200ms";
  std::vector<int> fds{ConnectTCP(bound_->Port())};
  ASSERT_GE(fds[0], 0);
  ASSERT_EQ(::write(fds[0], "<1>no tls\n", 10), 10);
  ASSERT_EQ(Logged("closing TCP connection", 1).size(), 1u);
  auto errors = log_->With("error reading from TCP connection");
  ASSERT_EQ(errors.size(), 1u) << "the first failure waits";
  EXPECT_EQ(errors[0]["count"], 1);
  EXPECT_NE(errors[0]["error"], timedOut);
  EXPECT_THAT(errors[0]["address"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));

  constexpr size_t kSilent = 20;
  for (size_t i = 0; i < kSilent; i++) fds.push_back(ConnectTCP(bound_->Port()));
  ASSERT_EQ(Logged("closing TCP connection", kSilent + 1).size(), kSilent + 1);
  EXPECT_EQ(log_->With("error reading from TCP connection").size(), 1u);
  clock->Advance(std::chrono::seconds(10));
  errors = log_->With("error reading from TCP connection");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1]["count"], kSilent);
  EXPECT_EQ(errors[1]["error"], timedOut);

  // Ten quiet seconds after that line: the next failure is said at once,
  // the one after it is pending until the run ends.
  clock->Advance(std::chrono::seconds(10));
  for (size_t n : {kSilent + 2, kSilent + 3}) {
    fds.push_back(ConnectTCP(bound_->Port()));
    ASSERT_EQ(Logged("closing TCP connection", n).size(), n);
  }
  errors = log_->With("error reading from TCP connection");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[2]["count"], 1);
  running_->Stop();
  errors = log_->With("error reading from TCP connection");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[3]["error"], timedOut);
  EXPECT_EQ(errors[3]["count"], 1);
  for (int fd : fds) ::close(fd);
}

// At the run's end a handshake in progress gets no longer than the reading
// of the connections does: a client that never starts its handshake does
// not hold the end for the handshake's time-out, and is no client's failure.
TEST_F(TLSSourceTest, TheRunsEndCutsHandshakesInProgress) {
  auto [end, endConnections] = rt::WithCancel(metrics::WithRegistry(rt::Context(), metrics::NewRegistry()));
  Start(Record(), std::chrono::seconds(60), WithConnectionsEnd(end));
  const int fd = ConnectTCP(bound_->Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(Logged("incoming TCP connection", 1).size(), 1u);
  std::thread stop([&] { running_->Stop(); });
  EXPECT_TRUE(running_->Ended(std::chrono::seconds(20)));
  endConnections();
  stop.join();
  EXPECT_EQ(Logged("closing TCP connection", 1).size(), 1u);
  EXPECT_TRUE(log_->With("error reading from TCP connection").empty());
  ::close(fd);
}

// A stop ends each TLS session as TLS requires, with close_notify, and
// reads on until the client's own: openssl s_client clients with client
// certificates answer it and end in good order, so none is logged as an
// error, each one's last message (sent without a trailer) is delivered, and
// the stop does not wait out the drain's time.
TEST_F(TLSSourceTest, AStopEndsSessionsWithCloseNotify) {
  auto [end, endConnections] = rt::WithCancel(metrics::WithRegistry(rt::Context(), metrics::NewRegistry()));
  auto r = Record();
  r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationCA{.caFile = certs->Path("ca.pem")};
  Start(r, std::chrono::seconds(60), WithConnectionsEnd(end));
  constexpr int kClients = 3;
  std::vector<std::string> outputs(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) {
    // -quiet ignores the end of its input: the client ends when the server
    // ends the session.
    clients.emplace_back([&, i] {
      RunProgram({"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", bound_->Port()), "-quiet",
                  i == 0 ? "-tls1_2" : "-tls1_3", "-cert", certs->Path("client.pem"), "-key",
                  certs->Path("client.key")},
                 fmt::format("<1>first-{}\n<1>last-{}", i, i), &outputs[static_cast<size_t>(i)]);
    });
  }
  ASSERT_TRUE(got_.WaitFor(kClients));
  // The last messages have reached the agent too, unread as they wait for
  // their trailers.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto stopping = std::chrono::steady_clock::now();
  std::thread stop([&] { running_->Stop(); });
  EXPECT_TRUE(running_->Ended(std::chrono::seconds(20)));
  const auto took = std::chrono::steady_clock::now() - stopping;
  endConnections();
  stop.join();
  for (auto& c : clients) c.join();
  EXPECT_LT(took, std::chrono::seconds(1)) << "the stop waited for the drain's end";
  auto lines = got_.Lines();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want;
  for (int i = 0; i < kClients; i++) {
    want.push_back(fmt::format("<1>first-{}", i));
    want.push_back(fmt::format("<1>last-{}", i));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  for (const auto& l : log_->With("error reading from TCP connection")) ADD_FAILURE() << l.dump();
  for (const auto& l : log_->With("Closing a connection still sending at the end of its drain; the bytes not yet read are lost")) {
    ADD_FAILURE() << l.dump();
  }
  for (const auto& out : outputs) EXPECT_EQ(out.find("alert"), std::string::npos) << out;
}

// A client that ends its session first, with close_notify, gets ours in
// answer before the connection closes (TLS 1.2 and 1.3), and its last
// message, sent without a trailer, is delivered.
TEST_F(TLSSourceTest, AClientsCloseNotifyIsAnswered) {
  Start(Record());
  for (const bool tls12 : {true, false}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    const std::string line = tls12 ? "<1>last-tls12" : "<1>last-tls13";
    TLSClient client(bound_->Port(), "", "", tls12);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Write(line));
    EXPECT_TRUE(client.CloseNotifyAnswered(std::chrono::seconds(10)));
    EXPECT_TRUE(got_.WaitFor(tls12 ? 1 : 2));
    const auto lines = got_.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
  }
  EXPECT_TRUE(log_->With("error reading from TCP connection").empty());
}

TEST_F(TLSSourceTest, SettingsThatFailTheRun) {
  struct Case {
    const char* name;
    std::function<void(config::SourceSyslogTLS&)> edit;
    std::string error;
  };
  const std::string empty = certs->Path("empty.pem");
  std::ofstream(empty) << "not a certificate\n";
  // The leaf and the first half of its issuer, as a copy under way leaves
  // a chain.
  const std::string halfChain = certs->Path("half-chain.pem");
  {
    std::string leaf, issuer;
    std::getline(std::ifstream(certs->Path("server.pem")), leaf, '\0');
    std::getline(std::ifstream(certs->Path("ca.pem")), issuer, '\0');
    std::ofstream(halfChain) << leaf << issuer.substr(0, issuer.size() / 2);
  }
  const Case cases[] = {
      {"rsa_key_exchange",
       [](auto& r) {
         r.tls.ciphers = optional::Some(
             std::vector<config::TLSCipherSuite>{config::TLSCipherSuite("TLS_RSA_WITH_AES_128_GCM_SHA256")});
       },
       "invalid ciphersuite \"TLS_RSA_WITH_AES_128_GCM_SHA256\""},
      {"version", [](auto& r) { r.tls.minVersion = config::TLSVersion("1_4"); }, "invalid TLSVersion \"1_4\""},
      {"missing_certificate", [](auto& r) { r.certificateFile = "/nonexistent/cert.pem"; },
       "could not load certificate"},
      {"endless_certificate", [](auto& r) { r.certificateFile = "/dev/zero"; },
       "could not load certificate \"/dev/zero\": read /dev/zero: more than 16777216 bytes"},
      {"chain_cut_off", [&](auto& r) { r.certificateFile = halfChain; },
       "could not load certificate \"" + halfChain + "\": "},
      {"key_mismatch", [](auto& r) { r.keyFile = certs->Path("client.key"); }, "key values mismatch"},
      {"ca_without_certificates",
       [&](auto& r) { r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationCA{.caFile = empty}; },
       "no certificates loaded from CA file \"" + empty + "\""},
      {"ca_unreadable",
       [](auto& r) {
         r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationCA{.caFile = "/nonexistent/ca"};
       },
       "open /nonexistent/ca: no such file or directory"},
      {"fingerprint_text",
       [](auto& r) {
         r.clientAuthentication = config::SourceSyslogTLSClientAuthenticationFingerprint{.fingerprints = {"sha-1"}};
       },
       "no ':' separator found in fingerprint string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clients are let in again, so that each case shows that its own run turns them away.
    bound_->Welcome();
    auto r = Record();
    c.edit(r);
    auto source = syslogtls::NewSyslogTLSSource(bound_, nullptr, {16 << 20, 1 << 20}, r, pivralog::Logger());
    Collector col;
    EXPECT_THAT(source->Run(rt::Context(), col.Factory()).Message(), HasSubstr(c.error));
    // Until a run can make handshakes, no client is let begin one.
    const int client = pivra::testing::ConnectTCPWithin(bound_->Port(), std::chrono::milliseconds(300));
    EXPECT_LT(client, 0) << "a client was admitted with nobody to answer its handshake";
    if (client >= 0) ::close(client);
  }
  // A run that makes them welcomes clients again.
  Start(Record());
  Send("<13>welcome\n", {});
  EXPECT_TRUE(Delivered("<13>welcome", 1));
}

TEST(Fingerprint, Parse) {
  const std::string sha1 = "sha-1:" + std::string("AB:cd:") + "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:01:02";
  auto h = syslogtls::ParseFingerprintString(sha1);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->Type, "sha-1");
  EXPECT_EQ(h->Hash[0], 0xab);
  EXPECT_EQ(h->Hash[1], 0xcd);
  EXPECT_EQ(h->Hash[20], 0);
  const struct {
    std::string text, error;
  } bad[] = {
      {"sha-1", "no ':' separator found in fingerprint string"},
      {"sha-1:ab:cd:e:ff", "invalid byte at position 6-7, must be 2 hexadecimal characters"},
      {"sha-1:ab:cd", "invalid fingerprint string provided"},
      {"SHA-1" + sha1.substr(5), "invalid fingerprint string provided"},
      {"md5:ab", "invalid fingerprint string provided"},
      {"sha-256:" + sha1.substr(6), "invalid fingerprint string provided"},
      {"sha-1:zz", "invalid byte at position 0-1, must be 2 hexadecimal characters"},
  };
  for (const auto& b : bad) {
    auto r = syslogtls::ParseFingerprintString(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().Message(), b.error) << b.text;
  }
}

TEST(Fingerprint, Verifier) {
  const std::string der = "certificate bytes";
  auto h1 = syslogtls::DigestSHA1(der);
  syslogtls::CertificateFingerprintVerifier v({h1});
  EXPECT_FALSE(v.VerifyPeerCertificate({der, "chain"}));
  EXPECT_EQ(v.VerifyPeerCertificate({"chain", der}).Message(), "certificate is not authorized");
  EXPECT_EQ(v.VerifyPeerCertificate({}).Message(), "no certificates provided");
  // A SHA-1 digest is not a SHA-256 one with the same leading bytes.
  auto h256 = syslogtls::DigestSHA256(der);
  h256.Type = "sha-1";
  EXPECT_NE(h256, h1);
}

TEST(CipherSuites, KnownNames) {
  auto all = syslogtls::getTLSCipherSuites({"TLS_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ((*all)[0].id, 0x1301);
  EXPECT_TRUE((*all)[0].tls13);
  EXPECT_EQ((*all)[1].id, 0xCCA8);
  EXPECT_EQ((*all)[1].openssl, "ECDHE-RSA-CHACHA20-POLY1305");
  for (const char* rsa : {"TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_AES_256_CBC_SHA",
                          "TLS_RSA_WITH_AES_128_GCM_SHA256", "TLS_RSA_WITH_AES_256_GCM_SHA384"}) {
    EXPECT_FALSE(syslogtls::getTLSCipherSuites({rsa}).has_value()) << rsa;
  }
}

}  // namespace

// The agent binary with syslog sources: a reload that changes the sources'
// settings keeps their sockets bound (the same socket before and after, no
// datagram turned away as "port unreachable", none lost unless the kernel's
// buffer overflowed), a TCP sender that reconnects is served at once, a
// stop delivers what a TLS client streaming through it had sent, and a
// reload that no longer admits such a client cuts it at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "receiver_agent.h"
#include "sources/syslog/harness.h"
#include "support/test_ca.h"
#include "support/tls_client.h"

namespace {

namespace fs = std::filesystem;

// Writes numbered octet-counted lines ("<13>PREFIX-0000000", ...) on
// `client` from a thread of its own, one every `pause`, until stopped or a
// write fails.
class SteadyWriter {
 public:
  SteadyWriter(pivra::testing::TLSClient& client, std::string prefix, std::chrono::microseconds pause)
      : thread_([this, &client, prefix = std::move(prefix), pause](std::stop_token stop) {
          for (int n = 0; !stop.stop_requested(); n++) {
            const std::string line = fmt::format("<13>{}-{:07d}", prefix, n);
            if (!client.Write(fmt::format("{} {}", line.size(), line))) {
              failed = true;
              return;
            }
            sent = n + 1;
            std::this_thread::sleep_for(pause);
          }
        }) {}
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }

  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};

 private:
  std::jthread thread_;
};
using pivra::testing::Agent;
using pivra::testing::Answer;
using pivra::testing::ConnectTCP;
using pivra::testing::FreePort;
using pivra::testing::Loopback;
using pivra::testing::Count;
using pivra::testing::PollUntil;
using pivra::testing::ReceivedRequest;
using pivra::testing::WriteFile;

constexpr const char* kToken = "syslog-token";

// The socket inode that `ss` shows for the agent's listener on `port`.
std::string SocketInode(const std::string& flags, int port) {
  std::string cmd = fmt::format("ss {} 'sport = :{}' 2>/dev/null", flags, port);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  const size_t at = out.find("ino:");
  if (at == std::string::npos) return "";
  const size_t end = out.find_first_not_of("0123456789", at + 4);
  return out.substr(at + 4, end - at - 4);
}

// A counter of the "Udp:" lines of /proc/net/snmp.
long UdpCounter(const std::string& name) {
  std::ifstream in("/proc/net/snmp");
  std::string header, values, line;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) == 0) {
      if (header.empty()) {
        header = line;
      } else {
        values = line;
        break;
      }
    }
  }
  std::istringstream hs(header), vs(values);
  std::string h, v;
  while (hs >> h && vs >> v) {
    if (h == name) return std::stol(v);
  }
  return -1;
}

// The bytes waiting in the receive queue of the UDP socket bound to `port`
// (/proc/net/udp); -1 when there is no such socket.
long UdpReceiveQueue(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || std::stol(local.substr(colon + 1), nullptr, 16) != port) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

class SyslogAgentTest : public pivra::testing::ReceiverAgentTest {
 protected:
  SyslogAgentTest() : ReceiverAgentTest(kToken) {}
  void SetUp() override {
    ReceiverAgentTest::SetUp();
    if (!Ready()) return;
    tcpPort_ = FreePort(SOCK_STREAM);
    udpPort_ = FreePort(SOCK_DGRAM);
    cfg_ = dir_ / "agent.yaml";
  }
  // The file: the data directory, `top` (further top-level keys), the
  // entries under `sources` and the one HEC sink with `queue` as its type.
  void WriteSources(const std::string& sources, const std::string& queue, const std::string& top = "") {
    WriteFile(cfg_, fmt::format(R"(dataDirectory: {data}
{top}sources:
{sources}sinks:
  hec:
    type: hec
    url: {url}
    token: {token}
    queue:
      type: {queue}
)",
                                fmt::arg("data", data_.string()), fmt::arg("top", top), fmt::arg("sources", sources),
                                fmt::arg("url", fake_->URL()), fmt::arg("token", kToken), fmt::arg("queue", queue)));
  }
  // The file with one TLS source into a memory queue; `clientsCA` is the
  // clients' CA file, or empty for no client authentication.
  // `more` goes after the TLS source (further keys of it, or sources).
  void WriteTLSSource(int port, const std::string& cert, const std::string& key,
                      const std::string& clientsCA = "", const std::string& more = "") {
    const std::string clientAuthentication =
        clientsCA.empty() ? ""
                          : fmt::format("    clientAuthentication:\n      type: ca\n      caFile: {}\n", clientsCA);
    WriteSources(fmt::format(R"(  tls-in:
    type: syslog_tls
    bind: 127.0.0.1
    port: {}
    certificateFile: {}
    keyFile: {}
{}    sink: hec
{})",
                             port, cert, key, clientAuthentication, more),
                 "memory");
  }
  // The TCP source's entry.
  std::string TCPSource(int maxEventSize) const {
    return fmt::format(R"(  tcp-in:
    type: syslog
    mode: tcp
    bind: 127.0.0.1
    port: {}
    maxEventSize: {}
    sink: hec
)",
                       tcpPort_, maxEventSize);
  }
  void WriteConfig(int maxEventSize, const std::string& queue = "memory") {
    WriteSources(TCPSource(maxEventSize) + fmt::format(R"(  udp-in:
    type: syslog
    mode: udp
    bind: 127.0.0.1
    port: {}
    workers: 2
    maxEventSize: {}
    sink: hec
)",
                                                       udpPort_, maxEventSize),
                 queue);
  }
  std::set<std::string> Messages() {
    std::set<std::string> out;
    for (const auto& e : fake_->Events()) out.insert(e.message);
    return out;
  }
  // The numbers of the "<13>PREFIX-N" events the receiver got, sorted.
  std::vector<int> Numbered(const std::string& prefix) {
    const std::string format = "<13>" + prefix + "-%d";
    std::vector<int> out;
    for (const auto& e : fake_->Events()) {
      int n = -1;
      if (std::sscanf(e.message.c_str(), format.c_str(), &n) == 1) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whether a new client of the TLS source on `port` with the client
  // certificate of `ca` is admitted (its line arrives) rather than refused
  // (the agent ends the connection); the server certificate it was shown
  // goes to `shown`.
  bool Admitted(int port, const pivra::testing::TestCA& ca, std::string* shown = nullptr) {
    pivra::testing::TLSClient c(port, ca.ClientCertPath(), ca.ClientKeyPath());
    if (shown != nullptr) *shown = c.PeerCertificatePEM();
    if (!c.Ok()) return false;
    const std::string line = fmt::format("<13>newcomer-{}", ++newcomers_);
    if (!c.Write(fmt::format("{} {}", line.size(), line))) return false;
    PollUntil([&] { return Messages().contains(line) || c.PeerEnded(std::chrono::milliseconds(0)); });
    return Messages().contains(line);
  }
  // Signals a SIGHUP to `a` and waits for its one error line saying that the
  // file at `path` cannot be used, for `error`.
  bool RefusedAtSighup(Agent& a, const fs::path& path, const std::string& error) {
    const std::string line = fmt::format(R"("error":"{}","path":"{}")", error, path.string());
    a.Signal(SIGHUP);
    return PollUntil([&] { return Count(a.Stderr(), line) == 1; });
  }
  // The agent on the file, with info lines, into the plain-HTTP receiver.
  Agent Start() { return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", "info", "--allow-insecure-http"}); }
  // Whether `a` has said `n` times, over its runs, that a listener of
  // `transport` ("TCP" or "UDP") listens.
  bool Listening(Agent& a, const std::string& transport, size_t n = 1) {
    return PollUntil([&] { return Count(a.Stderr(), "Syslog listening on " + transport) >= n; });
  }
  bool TCPSend(const std::string& text) {
    const int fd = ConnectTCP(tcpPort_);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  }

  void SendDatagrams(const std::string& tag, int n) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto sa = Loopback(udpPort_);
    for (int i = 0; i < n; i++) {
      const std::string d = fmt::format("<13>{}-{:06d}", tag, i);
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    ::close(fd);
  }

  // The TLS source's files from two throw-away CAs: the server's chain (its
  // certificate, then the first CA) and key, and a client CA bundle of both
  // CAs; and what a copy under way leaves of a file.
  struct TwoCAFiles {
    std::unique_ptr<pivra::testing::TestCA> first, second;
    fs::path cert, key, clientsCA;
    std::string chain, bundle;

    static std::string Half(const std::string& pem) { return pem.substr(0, pem.size() / 2); }
    void WriteWhole() const {
      WriteFile(cert, chain);
      WriteFile(key, first->ServerKeyPEM());
      WriteFile(clientsCA, bundle);
    }
    // A file cut short: its path, whole and cut contents, and the error a
    // SIGHUP refuses it with.
    struct Cut {
      const char* name;
      fs::path path;
      std::string whole, cut, error;
    };
    Cut BundleCut(const char* name) const {
      return {name, clientsCA, bundle, first->CACertPEM() + Half(second->CACertPEM()),
              fmt::format(R"(PEM block 2 of \"{}\" is cut off or damaged)", clientsCA.string())};
    }
  };
  std::optional<TwoCAFiles> MakeTwoCAFiles() {
    auto first = pivra::testing::TestCA::Create();
    auto second = pivra::testing::TestCA::Create();
    EXPECT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_TRUE(second.has_value()) << second.error().Message();
    if (!first || !second) return std::nullopt;
    TwoCAFiles f{.first = std::move(*first),
                 .second = std::move(*second),
                 .cert = dir_ / "server.pem",
                 .key = dir_ / "server-key.pem",
                 .clientsCA = dir_ / "clients-ca.pem"};
    f.chain = f.first->ServerCertPEM() + f.first->CACertPEM();
    f.bundle = f.first->CACertPEM() + f.second->CACertPEM();
    return f;
  }
  // Lets `writer` write 50 lines more, stops it, and expects its connection
  // to have lasted and every line it wrote ("<13>PREFIX-N") to arrive once.
  void ExpectEveryLine(SteadyWriter& writer, pivra::testing::TLSClient& client, const std::string& prefix,
                       Agent& a) {
    const int before = writer.sent.load();
    ASSERT_TRUE(PollUntil([&] { return writer.sent.load() > before + 50; }));
    writer.Stop();
    EXPECT_FALSE(writer.failed) << "the connection ended after " << writer.sent.load() << " lines";
    EXPECT_FALSE(client.PeerEnded(std::chrono::milliseconds(0)));
    client.Close();
    ASSERT_TRUE(PollUntil([&] { return Numbered(prefix).size() >= static_cast<size_t>(writer.sent.load()); }))
        << a.Stderr();
    const std::vector<int> lines = Numbered(prefix);
    ASSERT_EQ(lines.size(), static_cast<size_t>(writer.sent.load()));
    for (size_t i = 0; i < lines.size(); i++) ASSERT_EQ(lines[i], static_cast<int>(i)) << "a hole or a line twice";
  }

  int tcpPort_ = 0, udpPort_ = 0;
  fs::path cfg_;
  int newcomers_ = 0;  // the clients Admitted made
};

TEST_F(SyslogAgentTest, ReloadKeepsSocketsBound) {
  WriteConfig(1000);
  Agent a(dir_, {"--cfg", cfg_.string(), "--log-level", "debug", "--allow-insecure-http"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "UDP")) << a.Stderr();
  ASSERT_TRUE(TCPSend("<13>before reload\n"));
  SendDatagrams("early", 100);
  ASSERT_TRUE(fake_->WaitForEvents(101, std::chrono::seconds(30)));

  const std::string tcpInode = SocketInode("-ltnpe", tcpPort_);
  const std::string udpInode = SocketInode("-lunpe", udpPort_);
  ASSERT_FALSE(tcpInode.empty());
  ASSERT_FALSE(udpInode.empty());
  const long noPorts = UdpCounter("NoPorts");
  const long rcvbufErrors = UdpCounter("RcvbufErrors");

  WriteConfig(2000);
  a.Signal(SIGHUP);
  // The old generation stops reading as soon as its end begins; from then on
  // datagrams wait in the kept socket for the next one.
  ASSERT_TRUE(PollUntil([&] {
    const std::string err = a.Stderr();
    return Count(err, "Worker 0 stopping.") >= 1 && Count(err, "Worker 1 stopping.") >= 1;
  })) << a.Stderr();
  SendDatagrams("gap", 300);
  ASSERT_TRUE(Listening(a, "UDP", 2)) << a.Stderr();
  ASSERT_TRUE(Listening(a, "TCP", 2)) << a.Stderr();
  // A sender that reconnects is served by the new generation at once.
  ASSERT_TRUE(TCPSend("<13>after reload\n"));

  EXPECT_EQ(SocketInode("-ltnpe", tcpPort_), tcpInode);
  EXPECT_EQ(SocketInode("-lunpe", udpPort_), udpInode);
  EXPECT_EQ(UdpCounter("NoPorts"), noPorts);
  const std::string err = a.Stderr();
  EXPECT_EQ(Count(err, "\"message\":\"Closing socket\""), 0u);
  EXPECT_EQ(Count(err, "\"message\":\"Created socket\""), 2u);

  ASSERT_TRUE(PollUntil([&] { return Messages().contains("<13>after reload"); }));
  if (UdpCounter("RcvbufErrors") == rcvbufErrors) {
    ASSERT_TRUE(fake_->WaitForEvents(402, std::chrono::seconds(30)));
    auto got = Messages();
    for (int i = 0; i < 300; i++) EXPECT_TRUE(got.contains(fmt::format("<13>gap-{:06d}", i))) << i;
  }
  EXPECT_EQ(fake_->Events().size(), Messages().size());  // nothing twice
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0);
}

// A TLS relay streaming some 8,000 lines a second through a stop, learning
// of the agent's end only when a write fails, into a memory queue: the stop
// reads it for a short while only, so that everything read is handed over
// and delivered within the stop's grace. Nothing read is dropped, what
// arrived is the first N lines sent, and the agent ends well within the
// grace.
TEST_F(SyslogAgentTest, StopDeliversWhatAStreamingTLSClientSent) {
  ::signal(SIGPIPE, SIG_IGN);  // the relay writes on after the agent closed
  auto ca = pivra::testing::TestCA::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  const int tlsPort = FreePort(SOCK_STREAM);
  WriteTLSSource(tlsPort, (*ca)->ServerCertPath(), (*ca)->ServerKeyPath());
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "TCP")) << a.Stderr();
  pivra::testing::TLSClient client(tlsPort);
  ASSERT_TRUE(client.Ok());

#ifdef __SANITIZE_ADDRESS__
  // The sanitized agent delivers more slowly: a rate it keeps up with.
  constexpr int kLinesPerSecond = 2000;
#else
  constexpr int kLinesPerSecond = 8000;
#endif
  std::atomic<int> sent{0};
  std::thread relay([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0;;) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const int due = static_cast<int>(elapsed * kLinesPerSecond) + 1;
      std::string chunk;
      for (; n < due; n++) {
        const std::string line = fmt::format("<13>relay-{:07d}", n);
        chunk += fmt::format("{} {}", line.size(), line);
      }
      if (!client.Write(chunk)) break;
      sent = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(PollUntil([&] { return sent.load() >= 2 * kLinesPerSecond; }));
  const int sentBeforeTheStop = sent.load();
  const auto signalled = std::chrono::steady_clock::now();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  const auto took = std::chrono::steady_clock::now() - signalled;
  relay.join();

  EXPECT_LT(took, std::chrono::seconds(5));
  const std::string err = a.Stderr();
  EXPECT_EQ(Count(err, "were lost"), 0u) << err;
  const std::vector<int> arrived = Numbered("relay");
  std::cout << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; "
            << arrived.size() << " lines arrived of " << sent.load() << " sent, " << sentBeforeTheStop
            << " before the stop\n";
  ASSERT_GE(arrived.size(), static_cast<size_t>(sentBeforeTheStop));
  for (size_t i = 0; i < arrived.size(); i++) {
    ASSERT_EQ(arrived[i], static_cast<int>(i)) << "a hole or a line twice after line " << i << " of "
                                                << arrived.size();
  }
}

// Certificates renewed in place with the file unchanged, followed by a
// SIGHUP: new clients see the renewed server certificate and are judged by
// the renewed client CA. A key that does not match its certificate (caught
// mid-renewal) or a CA file that cannot be read at a SIGHUP is logged with
// its path, and what runs stays.
TEST_F(SyslogAgentTest, RenewedCertificateFilesTakeEffectAtSighup) {
  ::signal(SIGPIPE, SIG_IGN);  // a refused client may still write
  auto oldCA = pivra::testing::TestCA::Create();
  auto newCA = pivra::testing::TestCA::Create();
  ASSERT_TRUE(oldCA.has_value()) << oldCA.error().Message();
  ASSERT_TRUE(newCA.has_value()) << newCA.error().Message();
  const int tlsPort = FreePort(SOCK_STREAM);
  const fs::path cert = dir_ / "server.pem", key = dir_ / "server-key.pem", clientsCA = dir_ / "clients-ca.pem";
  // The server's certificate and key from `server`, the clients' CA from `clients`.
  auto install = [&](const pivra::testing::TestCA& server, const pivra::testing::TestCA& clients) {
    WriteFile(cert, server.ServerCertPEM());
    WriteFile(key, server.ServerKeyPEM());
    WriteFile(clientsCA, clients.CACertPEM());
  };
  install(**oldCA, **oldCA);
  WriteTLSSource(tlsPort, cert.string(), key.string(), clientsCA.string());
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "TCP")) << a.Stderr();

  std::string shown;
  EXPECT_TRUE(Admitted(tlsPort, **oldCA, &shown));
  EXPECT_EQ(shown, (*oldCA)->ServerCertPEM());
  EXPECT_FALSE(Admitted(tlsPort, **newCA));

  install(**newCA, **newCA);
  a.Signal(SIGHUP);
  ASSERT_TRUE(Listening(a, "TCP", 2)) << a.Stderr();
  EXPECT_TRUE(Admitted(tlsPort, **newCA, &shown));
  EXPECT_EQ(shown, (*newCA)->ServerCertPEM());
  EXPECT_FALSE(Admitted(tlsPort, **oldCA));

  const struct {
    const char* name;
    std::function<void()> spoil;
    fs::path path;
    std::string error;
  } cases[] = {
      {"a key that does not match its certificate", [&] { WriteFile(key, (*oldCA)->ServerKeyPEM()); }, cert,
       fmt::format(R"(certificate and key \"{}\" do not match)", key.string())},
      {"a CA file gone", [&] { fs::remove(clientsCA); }, clientsCA,
       fmt::format("open {}: no such file or directory", clientsCA.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    ASSERT_TRUE(RefusedAtSighup(a, c.path, c.error)) << a.Stderr();
    EXPECT_TRUE(Admitted(tlsPort, **newCA, &shown));
    EXPECT_EQ(shown, (*newCA)->ServerCertPEM());
    EXPECT_FALSE(Admitted(tlsPort, **oldCA));
    install(**newCA, **newCA);
  }
  const std::string err = a.Stderr();
  EXPECT_EQ(Count(err, "Syslog listening on TCP"), 2u) << err;
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

// Renewed files caught half copied at a SIGHUP: a server chain whose
// intermediate is cut off, a client CA bundle whose second CA is, a key cut
// in two. Each is refused with its path, and what runs stays: a new client
// of the second CA completes its handshake and is admitted, and the one
// that streams all along keeps its connection and delivers every line.
TEST_F(SyslogAgentTest, HalfWrittenFilesAtSighupKeepWhatRuns) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto files = MakeTwoCAFiles();
  ASSERT_TRUE(files.has_value());
  const int tlsPort = FreePort(SOCK_STREAM);
  files->WriteWhole();
  WriteTLSSource(tlsPort, files->cert.string(), files->key.string(), files->clientsCA.string());
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "TCP")) << a.Stderr();

  const pivra::testing::TestCA& clients = *files->second;
  pivra::testing::TLSClient streaming(tlsPort, clients.ClientCertPath(), clients.ClientKeyPath());
  ASSERT_TRUE(streaming.Ok());
  SteadyWriter writer(streaming, "streaming", std::chrono::milliseconds(2));
  ASSERT_TRUE(Admitted(tlsPort, clients));

  using Files = SyslogAgentTest::TwoCAFiles;
  const std::string serverKey = files->first->ServerKeyPEM();
  const Files::Cut cases[] = {
      {"a chain whose intermediate is cut off", files->cert, files->chain,
       files->first->ServerCertPEM() + Files::Half(files->first->CACertPEM()),
       fmt::format(R"(PEM block 2 of \"{}\" is cut off or damaged)", files->cert.string())},
      files->BundleCut("a CA bundle whose second CA is cut off"),
      {"a key cut in two", files->key, serverKey, Files::Half(serverKey), "no private key found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.path, c.cut);
    ASSERT_TRUE(RefusedAtSighup(a, c.path, c.error)) << a.Stderr();
    EXPECT_TRUE(Admitted(tlsPort, clients)) << a.Stderr();
    WriteFile(c.path, c.whole);
  }

  ExpectEveryLine(writer, streaming, "streaming", a);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  const std::string err = a.Stderr();
  EXPECT_EQ(Count(err, "Syslog listening on TCP"), 1u) << "the pipelines were replaced\n" << err;
  EXPECT_EQ(Count(err, "Could not apply the configuration"), 0u) << err;
}

// Files caught half copied while a reload ends: the reload's check judged
// them whole, and its new pipelines start only once the old ones have ended
// (with a receiver that answers late, seconds later); meanwhile the server
// chain or the client CA bundle is rewritten in part and a second SIGHUP
// refuses it with its path. The new pipelines load the files as the first
// reload judged them: the client of the bundle's second CA streaming all
// along keeps its connection and delivers every line, and a new client
// completes its handshake. Once the file is whole again, a SIGHUP leaves
// the sound pipelines running.
TEST_F(SyslogAgentTest, FilesCutWhileAReloadEndsWaitForTheNextSighup) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto files = MakeTwoCAFiles();
  ASSERT_TRUE(files.has_value());
  using Files = SyslogAgentTest::TwoCAFiles;
  const Files::Cut cases[] = {
      files->BundleCut("the client CA bundle"),
      {"the server certificate", files->cert, files->chain, Files::Half(files->first->ServerCertPEM()),
       "no certificate found"},
  };
  const pivra::testing::TestCA& clients = *files->second;
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = fmt::format("streaming{}", row++);
    fake_->SetResponder([](const ReceivedRequest&) { return Answer{}; });
    const int tlsPort = FreePort(SOCK_STREAM);
    files->WriteWhole();
    WriteTLSSource(tlsPort, files->cert.string(), files->key.string(), files->clientsCA.string());
    Agent a(dir_, {"--cfg", cfg_.string(), "--log-level", "debug", "--allow-insecure-http"});
    ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    ASSERT_TRUE(Listening(a, "TCP")) << a.Stderr();
    pivra::testing::TLSClient streaming(tlsPort, clients.ClientCertPath(), clients.ClientKeyPath());
    ASSERT_TRUE(streaming.Ok());
    SteadyWriter writer(streaming, prefix, std::chrono::milliseconds(2));
    ASSERT_TRUE(Admitted(tlsPort, clients));

    // A reload whose old pipelines' end waits for the late receiver.
    fake_->SetResponder([](const ReceivedRequest&) { return Answer{.delay = std::chrono::milliseconds(3000)}; });
    WriteTLSSource(tlsPort, files->cert.string(), files->key.string(), files->clientsCA.string(),
                   "    maxEventSize: 4096\n");
    a.Signal(SIGHUP);
    ASSERT_TRUE(a.WaitForStderr("Connections left for the next run")) << a.Stderr();
    WriteFile(c.path, c.cut);
    ASSERT_TRUE(RefusedAtSighup(a, c.path, c.error)) << a.Stderr();
    fake_->SetResponder([](const ReceivedRequest&) { return Answer{}; });
    ASSERT_TRUE(Listening(a, "TCP", 2)) << a.Stderr();
    EXPECT_TRUE(Admitted(tlsPort, clients)) << a.Stderr();

    WriteFile(c.path, c.whole);
    const size_t signals = Count(a.Stderr(), "Received signal to reload config");
    a.Signal(SIGHUP);
    EXPECT_TRUE(PollUntil([&] { return Count(a.Stderr(), "Received signal to reload config") > signals; }));
    EXPECT_TRUE(Admitted(tlsPort, clients)) << a.Stderr();
    ExpectEveryLine(writer, streaming, prefix, a);
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(), 0) << a.Stderr();
    const std::string err = a.Stderr();
    EXPECT_EQ(Count(err, "not admitted by the new settings"), 0u) << err;
    EXPECT_EQ(Count(err, "could not load"), 0u) << err;
  }
}

// A SIGTERM that follows a SIGHUP (the file changed) within milliseconds,
// at each moment of the reload from the reading of the file and the files
// it names to the set-up of the new pipelines, is a clean stop: exit code
// 0, no error line (none blames a file or the configuration), and every
// datagram sent before it arrives, whether the reload was dropped (the
// old pipelines read their socket at their end) or carried to its end (the
// new ones do), none left to the listener's loss line.
TEST_F(SyslogAgentTest, AStopRightAfterASighupIsACleanStop) {
  auto ca = pivra::testing::TestCA::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  const int tlsPort = FreePort(SOCK_STREAM);
  auto write = [&](int maxEventSize) {
    WriteTLSSource(tlsPort, (*ca)->ServerCertPath(), (*ca)->ServerKeyPath(), (*ca)->CACertPath(),
                   fmt::format(R"(  udp-in:
    type: syslog
    mode: udp
    bind: 127.0.0.1
    port: {}
    maxEventSize: {}
    sink: hec
)",
                               udpPort_, maxEventSize));
  };
  for (const int gap : {0, 1, 2, 3, 5, 10, 20}) {
    SCOPED_TRACE(fmt::format("SIGTERM {} ms after SIGHUP", gap));
    const std::string before = fmt::format("before{}", gap), during = fmt::format("during{}", gap);
    write(2048);
    Agent a = Start();
    ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    ASSERT_TRUE(Listening(a, "UDP")) << a.Stderr();
    ASSERT_TRUE(Listening(a, "TCP")) << a.Stderr();
    SendDatagrams(before, 50);
    ASSERT_TRUE(PollUntil([&] { return Numbered(before).size() == 50; })) << a.Stderr();
    write(4096);
    a.Signal(SIGHUP);
    SendDatagrams(during, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(), 0) << a.Stderr();
    const std::string err = a.Stderr();
    EXPECT_EQ(Count(err, R"("level":"error")"), 0u) << err;
    EXPECT_EQ(Count(err, "lost with the listener"), 0u) << err;
    EXPECT_EQ(Numbered(during).size(), 20u) << err;
    std::cout << gap << " ms: the reload was "
              << (Count(err, "Syslog listening on UDP") > 1 ? "carried to its end"
                  : Count(err, "The agent stops before the reload began") > 0 ? "dropped"
                                                                               : "not begun")
              << "\n";
  }
}

// Five renewals of the server certificate and key, each followed by a
// SIGHUP, under a TLS client that streams through them all and takes no
// notice of the end of our stream: its connection is taken over at every
// reload, and every line it sent arrives, once, while each reload's new
// clients are shown the certificate just installed.
TEST_F(SyslogAgentTest, RenewedServerCertificatesKeepAStreamingTLSClient) {
  ::signal(SIGPIPE, SIG_IGN);
  auto first = pivra::testing::TestCA::Create();
  auto second = pivra::testing::TestCA::Create();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  const int tlsPort = FreePort(SOCK_STREAM);
  const fs::path cert = dir_ / "server.pem", key = dir_ / "server-key.pem";
  auto install = [&](const pivra::testing::TestCA& ca) {
    WriteFile(cert, ca.ServerCertPEM());
    WriteFile(key, ca.ServerKeyPEM());
  };
  install(**first);
  WriteTLSSource(tlsPort, cert.string(), key.string());
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "TCP")) << a.Stderr();
  pivra::testing::TLSClient client(tlsPort);
  ASSERT_TRUE(client.Ok());

  SteadyWriter writer(client, "relay", std::chrono::microseconds(500));
  constexpr int kRenewals = 5;
  for (int i = 1; i <= kRenewals; i++) {
    const pivra::testing::TestCA& now = i % 2 == 1 ? **second : **first;
    install(now);
    a.Signal(SIGHUP);
    ASSERT_TRUE(Listening(a, "TCP", static_cast<size_t>(i) + 1)) << a.Stderr();
    pivra::testing::TLSClient newcomer(tlsPort);
    EXPECT_EQ(newcomer.PeerCertificatePEM(), now.ServerCertPEM()) << "renewal " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Past the time a connection that is not taken over is read after our end.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  writer.Stop();
  EXPECT_FALSE(writer.failed) << "the connection ended after " << writer.sent.load() << " lines";
  EXPECT_FALSE(client.PeerEnded(std::chrono::milliseconds(0)));
  client.Close();
  ASSERT_TRUE(PollUntil([&] {
    int n = 0;
    for (const auto& m : Messages()) n += m.starts_with("<13>relay-") ? 1 : 0;
    return n >= writer.sent.load();
  })) << a.Stderr();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  const std::vector<int> arrived = Numbered("relay");
  ASSERT_EQ(arrived.size(), static_cast<size_t>(writer.sent.load()));
  for (size_t i = 0; i < arrived.size(); i++) ASSERT_EQ(arrived[i], static_cast<int>(i)) << "a hole or a line twice";
  EXPECT_EQ(Count(a.Stderr(), "Closing a connection still sending"), 0u) << a.Stderr();
}

// A reload whose client authentication refuses a TLS client streaming
// through it (none before, a CA file after, and the client has no
// certificate) cuts its connection at once, with a warn line that names
// the client and no error line after it: what it sent before the reload
// arrives, and nothing it sends from half a second after the new settings
// applied.
TEST_F(SyslogAgentTest, AReloadThatRefusesATLSClientCutsItsConnection) {
  ::signal(SIGPIPE, SIG_IGN);  // the client writes on after the cut
  auto ca = pivra::testing::TestCA::Create();
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  const int tlsPort = FreePort(SOCK_STREAM);
  WriteTLSSource(tlsPort, (*ca)->ServerCertPath(), (*ca)->ServerKeyPath());
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "TCP")) << a.Stderr();
  pivra::testing::TLSClient client(tlsPort);
  ASSERT_TRUE(client.Ok());

  // Some 500 lines a second, each line's number with when it began to go
  // out, until a write fails.
  using wall = std::chrono::system_clock;
  std::vector<wall::time_point> sentAt;
  std::atomic<int> sent{0};
  std::atomic<bool> ended{false};
  std::jthread sender([&](std::stop_token stop) {
    for (int n = 0; !stop.stop_requested(); n++) {
      const std::string line = fmt::format("<13>client-{:07d}", n);
      sentAt.push_back(wall::now());
      if (!client.Write(fmt::format("{} {}", line.size(), line))) break;
      sent = n + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ended = true;
  });
  ASSERT_TRUE(PollUntil([&] { return sent.load() >= 250; }));
  const int sentBeforeTheReload = sent.load();
  WriteTLSSource(tlsPort, (*ca)->ServerCertPath(), (*ca)->ServerKeyPath(), (*ca)->CACertPath());
  a.Signal(SIGHUP);
  ASSERT_TRUE(PollUntil([&] { return ended.load(); })) << "the connection outlived the reload";
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();

  // The new settings applied as the new run began to listen: it takes the
  // connection over before it accepts.
  std::optional<wall::time_point> applied;
  std::vector<nlohmann::json> cut, incoming;
  std::istringstream err(a.Stderr());
  for (std::string line; std::getline(err, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("message")) continue;
    const std::string message = j["message"].get<std::string>();
    if (message == "Syslog listening on TCP" && !applied && !incoming.empty()) {
      applied = wall::time_point(std::chrono::milliseconds(j["time"].get<int64_t>()));
    }
    if (message == "incoming TCP connection") incoming.push_back(j);
    if (message == "Closing TLS connection: client certificate not admitted by the new settings") cut.push_back(j);
  }
  ASSERT_TRUE(applied.has_value()) << a.Stderr();
  const std::vector<int> arrived = Numbered("client");
  EXPECT_GE(arrived.size(), static_cast<size_t>(sentBeforeTheReload));
  size_t late = 0;
  for (size_t i = 0; i < arrived.size(); i++) {
    ASSERT_EQ(arrived[i], static_cast<int>(i)) << "a hole or a line twice after line " << i;
    if (sentAt[i] >= *applied + std::chrono::milliseconds(500)) late++;
  }
  EXPECT_EQ(late, 0u) << "of " << arrived.size() << " lines arrived, " << sentAt.size() << " sent";
  ASSERT_EQ(cut.size(), 1u) << a.Stderr();
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(cut[0]["level"], "warn");
  EXPECT_EQ(cut[0]["address"], incoming[0]["address"]);
  ASSERT_TRUE(cut[0].contains("bytes")) << cut[0].dump();
  EXPECT_GT(cut[0]["bytes"].get<int64_t>(), 0);
  EXPECT_EQ(Count(a.Stderr(), "error reading from TCP connection"), 0u) << a.Stderr();
}

// More idle connections than the agent may open descriptors: the syslog
// listener stops accepting at its share and leaves the rest waiting in the
// kernel's backlog, so the agent still opens a new log, reaches its
// receiver and answers its status API, and its log does not fill up.
TEST_F(SyslogAgentTest, IdleConnectionsLeaveDescriptorsForEverythingElse) {
  constexpr int kConnections = 1500;
  constexpr int kAgentLimit = 1024;
  if (!pivra::testing::AllowDescriptors(kConnections + 500)) GTEST_SKIP() << "not enough file descriptors";
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  WriteSources(TCPSource(1 << 20) + fmt::format(R"(  files:
    type: file
    include:
      - {}/*.log
    sink: hec
)",
                                                logs.string()),
               "memory", "api:\n  enabled: true\n");
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "TCP")) << a.Stderr();
  ASSERT_EQ(pivra::testing::RunProgram({"prlimit", "--pid", std::to_string(a.pid()),
                                        fmt::format("--nofile={}:{}", kAgentLimit, kAgentLimit)}),
            0);
  std::vector<int> idle;
  for (int i = 0; i < kConnections; i++) {
    const int fd = ConnectTCP(tcpPort_);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  EXPECT_TRUE(PollUntil([&] { return Count(a.Stderr(), "holds its share of descriptors") >= 1; })) << a.Stderr();

  // A new log, read and delivered within 5 s.
  WriteFile(logs / "new.log", "written after the flood\n");
  EXPECT_TRUE(fake_->WaitForEvents(1, std::chrono::seconds(5)));
  std::string info;
  pivra::testing::RunProgram(
      {"curl", "-s", "--max-time", "2", "--unix-socket", (data_ / "api.socket").string(), "http://agent/info"}, "",
      &info);
  EXPECT_NE(info.find("machine_id"), std::string::npos) << info;
  // The last one waited in the backlog; it is served once others close.
  ASSERT_EQ(::write(idle.back(), "<13>waited\n", 11), 11);
  for (size_t i = 0; i + 1 < idle.size(); i++) ::close(idle[i]);
  EXPECT_TRUE(PollUntil([&] { return Messages().contains("<13>waited"); }));
  EXPECT_LE(Count(a.Stderr(), "error accepting incoming connection"), 2u);
  ::close(idle.back());
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

// With a memory queue, what the syslog sources had read when their
// generation ends (a reload that replaces them, or a stop) is delivered
// within the end's grace, though the receiver takes its time with every
// request: the queue has nothing to read it again from.
class SyslogMemoryQueueTest : public SyslogAgentTest {
 protected:
  static constexpr int kDatagrams = 3000;

  void SetUp() override {
    SyslogAgentTest::SetUp();
    if (!Ready()) return;
    fake_->SetResponder([](const ReceivedRequest&) -> std::optional<Answer> {
      return Answer{.delay = std::chrono::milliseconds(150)};
    });
  }
  // Sends the datagrams and returns once the agent has read them all.
  void SendRead(const std::string& tag) {
    SendDatagrams(tag, kDatagrams);
    ASSERT_TRUE(PollUntil([&] { return UdpReceiveQueue(udpPort_) == 0; }));
  }
  // How many of the datagrams tagged `tag` arrived.
  int Arrived(const std::string& tag) {
    const auto got = Messages();
    int n = 0;
    for (int i = 0; i < kDatagrams; i++) n += got.contains(fmt::format("<13>{}-{:06d}", tag, i)) ? 1 : 0;
    return n;
  }
};

TEST_F(SyslogMemoryQueueTest, ReloadAndStopDeliverWhatWasRead) {
  WriteConfig(1000);
  const long rcvbufErrors = UdpCounter("RcvbufErrors");
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "UDP")) << a.Stderr();

  SendRead("reload");
  WriteConfig(2000);
  a.Signal(SIGHUP);
  ASSERT_TRUE(Listening(a, "UDP", 2)) << a.Stderr();
  SendRead("stop");
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();

  if (UdpCounter("RcvbufErrors") != rcvbufErrors) GTEST_SKIP() << "the kernel dropped datagrams";
  EXPECT_EQ(Arrived("reload"), kDatagrams);
  EXPECT_EQ(Arrived("stop"), kDatagrams);
  EXPECT_EQ(fake_->Events().size(), Messages().size());  // nothing twice
  EXPECT_EQ(Count(a.Stderr(), "were lost"), 0u) << a.Stderr();
}

// With a disk queue, whatever the syslog sources took in before their
// generation ended (a reload, or a stop and a new start) is kept and sent
// once the receiver, refusing until then, accepts again: every message
// arrives. (A delivery that the ending generation abandoned may still have
// been taken by the receiver just after it began to accept: such a batch is
// sent again, as the disk queue does with what it could not see acknowledged.)
class SyslogDiskQueueTest : public SyslogAgentTest {
 protected:
#ifdef __SANITIZE_ADDRESS__
  // The hand-over has the generation's grace (5 s): slowed down by the
  // sanitizer, less of it.
  static constexpr int kTCPLines = 30'000;
#else
  static constexpr int kTCPLines = 150'000;  // ~15 MB: the source holds much of it when its end begins
#endif
  static constexpr int kDatagrams = 20'000;
  static constexpr const char* kDiskQueue = "disk\n      maxLimitInMB: 256";

  void SetUp() override {
    SyslogAgentTest::SetUp();
    if (!Ready()) return;
    fake_->SetResponder([this](const ReceivedRequest&) -> std::optional<Answer> {
      if (refusing_.load()) return Answer{.status = 503};
      return std::nullopt;
    });
  }
  static std::string TCPLine(int i) { return fmt::format("<13>tcp-{:06d} {}", i, std::string(80, 'x')); }

  // Sends every TCP line on one connection and the datagrams beside it, and
  // returns once the agent has read the connection to its end.
  void SendAll(Agent& a) {
    std::thread udp([&] { SendDatagrams("udp", kDatagrams); });
    std::string all;
    for (int i = 0; i < kTCPLines; i++) all += TCPLine(i) + "\n";
    const int fd = ConnectTCP(tcpPort_);
    size_t off = 0;
    for (ssize_t n = 1; fd >= 0 && off < all.size() && n > 0; off += static_cast<size_t>(std::max<ssize_t>(n, 0))) {
      n = ::write(fd, all.data() + off, all.size() - off);
    }
    if (fd >= 0) ::close(fd);
    udp.join();
    ASSERT_EQ(off, all.size()) << "could not send every TCP line";
    ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "closing TCP connection") >= 1; })) << a.Stderr();
  }

  // Every message; the datagrams only when the kernel dropped none.
  void ExpectEverything(long rcvbufErrors) {
    const bool datagramsKept = UdpCounter("RcvbufErrors") == rcvbufErrors;
    const size_t want = kTCPLines + (datagramsKept ? kDatagrams : 0);
    // Then counted apart, so a batch sent again does not end the wait early.
    fake_->WaitForEvents(want, std::chrono::seconds(60));
    EXPECT_TRUE(PollUntil([&] { return Messages().size() >= want; })) << Messages().size() << " of " << want;
    const auto got = Messages();
    int missing = 0;
    for (int i = 0; i < kTCPLines; i++) missing += got.contains(TCPLine(i)) ? 0 : 1;
    if (datagramsKept) {
      for (int i = 0; i < kDatagrams; i++) missing += got.contains(fmt::format("<13>udp-{:06d}", i)) ? 0 : 1;
    }
    EXPECT_EQ(missing, 0);
  }

  std::atomic<bool> refusing_{true};
};

TEST_F(SyslogDiskQueueTest, ReloadKeepsWhatWasRead) {
  WriteConfig(1000, kDiskQueue);
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "UDP")) << a.Stderr();
  const long rcvbufErrors = UdpCounter("RcvbufErrors");
  SendAll(a);

  WriteConfig(2000, kDiskQueue);
  a.Signal(SIGHUP);
  ASSERT_TRUE(Listening(a, "TCP", 2)) << a.Stderr();
  refusing_ = false;
  ExpectEverything(rcvbufErrors);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0);
}

TEST_F(SyslogDiskQueueTest, StopKeepsWhatWasRead) {
  WriteConfig(1000, kDiskQueue);
  const long rcvbufErrors = UdpCounter("RcvbufErrors");
  {
    Agent a = Start();
    ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    ASSERT_TRUE(Listening(a, "UDP")) << a.Stderr();
    SendAll(a);
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  }
  refusing_ = false;
  Agent b = Start();
  ASSERT_TRUE(b.WaitUntilRunning()) << b.Stderr();
  ExpectEverything(rcvbufErrors);
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0);
}

// Relays that stream over one persistent TCP or TLS connection: reloads
// that keep their listeners neither break their connections nor lose a
// line, and a stop refuses new clients at once and reads the open
// connections to their end, so that nothing a client's send reported as
// sent is lost.
class SyslogConnectionsTest : public SyslogDiskQueueTest {
 protected:
  static constexpr int kLines = 20'000;

  void SetUp() override {
    SyslogDiskQueueTest::SetUp();
    if (!Ready()) return;
    auto ca = pivra::testing::TestCA::Create();
    ASSERT_TRUE(ca.has_value()) << ca.error().Message();
    ca_ = std::move(*ca);
    tlsPort_ = FreePort(SOCK_STREAM);
  }
  void WriteStreamConfig(int maxEventSize) {
    WriteSources(TCPSource(maxEventSize) + fmt::format(R"(  tls-in:
    type: syslog_tls
    bind: 127.0.0.1
    port: {}
    certificateFile: {}
    keyFile: {}
    maxEventSize: {}
    sink: hec
)",
                                                       tlsPort_, ca_->ServerCertPath(), ca_->ServerKeyPath(),
                                                       maxEventSize),
                 kDiskQueue);
  }
  static std::string Line(const char* kind, int i) { return fmt::format("<13>{}-{:06d} {}", kind, i, std::string(60, 'x')); }
  // Whether every line in `sent` arrived; names the first few missing.
  void ExpectArrived(const std::vector<std::string>& sent) {
    fake_->WaitForEvents(sent.size(), std::chrono::seconds(60));
    PollUntil([&] { return Messages().size() >= sent.size(); });
    const auto got = Messages();
    std::vector<std::string> missing;
    for (const auto& l : sent) {
      if (!got.contains(l)) missing.push_back(l.substr(0, 20));
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << sent.size() << " missing, first "
                                 << (missing.empty() ? "" : missing[0]);
  }

  std::unique_ptr<pivra::testing::TestCA> ca_;
  int tlsPort_ = 0;
};

TEST_F(SyslogConnectionsTest, ReloadsKeepOpenConnections) {
  refusing_ = false;
  WriteStreamConfig(1000);
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "TCP", 2)) << a.Stderr();
  const int tcp = ConnectTCP(tcpPort_);
  ASSERT_GE(tcp, 0);
  pivra::testing::TLSClient tls(tlsPort_);
  ASSERT_TRUE(tls.Ok());

  std::atomic<int> progress{0};
  std::vector<std::string> sent;
  bool writesFailed = false;
  std::thread sender([&] {
    for (int i = 0; i < kLines && !writesFailed; i++) {
      const std::string t = Line("tcp", i), l = Line("tls", i);
      const std::string framed = t + "\n";
      writesFailed = ::write(tcp, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size()) ||
                     !tls.Write(fmt::format("{} {}", l.size(), l));
      sent.push_back(t);
      sent.push_back(l);
      progress = i;
      if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Two reloads that change the sources, while the lines stream in.
  for (int max : {2000, 3000}) {
    const int at = progress.load();
    PollUntil([&] { return progress.load() >= at + kLines / 3; });
    WriteStreamConfig(max);
    a.Signal(SIGHUP);
    ASSERT_TRUE(Listening(a, "TCP", max == 2000 ? 4 : 6)) << a.Stderr();
  }
  sender.join();
  EXPECT_FALSE(writesFailed);
  char c;
  EXPECT_EQ(::recv(tcp, &c, 1, MSG_DONTWAIT), -1) << "the TCP connection was ended";
  EXPECT_FALSE(tls.PeerEnded(std::chrono::milliseconds(100))) << "the TLS connection was ended";
  ::close(tcp);
  tls.Close();
  ExpectArrived(sent);
  const std::string err = a.Stderr();
  EXPECT_EQ(Count(err, "\"message\":\"Closing socket\""), 0u);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0);
}

TEST_F(SyslogConnectionsTest, StopReadsOpenConnectionsToTheirEnd) {
  WriteStreamConfig(1000);
  std::vector<std::string> sent, sentShort;
  {
    Agent a = Start();
    ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    ASSERT_TRUE(Listening(a, "TCP", 2)) << a.Stderr();
    const int tcp = ConnectTCP(tcpPort_);
    ASSERT_GE(tcp, 0);
    std::atomic<int> progress{0};
    // A relay streaming until it sees the agent end its side.
    std::thread relay([&] {
      for (int i = 0;; i++) {
        pollfd p{tcp, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) break;
        const std::string framed = Line("tcp", i) + "\n";
        if (::write(tcp, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) break;
        sent.push_back(Line("tcp", i));
        progress = i;
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(tcp);
    });
    // A sender that connects for every line, until it is refused.
    std::thread shortLived([&] {
      for (int i = 0;; i++) {
        const int fd = ConnectTCP(tcpPort_);
        if (fd < 0) break;
        const std::string framed = Line("short", i) + "\n";
        if (::write(fd, framed.data(), framed.size()) == static_cast<ssize_t>(framed.size())) {
          sentShort.push_back(Line("short", i));
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    PollUntil([&] { return progress.load() >= 5000; });
    a.Signal(SIGTERM);
    relay.join();
    shortLived.join();
    EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  }
  EXPECT_GT(sentShort.size(), 0u);
  sent.insert(sent.end(), sentShort.begin(), sentShort.end());
  refusing_ = false;
  Agent b = Start();
  ASSERT_TRUE(b.WaitUntilRunning()) << b.Stderr();
  ExpectArrived(sent);
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0);
}

// Many clients begin a line near the event size at once (more than the
// listener's shared frame memory holds), then send the rest: every line
// arrives, and no connection is closed for a frame its client had sent
// whole.
TEST_F(SyslogAgentTest, ManyLargeLinesBegunAtOnceAllArrive) {
  if (!pivra::testing::AllowDescriptors(1000)) GTEST_SKIP() << "not enough file descriptors";
  constexpr int kClients = 200;
  constexpr size_t kLine = 240 << 10;  // of a 256 KiB event size
  WriteSources(TCPSource(256 << 10), "memory");
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "TCP")) << a.Stderr();
  pivra::testing::LongLineClients clients(tcpPort_, kClients, "<13>big-", kLine);
  ASSERT_TRUE(clients.Connected());
  clients.Begin(160 << 10);
  const int failed = clients.Finish(std::chrono::seconds(90));
  EXPECT_EQ(failed, 0);
  // Beyond the 60 s after which a frame that made no progress is given up.
  fake_->WaitForEvents(kClients, std::chrono::seconds(90));
  int arrived = 0;
  for (const auto& m : Messages()) arrived += m.starts_with("<13>big-") && m.size() == kLine ? 1 : 0;
  EXPECT_EQ(arrived, kClients);
  EXPECT_EQ(Count(a.Stderr(), "Closing a connection whose incomplete frame made no progress"), 0u);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

// A UDP source that cannot keep up (its receiver answers in 2 s, its queue
// holds 1 MiB): what the kernel drops on its socket, read beside the agent
// from /proc/net/udp, is what the agent counts, in its metrics and in its
// warn lines.
TEST_F(SyslogAgentTest, UDPDropsAreCountedAsTheKernelCountsThem) {
  constexpr int kDatagrams = 50'000;
  constexpr const char* kDropped = "Datagrams the kernel dropped on the source's socket, its receive buffer full, were lost";
  fake_->SetResponder([](const ReceivedRequest&) -> std::optional<Answer> {
    return Answer{.delay = std::chrono::milliseconds(2000)};
  });
  WriteSources(fmt::format(R"(  udp-in:
    type: syslog
    mode: udp
    bind: 127.0.0.1
    port: {}
    workers: 1
    sink: hec
)",
                           udpPort_),
               "memory\n      maxLimitInMB: 1");
  Agent a = Start();
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(Listening(a, "UDP")) << a.Stderr();
  {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto sa = Loopback(udpPort_);
    const std::string pad(1000, 'd');
    for (int i = 0; i < kDatagrams; i++) {
      const std::string d = fmt::format("<13>drop-{:06d} {}", i, pad);
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    ::close(fd);
  }
  const int64_t kernel = pivra::testing::KernelDrops(udpPort_);
  ASSERT_GT(kernel, 0) << "the kernel dropped nothing";
  // The source's total in /metrics.
  auto counted = [&]() -> int64_t {
    std::string out;
    pivra::testing::RunProgram({"curl", "-s", "--max-time", "2", "--unix-socket", (data_ / "api.socket").string(),
                                "http://agent/metrics"},
                               "", &out);
    const auto doc = nlohmann::json::parse(out, nullptr, false);
    int64_t found = -1;
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
      if (!j.is_object()) return;
      for (const auto& [k, v] : j.items()) {
        if (k == "dropped_datagrams" && v.is_object() && v.contains("count")) found = v["count"].get<int64_t>();
        walk(v);
      }
    };
    walk(doc);
    return found;
  };
  EXPECT_TRUE(PollUntil([&] { return counted() == kernel; })) << counted() << " counted of " << kernel;
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  int64_t logged = 0;
  std::istringstream lines(a.Stderr());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(kDropped) == std::string::npos) continue;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_EQ(j["level"], "warn");
    EXPECT_EQ(j["sourceName"], "udp-in");
    logged += j["count"].get<int64_t>();
  }
  EXPECT_EQ(logged, kernel);
}

}  // namespace

// The store of bound syslog sockets: which changes keep a socket bound,
// which close and rebind it, and what the sources get from it.
#include "controller/sockets/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sources/syslog/harness.h"
#include "sources/syslog/sources.h"

namespace {

using namespace pivra;
using sockets::listenerKey;
using sockets::SocketManager;
using ::testing::HasSubstr;

config::Source Syslog(const std::string& mode, int64_t port, std::optional<std::string> bind = {}) {
  config::SourceSyslog s;
  s.mode = config::SyslogMode(mode);
  s.port = port;
  if (bind) s.bind = optional::Some(*bind);
  return config::Source(s);
}

config::Source TLS(int64_t port) {
  config::SourceSyslogTLS s;
  s.port = port;
  return config::Source(s);
}

bool Connects(int port) {
  const int fd = pivra::testing::ConnectTCP(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

int FreePort() { return pivra::testing::FreePort(SOCK_STREAM); }

ino_t Inode(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return st.st_ino;
}

TEST(ListenerKey, FromRecords) {
  EXPECT_EQ(sockets::makeListenerKey("a", Syslog("tcp", 514)), (listenerKey{"a", "tcp", ":514"}));
  EXPECT_EQ(sockets::makeListenerKey("a", Syslog("udp", 514, "0.0.0.0")), (listenerKey{"a", "udp", "0.0.0.0:514"}));
  EXPECT_EQ(sockets::makeListenerKey("t", TLS(6514)), (listenerKey{"t", "tls", ":6514"}));
  EXPECT_FALSE(sockets::makeListenerKey("f", config::Source(config::SourceFile{})).has_value());
}

class SocketManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<pivra::testing::JSONLogCapture> log_ = std::make_shared<pivra::testing::JSONLogCapture>();
  std::shared_ptr<SocketManager> m_ = std::make_shared<SocketManager>(pivralog::Logger(log_, pivralog::Level::Info));
};

// Only a change of name, protocol or address closes a socket; anything else
// keeps the very same socket bound.
TEST_F(SocketManagerTest, KeepsSocketsAcrossGenerations) {
  const int port = FreePort();
  auto first = Syslog("tcp", port, "127.0.0.1");
  ASSERT_FALSE(m_->SetupFromSources({{"s", first}}));
  auto before = m_->Index("s", first)->GetListener();
  ASSERT_TRUE(before.has_value());

  config::SourceSyslog changed = *first.If<config::SourceSyslog>();
  changed.maxEventSize = optional::Some<int64_t>(10);
  changed.common.sink = "other";
  ASSERT_FALSE(m_->SetupFromSources({{"s", config::Source(changed)}}));
  auto after = m_->Index("s", config::Source(changed))->GetListener();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(Inode(before->get()), Inode(after->get()));
  EXPECT_EQ(log_->With("Created socket").size(), 1u);
  EXPECT_TRUE(log_->With("Closing socket").empty());

  // A renamed source closes the old socket first, so the address binds again.
  before->reset();
  after->reset();
  ASSERT_FALSE(m_->SetupFromSources({{"renamed", first}}));
  EXPECT_EQ(log_->With("Closing socket").size(), 1u);
  EXPECT_EQ(log_->With("Created socket").size(), 2u);
  auto closing = log_->With("Closing socket")[0];
  EXPECT_EQ(closing["sourceName"], "s");
  EXPECT_EQ(closing["proto"], "tcp");
  EXPECT_EQ(closing["bind"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(m_->GetListener("s", first).error(), sockets::ErrNoSocketStored);
  EXPECT_TRUE(Connects(port));

  // No syslog source left: nothing stays bound.
  ASSERT_FALSE(m_->SetupFromSources({}));
  EXPECT_FALSE(Connects(port));
}

// A connection that counts its owners' drops.
struct countedConnection : syslog::HeldConnection {
  explicit countedConnection(int& dropped) : dropped(dropped) {}
  ~countedConnection() override { dropped++; }
  int& dropped;
};

// What a reload says about the sockets decides which stream sources leave
// their connections for the next generation; the manager hands them out
// once, drops them with their socket, and forgets what was said at the next
// set-up. A listener closed for good refuses clients and binds anew later.
TEST_F(SocketManagerTest, ConnectionsWaitForTheGenerationThatKeepsTheirSocket) {
  const int p1 = FreePort(), p2 = FreePort();
  auto s = Syslog("tcp", p1, "127.0.0.1");
  auto t = Syslog("tcp", p2, "127.0.0.1");
  ASSERT_FALSE(m_->SetupFromSources({{"s", s}, {"t", t}}));
  EXPECT_FALSE(m_->KeepsListener("s", s)) << "nothing said: the agent stops";

  config::SourceSyslog changed = *s.If<config::SourceSyslog>();
  changed.maxEventSize = optional::Some<int64_t>(10);
  m_->Expect({{"s", config::Source(changed)}, {"t", Syslog("udp", p2, "127.0.0.1")}});
  EXPECT_TRUE(m_->KeepsListener("s", s));
  EXPECT_FALSE(m_->KeepsListener("t", t)) << "another protocol is another socket";

  int dropped = 0;
  std::vector<std::unique_ptr<syslog::HeldConnection>> held;
  held.push_back(std::make_unique<countedConnection>(dropped));
  m_->Index("s", s)->LeaveConnections(std::move(held));
  EXPECT_EQ(m_->Index("s", config::Source(changed))->TakeConnections().size(), 1u);
  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(m_->TakeConnections("s", s).empty());

  held.push_back(std::make_unique<countedConnection>(dropped));
  m_->LeaveConnections("s", s, std::move(held));
  ASSERT_FALSE(m_->SetupFromSources({{"renamed", s}, {"t", t}}));
  EXPECT_EQ(dropped, 2) << "held for a socket that went";
  EXPECT_FALSE(m_->KeepsListener("t", t)) << "the set-up forgets what was said";

  m_->Index("t", t)->CloseListener();
  EXPECT_FALSE(Connects(p2));
  EXPECT_EQ(m_->GetListener("t", t).error(), sockets::ErrNoSocketStored);
  EXPECT_EQ(log_->With("Closing socket").size(), 2u);
  ASSERT_FALSE(m_->SetupFromSources({{"renamed", s}, {"t", t}}));
  EXPECT_TRUE(Connects(p2));
}

// A source closes its duplicate at every end; the stored socket stays.
TEST_F(SocketManagerTest, ClosingADuplicateKeepsTheSocket) {
  const int port = FreePort();
  auto src = Syslog("tcp", port, "127.0.0.1");
  ASSERT_FALSE(m_->SetupFromSources({{"s", src}}));
  for (int i = 0; i < 3; i++) {
    auto dup = m_->GetListener("s", src);
    ASSERT_TRUE(dup.has_value());
  }
  EXPECT_TRUE(Connects(port));
  EXPECT_EQ(m_->GetListener("f", config::Source(config::SourceFile{})).error(), sockets::ErrInvalidSource);
}

TEST_F(SocketManagerTest, ConflictsFailTheSetUp) {
  const int port = FreePort();
  // Two names, one address: the second cannot bind.
  Error err = m_->SetupFromSources({{"a", Syslog("tcp", port, "127.0.0.1")}, {"b", Syslog("tcp", port, "127.0.0.1")}});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("address already in use"));
  EXPECT_TRUE(Connects(port));  // what was done before the error stays

  // UDP sockets take no SO_REUSEADDR: a second bind of the port fails.
  const int udpPort = FreePort();
  ASSERT_FALSE(m_->SetupFromSources({{"u", Syslog("udp", udpPort, "127.0.0.1")}}));
  int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(udpPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(other);
}

TEST_F(SocketManagerTest, PortsOutsideTheRangeFail) {
  for (int64_t port : {65536L, 65536L + 514, -1L}) {
    Error err = m_->SetupFromSources({{"s", Syslog("tcp", port)}});
    ASSERT_TRUE(err) << port;
    EXPECT_THAT(err.Message(), HasSubstr("invalid port")) << port;
  }
}

// An unset bind listens on every interface, IPv4 included.
TEST_F(SocketManagerTest, EmptyBindListensEverywhere) {
  const int port = FreePort();
  auto src = Syslog("tcp", port);
  ASSERT_FALSE(m_->SetupFromSources({{"s", src}}));
  EXPECT_TRUE(Connects(port));
}

// A stream listener that goes while no run serves it (a later set-up no
// longer names it, or the agent stops) reads what it had taken in before
// it closes: its backlog's messages (here whole, their clients having ended
// their streams) are counted in a warn line, as no pipeline takes them; a
// TLS listener's clients that had not shaken hands sent no message and are
// closed unread. Meanwhile a listener turned away begins no handshake.
TEST_F(SocketManagerTest, AListenerNoRunServedCountsWhatItTookInWhenItGoes) {
  constexpr const char* kLost =
      "Messages that reached a syslog listener while no pipeline read it were lost with the listener";
  const struct {
    const char* name;
    bool tls;
    bool atStop;  // EndUnserved; otherwise a set-up without the source
  } cases[] = {
      {"TCP, a set-up without it", false, false},
      {"TCP, at the stop", false, true},
      {"TLS, at the stop", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t seen = log_->With(kLost).size();
    const int port = FreePort();
    config::Source src = c.tls ? TLS(port) : Syslog("tcp", port, "127.0.0.1");
    ASSERT_FALSE(m_->SetupFromSources({{"s", src}}));
    const int client = pivra::testing::ConnectTCP(port);
    ASSERT_GE(client, 0);
    const std::string sent = "<13>one\n<13>two\n<13>three\n";
    ASSERT_EQ(::write(client, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::shutdown(client, SHUT_WR);

    m_->TurnAwayNewClients();
    const int late = pivra::testing::ConnectTCPWithin(port, std::chrono::milliseconds(500));
    EXPECT_LT(late, 0) << "a client was admitted while turned away";
    if (late >= 0) ::close(late);

    if (c.atStop) {
      m_->EndUnserved();
    } else {
      ASSERT_FALSE(m_->SetupFromSources({}));
    }
    const auto lines = log_->With(kLost);
    if (c.tls) {
      EXPECT_EQ(lines.size(), seen);
    } else {
      ASSERT_EQ(lines.size(), seen + 1);
      EXPECT_EQ(lines.back()["sourceName"], "s");
      EXPECT_EQ(lines.back()["count"], 3);
    }
    // Closed, and the listener with it.
    char byte;
    EXPECT_LE(::recv(client, &byte, 1, 0), 0);
    ::close(client);
    EXPECT_FALSE(Connects(port));
    EXPECT_EQ(m_->GetListener("s", src).error(), sockets::ErrNoSocketStored);
  }
}

// What the kernel drops on a UDP socket is counted once, whoever reads it:
// while no run reads the socket (between two runs) the next run counts it,
// and what it drops after the last run is counted when the socket goes, in
// the same warn line; every datagram is either delivered, counted lost with
// the listener, or counted dropped, and the drops match the kernel's count.
TEST_F(SocketManagerTest, UDPDropsAreCountedOnceAcrossRunsAndAtTheEnd) {
  constexpr const char* kDropped = "Datagrams the kernel dropped on the source's socket, its receive buffer full, were lost";
  constexpr const char* kLost =
      "Messages that reached a syslog listener while no pipeline read it were lost with the listener";
  constexpr int kBurst = 1000;
  const int port = pivra::testing::FreePort(SOCK_DGRAM);
  const config::Source src = Syslog("udp", port, "127.0.0.1");
  ASSERT_FALSE(m_->SetupFromSources({{"u", src}}));
  auto index = m_->Index("u", src);
  {
    auto fd = index->GetPacketConn();
    ASSERT_TRUE(fd.has_value());
    const int size = 64 << 10;
    ASSERT_EQ(::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  }
  auto burst = [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = pivra::testing::Loopback(port);
    const std::string d = "<1>" + std::string(1000, 'd');
    for (int i = 0; i < kBurst; i++) {
      ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
                static_cast<ssize_t>(d.size()));
    }
    ::close(fd);
  };

  // Dropped while no run read the socket: the run that comes counts it.
  burst();
  const int64_t before = pivra::testing::KernelDrops(port);
  ASSERT_GT(before, 0);
  pivra::testing::Collector got;
  {
    auto source = syslog::NewUDPSyslogSource(index, nullptr, 16 << 20, 1 << 20, optional::Some<int64_t>(1), {},
                                             pivralog::Logger(log_, pivralog::Level::Info));
    pivra::testing::Running run(source, got);
    ASSERT_TRUE(got.WaitFor(kBurst - before));
    auto dropped = metrics::GetRegistry(run.Context())->Get("dropped_datagrams");
    auto meter = std::dynamic_pointer_cast<metrics::Meter>(dropped);
    ASSERT_TRUE(meter);
    for (int i = 0; i < 500 && meter->Count() < before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(meter->Count(), before);
    EXPECT_FALSE(run.Stop());
  }
  ASSERT_EQ(log_->With(kDropped).size(), 1u);
  EXPECT_EQ(log_->With(kDropped)[0]["count"], before);

  // Dropped after the last run: counted when the socket goes at the stop.
  burst();
  const int64_t after = pivra::testing::KernelDrops(port) - before;
  ASSERT_GT(after, 0);
  m_->EndUnserved();
  const auto dropLines = log_->With(kDropped);
  ASSERT_EQ(dropLines.size(), 2u);
  EXPECT_EQ(dropLines[1]["count"], after);
  EXPECT_EQ(dropLines[1]["sourceName"], "u");
  const auto lostLines = log_->With(kLost);
  ASSERT_EQ(lostLines.size(), 1u);
  EXPECT_EQ(lostLines[0]["count"].get<int64_t>() + after, kBurst);
  EXPECT_EQ(static_cast<int64_t>(got.Events().size()) + before, kBurst);
}

// A UDP socket whose receive buffer the kernel granted smaller than asked
// for (net.core.rmem_max, for a user without CAP_NET_ADMIN) says so once,
// when it is bound, with both sizes.
TEST_F(SocketManagerTest, ASmallerUDPReceiveBufferIsWarnedOf) {
  constexpr const char* kSmaller =
      "The kernel granted the UDP socket a smaller receive buffer than asked for; raise net.core.rmem_max or give the "
      "agent CAP_NET_ADMIN";
  int64_t rmemMax = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &rmemMax) != 1) rmemMax = 0;
    std::fclose(f);
  }
  if (rmemMax <= 0 || rmemMax >= (8 << 20)) GTEST_SKIP() << "net.core.rmem_max grants what is asked";
  const int port = pivra::testing::FreePort(SOCK_DGRAM);
  const config::Source src = Syslog("udp", port, "127.0.0.1");
  // Capabilities belong to a thread: this one binds without CAP_NET_ADMIN.
  Error err;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    err = m_->SetupFromSources({{"u", src}});
  }).join();
  ASSERT_FALSE(err);
  ASSERT_FALSE(m_->SetupFromSources({{"u", src}}));  // kept: said once
  const auto lines = log_->With(kSmaller);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["sourceName"], "u");
  EXPECT_EQ(lines[0]["requested"], 8 << 20);
  EXPECT_EQ(lines[0]["granted"], rmemMax);
}

}  // namespace

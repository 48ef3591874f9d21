// The debug-log sender's stop, reconfiguration and destruction from other
// threads, against endpoints that need no server of their own: a port that
// refuses and a listener that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logship/log_sender.h"

namespace pivra::logship {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pivralog::FilterFromJSON;
using pivralog::Logger;
using pivralog::Ring;

rt::Context Within(rt::Duration d) { return rt::WithTimeout(rt::Context::Background(), d).first; }

void Log(Ring& ring, std::string_view line) {
  ring.LockForWrite([&](Ring::Writer& w) { ASSERT_TRUE(w.Write(line)); });
}

// A loopback listener that takes connections into its backlog and never
// reads or answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True once a connection waits in the backlog.
  bool WaitForConnection() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
  }
  // Takes the next connection and reads its request up to the blank line,
  // as it came over the wire.
  std::string ReadRequestHead() {
    if (!WaitForConnection()) return "";
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    return head.substr(0, head.find("\r\n\r\n") + 2);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::unique_ptr<LogSender> NewSender(Ring& ring, const std::string& address) {
  auto s = NewLogSender(address, "t", ring.NewReader(), {}, {xhttp::WithAllowInsecureHTTP(true, Logger())});
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

TEST(LogSenderLifecycle, ShutdownAgainstAnEndpointThatNeverAnswersEndsByItsDeadline) {
  Ring ring;
  Log(ring, "{\"message\":\"stuck\"}\n");
  SilentListener endpoint;
  ::testing::internal::CaptureStderr();
  auto sender = NewSender(ring, endpoint.URL());
  ASSERT_TRUE(sender);
  ASSERT_TRUE(endpoint.WaitForConnection());

  auto start = Clock::now();
  EXPECT_FALSE(sender->Shutdown(Within(300ms)));
  const auto shutdownTook = Clock::now() - start;
  // The batch in flight would hold the task for its full 5 s; destroying the
  // sender abandons it instead.
  start = Clock::now();
  sender.reset();
  const auto destroyTook = Clock::now() - start;
  ::testing::internal::GetCapturedStderr();
  EXPECT_GE(shutdownTook, 300ms);
  EXPECT_LT(shutdownTook, 3s);
  EXPECT_LT(destroyTook, 3s);
}

TEST(LogSenderLifecycle, AnEmptyTokenStillSendsTheBearerWordAndBlank) {
  Ring ring;
  Log(ring, "{\"message\":\"x\"}\n");
  SilentListener endpoint;
  ::testing::internal::CaptureStderr();
  auto s = NewLogSender(endpoint.URL(), "", ring.NewReader(), {}, {xhttp::WithAllowInsecureHTTP(true, Logger())});
  ASSERT_TRUE(s);
  const std::string head = endpoint.ReadRequestHead();
  s->reset();
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
}

TEST(LogSenderLifecycle, ReconfigureAndShutdownFromManyThreadsWhileLinesArrive) {
  Ring ring;
  ::testing::internal::CaptureStderr();
  // Nothing listens on port 1: every attempt fails at once.
  auto sender = NewSender(ring, "http://127.0.0.1:1");
  ASSERT_TRUE(sender);

  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int i = 0; writing; i++) {
      Log(ring, "{\"level\":\"info\",\"message\":\"line " + std::to_string(i) + "\"}\n");
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> errors = 0;
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&, t] {
      auto filter = FilterFromJSON(t % 2 ? R"(["level", "error"])" : "");
      // A full slot makes the later callers wait for a pass or their context.
      if (sender->Reconfigure(Within(t == 0 ? 5s : 200ms), "http://127.0.0.1:" + std::to_string(1 + t), "t",
                              *filter)) {
        errors++;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(errors, 0);

  std::thread stopper([&] { EXPECT_TRUE(sender->Shutdown(Within(20s))); });
  // Called while it stops: returns once the sender has ended, at the latest.
  EXPECT_FALSE(sender->Reconfigure(Within(20s), "http://127.0.0.1:1", "t", {}));
  stopper.join();
  writing = false;
  writer.join();
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace pivra::logship

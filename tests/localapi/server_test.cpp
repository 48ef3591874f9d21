// The status API server on real sockets, read through the client library
// and, where the client cannot say it (other methods, paths, HTTP/1.0), a
// raw connection.
#include "localapi/server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "localapi/client.h"
#include "localapi/listener.h"
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/registry.h"
#include "pivralog/ring.h"
#include "rt/limits.h"
#include "support/json_log.h"
#include "support/proc.h"
#include "support/tempdir.h"

namespace pivra::localapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivra::testing::TempDir;

// A server on a Unix socket in a fresh directory, with its own ring and
// registry, running until the fixture ends.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void Start() {
    auto l = tcp_ ? ListenTCP("127.0.0.1:0") : ListenUnix(dir_.str() + "/api.sock", 0660);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = std::make_unique<Listener>(std::move(*l));
    opts_.registry = registry_;
    opts_.newRingReader = [this] { return ring_->NewReader(); };
    std::tie(ctx_, cancel_) = rt::WithCancel(rt::Context::Background());
    server_ = std::thread([this] {
      serverThread_ = ::gettid();
      served_ = Serve(ctx_, *listener_, opts_);
    });
    client_ = std::make_unique<Client>(
        *NewDialerConnectString(tcp_ ? "tcp:" + listener_->Address() : "unix:" + dir_.str() + "/api.sock", ""));
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (!server_.joinable()) return;
    cancel_();
    server_.join();
  }

  void Log(std::string_view line) {
    ring_->LockForWrite([&](pivralog::Ring::Writer& w) { ASSERT_TRUE(w.Write(line)); });
  }

  // Far more records than the socket holds, so that an answer to a client
  // that reads nothing stalls; the last is kPadEnd.
  static constexpr const char* kPadEnd = "{\"pad\":\"end\"}";
  void PadRing() {
    const std::string pad(1000, 'p');
    for (int i = 0; i < 1500; i++) Log("{\"pad\":\"" + pad + "\"}\n");
    Log(std::string(kPadEnd) + "\n");
  }

  // Every record of a single-pass /logs answer.
  std::vector<std::string> Records(std::optional<std::string> filter = std::nullopt) {
    auto s = client_->LogsStream(rt::Context::Background(), 0ms, std::move(filter));
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    std::vector<std::string> out;
    if (!s) return out;
    while (auto r = (*s)->Next()) out.push_back(*r);
    return out;
  }

  // A blocking socket, not connected yet.
  int NewSocket() const { return ::socket(tcp_ ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

  // Connects fd to the server and sends `request`; false on failure.
  bool Send(int fd, std::string_view request) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(listener_->fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    return ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  }

  // A connection that sent `request` and waits.
  int Open(std::string_view request) {
    const int fd = NewSocket();
    EXPECT_TRUE(Send(fd, request)) << std::strerror(errno);
    return fd;
  }

  // The answer to a raw request up to `until`, or up to its end.
  std::string Raw(const std::string& request, std::string_view until = {}) {
    int fd = NewSocket();
    EXPECT_TRUE(Send(fd, request)) << std::strerror(errno);
    std::string out;
    char buf[4096];
    while (until.empty() || out.find(until) == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    ::close(fd);
    return out;
  }

  // The whole answer to a raw request, up to the server's close.
  std::string RawToClose(const std::string& request) {
    const int fd = NewSocket();
    EXPECT_TRUE(Send(fd, request)) << std::strerror(errno);
    std::string out = ReadToClose(fd);
    ::close(fd);
    return out;
  }

  // Reads fd onto `got` until it holds `needle`; false when the stream
  // ended, or nothing came for 10 s, before that.
  static bool ReadUntil(int fd, std::string& got, std::string_view needle) {
    const timeval guard{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char buf[4096];
    for (ssize_t n; got.find(needle) == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(needle) != std::string::npos;
  }

  // What arrives on fd up to the server's close; a server that never closes
  // fails the read after a minute instead of hanging.
  static std::string ReadToClose(int fd) {
    const timeval guard{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

  // The answers to readers, one per speed (bytes a second), of a long
  // answer each, read at that speed up to the server's close for at most
  // `span`, and then, if `thenAtFullSpeed`, at full speed up to the close.
  std::vector<std::string> SteadyAnswers(const std::vector<size_t>& speeds, std::chrono::seconds span,
                                         bool thenAtFullSpeed);
  // Readers, one per speed (bytes a second), of a long answer each: whether
  // each was kept, after `span` at that speed, until its whole answer came,
  // read at full speed after the span.
  std::vector<bool> KeptAtSpeeds(const std::vector<size_t>& speeds, std::chrono::seconds span);

  bool tcp_ = false;  // the listener: TCP on loopback, or a Unix socket
  TempDir dir_{"localapi-server"};
  std::shared_ptr<pivralog::Ring> ring_ = std::make_shared<pivralog::Ring>();
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  std::unique_ptr<Listener> listener_;
  ServerOptions opts_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::thread server_;
  std::atomic<pid_t> serverThread_ = 0;
  Error served_;
  std::unique_ptr<Client> client_;
};

TEST_F(ServerTest, InfoAndMetrics) {
  auto info = client_->Info(rt::Context::Background());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_TRUE(info->starts_with("{\"version\":\"")) << *info;
  EXPECT_TRUE(info->ends_with("\",\"machine_id\":\"\"}")) << *info;

  auto empty = client_->Metrics(rt::Context::Background());
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(*empty, "{}");

  auto c = std::make_shared<metrics::StandardCounter>();
  c->Inc(3);
  ASSERT_FALSE(registry_->Register("x/z", c));
  ASSERT_FALSE(registry_->Register("x/y", std::make_shared<metrics::StandardGauge>()));
  auto two = client_->Metrics(rt::Context::Background());
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(*two, R"({"x":{"y":{"value":0},"z":{"count":3}}})");

  // A name that walks into the counter's value meets a number: 500.
  ASSERT_FALSE(registry_->Register("x/z/count/w", std::make_shared<metrics::StandardCounter>()));
  auto clash = client_->Metrics(rt::Context::Background());
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Message(),
            "received HTTP status 500 Internal Server Error: segment \"count\" clashed with value of type int64\n");
}

TEST_F(ServerTest, PathsAndMethods) {
  const std::string post = Raw("POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 200 OK\r\n")) << post;
  EXPECT_NE(post.find("Content-Type: application/json\r\n"), std::string::npos) << post;
  EXPECT_NE(post.find("\"machine_id\""), std::string::npos) << post;

  for (const char* path : {"/", "/info/", "/logsx", "/metrics/x"}) {
    const std::string r = Raw(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 404 Not Found\r\n")) << path << ": " << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\n404 page not found\n")) << path << ": " << r;
  }
  // Two requests on one connection.
  const std::string both = Raw("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n"
                               "Connection: close\r\n\r\n");
  size_t n = 0;
  for (size_t at = both.find("HTTP/1.1 200 OK"); at != std::string::npos; at = both.find("HTTP/1.1 200 OK", at + 1)) {
    n++;
  }
  EXPECT_EQ(n, 2u) << both;
}

// Paths are routed as decoded, whatever form the request-target takes;
// OPTIONS says which methods the API takes, for the server as a whole or
// for a path, and starts no answer of its own.
TEST_F(ServerTest, RequestTargetForms) {
  Log("{\"n\":1}\n");
  const struct {
    const char* line;    // the request line
    const char* status;  // how the answer begins
    const char* body;    // what the answer ends with; "" for no body
  } cases[] = {
      {"GET http://agent/info HTTP/1.1", "HTTP/1.1 200 OK\r\n", "\"machine_id\":\"\"}"},
      {"GET HTTP://agent:80/metrics HTTP/1.1", "HTTP/1.1 200 OK\r\n", "\r\n\r\n{}"},
      {"GET http://agent/logs?poll=0 HTTP/1.1", "HTTP/1.1 200 OK\r\n", "{\"n\":1}\n\r\n0\r\n\r\n"},
      {"GET /%69nfo HTTP/1.1", "HTTP/1.1 200 OK\r\n", "\"machine_id\":\"\"}"},
      {"GET /%6c%6F%67s?poll=0 HTTP/1.1", "HTTP/1.1 200 OK\r\n", "{\"n\":1}\n\r\n0\r\n\r\n"},
      {"GET http://agent HTTP/1.1", "HTTP/1.1 404 Not Found\r\n", "404 page not found\n"},
      {"GET /info%3Fpoll=0 HTTP/1.1", "HTTP/1.1 404 Not Found\r\n", "404 page not found\n"},
      {"GET /in%zzfo HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request\n"},
      // The query's escapes as well, whether the value is read or not.
      {"GET /logs?poll=0&filter=%ZZ HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request\n"},
      {"GET /logs?poll=%ZZ HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request\n"},
      {"GET /logs?poll=0&x=5% HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request\n"},
      {"GET /info?%4 HTTP/1.1", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request\n"},
      {"GET /logs?poll=%30 HTTP/1.1", "HTTP/1.1 200 OK\r\n", "{\"n\":1}\n\r\n0\r\n\r\n"},
      {"GET * HTTP/1.1", "HTTP/1.1 404 Not Found\r\n", "404 page not found\n"},
      {"OPTIONS * HTTP/1.1", "HTTP/1.1 204 No Content\r\n", ""},
      {"OPTIONS /info HTTP/1.1", "HTTP/1.1 204 No Content\r\n", ""},
      {"OPTIONS http://agent/logs HTTP/1.1", "HTTP/1.1 204 No Content\r\n", ""},
      {"OPTIONS /logs?poll=100 HTTP/1.1", "HTTP/1.1 204 No Content\r\n", ""},
      {"OPTIONS /nope HTTP/1.1", "HTTP/1.1 404 Not Found\r\n", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    const std::string r = RawToClose(std::string(c.line) + "\r\nHost: agent\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.starts_with(c.status)) << c.line << ": " << r;
    if (*c.body) {
      EXPECT_TRUE(r.ends_with(c.body)) << c.line << ": " << r;
    } else {
      EXPECT_TRUE(r.ends_with("\r\n\r\n")) << c.line << ": " << r;
      EXPECT_NE(r.find("\r\nAllow: GET, HEAD, POST, OPTIONS\r\n"), std::string::npos) << c.line << ": " << r;
    }
  }
}

TEST_F(ServerTest, LogsSinglePass) {
  EXPECT_TRUE(Records().empty());  // an empty ring: 200 and nothing
  Log("{\"level\":\"info\",\"message\":\"a\"}\n");
  Log("{\"level\":\"error\",\"message\":\"b\"}\n");
  Log("{\"level\":\"debug\",\"message\":\"c\"}\n");
  EXPECT_EQ(Records(), (std::vector<std::string>{"{\"level\":\"info\",\"message\":\"a\"}",
                                                 "{\"level\":\"error\",\"message\":\"b\"}",
                                                 "{\"level\":\"debug\",\"message\":\"c\"}"}));
  EXPECT_EQ(Records(""), Records());
  EXPECT_EQ(Records(R"(["level","info"])"),
            (std::vector<std::string>{"{\"level\":\"info\",\"message\":\"a\"}",
                                      "{\"level\":\"error\",\"message\":\"b\"}"}));
  // Negative periods are a single pass too; over HTTP/1.0 the body ends
  // with the connection.
  const std::string r = Raw("GET /logs?poll=-5 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.0 200 OK\r\n")) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n{\"level\":\"info\",\"message\":\"a\"}\n{\"level\":\"error\",\"message\":\"b\"}\n"
                          "{\"level\":\"debug\",\"message\":\"c\"}\n"))
      << r;
}

TEST_F(ServerTest, LogsBadParameters) {
  const struct {
    const char* query;
    const char* answer;
  } cases[] = {
      {"poll=1.5", "could not parse poll: strconv.ParseInt: parsing \"1.5\": invalid syntax\n"},
      {"poll=abc", "could not parse poll: strconv.ParseInt: parsing \"abc\": invalid syntax\n"},
      {"poll=", "could not parse poll: strconv.ParseInt: parsing \"\": invalid syntax\n"},
      {"poll=99999999999999999999", "could not parse poll: strconv.ParseInt: parsing \"99999999999999999999\": "
                                    "value out of range\n"},
      {"filter=%5B%22level%22%2C%22loud%22%5D", "could not parse filter: "},
      {"filter=nope", "could not parse filter: "},
  };
  for (const auto& c : cases) {
    const std::string r =
        Raw(std::string("GET /logs?") + c.query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.query << ": " << r;
    EXPECT_NE(r.find(std::string("\r\n\r\n") + c.answer), std::string::npos) << c.query << ": " << r;
  }
}

// A HEAD answer is the header block of the GET answer and nothing more, so
// a request behind it on the same connection is answered in order.
TEST_F(ServerTest, HeadAnswersCarryNoBody) {
  Log("{\"n\":1}\n");
  const std::string next = "GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string info = RawToClose(next);
  ASSERT_TRUE(info.starts_with("HTTP/1.1 200 OK\r\n")) << info;
  const struct {
    const char* rest;  // the request after its method
    bool closes;       // the answer ends the connection
  } cases[] = {
      {"/info HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"/metrics HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"/nope HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"/logs?poll=0 HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"/logs HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"/logs?poll=abc HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"/logs?poll=0 HTTP/1.0\r\n\r\n", true},
      {"/info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true},
  };
  for (const auto& c : cases) {
    std::string get = Raw(std::string("GET ") + c.rest, "\r\n\r\n");
    ASSERT_NE(get.find("\r\n\r\n"), std::string::npos) << c.rest << ": " << get;
    get.resize(get.find("\r\n\r\n") + 4);
    const std::string head = RawToClose(std::string("HEAD ") + c.rest + (c.closes ? "" : next));
    EXPECT_EQ(head, get + (c.closes ? "" : info)) << c.rest;
  }
}

TEST_F(ServerTest, LogsFollowAndLongRecords) {
  Log("{\"n\":1}\n");
  // poll=20 polls at the 100 ms floor; the reader goes on after what it sent.
  auto s = client_->LogsStream(rt::Context::Background(), 20ms, std::nullopt);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ((*s)->Next(), "{\"n\":1}");
  // Longer than the pass buffer and than the old 64 KiB line limit.
  const std::string big = "{\"big\":\"" + std::string(3 * kLogsBufferSize, 'x') + "\"}";
  Log(big + "\n");
  Log("{\"n\":2}\n");
  EXPECT_TRUE((*s)->Next() == big);
  EXPECT_EQ((*s)->Next(), "{\"n\":2}");
  // Periods beyond what nanoseconds hold are capped: still a follower.
  for (const char* poll : {"9223372036854775807", "9223372036854"}) {
    const std::string r = Raw(std::string("GET /logs?poll=") + poll + " HTTP/1.1\r\nHost: x\r\n\r\n", "{\"n\":2}\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << poll;
    EXPECT_NE(r.find("{\"n\":2}\n"), std::string::npos) << poll;
  }
  // The end of the server ends the stream, in full: nothing was lost.
  Stop();
  EXPECT_FALSE(served_) << served_.Message();
  EXPECT_EQ((*s)->Next(), std::nullopt);
  EXPECT_FALSE((*s)->Err()) << (*s)->Err().Message();
  // Closing the listener removes its socket file.
  EXPECT_TRUE(fs::exists(dir_.path() / "api.sock"));
  listener_.reset();
  EXPECT_FALSE(fs::exists(dir_.path() / "api.sock"));
}

// (The end-to-end test follows with 100 clients while the agent delivers.)
TEST_F(ServerTest, ManyFollowers) {
  constexpr int kClients = 20;
  std::vector<std::unique_ptr<LogStream>> streams;
  for (int i = 0; i < kClients; i++) {
    auto s = client_->LogsStream(rt::Context::Background(), 100ms, std::nullopt);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    streams.push_back(std::move(*s));
  }
  Log("{\"n\":1}\n");
  for (auto& s : streams) EXPECT_EQ(s->Next(), "{\"n\":1}");
  // A stream dropped by its client ends its answer; the rest still follow.
  streams.resize(kClients / 2);
  Log("{\"n\":2}\n");
  for (auto& s : streams) EXPECT_EQ(s->Next(), "{\"n\":2}");
}

// `s` as a query value: what the query would read otherwise is escaped,
// the rest sent as is, as clients do, so a long filter stays within the
// request line's limit.
std::string QueryEscaped(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c > ' ' && c < 0x7f && !std::strchr("%&+#", c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// ---- Connections on one loop: limits, deadlines, refusals

// The soft open-file limit, set for a test and restored after it.
class SoftFileLimit {
 public:
  SoftFileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SoftFileLimit() { Restore(); }
  void Restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool Set(rlim_t soft) {
    rlimit rl = saved_;
    rl.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
  }
  rlim_t Hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
};

// Under a soft limit of 64 open files (or the fixture's SoftLimit), so that
// the server's cap is small enough for a test to fill.
class ServerCapTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(limit_.Set(SoftLimit()));
    cap_ = rt::CurrentDescriptorBudget().statusAPI;
    ASSERT_GE(cap_, 4u);
  }
  virtual rlim_t SoftLimit() const { return 64; }

  SoftFileLimit limit_;
  uint64_t cap_ = 0;
};

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) n++;
  return n;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// What a read of fd gives within a few seconds: the byte count, 0 at the
// end of the stream, -1 when nothing came (or on a reset).
ssize_t ReadSome(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  return ::read(fd, buf, sizeof buf);
}

// Whether fd shows data or its end within `ms`.
bool Stirs(int fd, int ms) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Whether the stream ends within a few seconds after whatever answer
// arrives first.
bool ClosesAfterItsAnswer(int fd) {
  ssize_t n;
  while ((n = ReadSome(fd)) > 0) {
  }
  return n == 0;
}

// The server sees that bytes of an answer left for its client at a look
// every second: clients whose reads stopped this far apart are told apart
// by the time of their last progress.
constexpr auto kStallsApart = 2500ms;

// The first bytes that arrive on fd within a few seconds; "" for none.
std::string FirstBytes(int fd) {
  if (!Stirs(fd, 5000)) return "";
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The CPU seconds a thread of this process has used; -1 when it is gone.
double ThreadCPUSeconds(pid_t tid) {
  return pivra::testing::StatCPUSeconds("/proc/self/task/" + std::to_string(tid) + "/stat");
}

// A filter that is valid but costly and matches nothing makes a pass over
// the ring take long (here a second or more). The passes give the server's
// one thread back a slice at a time, so /info answers beside 40 of them;
// and they stop once their clients have gone, which leaves the thread idle.
TEST_F(ServerTest, CostlyFiltersShareTheThread) {
  const std::string pad(1000, 'p');
  for (int i = 0; i < 4000; i++) Log("{\"message\":\"" + pad + "\"}\n");
  // 30 branches, each scanning the whole message of each record, sent as
  // is. (A record costs little, so a slow build's turns stay short.)
  std::string filter = "[\"or\"";
  for (int i = 0; i < 30; i++) filter += ",[\"fieldRegex\",\"message\",\"(x|q)" + std::to_string(i) + "\"]";
  filter += "]";
  const std::string request = "GET /logs?poll=0&filter=" + filter + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<int> costly;
  for (int i = 0; i < 40; i++) costly.push_back(Open(request));
  std::this_thread::sleep_for(200ms);

  auto start = std::chrono::steady_clock::now();
  auto info = client_->Info(rt::Context::Background());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  auto waited = std::chrono::steady_clock::now() - start;
  std::cout << "/info beside 40 costly filters: " << std::chrono::duration<double>(waited).count() << " s\n";
  EXPECT_LT(waited, 5s);

  for (int fd : costly) ::close(fd);
  start = std::chrono::steady_clock::now();
  info = client_->Info(rt::Context::Background());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Their passes would take the thread for many seconds more: it falls
  // idle soon instead.
  bool idle = false;
  for (int i = 0; i < 20 && !idle; i++) {
    const double before = ThreadCPUSeconds(serverThread_);
    ASSERT_GE(before, 0) << "no CPU time read for the server thread";
    std::this_thread::sleep_for(500ms);
    idle = ThreadCPUSeconds(serverThread_) - before < 0.1;
  }
  EXPECT_TRUE(idle) << "the server thread is still busy";
}

// A filter of `n` patterns on the field "m", any of which may match.
std::string AnyOf(std::string_view pattern, int n) {
  std::string f = R"(["or")";
  for (int i = 0; i < n; i++) f += R"(,["fieldRegex","m",")" + std::string(pattern) + R"("])";
  return f + "]";
}

// Building a filter is bounded: a pattern over its own limit, or patterns
// over the filter's budget, refuse it with 400 at once (among them 200
// patterns that would each take most of a second to build), and a filter
// within the budget builds a pattern per turn of the loop, so /info answers
// beside 40 clients whose costliest filters are being built. Those are more
// than the budget of all filters holds at once: the ones that fit it alone
// wait their turn and are served, and only the ones at fault get 400.
TEST_F(ServerTest, FilterBuildsAreBounded) {
  Log("{\"m\":\"Sent debug logs.\"}\n");
  const std::string huge = AnyOf(R"(\\pL{400})", 200);
  const std::string heaviest = AnyOf("[^a]{1000}[^b]{1000}", 8);
  const std::string over = AnyOf("[^a]{1000}[^b]{1000}", 9);
  auto request = [](const std::string& filter) {
    return "GET /logs?poll=0&filter=" + QueryEscaped(filter) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  };
  std::vector<int> costly;
  for (int i = 0; i < 20; i++) {
    costly.push_back(Open(request(huge)));
    costly.push_back(Open(request(heaviest)));
  }
  const auto start = std::chrono::steady_clock::now();
  auto info = client_->Info(rt::Context::Background());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  const auto waited = std::chrono::steady_clock::now() - start;
  std::cout << "/info beside 40 costly filter builds: " << std::chrono::duration<double>(waited).count() << " s\n";
  EXPECT_LT(waited, 5s);
  for (size_t i = 0; i < costly.size(); i++) {
    const std::string r = ReadToClose(costly[i]);
    ::close(costly[i]);
    if (i % 2 == 0) {
      EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << i << ": " << r.substr(0, 300);
      EXPECT_TRUE(r.ends_with("could not parse filter: pattern needs more than 1048576 bytes of memory\n"))
          << i << ": " << r.substr(0, 300);
    } else {
      EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << r.substr(0, 300);
      EXPECT_TRUE(r.ends_with("\r\n\r\n0\r\n\r\n")) << i << ": " << r.substr(0, 300);
    }
  }

  const struct {
    std::string filter;
    std::string status;
    std::string end;
  } cases[] = {
      {huge, "HTTP/1.1 400 Bad Request\r\n", "\r\n\r\ncould not parse filter: pattern needs more than 1048576 bytes of memory\n"},
      {over, "HTTP/1.1 400 Bad Request\r\n",
       "\r\n\r\ncould not parse filter: patterns need more than 8388608 bytes of memory in all\n"},
      {heaviest, "HTTP/1.1 200 OK\r\n", "\r\n\r\n0\r\n\r\n"},
      {AnyOf("^Sent", 200), "HTTP/1.1 200 OK\r\n", "{\"m\":\"Sent debug logs.\"}\n\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string r = RawToClose(request(c.filter));
    EXPECT_TRUE(r.starts_with(c.status)) << c.filter.substr(0, 60) << ": " << r.substr(0, 300);
    EXPECT_TRUE(r.ends_with(c.end)) << c.filter.substr(0, 60) << ": " << r.substr(0, 300);
  }
}

// Followers with costly filters hold at most half of what all filters may
// (12 of 8 MiB each): one-shot answers with such filters, many more at once
// than the rest holds, keep being served in turn beside them. A follower
// beyond that share waits its turn for a while and is then answered 503,
// as the server being busy, never 400.
TEST_F(ServerTest, CostlyFiltersAreServedInTurn) {
  Log("{\"m\":\"Sent debug logs.\"}\n");
  const std::string filter = QueryEscaped(AnyOf("a{600}", 8));
  const std::string follow = "GET /logs?poll=100&filter=" + filter + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> followers;
  for (int i = 0; i < 12; i++) {
    followers.push_back(Open(follow));
    std::string got;
    EXPECT_TRUE(ReadUntil(followers.back(), got, "\r\n\r\n") && got.starts_with("HTTP/1.1 200 OK\r\n")) << i << got;
  }
  const int beyond = Open(follow);
  std::vector<int> once;
  for (int i = 0; i < 30; i++) {
    once.push_back(Open("GET /logs?poll=0&filter=" + filter + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  for (size_t i = 0; i < once.size(); i++) {
    const std::string r = ReadToClose(once[i]);
    ::close(once[i]);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << r.substr(0, 300);
    EXPECT_TRUE(r.ends_with("\r\n\r\n0\r\n\r\n")) << i << ": " << r.substr(0, 300);
  }
  std::string busy;
  ReadUntil(beyond, busy, "later\n");
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
  EXPECT_TRUE(busy.ends_with("\r\n\r\nserver busy: other log filters hold the memory for filters, try again later\n"))
      << busy;
  ::close(beyond);
  for (int fd : followers) ::close(fd);
}

// Clients that send a request's header promising a body and then nothing:
// the server keeps no thread for any of them, and answers others at once.
TEST_F(ServerTest, StalledClientsHoldNoThreads) {
  constexpr size_t kWanted = 3000;
  SoftFileLimit limit;
  // Each client takes a descriptor here and one in the server.
  const rlim_t soft = std::min<rlim_t>(limit.Hard(), OpenDescriptors() + 2 * kWanted + 256);
  ASSERT_TRUE(limit.Set(soft));
  const size_t room = soft > OpenDescriptors() + 256 ? (soft - OpenDescriptors() - 256) / 2 : 0;
  const size_t clients = std::min(kWanted, room);
  if (clients < 200) GTEST_SKIP() << "the open-file limit allows only " << clients << " clients";

  // One answer first: whatever starts on the first request (the log's own
  // thread, say) is there before the count.
  ASSERT_TRUE(client_->Info(rt::Context::Background()).has_value());
  const size_t before = ThreadCount();
  std::vector<int> stalled;
  for (size_t i = 0; i < clients; i++) {
    stalled.push_back(Open("POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  }
  auto info = client_->Info(rt::Context::Background());
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_TRUE(info->starts_with("{\"version\":")) << *info;
  EXPECT_LE(ThreadCount(), before) << clients << " stalled clients";
  // Past the cap the oldest stalled ones made room for the newer.
  EXPECT_EQ(ReadSome(stalled.front()), 0);
  for (int fd : stalled) ::close(fd);
}

// At its cap the server closes the oldest connection still reading its
// request for a new client, once it has read for a second, or the one whose
// write has made no progress longest; followers that read count but are
// never closed for one.
TEST_F(ServerCapTest, CapClosesOldestReadingConnection) {
  const int oldest = Open("GET /info HTTP/1.1\r\n");
  auto follower = client_->LogsStream(rt::Context::Background(), 100ms, std::nullopt);
  ASSERT_TRUE(follower.has_value()) << follower.error().Message();
  std::vector<int> readers;
  while (readers.size() + 2 < cap_) readers.push_back(Open("GET /info HTTP/1.1\r\nHost: x\r\n"));
  // The next takes the place of the oldest reader.
  const std::string r = Raw("GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_EQ(ReadSome(oldest), 0);
  for (int fd : readers) EXPECT_FALSE(Stirs(fd, 0));
  Log("{\"n\":1}\n");
  EXPECT_EQ((*follower)->Next(), "{\"n\":1}");
  ::close(oldest);
  for (int fd : readers) ::close(fd);

  // Followers that read fill half the cap and one-shot answers to clients
  // that read nothing the rest: a new client waits until the oldest of
  // those has written nothing for a second, and takes its place.
  PadRing();
  std::vector<std::unique_ptr<LogStream>> followers;
  followers.push_back(std::move(*follower));
  while (followers.size() < cap_ / 2) {
    auto s = client_->LogsStream(rt::Context::Background(), 100ms, std::nullopt);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    followers.push_back(std::move(*s));
  }
  for (auto& f : followers) {
    std::optional<std::string> r;
    while ((r = f->Next()) && *r != kPadEnd) {
    }
    ASSERT_EQ(r, kPadEnd);
  }
  std::vector<int> stalled;
  while (followers.size() + stalled.size() < cap_) {
    stalled.push_back(Open("GET /logs?poll=0 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(FirstBytes(stalled.back()).starts_with("HTTP/1.1 200 OK\r\n"));
    // The first stalls well before the others.
    if (stalled.size() == 1) std::this_thread::sleep_for(kStallsApart);
  }
  const int waiting = Open("GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = FirstBytes(waiting);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  ::close(waiting);
  EXPECT_TRUE(ClosesAfterItsAnswer(stalled.front()));
  for (int fd : stalled) ::close(fd);
  Log("{\"n\":2}\n");
  for (auto& f : followers) {
    std::optional<std::string> r;
    while ((r = f->Next()) && *r != "{\"n\":2}") {
    }
    EXPECT_EQ(r, "{\"n\":2}");
  }
}

// Followers whose clients read nothing fill half the cap and one-shot
// answers to such clients the rest: the follower whose write has made no
// progress longest makes room for a new client after a second, and its
// place among the followers comes free with it.
TEST_F(ServerCapTest, FollowersThatReadNothingMakeRoomAtTheCap) {
  PadRing();
  const std::string follow = "GET /logs?poll=100 HTTP/1.1\r\nHost: x\r\n\r\n";
  // The first follower stalls well before the others.
  std::vector<int> stalled{Open(follow)};
  EXPECT_TRUE(FirstBytes(stalled.front()).starts_with("HTTP/1.1 200 OK\r\n"));
  std::this_thread::sleep_for(kStallsApart);
  while (stalled.size() < cap_ / 2) stalled.push_back(Open(follow));
  while (stalled.size() < cap_) stalled.push_back(Open("GET /logs?poll=0 HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (size_t i = 1; i < stalled.size(); i++) EXPECT_TRUE(FirstBytes(stalled[i]).starts_with("HTTP/1.1 200 OK\r\n"));
  const int next = Open(follow);
  const std::string answer = FirstBytes(next);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(ClosesAfterItsAnswer(stalled.front()));
  ::close(next);
  for (int fd : stalled) ::close(fd);
}

// Below the cap too, an answer whose client reads nothing ends once none
// of it could be written for 10 s, a follower's stream as well, which frees
// its place among the followers; a follower waiting for new records is not
// writing and stays.
TEST_F(ServerCapTest, AnswersThatWriteNothingFor10SecondsEnd) {
  PadRing();
  auto idle = client_->LogsStream(rt::Context::Background(), 100ms, std::nullopt);
  ASSERT_TRUE(idle.has_value()) << idle.error().Message();
  std::optional<std::string> r;
  while ((r = (*idle)->Next()) && *r != kPadEnd) {
  }
  ASSERT_EQ(r, kPadEnd);

  const auto start = std::chrono::steady_clock::now();
  std::vector<int> stalled;
  while (stalled.size() + 1 < cap_ / 2) stalled.push_back(Open("GET /logs?poll=100 HTTP/1.1\r\nHost: x\r\n\r\n"));
  stalled.push_back(Open("GET /logs?poll=0 HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int fd : stalled) EXPECT_TRUE(FirstBytes(fd).starts_with("HTTP/1.1 200 OK\r\n"));
  const std::string follow = "GET /logs?poll=100 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string refused = RawToClose(follow);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  std::string admitted;
  while (!admitted.starts_with("HTTP/1.1 200 OK\r\n") && std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(250ms);
    admitted = Raw(follow, "\r\n\r\n");
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(admitted.starts_with("HTTP/1.1 200 OK\r\n")) << admitted;
  EXPECT_GE(waited, 9s);
  EXPECT_LE(waited, 15s);
  // Reading would be progress: each is seen closed before its answer is
  // read.
  for (size_t i = 0; i < stalled.size(); i++) {
    pollfd p{stalled[i], POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << i;
    EXPECT_TRUE(ClosesAfterItsAnswer(stalled[i])) << i;
  }
  for (int fd : stalled) ::close(fd);
  Log("{\"n\":2}\n");
  EXPECT_EQ((*idle)->Next(), "{\"n\":2}");
}

// What a client that reads fd at most `bytesPerSecond` gets of its answer
// up to the server's close, in at most `limit` (the answer may still go on
// then) or until `stop` is set.
std::string ReadSteadily(int fd, size_t bytesPerSecond, std::chrono::seconds limit = 120s,
                         const std::atomic<bool>* stop = nullptr) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  std::string out;
  char buf[4096];
  while (steady_clock::now() - start < limit && !(stop && *stop)) {
    const auto allowed = static_cast<size_t>(duration<double>(steady_clock::now() - start).count() * bytesPerSecond);
    if (out.size() < allowed) {
      const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, allowed - out.size()), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return out;
}

std::vector<std::string> ServerTest::SteadyAnswers(const std::vector<size_t>& speeds, std::chrono::seconds span,
                                                   bool thenAtFullSpeed) {
  std::vector<int> fds;
  for (size_t i = 0; i < speeds.size(); i++) {
    fds.push_back(Open("GET /logs?poll=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  std::vector<std::string> answers(speeds.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < speeds.size(); i++) {
    threads.emplace_back([&, i] {
      answers[i] = ReadSteadily(fds[i], speeds[i], span);
      if (thenAtFullSpeed) answers[i] += ReadToClose(fds[i]);
    });
  }
  for (auto& th : threads) th.join();
  for (int fd : fds) ::close(fd);
  return answers;
}

// Clients that read slowly but steadily make progress whenever any bytes
// of their answers leave the server, even while their sockets do not show
// writable for seconds at a time: with every place taken, none is ended
// for a stall, and each gets its whole answer.
TEST_F(ServerCapTest, SteadyReadersGetTheWholeAnswer) {
  const std::string pad(1000, 'p');
  for (int i = 0; i < 320; i++) Log("{\"pad\":\"" + pad + "\"}\n");
  Log(std::string(kPadEnd) + "\n");
  const struct {
    const char* name;
    size_t bytesPerSecond;
    size_t clients;
  } cases[] = {
      {"8 KiB/s", 8 << 10, 1},
      {"16 KiB/s", 16 << 10, 1},
      {"64 KiB/s, taking the rest of the places", 64 << 10, cap_ - 2},
  };
  std::vector<const char*> names;
  std::vector<size_t> speeds;
  for (const auto& c : cases) {
    names.insert(names.end(), c.clients, c.name);
    speeds.insert(speeds.end(), c.clients, c.bytesPerSecond);
  }
  const std::vector<std::string> answers = SteadyAnswers(speeds, 120s, /*thenAtFullSpeed=*/false);
  for (size_t i = 0; i < answers.size(); i++) {
    const std::string& a = answers[i];
    EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << names[i] << ": " << a.substr(0, 200);
    EXPECT_TRUE(a.ends_with(std::string(kPadEnd) + "\n\r\n0\r\n\r\n"))
        << names[i] << ": " << a.size() << " bytes, ending " << a.substr(a.size() - std::min<size_t>(a.size(), 40));
  }
}

std::vector<bool> ServerTest::KeptAtSpeeds(const std::vector<size_t>& speeds, std::chrono::seconds span) {
  const std::vector<std::string> answers = SteadyAnswers(speeds, span, /*thenAtFullSpeed=*/true);
  std::vector<bool> kept;
  for (size_t i = 0; i < speeds.size(); i++) {
    kept.push_back(answers[i].ends_with(std::string(kPadEnd) + "\n\r\n0\r\n\r\n"));
    std::cout << speeds[i] << " B/s: " << (kept.back() ? "kept" : "cut") << " (" << answers[i].size() << " bytes)\n";
  }
  return kept;
}

// The slowest steady reader the stall rule keeps, on each listener, beside
// one at a quarter of its speed, which is not kept. Bytes leave a Unix
// socket a write piece (4 KiB) at a time, and loopback TCP a window's
// opening (64 KiB) at a time: a reader at the floor shows progress every
// 4 s, well within every 10 s also on a loaded machine, and is still served
// after two and a half of them; one at a quarter of it shows none for 16 s.
TEST_F(ServerTest, SlowestKeptReaderOnAUnixSocket) {
  PadRing();
  EXPECT_EQ(KeptAtSpeeds({256, 1024}, 25s), (std::vector<bool>{false, true}));
}

class ServerTCPTest : public ServerTest {
 protected:
  void SetUp() override {
    tcp_ = true;
    Start();
  }
};

// Without chunks (HTTP/1.0) the close is the end of the body: an answer
// cut short, here by the server's stop, ends with a reset, so that its
// client does not take it for whole; a follower between passes, whose
// records are whole, ends with the close. (A Unix socket has no reset.)
TEST_F(ServerTCPTest, CutBodiesWithoutChunksEndWithAReset) {
  PadRing();
  const int follower = Open("GET /logs?poll=100 HTTP/1.0\r\n\r\n");
  std::string followed;
  ASSERT_TRUE(ReadUntil(follower, followed, kPadEnd));
  // More than the sockets between hold: the pass waits for its client.
  const int cut = Open("GET /logs?poll=0 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(Stirs(cut, 5000));
  Stop();
  const timeval guard{10, 0};
  ::setsockopt(cut, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(cut, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
  followed += ReadToClose(follower);
  EXPECT_TRUE(followed.ends_with(std::string(kPadEnd) + "\n"));
  ::close(cut);
  ::close(follower);
}

TEST_F(ServerTCPTest, SlowestKeptReaderOverTCP) {
  PadRing();
  EXPECT_EQ(KeptAtSpeeds({4096, 16384}, 25s), (std::vector<bool>{false, true}));
}

// A one-shot answer holds the records the ring held at its start (or
// fewer, once the log overtakes its reader) and then ends, however fast the
// log grows meanwhile and however slowly its client reads.
TEST_F(ServerTest, OneShotAnswersEndWhateverTheLogDoes) {
  int round = 0;
  for (const char* request : {"GET /logs?poll=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET /logs?poll=-1 HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    const std::string lateKey = "late" + std::to_string(round++);
    PadRing();
    const int fd = Open(request);
    std::string head;
    ASSERT_TRUE(ReadUntil(fd, head, "\r\n\r\n"));
    // 1 KiB records at several MiB/s, for 8 s at most.
    std::atomic<bool> stop = false;
    std::thread log([&] {
      const std::string late = "{\"" + lateKey + "\":\"" + std::string(1000, 'l') + "\"}\n";
      for (int i = 0; i < 40000 && !stop; i++) {
        Log(late);
        if (i % 8 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    const std::string body = head + ReadSteadily(fd, 1 << 20, 30s);
    const bool ended = Stirs(fd, 0);
    stop = true;
    log.join();
    ::close(fd);
    EXPECT_TRUE(ended) << body.size() << " bytes, still going";
    EXPECT_EQ(body.find(lateKey), std::string::npos) << body.size() << " bytes";
    const std::string end = std::string(request).find("HTTP/1.1") != std::string::npos ? "}\n\r\n0\r\n\r\n" : "}\n";
    EXPECT_TRUE(body.ends_with(end)) << body.size() << " bytes, ending " << body.substr(body.size() - std::min<size_t>(body.size(), 40));
  }
}

// Readers of long one-shot answers that read steadily, but slowly, take
// every place: short requests wait only until the answer held longest has
// been held 2 s, which makes room for one of them, the next held longest
// for the next, and so on. The clients whose answers gave way see them cut
// (no last chunk); the others read on to the end.
TEST_F(ServerCapTest, LongAnswersGiveWayToShortRequests) {
  PadRing();
  const std::string v11 = "GET /logs?poll=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<int> readers{Open(v11), Open(v11), Open(v11)};
  for (int fd : readers) EXPECT_TRUE(Stirs(fd, 5000));
  // The first three are held well before the rest.
  std::this_thread::sleep_for(500ms);
  while (readers.size() < cap_) readers.push_back(Open(v11));
  std::atomic<bool> stop = false;
  std::vector<std::string> reads(readers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < readers.size(); i++) {
    threads.emplace_back([&, i] { reads[i] = ReadSteadily(readers[i], 16 << 10, 60s, &stop); });
  }
  const struct {
    const char* request;
    const char* body;  // how the answer ends
  } shorts[] = {
      {"GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "\"}"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "{}"},
      {"GET /logs?poll=0&filter=%5B%22fieldRegex%22%2C%22pad%22%2C%22end%22%5D HTTP/1.1\r\nHost: x\r\n"
       "Connection: close\r\n\r\n",
       "{\"pad\":\"end\"}\n\r\n0\r\n\r\n"},
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> waiting;
  for (const auto& c : shorts) waiting.push_back(Open(c.request));
  for (size_t i = 0; i < waiting.size(); i++) {
    const std::string r = ReadToClose(waiting[i]);
    const auto waited = std::chrono::steady_clock::now() - start;
    std::cout << "short request " << i << " answered after " << std::chrono::duration<double>(waited).count()
              << " s\n";
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_TRUE(r.ends_with(shorts[i].body)) << r;
    EXPECT_LT(waited, 5s);
    ::close(waiting[i]);
  }
  stop = true;
  for (auto& t : threads) t.join();
  // Each short request took the place of one reader at most (one that
  // found a place left by another needed none): what had reached those
  // readers before their answers gave way ends with no last chunk. The
  // rest, read to the end, are whole.
  size_t cut = 0;
  for (size_t i = 0; i < readers.size(); i++) {
    const std::string whole = reads[i] + ReadToClose(readers[i]);
    ::close(readers[i]);
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << i;
    if (whole.ends_with(std::string(kPadEnd) + "\n\r\n0\r\n\r\n")) continue;
    cut++;
    EXPECT_FALSE(whole.ends_with("\r\n0\r\n\r\n")) << i;
  }
  EXPECT_GE(cut, 1u);
  EXPECT_LE(cut, 3u);
}

// Clients that loop short requests on kept-alive connections take every
// place: none of them is ever stalled, so while a new client waits the next
// answer on one of them says "Connection: close" and ends it. A new client
// is answered within 5 s, again and again, and the loopers, which connect
// again when closed, are answered 200 throughout.
TEST_F(ServerCapTest, KeptAliveClientsMakeRoomAtTheCap) {
  const std::string info = "GET /info HTTP/1.1\r\nHost: x\r\n\r\n";
  // One answer on a kept-alive connection: its head and its body of
  // Content-Length bytes; "" when the connection ended first.
  auto readAnswer = [](int fd) -> std::string {
    std::string got;
    if (!ReadUntil(fd, got, "\r\n\r\n")) return "";
    const size_t headEnd = got.find("\r\n\r\n") + 4;
    const size_t at = got.find("\r\nContent-Length: ");
    if (at == std::string::npos || at > headEnd) return "";
    const size_t length = std::stoul(got.substr(at + 18));
    char buf[4096];
    while (got.size() < headEnd + length) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, headEnd + length - got.size()));
      if (n <= 0) return "";
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  std::atomic<bool> stop = false;
  std::atomic<size_t> answered = 0, closedForOthers = 0, failed = 0;
  std::vector<std::thread> loopers;
  for (size_t i = 0; i < cap_; i++) {
    loopers.emplace_back([&] {
      while (!stop) {
        const int fd = Open(info);
        for (;;) {
          const std::string a = readAnswer(fd);
          if (!a.starts_with("HTTP/1.1 200 OK\r\n")) {
            if (!stop) failed++;
            break;
          }
          answered++;
          if (a.find("\r\nConnection: close\r\n") != std::string::npos) {
            closedForOthers++;
            break;
          }
          if (stop || ::send(fd, info.data(), info.size(), MSG_NOSIGNAL) != ssize_t(info.size())) break;
        }
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; i++) {
    const auto start = std::chrono::steady_clock::now();
    const std::string r = RawToClose("GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto waited = std::chrono::steady_clock::now() - start;
    std::cout << "/info beside " << cap_ << " kept-alive loopers: " << std::chrono::duration<double>(waited).count()
              << " s\n";
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << r;
    EXPECT_LT(waited, 5s) << i;
  }
  stop = true;
  for (auto& t : loopers) t.join();
  EXPECT_GE(closedForOthers, 3u);
  EXPECT_GT(answered, closedForOthers);
  EXPECT_EQ(failed, 0u);
}

// Clients that have connected and whose requests are still on their way
// fill the cap: the next clients wait in the backlog, and none of the
// first is closed for them; once the requests arrive all are answered.
TEST_F(ServerTest, ClientsAtTheCapWhoseRequestsAreOnTheirWayAreKept) {
  SoftFileLimit limit;
  ASSERT_TRUE(limit.Set(256));
  const uint64_t cap = rt::CurrentDescriptorBudget().statusAPI;
  ASSERT_EQ(cap, 32u);
  // The server takes them in order: the first fill the cap, the rest wait
  // behind them, and a server that took a silent client for a stalled one
  // would close the first for them at once.
  std::vector<int> clients;
  while (clients.size() < 2 * cap) clients.push_back(Open(""));
  EXPECT_FALSE(Stirs(clients.front(), 200));

  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (int fd : clients) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  for (size_t i = 0; i < clients.size(); i++) {
    const std::string answer = ReadToClose(clients[i]);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << answer;
    ::close(clients[i]);
  }
}

// Clients that send part of a request and then wait (and one kept alive
// idle after its answer) each hold their place for a second, then give it
// up to the next client: a client behind three caps' worth of them is
// served once three rounds have made way, and those in front were closed.
TEST_F(ServerCapTest, StalledClientsGiveWayACapAtATime) {
  const auto closes = ClosesAfterItsAnswer;
  const int idle = Open("GET /info HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(FirstBytes(idle).starts_with("HTTP/1.1 200 OK\r\n"));
  std::vector<int> stalled;
  while (stalled.size() + 1 < 3 * cap_) stalled.push_back(Open("GET /info HTTP/1.1\r\nHost: x\r\n"));
  const auto start = std::chrono::steady_clock::now();
  auto info = client_->Info(rt::Context::Background());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  // Every place turned over at most once a second: three rounds of
  // stalled clients, the first of which was in place at the start, took
  // two seconds at least.
  EXPECT_GE(waited, 2s);
  EXPECT_TRUE(closes(idle));
  for (size_t i = 0; i + 1 < 2 * cap_; i++) EXPECT_TRUE(closes(stalled[i])) << i;
  ::close(idle);
  for (int fd : stalled) ::close(fd);
}

// Followers that read never make room for a new client, so at most half
// the cap follow; the next is refused at once and one-shot requests still find
// room while the followers stay.
TEST_F(ServerCapTest, FollowersTakeAtMostHalfTheCap) {
  Log("{\"n\":1}\n");
  std::vector<std::unique_ptr<LogStream>> followers;
  while (followers.size() < cap_ / 2) {
    auto s = client_->LogsStream(rt::Context::Background(), 100ms, std::nullopt);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ((*s)->Next(), "{\"n\":1}");
    followers.push_back(std::move(*s));
  }
  const struct {
    const char* request;
    const char* status;  // "" for the follower's refusal
  } cases[] = {
      {"GET /logs?poll=100 HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"GET /logs HTTP/1.1\r\nHost: x\r\n\r\n", ""},  // the default follows
      {"GET /logs?poll=100 HTTP/1.0\r\n\r\n", ""},
      {"GET /logs?poll=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /logs?poll=-5 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET /logs?poll=x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    const std::string r = RawToClose(c.request);
    if (*c.status) {
      EXPECT_TRUE(r.starts_with(c.status)) << c.request << r;
      continue;
    }
    const std::string version = std::string(c.request).find("HTTP/1.0") != std::string::npos ? "1.0" : "1.1";
    EXPECT_TRUE(r.starts_with("HTTP/" + version + " 503 Service Unavailable\r\n")) << c.request << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << c.request << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\ntoo many log followers\n")) << c.request << r;
  }
  // A HEAD request never follows: it gets the headers of a one-shot answer.
  for (const char* poll : {"", "?poll=1"}) {
    const std::string head = RawToClose(std::string("HEAD /logs") + poll + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << poll << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << poll << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << poll << head;
  }
  auto more = client_->LogsStream(rt::Context::Background(), 100ms, std::nullopt);
  EXPECT_FALSE(more.has_value());
  auto info = client_->Info(rt::Context::Background());
  EXPECT_TRUE(info.has_value()) << info.error().Message();

  // The followers kept their answers; one that leaves frees its place.
  Log("{\"n\":2}\n");
  for (auto& f : followers) EXPECT_EQ(f->Next(), "{\"n\":2}");
  followers.pop_back();
  std::string r;
  for (int i = 0; i < 100 && !r.starts_with("HTTP/1.1 200 OK\r\n"); i++) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    r = Raw("GET /logs?poll=100 HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n");
  }
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
}

// Each case on a Unix socket and on a TCP listener (where a client that
// closed looks like one that shut only its sending side until a write
// fails), under a soft limit of 256 open files: a cap of 32.
class ServerListenersTest : public ServerCapTest, public ::testing::WithParamInterface<bool> {
 protected:
  ServerListenersTest() { tcp_ = GetParam(); }
  rlim_t SoftLimit() const override { return 256; }
};

INSTANTIATE_TEST_SUITE_P(Listeners, ServerListenersTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "TCP" : "Unix"; });

// A client that shuts its sending side once its request is sent still
// reads: it gets its whole answer, whose end (the close in HTTP/1.0, the
// last chunk in HTTP/1.1) says it is whole, however long the passes take.
// (Followers end there: FollowersEndWhenTheirClientsCloseOrHalfClose.)
TEST_P(ServerListenersTest, HalfClosedClientsGetTheirWholeAnswer) {
  PadRing();
  // Costly, so that the pass takes many turns of the loop; it keeps every
  // record.
  std::string json = "[\"or\"";
  for (int i = 0; i < 30; i++) json += ",[\"fieldRegex\",\"pad\",\"(x|q)" + std::to_string(i) + "\"]";
  const std::string filter = QueryEscaped(json + ",[\"fieldRegex\",\"pad\",\"\"]]");
  const struct {
    std::string request;
    std::string end;
  } cases[] = {
      {"GET /logs?poll=0 HTTP/1.0\r\n\r\n", std::string(kPadEnd) + "\n"},
      {"GET /logs?poll=0&filter=" + filter + " HTTP/1.0\r\n\r\n", std::string(kPadEnd) + "\n"},
      {"GET /logs?poll=0&filter=" + filter + " HTTP/1.1\r\nHost: x\r\n\r\n",
       std::string(kPadEnd) + "\n\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const int fd = Open(c.request);
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const std::string r = ReadToClose(fd);
    ::close(fd);
    EXPECT_TRUE(r.starts_with("HTTP/1.")) << c.request << r.substr(0, 200);
    EXPECT_TRUE(r.ends_with(c.end)) << c.request << ": " << r.size() << " bytes, ending "
                                    << r.substr(r.size() - std::min<size_t>(r.size(), 40));
    size_t records = 0;
    for (size_t at = r.find("{\"pad\""); at != std::string::npos; at = r.find("{\"pad\"", at + 1)) records++;
    EXPECT_EQ(records, 1501u) << c.request;
  }
}

// A follower ends when its client closes or shuts its sending side, with
// or without anything to write (here its filter matches nothing): within a
// few seconds its place among the followers, its connection and its
// filter's memory come free. Followers' filters hold at most half of what
// all filters may: 12 of 8 MiB each.
TEST_P(ServerListenersTest, FollowersEndWhenTheirClientsCloseOrHalfClose) {
  ASSERT_EQ(cap_, 32u);
  Log("{\"level\":\"info\",\"m\":\"nothing to match\"}\n");
  auto follow = [](const std::string& filter) {
    return "GET /logs?poll=100&filter=" + QueryEscaped(filter) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  };
  const std::string light = follow(R"(["level","fatal"])");
  const std::string heavy = follow(AnyOf("a{600}", 8));
  // `n` followers of `request`, each let in once a place (and room for its
  // filter) came free, for at most 5 s after the last one was.
  auto admit = [&](const std::string& request, size_t n) {
    std::vector<int> in;
    for (auto due = std::chrono::steady_clock::now() + 5s; in.size() < n && std::chrono::steady_clock::now() < due;) {
      const int fd = Open(request);
      std::string got;
      if (ReadUntil(fd, got, "\r\n\r\n") && got.starts_with("HTTP/1.1 200 OK\r\n")) {
        in.push_back(fd);
        due = std::chrono::steady_clock::now() + 5s;
        continue;
      }
      ::close(fd);
      std::this_thread::sleep_for(50ms);
    }
    return in;
  };
  const struct {
    const char* name;
    bool halfClose;
  } leaves[] = {{"closed", false}, {"half-closed", true}};
  for (const auto& leave : leaves) {
    SCOPED_TRACE(leave.name);
    // A follower's client leaves; one that still reads sees its answer end
    // with the last chunk (the filter matched nothing before it).
    auto leaveAll = [&](std::vector<int>& fds) {
      for (int fd : fds) {
        if (!leave.halfClose) {
          ::close(fd);
          continue;
        }
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
        std::string rest;
        ReadUntil(fd, rest, "0\r\n\r\n");
        EXPECT_EQ(rest, "0\r\n\r\n");
        ::close(fd);
      }
      fds.clear();
    };
    std::vector<int> followers = admit(light, cap_ / 2);
    ASSERT_EQ(followers.size(), cap_ / 2);
    EXPECT_TRUE(RawToClose(light).ends_with("\r\n\r\ntoo many log followers\n"));
    leaveAll(followers);
    followers = admit(light, cap_ / 2);
    EXPECT_EQ(followers.size(), cap_ / 2) << "places among the followers that came free";
    for (int fd : followers) ::close(fd);

    followers = admit(heavy, 12);
    ASSERT_EQ(followers.size(), 12u);
    leaveAll(followers);
    followers = admit(heavy, 12);
    EXPECT_EQ(followers.size(), 12u) << "followers' filters' memory that came free";
    for (int fd : followers) ::close(fd);
  }
}

// At a cap of one no request follows: the one connection stays for
// one-shot requests.
TEST_F(ServerTest, CapOfOneAdmitsNoFollower) {
  SoftFileLimit limit;
  constexpr rlim_t kLimit = 15;
  if (OpenDescriptors() + 4 > kLimit) GTEST_SKIP() << OpenDescriptors() << " descriptors already open";
  ASSERT_TRUE(limit.Set(kLimit));
  ASSERT_EQ(rt::CurrentDescriptorBudget().statusAPI, 1u);
  const std::string r = RawToClose("GET /logs?poll=100 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << r;
  const std::string once = RawToClose("GET /logs?poll=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(once.starts_with("HTTP/1.1 200 OK\r\n")) << once;
}

TEST_F(ServerTest, MalformedRequestsAreAnswered) {
  const std::string longLine = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string longHeader = "GET /info HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"request line over 8 KiB", longLine, "431 Request Header Fields Too Large"},
      {"header over 8 KiB", longHeader, "431 Request Header Fields Too Large"},
      {"random bytes", std::string("\x16\x03\x01\x02\x00\x01\xfc\x03\x03 junk\r\n\r\n", 18), "400 Bad Request"},
      {"no version", "GET /info\r\n\r\n", "400 Bad Request"},
      {"bad length", "POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n", "400 Bad Request"},
      {"bad chunk", "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400 Bad Request"},
      {"body over 1 MiB", "POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
       "413 Payload Too Large"},
      // Where the body ends is unknown: what follows would be read as the
      // next request.
      {"coding other than chunked", "GET /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "400 Bad Request"},
      {"chunked, then gzip",
       "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
       "0\r\n\r\n",
       "400 Bad Request"},
      {"coding in HTTP/1.0", "POST /info HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 Bad Request"},
      {"length, then coding",
       "POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 Bad Request"},
      {"coding, then length",
       "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    const std::string r = Raw(c.request);
    EXPECT_TRUE(r.starts_with(std::string("HTTP/1.1 ") + c.status + "\r\n")) << c.name << ": " << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << r;
  }
  // A body at the limit is still read (and dropped).
  const std::string atLimit = Raw("POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n" +
                                  std::string(1 << 20, 'x'));
  EXPECT_TRUE(atLimit.starts_with("HTTP/1.1 200 OK\r\n")) << atLimit.substr(0, 200);
}

// A chunk-size line with its extensions, and a trailer part, are held
// whole until they end: beyond the head's 8 KiB the request is answered 400
// and the connection closed, long before the client has sent 1 MiB.
TEST_F(ServerTest, ChunkLinesAndTrailersAreBounded) {
  const std::string head = "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
  std::string extensions, fields;
  while (extensions.size() < 4096) extensions += ";x=y";
  while (fields.size() < 4096) fields += "X-T: b\r\n";
  const struct {
    const char* name;
    std::string start;   // after the head
    std::string filler;  // sent on and on
  } cases[] = {
      {"chunk-size line", "5;x=", std::string(4096, 'a')},
      {"chunk extensions", "5", extensions},
      {"trailer field", "5\r\nhello\r\n0\r\nX-T: ", std::string(4096, 'b')},
      {"trailer fields", "0\r\n", fields},
  };
  for (const auto& c : cases) {
    const int fd = NewSocket();
    ASSERT_TRUE(Send(fd, head + "\r\n" + c.start)) << std::strerror(errno);
    size_t sent = 0;
    std::string answer;
    while (sent < (1 << 20)) {
      if (Stirs(fd, 0)) {
        answer = ReadToClose(fd);
        break;
      }
      const ssize_t n = ::send(fd, c.filler.data(), c.filler.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.name << ", after " << sent << ": " << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << answer;
    ::close(fd);
  }
  // Within the bound both are read.
  const std::string ok = Raw(head + "Connection: close\r\n\r\n5;x=" + std::string(8000, 'y') + "\r\nhello\r\n0\r\nX-T: " +
                             std::string(8000, 'z') + "\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
}

// A refusal sent before the request's body was read reaches a client that
// goes on sending it: the server stops sending and reads on for a short
// while before it closes, so the client's writes do not fail first. What
// it reads on is bounded.
TEST_F(ServerTest, RefusalsReachAClientStillSendingItsBody) {
  const struct {
    const char* name;
    std::string head;
    const char* status;
  } cases[] = {
      {"body over 1 MiB", "POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n", "413 Payload Too Large"},
      {"header over 8 KiB",
       "POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"coding other than chunked", "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "400 Bad Request"},
      {"bad chunk", "POST /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400 Bad Request"},
  };
  const std::string body(65536, 'x');
  for (const auto& c : cases) {
    const int fd = NewSocket();
    const timeval guard{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    ASSERT_TRUE(Send(fd, c.head)) << std::strerror(errno);
    // The server has answered and sends nothing more.
    pollfd p{fd, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << c.name;
    EXPECT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), ssize_t(body.size()))
        << c.name << ": " << std::strerror(errno);
    const std::string answer = ReadToClose(fd);
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status + "\r\n")) << c.name << ": " << answer;
    ::close(fd);
  }
  // A client that sends on and never reads: closed after about 1 MiB.
  const int fd = NewSocket();
  const timeval guard{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  ASSERT_TRUE(Send(fd, cases[0].head));
  size_t sent = 0;
  for (ssize_t n; sent < (4u << 20) && (n = ::send(fd, body.data(), body.size(), MSG_NOSIGNAL)) > 0;) {
    sent += static_cast<size_t>(n);
  }
  EXPECT_LT(sent, 2u << 20);
  ::close(fd);
}

// A client that waits for 100 Continue before its body gets it at once,
// unless the request is refused already by its header; HTTP/1.0 clients
// get none.
TEST_F(ServerTest, ExpectContinue) {
  const struct {
    const char* header;
    const char* body;
    const char* interim;  // what comes before the body is sent
    const char* answer;   // how the final answer begins
  } cases[] = {
      {"POST /info HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\nConnection: close\r\n\r\n",
       "abc", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"POST /nope HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /info HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n", "", "",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"POST /info HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "abc", "",
       "HTTP/1.0 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    const int fd = NewSocket();
    const timeval guard{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    const std::string interim = c.interim;
    ASSERT_TRUE(Send(fd, interim.empty() ? std::string(c.header) + c.body : c.header)) << std::strerror(errno);
    std::string out;
    char buf[4096];
    for (ssize_t n; out.size() < interim.size() && (n = ::read(fd, buf, interim.size() - out.size())) > 0;) {
      out.append(buf, n);
    }
    EXPECT_EQ(out, interim) << c.header;
    if (!interim.empty()) {
      EXPECT_EQ(::send(fd, c.body, std::strlen(c.body), MSG_NOSIGNAL), ssize_t(std::strlen(c.body)));
    }
    out.clear();
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fd);
    EXPECT_TRUE(out.starts_with(c.answer)) << c.header << ": " << out;
    if (out.starts_with("HTTP/1.1")) {
      EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << c.header << ": " << out;
    }
  }
}

// The server's logger captured.
class ServerLogTest : public ServerTest {
 protected:
  void SetUp() override {
    opts_.log = pivralog::Logger(log_, pivralog::Level::Debug);
    Start();
  }
  std::shared_ptr<pivra::testing::JSONLogCapture> log_ = std::make_shared<pivra::testing::JSONLogCapture>();
};

// Out of descriptors, the accept loop waits between tries and logs seldom;
// once descriptors are free again the waiting client is served.
TEST_F(ServerLogTest, AcceptBackOffAtDescriptorExhaustion) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checks that come with this build need a pipe
  // the first time they meet a dynamic type, and the event loop's types
  // are met at moments no warm-up reaches: with no descriptor left they
  // abort. The thread-sanitizer build runs this test.
  GTEST_SKIP() << "needs descriptors for the sanitizer's type checks";
#endif
  // Every path taken below is taken once before descriptors run out.
  ASSERT_TRUE(client_->Info(rt::Context::Background()).has_value());
  opts_.log.Error().Str("error", "none").Int("count", 0).Msg("warm-up");
  const int fd = NewSocket();
  ASSERT_GE(fd, 0);
  SoftFileLimit limit;
  {
    // Every descriptor number below the lowest free one is taken.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    ASSERT_TRUE(limit.Set(static_cast<rlim_t>(lowest)));
  }
  ASSERT_TRUE(Send(fd, "GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const char* kMsg = "Could not accept status API connection";
  for (int i = 0; i < 500 && log_->With(kMsg).empty(); i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  const auto lines = log_->With(kMsg);
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 2u);
  EXPECT_EQ(lines[0].value("count", 0), 1);
  EXPECT_EQ(lines[0].value("error", ""), "accept: too many open files");
  limit.Restore();
  const std::string answer = FirstBytes(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  ::close(fd);
}

// ---- Listeners

TEST(Listener, UnixPathRules) {
  TempDir dir("localapi-listener");
  const std::string path = dir.str() + "/s.sock";
  {
    auto l = ListenUnix(path, 0640);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A second listener replaces the socket; the first one's close then
    // leaves the new socket alone.
    auto again = ListenUnix(path, 0600);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    l = std::unexpected(Error::New("dropped"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  // Only sockets are removed.
  const std::string file = dir.str() + "/file";
  std::ofstream(file) << "keep";
  const std::string target = dir.str() + "/target";
  std::ofstream(target) << "keep";
  const std::string link = dir.str() + "/link";
  fs::create_symlink(target, link);
  const std::string dangling = dir.str() + "/dangling";
  fs::create_symlink(dir.str() + "/nothing", dangling);
  const std::string subdir = dir.str() + "/subdir";
  fs::create_directory(subdir);
  for (const std::string& p : {file, link, dangling, subdir}) {
    auto l = ListenUnix(p, 0660);
    ASSERT_FALSE(l.has_value()) << p;
    EXPECT_EQ(l.error().Message(), "could not create unix listener: " + p + " exists and is not a socket");
  }
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_TRUE(fs::is_directory(subdir));
  EXPECT_FALSE(fs::exists(dir.str() + "/nothing"));

  auto missing = ListenUnix(dir.str() + "/no/such/dir/s.sock", 0660);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "could not create unix listener: listen unix " + dir.str() +
                                           "/no/such/dir/s.sock: bind: no such file or directory");
}

TEST(Listener, BySetting) {
  TempDir dir("localapi-listener");
  // A relative path lies in the data directory, or the working directory.
  EXPECT_EQ(JoinDataPath("", "a.sock"), "a.sock");
  EXPECT_EQ(JoinDataPath("/d", "a.sock"), "/d/a.sock");
  EXPECT_EQ(JoinDataPath("/d/", "a.sock"), "/d/a.sock");
  EXPECT_EQ(JoinDataPath("/d", "/run/a.sock"), "/run/a.sock");

  config::LocalAPIListenerUnix unix;
  unix.path = "rel.sock";
  unix.perm = 0100604;  // only the permission bits apply
  {
    auto l = NewListener(config::LocalAPIListener(unix), dir.str(), pivralog::Logger());
    ASSERT_TRUE(l.has_value() && l->has_value()) << (l ? "no listener" : l.error().Message());
    EXPECT_EQ((*l)->Path(), dir.str() + "/rel.sock");
    struct stat st {};
    ASSERT_EQ(::lstat((dir.str() + "/rel.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
  }
  {
    auto l = NewListener(config::LocalAPIListener(config::LocalAPIListenerAuto{}), dir.str(), pivralog::Logger());
    ASSERT_TRUE(l.has_value() && l->has_value());
    EXPECT_EQ((*l)->Path(), dir.str() + "/api.socket");
  }
  // An automatic socket that cannot be made is no error, and no listener.
  auto none = NewListener(config::LocalAPIListener(config::LocalAPIListenerAuto{}), dir.str() + "/missing",
                          pivralog::Logger());
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  // A unix listener that cannot be made is.
  unix.path = dir.str() + "/missing/s.sock";
  auto failed = NewListener(config::LocalAPIListener(unix), "", pivralog::Logger());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("could not create unix listener: ")) << failed.error().Message();

  // TCP: a port in use.
  config::LocalAPIListenerTCP tcp;
  tcp.bind = "127.0.0.1:0";
  auto first = NewListener(config::LocalAPIListener(tcp), "", pivralog::Logger());
  ASSERT_TRUE(first.has_value() && first->has_value());
  tcp.bind = (*first)->Address();
  auto second = NewListener(config::LocalAPIListener(tcp), "", pivralog::Logger());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "could not create tcp listener: listen tcp " + tcp.bind + ": bind: address already in use");
}

}  // namespace
}  // namespace pivra::localapi

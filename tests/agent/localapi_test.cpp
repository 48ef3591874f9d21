// The agent binary's status API end to end: the real agent with `api`
// configured, read with curl and the `query` commands, on a Unix socket and
// on TCP, with many log followers while it delivers; and listeners that
// cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/receiver_agent.h"
#include "localapi/client.h"
#include "sources/syslog/harness.h"
#include "support/http_burst.h"

namespace {

namespace fs = std::filesystem;
using pivra::testing::Agent;
using pivra::testing::Count;
using pivra::testing::Outcome;
using pivra::testing::PollUntil;
using pivra::testing::ReadFile;
using pivra::testing::RunToEnd;
using pivra::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kToken = "localapi-token";
constexpr const char* kReloadMessage = "Received signal to reload config";

// What curl printed (body only), or "curl failed: ..." on its failure.
std::string Curl(const std::vector<std::string>& args) {
  std::string cmd = "curl -sS --max-time 20";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  auto r = pivra::testing::RunShell(cmd);
  return r.status == 0 ? r.out : "curl failed: " + r.out;
}

// Clients connected to the Unix socket at `path` that each send `request`
// and never read; -1 for one that could not.
std::vector<int> SilentClients(const std::string& path, size_t n, const std::string& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  std::vector<int> fds;
  for (size_t i = 0; i < n; i++) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))) {
      ::close(fd);
      fd = -1;
    }
    fds.push_back(fd);
  }
  return fds;
}

class LocalAPITest : public pivra::testing::ReceiverAgentTest {
 protected:
  LocalAPITest() : ReceiverAgentTest(kToken) {}
  void SetUp() override {
    ReceiverAgentTest::SetUp();
    cfg_ = dir_ / "agent.yaml";
    log_ = dir_ / "app.log";
  }

  // One file source into a HEC sink, with `api` as given (YAML lines).
  void WriteConfig(const std::string& api) {
    WriteFile(cfg_, "dataDirectory: " + data_.string() + "\n" + api +
                        "sources:\n  app:\n    type: file\n    include: [" + log_.string() +
                        "]\n    sink: hec\nsinks:\n  hec:\n    type: hec\n    url: " + fake_->URL() +
                        "\n    token: " + kToken + "\n    queue:\n      type: memory\n");
  }

  Agent Start() { return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", "info", "--allow-insecure-http"}); }

  // The agent on the automatic socket, running under an open-file limit of
  // `limit`, which sets the API's cap.
  Agent StartWithFileLimit(int limit) {
    WriteConfig("");
    Agent agent = Start();
    EXPECT_TRUE(agent.WaitUntilRunning()) << agent.Stderr();
    const std::string nofile = fmt::format("--nofile={}:{}", limit, limit);
    EXPECT_EQ(pivra::testing::RunProgram({"prlimit", "--pid", std::to_string(agent.pid()), nofile}), 0);
    return agent;
  }
  std::string AutoSocket() const { return (data_ / "api.socket").string(); }

  void Append(int n) {
    std::string chunk;
    for (int i = 0; i < n; i++) chunk += fmt::format("line-{:06d}\n", written_ + i);
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    ::close(fd);
    written_ += n;
  }
  bool Delivered() {
    return fake_->WaitForEvents(static_cast<size_t>(written_), std::chrono::seconds(60));
  }

  // `query ARGS` of the binary, to its end.
  Outcome Query(std::vector<std::string> args) {
    args.insert(args.begin(), "query");
    return RunToEnd(dir_, std::move(args));
  }

  fs::path cfg_, log_;
  int written_ = 0;
};

TEST_F(LocalAPITest, UnixSocket) {
  if (!Ready()) return;
  // A relative path lies in the data directory.
  WriteConfig("api:\n  listener:\n    type: unix\n    path: api.sock\n    perm: 0600\n");
  const std::string sock = (data_ / "api.sock").string();
  Agent agent = Start();
  ASSERT_TRUE(agent.WaitUntilRunning()) << agent.Stderr();
  Append(10);
  ASSERT_TRUE(Delivered());
  ASSERT_TRUE(fs::is_socket(sock));
  EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string machineID = ReadFile(data_ / ".machine-id");
  ASSERT_EQ(machineID.size(), 36u);
  // The version it gives is the one its log lines carry and its version
  // command prints: a test build is a debug build.
  EXPECT_EQ(Curl({"--unix-socket", sock, "http://agent/info"}),
            "{\"version\":\"debug\",\"machine_id\":\"" + machineID + "\"}");
  EXPECT_THAT(agent.Stderr(), HasSubstr("\"VERSION\":\"debug\""));
  EXPECT_EQ(RunToEnd(dir_, {"version"}).out, "pivra-vez-iravorodi debug build\n");
  EXPECT_THAT(Curl({"--unix-socket", sock, "http://agent/logs?poll=0"}), HasSubstr("Started with machine ID"));
  EXPECT_THAT(Curl({"--unix-socket", sock, "http://agent/metrics"}), StartsWith("{"));
  EXPECT_THAT(Curl({"--unix-socket", sock, "-X", "POST", "http://agent/nothing"}), "404 page not found\n");

  const Outcome metrics = Query({"metrics", "--connect", "unix:" + sock});
  EXPECT_EQ(metrics.code, 0) << metrics.err;
  EXPECT_THAT(metrics.out, StartsWith("{\n  \""));
  EXPECT_THAT(metrics.out, ::testing::EndsWith("\n}\n"));
  const Outcome once = Query({"internallogs", "--cfg", cfg_.string(), "--poll", "-1s"});
  EXPECT_EQ(once.code, 0) << once.err;
  EXPECT_THAT(once.out, HasSubstr("Started with machine ID"));

  // Followers: a query command and 100 clients, all at once, while the
  // agent delivers. Each first gets the reload lines logged so far, then
  // the next one.
  const std::string filter = fmt::format(R"(["fieldRegex","message","^{}$"])", kReloadMessage);
  const size_t before = Count(Curl({"--unix-socket", sock, "http://agent/logs?poll=0"}), kReloadMessage);
  ASSERT_GE(before, 1u);
  Agent follower(dir_, {"query", "internallogs", "--connect", "unix:" + sock, "--filter", filter});
  auto client = pivra::localapi::GetClientFromCommand("unix:" + sock, "");
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // Streams that get nothing end with the test's patience.
  auto [ctx, cancel] = pivra::rt::WithTimeout(pivra::rt::Context::Background(), pivra::testing::kPatience);
  std::vector<std::unique_ptr<pivra::localapi::LogStream>> streams;
  for (int i = 0; i < 100; i++) {
    auto s = client->LogsStream(ctx, std::nullopt, filter);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    streams.push_back(std::move(*s));
  }
  for (auto& s : streams) {
    for (size_t i = 0; i < before; i++) ASSERT_TRUE(s->Next().has_value());
  }
  ASSERT_TRUE(PollUntil([&] { return Count(follower.Stdout(), kReloadMessage) == before; })) << follower.Stdout();
  agent.Signal(SIGHUP);
  Append(1000);
  for (auto& s : streams) {
    auto r = s->Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(*r, HasSubstr(kReloadMessage));
  }
  EXPECT_TRUE(Delivered());
  EXPECT_TRUE(PollUntil([&] { return Count(follower.Stdout(), kReloadMessage) == before + 1; }))
      << follower.Stdout();
  streams.clear();

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  // The agent's end ends the follower's stream, and the command with it.
  EXPECT_EQ(follower.Wait(), 0) << follower.Stderr();
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
}

TEST_F(LocalAPITest, TCP) {
  if (!Ready()) return;
  const std::string addr = fmt::format("127.0.0.1:{}", pivra::testing::FreePort(SOCK_STREAM));
  WriteConfig("api:\n  listener:\n    type: tcp\n    bind: " + addr + "\n");
  Agent agent = Start();
  ASSERT_TRUE(agent.WaitUntilRunning()) << agent.Stderr();
  EXPECT_THAT(Curl({"http://" + addr + "/info"}), StartsWith("{\"version\":"));
  const Outcome metrics = Query({"metrics", "--cfg", cfg_.string()});
  EXPECT_EQ(metrics.code, 0) << metrics.err;
  EXPECT_THAT(metrics.out, StartsWith("{"));
  const Outcome logs = Query({"internallogs", "--connect", "tcp:" + addr, "--poll", "500us"});
  EXPECT_EQ(logs.code, 0) << logs.err;
  EXPECT_THAT(logs.out, HasSubstr("Started with machine ID"));
  // Started with its standard output closed, a command's answer has
  // nowhere to go: it fails with the reason, and no file of the program's
  // own took that descriptor meanwhile.
  for (const char* command : {"metrics", "internallogs --poll -1ms"}) {
    const auto closed = pivra::testing::RunShell(std::string(pivra::testing::kAgentBinary) + " query " + command +
                                                 " --connect tcp:" + addr + " 2>&1 >&-");
    EXPECT_TRUE(WIFEXITED(closed.status) && WEXITSTATUS(closed.status) == 1) << command << ": " << closed.status;
    EXPECT_THAT(closed.out, HasSubstr("Error: could not write output: bad file descriptor\n")) << command;
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

// Under a 1024 open-file limit the API keeps 128 connections. A burst of
// 1,000 whole requests is answered in full: the clients beyond the cap wait
// in the backlog rather than closing one another. Clients that pipeline
// requests and read no answer give way to a one-shot request. Then 200 log
// followers: 64 follow, the rest are refused at once, and one-shot requests
// are still answered beside them; 64 followers that read nothing lose their
// places to a new follower.
TEST_F(LocalAPITest, BurstAndFollowersAtTheDescriptorLimit) {
  if (!Ready()) return;
  constexpr size_t kBurst = 1000;
  constexpr size_t kFollowers = 200;
  if (!pivra::testing::AllowDescriptors(kBurst + 500)) GTEST_SKIP() << "not enough file descriptors";
  const std::string sock = AutoSocket();
  Agent agent = StartWithFileLimit(1024);

  const auto burst = pivra::testing::UnixBurst(
      sock, kBurst, "GET /metrics HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n", std::chrono::seconds(120));
  EXPECT_EQ(burst.ok, kBurst) << burst.closed << " closed unanswered, " << burst.otherStatus << " other answers ("
                              << burst.sample << "), " << burst.unanswered << " still waiting";

  std::string pipelined;
  for (int i = 0; i < 300; i++) pipelined += "GET /metrics HTTP/1.1\r\nHost: agent\r\n\r\n";
  std::vector<int> silent = SilentClients(sock, 140, pipelined);
  EXPECT_EQ(std::count(silent.begin(), silent.end(), -1), 0);
  std::string info;
  EXPECT_EQ(pivra::testing::RunProgram(
                {"curl", "-sS", "--max-time", "15", "--unix-socket", sock, "http://agent/info"}, "", &info),
            0);
  EXPECT_THAT(info, StartsWith("{\"version\":"));
  for (int fd : silent) ::close(fd);

  auto client = pivra::localapi::GetClientFromCommand("unix:" + sock, "");
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto [ctx, cancel] = pivra::rt::WithTimeout(pivra::rt::Context::Background(), pivra::testing::kPatience);
  std::vector<std::unique_ptr<pivra::localapi::LogStream>> followers;
  size_t refused = 0;
  for (size_t i = 0; i < kFollowers; i++) {
    auto s = client->LogsStream(ctx, std::chrono::milliseconds(100), std::nullopt);
    if (s) {
      followers.push_back(std::move(*s));
      continue;
    }
    refused++;
    EXPECT_THAT(s.error().Message(), HasSubstr("503 Service Unavailable: too many log followers")) << i;
  }
  EXPECT_EQ(followers.size(), 64u);
  EXPECT_EQ(refused, kFollowers - 64);
  info.clear();
  EXPECT_EQ(pivra::testing::RunProgram(
                {"curl", "-sS", "--max-time", "1", "--unix-socket", sock, "http://agent/info"}, "", &info),
            0);
  EXPECT_THAT(info, StartsWith("{\"version\":"));
  const Outcome metrics = Query({"metrics", "--connect", "unix:" + sock});
  EXPECT_EQ(metrics.code, 0) << metrics.err;
  // The followers still follow.
  for (auto& f : followers) EXPECT_TRUE(f->Next().has_value());
  followers.clear();

  // Followers that read nothing, with more of the log to send than their
  // sockets hold (400 KiB), take every follower place until their streams
  // have made no progress for 10 s. A reload logs a line, but signals that
  // come while one is pending merge: they go on until the log is that long.
  constexpr size_t kLogNeeded = 400 << 10;
  size_t logged = 0;
  for (int round = 0; logged < kLogNeeded && round < 200; round++) {
    for (int i = 0; i < 100; i++) {
      agent.Signal(SIGHUP);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    logged = Curl({"--unix-socket", sock, "http://agent/logs?poll=0"}).size();
  }
  ASSERT_GE(logged, kLogNeeded);
  std::vector<int> stalled;
  auto start = std::chrono::steady_clock::now();
  while (stalled.size() < 64 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    const int fd = SilentClients(sock, 1, "GET /logs?poll=100 HTTP/1.1\r\nHost: agent\r\n\r\n")[0];
    ASSERT_GE(fd, 0);
    char head[16] = {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1 && ::recv(fd, head, sizeof head - 1, MSG_PEEK) > 0 &&
        std::string_view(head).starts_with("HTTP/1.1 200")) {
      stalled.push_back(fd);
    } else {
      ::close(fd);  // refused while the followers before were leaving
    }
  }
  ASSERT_EQ(stalled.size(), 64u);
  start = std::chrono::steady_clock::now();
  std::unique_ptr<pivra::localapi::LogStream> next;
  while (!next && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    auto s = client->LogsStream(ctx, std::chrono::milliseconds(100), std::nullopt);
    if (s) {
      next = std::move(*s);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  EXPECT_TRUE(next);
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  if (next) {
    EXPECT_TRUE(next->Next().has_value());
  }
  for (int fd : stalled) ::close(fd);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

// Request bodies mean nothing to the API: they are read and dropped as
// they come. 256 clients that each send 960 KiB of a 1 MiB body and then
// hold add little resident memory (keeping the bodies would add 240 MiB).
// The sanitizers' allocators keep their own books: the binary as it ships
// only.
TEST_F(LocalAPITest, HeldBodiesAreNotKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory of the binary as it ships only";
#endif
  if (!Ready()) return;
  constexpr size_t kClients = 256;
  if (!pivra::testing::AllowDescriptors(kClients + 500)) GTEST_SKIP() << "not enough file descriptors";
  const std::string sock = AutoSocket();
  // A cap of 512 connections, so that every client keeps its place.
  Agent agent = StartWithFileLimit(8192);
  EXPECT_THAT(Curl({"--unix-socket", sock, "http://agent/info"}), StartsWith("{\"version\":"));
  const int64_t before = pivra::testing::ProcStatusKiB(agent.pid(), "VmRSS").value_or(0);

  std::vector<int> held =
      SilentClients(sock, kClients, "POST /info HTTP/1.1\r\nHost: agent\r\nContent-Length: 1048576\r\n\r\n");
  const std::string body(960 << 10, 'b');
  for (int fd : held) {
    ASSERT_GE(fd, 0);
    const timeval guard{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), ssize_t(body.size())) << std::strerror(errno);
  }
  const int64_t grown = pivra::testing::ProcStatusKiB(agent.pid(), "VmRSS").value_or(0) - before;
  std::cout << "resident memory with " << kClients << " bodies held: +" << grown / 1024 << " MiB\n";
  EXPECT_LT(grown, 64 << 10) << "KiB";
  // They are still served: the rest of a body brings the answer.
  const std::string rest((1 << 20) - body.size(), 'b');
  ASSERT_EQ(::send(held.front(), rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
  char head[16] = {};
  pollfd p{held.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_GT(::recv(held.front(), head, sizeof head - 1, 0), 0);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200"));
  for (int fd : held) ::close(fd);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

// What a /logs filter may hold is bounded: 12 followers holding the
// heaviest filter the budget admits (all that followers' filters may hold),
// while 40 clients build it over and over, add well under 256 MiB of
// resident memory, and /info answers within 5 s beside them. The builders
// are more than the rest of the budget holds at once: they wait their turn
// and every one is answered in full. The binary as it ships only, as above.
TEST_F(LocalAPITest, FiltersHoldBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory of the binary as it ships only";
#endif
  if (!Ready()) return;
  if (!pivra::testing::AllowDescriptors(500)) GTEST_SKIP() << "not enough file descriptors";
  const std::string sock = AutoSocket();
  Agent agent = StartWithFileLimit(8192);
  EXPECT_THAT(Curl({"--unix-socket", sock, "http://agent/info"}), StartsWith("{\"version\":"));
  const int64_t before = pivra::testing::ProcStatusKiB(agent.pid(), "VmRSS").value_or(0);

  // Eight patterns that each need the most one pattern may have.
  std::string filter = "[\"or\"";
  for (int i = 0; i < 8; i++) filter += ",[\"fieldRegex\",\"message\",\"[^a]{1000}[^b]{" + std::to_string(1000 - i) + "}\"]";
  filter += "]";
  std::vector<int> followers =
      SilentClients(sock, 12, "GET /logs?poll=100&filter=" + filter + " HTTP/1.1\r\nHost: agent\r\n\r\n");
  for (int fd : followers) {
    ASSERT_GE(fd, 0);
    char head[16] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_GT(::recv(fd, head, sizeof head - 1, 0), 0);
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200"));
  }
  std::atomic<bool> stop = false;
  std::atomic<size_t> whole = 0, other = 0;
  std::mutex mu;
  std::string firstOther;
  std::vector<std::thread> builders;
  for (int i = 0; i < 40; i++) {
    builders.emplace_back([&] {
      const std::string request = "GET /logs?poll=0&filter=" + filter + " HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n";
      while (!stop) {
        const int fd = SilentClients(sock, 1, request)[0];
        if (fd < 0) continue;
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        std::string answer;
        for (ssize_t n; ::poll(&p, 1, 15000) == 1 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
        ::close(fd);
        if (answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with("\r\n0\r\n\r\n")) {
          whole++;
          continue;
        }
        other++;
        std::lock_guard lock(mu);
        if (firstOther.empty()) firstOther = answer.substr(0, 400) + "|";
      }
    });
  }
  int64_t grown = 0;
  for (int round = 0; round < 5; round++) {
    std::string info;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pivra::testing::RunProgram(
                  {"curl", "-sS", "--max-time", "5", "--unix-socket", sock, "http://agent/info"}, "", &info),
              0);
    std::cout << "/info beside 40 builders: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
    EXPECT_THAT(info, StartsWith("{\"version\":"));
    grown = std::max(grown, pivra::testing::ProcStatusKiB(agent.pid(), "VmRSS").value_or(0) - before);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop = true;
  for (auto& t : builders) t.join();
  std::cout << "resident memory with 12 followers and 40 builders of the heaviest filter: +" << grown / 1024
            << " MiB; " << whole << " answers whole\n";
  EXPECT_GT(whole, 0u);
  EXPECT_EQ(other, 0u) << firstOther;
  EXPECT_LT(grown, 256 << 10) << "KiB";
  for (int fd : followers) ::close(fd);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

TEST_F(LocalAPITest, ListenersThatCannotBeMade) {
  if (!Ready()) return;
  const fs::path target = dir_ / "target";
  WriteFile(target, "keep");
  const fs::path link = data_ / "link.sock";
  fs::create_symlink(target, link);
  const fs::path file = data_ / "file.sock";
  WriteFile(file, "keep");
  // A port in use by someone else.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));

  const struct {
    std::string api;
    std::string err;
  } cases[] = {
      {"api:\n  listener:\n    type: unix\n    path: " + link.string() + "\n",
       "could not create unix listener: " + link.string() + " exists and is not a socket"},
      {"api:\n  listener:\n    type: unix\n    path: file.sock\n",
       "could not create unix listener: " + file.string() + " exists and is not a socket"},
      {"api:\n  listener:\n    type: unix\n    path: " + (dir_ / "missing" / "a.sock").string() + "\n",
       "could not create unix listener: listen unix " + (dir_ / "missing" / "a.sock").string() +
           ": bind: no such file or directory"},
      {"api:\n  listener:\n    type: tcp\n    bind: " + busy + "\n",
       "could not create tcp listener: listen tcp " + busy + ": bind: address already in use"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.api);
    Agent agent = Start();
    EXPECT_EQ(agent.Wait(), 1) << c.api;
    EXPECT_THAT(agent.Stderr(), HasSubstr(c.err));
  }
  ::close(held);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_EQ(ReadFile(file), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // The automatic socket that cannot be made leaves the agent running.
  WriteFile(data_ / "api.socket", "keep");
  WriteConfig("");
  Agent agent = Start();
  ASSERT_TRUE(agent.WaitForStderr("Could not create automatic api listener.")) << agent.Stderr();
  ASSERT_TRUE(agent.WaitUntilRunning()) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("\"error\":\"could not create unix listener: " + (data_ / "api.socket").string() +
                                        " exists and is not a socket\""));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  EXPECT_EQ(ReadFile(data_ / "api.socket"), "keep");

  // A configuration whose api is off cannot be queried.
  WriteConfig("api:\n  enabled: false\n");
  const Outcome off = Query({"metrics", "--cfg", cfg_.string()});
  EXPECT_EQ(off.code, 1);
  EXPECT_THAT(off.out, HasSubstr("api is not enabled in config"));
  // The query commands take no arguments.
  const Outcome extra = Query({"metrics", "extra", "--cfg", cfg_.string()});
  EXPECT_EQ(extra.code, 1);
  EXPECT_THAT(extra.out, HasSubstr("unknown command \"extra\" for \"pivra-vez-iravorodi query metrics\""));
}

// The sub-commands' help lists the flags they read from `query`.
TEST_F(LocalAPITest, QueryHelpShowsTheInheritedFlags) {
  for (const char* sub : {"internallogs", "metrics"}) {
    SCOPED_TRACE(sub);
    Outcome help = Query({sub, "--help"});
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr("Global Flags"));
    for (const char* flag : {"--cfg", "--connect"}) EXPECT_THAT(help.out, HasSubstr(flag));
  }
  // --poll 0 follows, as no --poll does.
  Outcome help = Query({"internallogs", "--help"});
  EXPECT_THAT(help.out, HasSubstr("--poll TEXT                 follow the log at this interval (500ms, 2s); "
                                  "not given or 0: every second; negative or under 1ms: read once\n"));
}

// The usage follows a refused command line, named in full, and not a
// failure of a command that ran.
TEST_F(LocalAPITest, UsageOnlyForARefusedCommandLine) {
  Outcome failed = Query({"metrics", "--connect", "unix:" + (dir_ / "nobody.socket").string()});
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.err, StartsWith("Error: "));
  EXPECT_THAT(failed.err, Not(HasSubstr("Usage")));

  Outcome refused = Query({"metrics", "--connect", "unix:/x", "--cfg", cfg_.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("Error: if any flags in the group [cfg connect] are set"));
  EXPECT_THAT(refused.err, HasSubstr("Usage: pivra-vez-iravorodi query metrics [OPTIONS]"));
}

}  // namespace

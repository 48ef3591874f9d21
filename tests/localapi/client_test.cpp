// The status API client: connect strings, configuration files, errors and
// the log stream's limits, against a real server on real sockets.
#include "localapi/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "localapi/listener.h"
#include "localapi/server.h"
#include "metrics/registry.h"
#include "pivralog/ring.h"
#include "support/scripted_api.h"
#include "support/tempdir.h"

namespace pivra::localapi {
namespace {

using namespace std::chrono_literals;
using pivra::testing::kChunkedHead;
using pivra::testing::ScriptedAnswer;
using pivra::testing::ScriptedAPI;
using pivra::testing::TempDir;

// A server on `listener` until the object goes.
class RunningServer {
 public:
  // `Serve` works on this object's own members from another thread through `this`, so a server
  // stays where it was built: the thread member rules out copies, and a caller that must hand one
  // on keeps it in a `unique_ptr`.
  explicit RunningServer(Listener listener) : listener_(std::move(listener)) {
    opts_.registry = std::make_shared<metrics::Registry>();
    opts_.newRingReader = [this] { return ring_.NewReader(); };
    std::tie(ctx_, cancel_) = rt::WithCancel(rt::Context::Background());
    // Started last, because the new thread reads `ctx_`, `listener_` and `opts_` at once and
    // nothing guards them against a later write here.
    thread_ = std::thread([this] { Serve(ctx_, listener_, opts_); });
  }
  ~RunningServer() {
    // Cancel comes before join: `Serve` runs until its context ends, so joining first would block
    // for good. Members are destroyed only after this body, when the thread no longer uses them.
    cancel_();
    thread_.join();
  }
  void Log(std::string_view line) {
    // The record is written as given, so callers add the line ending themselves.
    ring_.LockForWrite([&](pivralog::Ring::Writer& w) { w.Write(line); });
  }
  const Listener& listener() const { return listener_; }

 private:
  Listener listener_;
  pivralog::Ring ring_;
  ServerOptions opts_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::thread thread_;
};

// Reads a stream to its end. `Next()` gives no value both at a proper end and after a failure, so
// a caller that must tell them apart checks `Err()` afterwards. On a follower this returns only
// once the stream is ended from elsewhere.
std::vector<std::string> Drain(LogStream& s) {
  std::vector<std::string> out;
  while (auto r = s.Next()) out.push_back(*r);
  return out;
}

TEST(Dialer, ConnectStrings) {
  TempDir dir("localapi-client");
  RunningServer unixServer(*ListenUnix(dir.str() + "/x.sock", 0600));
  // Port 0 lets the kernel choose a free port, so test runs side by side do not collide; the port
  // chosen is then read back from the listener.
  auto tcpListener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcpListener.has_value()) << tcpListener.error().Message();
  // Taken before the listener is moved into the server below.
  const std::string tcpAddress = tcpListener->Address();
  RunningServer tcpServer(std::move(*tcpListener));

  const struct {
    std::string connect;
    std::string dataDirectory;
  } reachable[] = {
      {"unix:" + dir.str() + "/x.sock", ""},
      {"unix:x.sock", dir.str()},  // relative to the directory given
      {"tcp:" + tcpAddress, ""},
  };
  for (const auto& c : reachable) {
    auto dial = NewDialerConnectString(c.connect, c.dataDirectory);
    ASSERT_TRUE(dial.has_value()) << c.connect;
    // Building a dialer opens no connection, so a request is needed to show that the string leads
    // to the server.
    auto info = Client(*dial).Info(rt::Context::Background());
    EXPECT_TRUE(info.has_value()) << c.connect << ": " << info.error().Message();
  }

  const struct {
    const char* connect;
    const char* err;
  } refused[] = {
      {"127.0.0.1", "missing ':' in connect string"},
      {"udp:1.2.3.4:5", "unsupported listener: udp"},
      {"named_pipe:x", "named pipe not supported on linux"},
      // Refused before any connection, which would read as no agent there.
      {"tcp:127.0.0.1:99999", "invalid port \"99999\" in connect string"},
      {"tcp:[::1]:65536", "invalid port \"65536\" in connect string"},
      {"tcp:localhost:-1", "invalid port \"-1\" in connect string"},
      {"tcp::1000000000000", "invalid port \"1000000000000\" in connect string"},
      {"tcp:127.0.0.1:", "invalid port \"\" in connect string"},
  };
  for (const auto& c : refused) {
    auto dial = NewDialerConnectString(c.connect, "");
    // `error()` may only be read when there is no value, so a string that was accepted is reported
    // here and skipped, and the remaining cases still run.
    if (dial.has_value()) {
      ADD_FAILURE() << c.connect << " was taken";
      continue;
    }
    EXPECT_EQ(dial.error().Message(), c.err);
  }
}

TEST(Client, TransportAndStatusErrors) {
  TempDir dir("localapi-client");
  const std::string path = dir.str() + "/none.sock";
  // Nothing listens at this path, and the dialer is built all the same; the failure shows only
  // when a request is sent.
  Client gone(*NewDialerConnectString("unix:" + path, ""));
  auto info = gone.Info(rt::Context::Background());
  ASSERT_FALSE(info.has_value());
  // The text names both the request's URL, whose host is a fixed name, and the socket path really
  // dialled.
  EXPECT_EQ(info.error().Message(), "could not send request: Get \"http://local-api/info\": dial unix " + path +
                                        ": connect: no such file or directory");
  auto logs = gone.LogsStream(rt::Context::Background(), std::nullopt, std::nullopt);
  ASSERT_FALSE(logs.has_value());
  // With neither a period nor a filter the query is empty, but its question mark stays in the URL.
  EXPECT_TRUE(logs.error().Message().starts_with("could not send request: Get \"http://local-api/logs?\": "))
      << logs.error().Message();

  RunningServer server(*ListenUnix(dir.str() + "/x.sock", 0600));
  Client client(*NewDialerConnectString("unix:" + dir.str() + "/x.sock", ""));
  // Well-formed JSON with an unknown level: the client passes it on and the server refuses it, so
  // the error carries the HTTP status and the server's text.
  auto bad = client.LogsStream(rt::Context::Background(), std::nullopt, R"(["level","loud"])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("received HTTP status 400 Bad Request: could not parse filter: "))
      << bad.error().Message();
  // The answer's body is kept as it came, with its final line break.
  EXPECT_TRUE(bad.error().Message().ends_with("\n"));

  // A cancelled context ends a request at once with its error.
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  // Cancelled before the call, and the server is up, so the context is the only thing that can
  // make this request fail.
  cancel();
  auto cancelled = client.Metrics(ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(rt::ErrCanceled)) << cancelled.error().Message();
}

// A Unix socket at `path` that is not accepted on yet, its listen backlog
// set to one and full: the listener, and the connections that fill the
// backlog, kept open.
struct FullBacklog {
  std::expected<Listener, Error> listener;
  std::vector<x::UniqueFd> waiting;
};

// Connects until the kernel refuses. If the listener cannot be made, `waiting` stays empty, so a
// caller's check that it is not empty covers that failure too.
FullBacklog ListenWithFullBacklog(const std::string& path) {
  FullBacklog out{ListenUnix(path, 0600), {}};
  if (!out.listener) {
    ADD_FAILURE() << out.listener.error().Message();
    return out;
  }
  // Calling listen() again on a listening socket only changes its backlog. The loop below does not
  // rely on how many connections the kernel then really takes.
  EXPECT_EQ(::listen(out.listener->fd(), 1), 0) << std::strerror(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` starts zeroed, so the bytes after the copied path end the name.
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (;;) {
    // Non-blocking, since a blocking connect would wait for room in a full backlog instead of
    // failing with EAGAIN.
    x::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
      return out;
    }
    out.waiting.push_back(std::move(fd));
    // Keeps the loop finite if the backlog never fills: the 65th connection fails the test.
    if (out.waiting.size() > 64) {
      ADD_FAILURE() << "the backlog takes more than 64 connections";
      return out;
    }
  }
}

// A busy agent: its socket's backlog is full, which refuses a connection at
// once; the client tries again and gets through once the agent accepts.
TEST(Client, WaitsOutAFullUnixBacklog) {
  TempDir dir("localapi-client");
  const std::string path = dir.str() + "/x.sock";
  FullBacklog full = ListenWithFullBacklog(path);
  ASSERT_FALSE(full.waiting.empty());

  Client client(*NewDialerConnectString("unix:" + path, ""));
  // Declared outside the thread so that the server outlives it and still runs while the request is
  // answered. It is set on the agent thread and not touched here until after the join.
  std::unique_ptr<RunningServer> server;
  std::thread agent([&] {
    std::this_thread::sleep_for(500ms);
    server = std::make_unique<RunningServer>(std::move(*full.listener));
  });
  const auto start = std::chrono::steady_clock::now();
  auto info = client.Info(rt::Context::Background());
  const auto took = std::chrono::steady_clock::now() - start;
  agent.join();
  EXPECT_TRUE(info.has_value()) << info.error().Message();
  // The lower bound shows that the client waited for the agent; the upper one that it tries again
  // soon after a refusal instead of sitting out its 30 s limit.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
}

// Behind a backlog that stays full the client waits on the context's clock,
// and the request's time-out or a cancel ends the wait.
TEST(Client, AFullUnixBacklogIsWaitedForWithinTheRequest) {
  TempDir dir("localapi-client");
  const std::string path = dir.str() + "/x.sock";
  // The listener is never handed to a server here, so no place in the backlog comes free.
  const FullBacklog full = ListenWithFullBacklog(path);
  ASSERT_FALSE(full.waiting.empty());
  Client client(*NewDialerConnectString("unix:" + path, ""));

  const struct {
    const char* name;
    bool cancel;
    Error want;
  } endings[] = {
      {"the 30 s of the request pass", false, rt::ErrDeadlineExceeded},
      {"the caller cancels", true, rt::ErrCanceled},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    auto clock = std::make_shared<rt::FakeClock>();
    auto [ctx, cancel] = rt::WithCancel(rt::WithClock(rt::Context::Background(), clock));
    // A placeholder that matches neither ending, so a result that was never stored cannot pass.
    std::expected<std::string, Error> info = std::unexpected(Error::New("not done"));
    std::thread request([&, ctx = ctx] { info = client.Info(ctx); });
    // The request's deadline and a pause before the next try.
    const bool parked = clock->WaitForWaiters(2);
    // Not an ASSERT: returning here would destroy a thread not yet joined, which terminates the
    // program.
    EXPECT_TRUE(parked);
    if (e.cancel) {
      cancel();
    } else {
      clock->Advance(30s);
    }
    request.join();
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(info.error().Is(e.want)) << info.error().Message();
  }
}

TEST(Client, LogStreams) {
  TempDir dir("localapi-client");
  RunningServer server(*ListenUnix(dir.str() + "/x.sock", 0600));
  Client client(*NewDialerConnectString("unix:" + dir.str() + "/x.sock", ""));
  // This record ends in CR LF and the others in LF; the client strips either.
  server.Log("{\"level\":\"info\",\"n\":1}\r\n");
  server.Log("{\"level\":\"warn\",\"n\":2}\n");
  // 6 + 100000 + 2 = 100008 bytes, well beyond 64 KiB, to show that a long record comes through
  // whole.
  const std::string big = "{\"n\":\"" + std::string(100000, 'y') + "\"}";
  server.Log(big + "\n");

  // Periods below a millisecond, or negative, ask for one pass.
  for (auto poll : {std::chrono::nanoseconds(500us), std::chrono::nanoseconds(-1s)}) {
    auto s = client.LogsStream(rt::Context::Background(), poll, std::nullopt);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // Compared by size first: a failure must not print the long record.
    const auto got = Drain(**s);
    // Getting here at all shows a single pass, since `Drain` would not return from a follower.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "{\"level\":\"info\",\"n\":1}");
    EXPECT_EQ(got[1], "{\"level\":\"warn\",\"n\":2}");
    EXPECT_TRUE(got[2] == big) << got[2].size();
  }
  // A filter travels escaped.
  const std::string filter = R"(["and",["fieldRegex","level","^warn$"],["not",["fieldRegex","message","a&b c+%"]]])";
  auto warn = client.LogsStream(rt::Context::Background(), 0ms, filter);
  ASSERT_TRUE(warn.has_value()) << warn.error().Message();
  // Record 1 has the wrong level and the long one has no level. An unescaped `&` would have cut
  // the filter short in the query.
  EXPECT_EQ(Drain(**warn), (std::vector<std::string>{"{\"level\":\"warn\",\"n\":2}"}));

  // A following stream ends when its context does.
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  auto follow = client.LogsStream(ctx, std::nullopt, std::nullopt);
  ASSERT_TRUE(follow.has_value());
  // Takes the three records already in the ring, so the next read has nothing left to return and
  // can only end through the cancel.
  for (int i = 0; i < 3; i++) EXPECT_TRUE((*follow)->Next().has_value());
  cancel();
  EXPECT_EQ((*follow)->Next(), std::nullopt);
}

// A single pass that stops sending fails once nothing has come for the
// client's time limit, after the whole records that came before.
TEST(Client, ASinglePassThatStallsFails) {
  TempDir dir("localapi-client");
  const std::string socket = dir.str() + "/api.sock";
  // Chunk sizes are hexadecimal. "8" is the 7 bytes of the record plus its line break. "C" is 12:
  // those 8 bytes and 4 of a second record, so that chunk is complete while its last record is
  // not, and only the first is returned.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> records;
  } cases[] = {
      {"the head and then nothing", kChunkedHead, {}},
      {"a record and then nothing", kChunkedHead + "8\r\n{\"n\":1}\n\r\n", {"{\"n\":1}"}},
      {"half a record and then nothing", kChunkedHead + "C\r\n{\"n\":1}\n{\"n\"", {"{\"n\":1}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAPI api(socket, {{"/logs", {c.bytes, ScriptedAnswer::kHold}}});
    // The second argument shortens the client's time limit to 1 s, the figure the error text
    // repeats.
    Client client(*NewDialerConnectString("unix:" + socket, ""), 1s);
    auto s = client.LogsStream(rt::Context::Background(), -1s, std::nullopt);
    // The head has arrived, so opening the stream succeeds; the stall shows only while reading it.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(Drain(**s), c.records);
    EXPECT_EQ((*s)->Err().Message(), "could not read logs: nothing received for 1s");
  }
}

// An agent that takes the request and never answers: the request, up to
// the answer's head, is held to the same 30 s as /info and /metrics, for a
// single pass and a follower alike.
TEST(Client, AHeadThatNeverComesEndsTheRequest) {
  TempDir dir("localapi-client");
  const std::string socket = dir.str() + "/api.sock";
  ScriptedAPI api(socket, {{"/logs", {"", ScriptedAnswer::kHold}}});
  Client client(*NewDialerConnectString("unix:" + socket, ""));
  for (std::optional<std::chrono::nanoseconds> poll : {std::optional<std::chrono::nanoseconds>(0ms),
                                                        std::optional<std::chrono::nanoseconds>()}) {
    SCOPED_TRACE(poll ? "a single pass" : "a follower");
    auto clock = std::make_shared<rt::FakeClock>();
    auto [ctx, cancel] = rt::WithCancel(rt::WithClock(rt::Context::Background(), clock));
    std::expected<std::unique_ptr<LogStream>, Error> s = std::unexpected(Error::New("not done"));
    std::thread request([&, ctx = ctx] { s = client.LogsStream(ctx, poll, std::nullopt); });
    // One waiter, the request's deadline: the connection is taken at once, so unlike behind a full
    // backlog there is no pause before another try.
    const bool parked = clock->WaitForWaiters(1);
    EXPECT_TRUE(parked);
    // Before the cancel, so that the deadline is what ends the request. Were there no deadline,
    // the cancel would still free the join, and the check for `ErrDeadlineExceeded` would fail
    // instead of the test hanging.
    clock->Advance(30s);
    cancel();  // ends a request that no limit ended
    request.join();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(rt::ErrDeadlineExceeded)) << s.error().Message();
  }
}

TEST(Client, FromCommand) {
  TempDir dir("localapi-client");
  // The file name matters: `auto.yaml` gives only the data directory, and the client then looks
  // for `api.socket` in it.
  RunningServer server(*ListenUnix(dir.str() + "/api.socket", 0600));
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(dir.path() / name) << text;
    return (dir.path() / name).string();
  };
  const std::string autoCfg = write("auto.yaml", "dataDirectory: " + dir.str() + "\n");
  const std::string unixCfg =
      write("unix.yaml", "api:\n  listener:\n    type: unix\n    path: " + dir.str() + "/api.socket\n");
  const std::string off = write("off.yaml", "dataDirectory: " + dir.str() + "\napi:\n  enabled: false\n");
  const std::string broken = write("broken.yaml", "sources: [\n");

  for (const std::string& cfg : {autoCfg, unixCfg}) {
    auto c = GetClientFromCommand("", cfg);
    ASSERT_TRUE(c.has_value()) << cfg << ": " << c.error().Message();
    EXPECT_TRUE(c->Info(rt::Context::Background()).has_value()) << cfg;
  }
  // The connect string wins.
  auto both = GetClientFromCommand("unix:" + dir.str() + "/api.socket", off);
  // `off` alone is refused below, so success here shows that the connect string was used in its
  // place.
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->Info(rt::Context::Background()).has_value());

  const struct {
    std::string cfg;
    std::string errPrefix;
  } failing[] = {
      {off, "api is not enabled in config"},
      {"", "no config or connect string given"},
      {dir.str() + "/missing.yaml", "could not read config: open " + dir.str() + "/missing.yaml: no such file"},
      {broken, "could not parse config: "},
  };
  for (const auto& f : failing) {
    auto c = GetClientFromCommand("", f.cfg);
    ASSERT_FALSE(c.has_value()) << f.cfg;
    // Only the beginning is compared, as the parser's own words follow the last prefix.
    EXPECT_TRUE(c.error().Message().starts_with(f.errPrefix)) << c.error().Message();
  }
}

TEST(Client, AndFilterJSON) {
  // No filters give no value rather than an empty "and"; a single one is returned unwrapped, and
  // only two or more are joined under "and", in the order given.
  EXPECT_EQ(AndFilterJSON({}), std::nullopt);
  EXPECT_EQ(AndFilterJSON({R"(["level","info"])"}), R"(["level","info"])");
  EXPECT_EQ(AndFilterJSON({R"(["level","info"])", R"(["not",["level","error"]])"}),
            R"(["and",["level","info"],["not",["level","error"]]])");
}

}  // namespace
}  // namespace pivra::localapi

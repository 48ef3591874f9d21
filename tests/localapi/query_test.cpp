// The `query` commands, parsed as the command line parses them and run
// against a real server; and the metrics re-indentation.
#include "localapi/query.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "localapi/listener.h"
#include "localapi/server.h"
#include "metrics/counter.h"
#include "metrics/registry.h"
#include "pivralog/ring.h"
#include "support/scripted_api.h"
#include "support/tempdir.h"

namespace pivra::localapi {
namespace {

using pivra::testing::kChunkedHead;
using pivra::testing::ScriptedAPI;
using pivra::testing::TempDir;

TEST(IndentJSON, KeepsTokensAsReceived) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"{}", "{}"},
      {" [ ] ", "[]"},
      {R"({"b":1.50,"a":{"z":1e3,"y":[]},"c":[true,null,"x"]})",
       "{\n  \"b\": 1.50,\n  \"a\": {\n    \"z\": 1e3,\n    \"y\": []\n  },\n  \"c\": [\n    true,\n    null,\n"
       "    \"x\"\n  ]\n}"},
      {R"({"k{,:}":"v\"]\\"})", "{\n  \"k{,:}\": \"v\\\"]\\\\\"\n}"},
  };
  for (const auto& c : cases) {
    auto got = IndentJSON(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{} x"}) {
    EXPECT_FALSE(IndentJSON(bad).has_value()) << bad;
  }
}

// What `query ARGS...` wrote, and its error.
struct Outcome {
  std::string out;
  Error err;
};

// Runs `query ARGS...` writing to out; its error.
Error RunQueryTo(std::vector<std::string> args, std::FILE* out) {
  CLI::App root("", "pivra-vez-iravorodi");
  QueryCmd cmd;
  AddQueryCmd(root, cmd);
  args.insert(args.begin(), "query");
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  root.parse(reversed);
  return RunQueryCmd(cmd, out);
}

Outcome RunQuery(std::vector<std::string> args) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&buf, &size);
  Error err = RunQueryTo(std::move(args), out);
  std::fclose(out);
  Outcome o{std::string(buf, size), err};
  std::free(buf);
  return o;
}

// A server with a ring and a registry of its own, and the command line.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.str() + "/api.sock";
    listener_.emplace(*ListenUnix(socket_, 0600));
    opts_.registry = registry_;
    opts_.newRingReader = [this] { return ring_.NewReader(); };
    std::tie(ctx_, cancel_) = rt::WithCancel(rt::Context::Background());
    server_ = std::thread([this] { Serve(ctx_, *listener_, opts_); });
  }
  void TearDown() override {
    cancel_();
    server_.join();
  }
  void Log(std::string_view line) {
    ring_.LockForWrite([&](pivralog::Ring::Writer& w) { w.Write(line); });
  }

  // Runs `query ARGS...`: the command's output, or "error: " and its text.
  std::string Run(std::vector<std::string> args) {
    Outcome o = RunQuery(std::move(args));
    return o.err ? "error: " + o.err.Message() : o.out;
  }

  TempDir dir_{"localapi-query"};
  std::string socket_;
  std::optional<Listener> listener_;
  pivralog::Ring ring_;
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  ServerOptions opts_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::thread server_;
};

TEST_F(QueryTest, InternalLogs) {
  const std::string connect = "unix:" + socket_;
  Log(R"({"level":"info","HOSTNAME":"h","PID":"1","time":1,"caller":"a.cpp:1","message":"Started"})" "\n");
  Log(R"({"level":"error","time":2,"caller":"b.cpp:2","message":"Failed","error":"boom"})" "\n");
  Log(R"({"level":"error","time":3,"caller":"c.cpp:3","message":"Other"})" "\n");

  EXPECT_EQ(Run({"internallogs", "--connect", connect, "--poll", "-1s"}),
            R"({"level":"info","HOSTNAME":"h","PID":"1","time":1,"caller":"a.cpp:1","message":"Started"})" "\n"
            R"({"level":"error","time":2,"caller":"b.cpp:2","message":"Failed","error":"boom"})" "\n"
            R"({"level":"error","time":3,"caller":"c.cpp:3","message":"Other"})" "\n");
  // --filter and --log-level together: both must hold.
  EXPECT_EQ(Run({"internallogs", "--connect", connect, "--poll", "500us", "--filter",
                 R"(["fieldRegex","message","^(Started|Failed)$"])", "--log-level", "error"}),
            R"({"level":"error","time":2,"caller":"b.cpp:2","message":"Failed","error":"boom"})" "\n");
  // The console form, one line a record, without the fixed fields.
  ::setenv("NO_COLOR", "1", 1);
  const std::string pretty = Run({"internallogs", "--connect", connect, "--poll", "-1ms", "--log-pretty"});
  EXPECT_EQ(std::count(pretty.begin(), pretty.end(), '\n'), 3) << pretty;
  EXPECT_NE(pretty.find("INF a.cpp:1 > Started\n"), std::string::npos) << pretty;
  EXPECT_EQ(pretty.find("HOSTNAME"), std::string::npos) << pretty;
  EXPECT_EQ(pretty.find("PID"), std::string::npos) << pretty;
  // Colour is for a terminal: never in a pipe or a file, NO_COLOR or not.
  ::unsetenv("NO_COLOR");
  const std::string piped = Run({"internallogs", "--connect", connect, "--poll", "-1ms", "--log-pretty"});
  EXPECT_EQ(piped, pretty);
  EXPECT_EQ(piped.find('\x1b'), std::string::npos) << piped;

  const struct {
    std::vector<std::string> args;
    std::string err;
  } failing[] = {
      {{"internallogs", "--connect", connect, "--filter", "[nope"}, "error: could not parse '--filter' value: "},
      {{"internallogs", "--connect", connect, "--poll", "5"},
       "error: invalid argument \"5\" for \"--poll\" flag: time: missing unit in duration \"5\""},
      {{"internallogs", "--connect", connect, "--poll", "-1s", "--log-level", "loud"},
       "error: received HTTP status 400 Bad Request: could not parse filter: "},
      {{"internallogs"}, "error: at least one of the flags in the group [cfg connect] is required"},
      {{"metrics", "--connect", connect, "--cfg", "x.yaml"},
       "error: if any flags in the group [cfg connect] are set none of the others can be; [cfg connect] were all "
       "set"},
      {{"metrics", "--connect", "127.0.0.1"}, "error: missing ':' in connect string"},
  };
  for (const auto& f : failing) {
    const std::string got = Run(f.args);
    EXPECT_TRUE(got.starts_with(f.err)) << got;
  }
}

TEST_F(QueryTest, Metrics) {
  const std::string connect = "unix:" + socket_;
  EXPECT_EQ(Run({"metrics", "--connect", connect}), "{}\n");
  auto c = std::make_shared<metrics::StandardCounter>();
  c->Inc(7);
  ASSERT_FALSE(registry_->Register("b/count", c));
  ASSERT_FALSE(registry_->Register("a", std::make_shared<metrics::StandardCounter>()));
  // --connect also before the sub-command's name.
  EXPECT_EQ(Run({"--connect", connect, "metrics"}),
            "{\n  \"a\": {\n    \"count\": 0\n  },\n  \"b\": {\n    \"count\": {\n      \"count\": 7\n    }\n  }\n}\n");
}

// The command's own output refused: a full disk, a reader that has gone.
// Each is the command's failure, with the reason.
TEST_F(QueryTest, AnOutputThatFailsFailsTheCommand) {
  ::signal(SIGPIPE, SIG_IGN);  // as the agent's program does at its start
  Log(R"({"level":"info","message":"a"})" "\n");
  const std::string connect = "unix:" + socket_;
  auto devFull = [] { return std::fopen("/dev/full", "w"); };
  auto closedPipe = [] {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return static_cast<std::FILE*>(nullptr);
    ::close(p[0]);
    return ::fdopen(p[1], "w");
  };
  const struct {
    const char* name;
    std::function<std::FILE*()> open;
    std::string err;
  } outputs[] = {
      {"a full disk", devFull, "could not write output: no space left on device"},
      {"a pipe nobody reads", closedPipe, "could not write output: broken pipe"},
  };
  for (const auto& o : outputs) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"metrics"}, std::vector<std::string>{"internallogs", "--poll", "-1s"}}) {
      SCOPED_TRACE(std::string(o.name) + ", " + args[0]);
      std::FILE* out = o.open();
      ASSERT_NE(out, nullptr) << std::strerror(errno);
      std::vector<std::string> all = args;
      all.insert(all.end(), {"--connect", connect});
      const Error err = RunQueryTo(all, out);
      std::fclose(out);
      EXPECT_EQ(err ? err.Message() : "", o.err);
    }
  }
}

// `query internallogs | head -c 10`: once the reader of its output has
// gone, a follower ends at once, not at its next line (here there is none)
// nor when the agent ends its stream.
TEST_F(QueryTest, AFollowerEndsWhenItsOutputCloses) {
  ::signal(SIGPIPE, SIG_IGN);
  Log(R"({"level":"info","message":"a"})" "\n");
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::FILE* out = ::fdopen(p[1], "w");
  std::promise<Error> done;
  std::thread command([&] {
    done.set_value(RunQueryTo({"internallogs", "--poll", "1s", "--connect", "unix:" + socket_}, out));
  });
  std::string first;
  for (char c; first.find('\n') == std::string::npos && ::read(p[0], &c, 1) == 1;) first += c;
  EXPECT_EQ(first, R"({"level":"info","message":"a"})" "\n");
  ::close(p[0]);
  auto ended = done.get_future();
  const bool inTime = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "the follower went on after its output closed";
  if (!inTime) cancel_();  // the agent's end of the stream ends it
  command.join();
  std::fclose(out);
  const Error err = ended.get();
  EXPECT_EQ(err ? err.Message() : "", "could not write output: broken pipe");
}

// An answer that ends before its declared end, its last chunk or its
// length, fails every query command with what went wrong, after the whole
// records that came; a record cut in two is not printed.
TEST(QueryCutAnswers, FailAndSaySo) {
  TempDir dir("localapi-cut");
  const std::string socket = dir.str() + "/api.sock";
  const std::string connect = "unix:" + socket;
  const std::string twoRecords = "10\r\n{\"n\":1}\n{\"n\":2}\n\r\n";
  const std::string metricsError = "could not send request: Get \"http://local-api/metrics\": unexpected EOF";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string answer;
    std::string out;
    std::string err;  // "" for success
  } cases[] = {
      {"logs in full", {"internallogs", "--poll", "-1s"}, kChunkedHead + twoRecords + "0\r\n\r\n",
       "{\"n\":1}\n{\"n\":2}\n", ""},
      {"logs without the last chunk", {"internallogs", "--poll", "-1s"}, kChunkedHead + twoRecords,
       "{\"n\":1}\n{\"n\":2}\n", "could not read logs: unexpected EOF"},
      {"logs cut inside a chunk", {"internallogs", "--poll", "-1s"}, kChunkedHead + "20\r\n{\"n\":1}\n{\"n\":",
       "{\"n\":1}\n", "could not read logs: unexpected EOF"},
      {"logs cut inside a chunk-size line", {"internallogs"}, kChunkedHead + twoRecords + "1", "{\"n\":1}\n{\"n\":2}\n",
       "could not read logs: unexpected EOF"},
      {"logs shorter than their length", {"internallogs", "--poll", "-1s"},
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"n\":1}\n{\"n\":2", "{\"n\":1}\n",
       "could not read logs: unexpected EOF"},
      // No record is that long: not a log stream, whatever came before.
      {"a line longer than any record", {"internallogs", "--poll", "-1s"},
       "HTTP/1.1 200 OK\r\nContent-Length: 4194314\r\n\r\n{\"n\":1}\n" + std::string(4194305, 'x') + "\n",
       "{\"n\":1}\n", "could not read logs: line longer than 4194304 bytes"},
      {"metrics shorter than their length", {"metrics"}, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", "",
       metricsError},
      {"metrics without the last chunk", {"metrics"}, kChunkedHead + "2\r\n{}\r\n", "", metricsError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAPI agent(socket, {{"", {c.answer}}});
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--connect", connect});
    const Outcome o = RunQuery(args);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err ? o.err.Message() : "", c.err);
  }
}

}  // namespace
}  // namespace pivra::localapi

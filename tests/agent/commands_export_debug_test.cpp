// `export-debug`: the archive's own pieces in process (the configuration
// report, the output file), and the command through the agent binary against
// a status API server run here, whose log ring and metrics the test fills,
// with the archive read back by `unzip`.
#include "agent/commands_export_debug.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "localapi/client.h"
#include "localapi/listener.h"
#include "localapi/server.h"
#include "metrics/counter.h"
#include "metrics/registry.h"
#include "pivralog/ring.h"
#include "support/scripted_api.h"
#include "support/tempdir.h"
#include "telemetry/agent_info.h"
#include "version/version.h"
#include "x/json.h"

namespace {

namespace fs = std::filesystem;
using pivra::agent::GetExportDebugConfig;
using pivra::agent::GetExportDebugLogs;
using pivra::agent::WriteArchiveFile;
using pivra::testing::Chunk;
using pivra::testing::kChunkedHead;
using pivra::testing::Agent;
using pivra::testing::Outcome;
using pivra::testing::RunToEnd;
using pivra::testing::ScriptedAnswer;
using pivra::testing::ScriptedAPI;
using pivra::testing::ReadFile;
using pivra::testing::TempDir;
using pivra::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ExportDebugConfig, ReportOfTheFile) {
  TempDir dir("export-debug-config");
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string none = R"("configFlags":{"allowRemoteCMD":false,"allowInsecureHTTP":false})";
  const std::vector<Case> cases = {
      {"a problem",
       "sources:\n  f:\n    type: nope\n",
       R"({"problems":"  - sources.f.sink: missing key (Error)\n)"
       R"(  - sources.f.type: unsupported type \"nope\" (Error)\n",)"
       R"("error":"invalid configuration",)" +
           none + "}"},
      {"a YAML syntax error", "sources: [\n", ""},
      {"the defaults", "sources: {}\n", R"({)" + none + R"(,"fleetManagementMode":"none"})"},
      {"legacy with a password in the URL",
       "dataDirectory: /var/lib/x\nflags:\n  allowRemoteCMD: true\nexperimental:\n  zeta: false\n  alpha: true\n"
       "fleetManagement:\n  mode: legacy\n  url: https://user:secret-pw@fleet.example.com/base\n  token: tok\n",
       R"({"informational":"  - allowRemoteCMD: insecure configuration flag is enabled (Informational)\n",)"
       R"("configFlags":{"allowRemoteCMD":true,"allowInsecureHTTP":false},"dataDirectory":"/var/lib/x",)"
       R"("experimental":{"alpha":true,"zeta":false},"fleetManagementMode":"legacy",)"
       R"("fleetManagementURL":"https://user:xxxxx@fleet.example.com/base"})"},
      {"full with auto-enrollment",
       "fleetManagement:\n  mode: full\n  url: https://fleet.example.com\n  autoEnrollment:\n"
       "    enrollmentToken: tok\n",
       R"({)" + none +
           R"(,"fleetManagementMode":"full","fleetManagementURL":"https://fleet.example.com",)"
           R"("fleetManagementAutoEnrollment":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "agent.yaml";
    WriteFile(p, c.text);
    auto got = GetExportDebugConfig(p.string());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (c.want.empty()) {
      // The reader's own message, and no problem list.
      EXPECT_THAT(*got, ::testing::StartsWith(R"({"error":")"));
      EXPECT_THAT(*got, ::testing::EndsWith("\"," + none + "}"));
      continue;
    }
    EXPECT_EQ(*got, c.want);
    EXPECT_THAT(*got, Not(HasSubstr("secret-pw")));
  }
  EXPECT_FALSE(GetExportDebugConfig((dir.path() / "missing.yaml").string()).has_value());
}

TEST(ExportDebugOutput, NewExistingAndSymlinkedPaths) {
  TempDir dir("export-debug-output");
  const fs::path fresh = dir.path() / "new.zip";
  ASSERT_FALSE(WriteArchiveFile(fresh.string(), "abc"));
  EXPECT_EQ(ReadFile(fresh), "abc");
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path existing = dir.path() / "old.zip";
  WriteFile(existing, "a much longer old content");
  ASSERT_FALSE(WriteArchiveFile(existing.string(), "new"));
  EXPECT_EQ(ReadFile(existing), "new");

  // A link at the path is refused, whatever it points at.
  const fs::path target = dir.path() / "target";
  WriteFile(target, "keep");
  const fs::path link = dir.path() / "link.zip";
  fs::create_symlink(target, link);
  pivra::Error err = WriteArchiveFile(link.string(), "evil");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + link.string() + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(target), "keep");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.zip");
  EXPECT_TRUE(WriteArchiveFile((dir.path() / "dangling.zip").string(), "evil"));
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// GetExportDebugLogs against a stand-in whose /logs answer is `answer`;
// a getter that has not ended by itself within a minute is ended by a
// cancel, and `ended` says which.
struct LogsOutcome {
  std::expected<std::string, pivra::Error> got;
  bool ended = false;
  uint64_t sent = 0;  // what the stand-in wrote
};
LogsOutcome ExportLogsFrom(const ScriptedAnswer& answer, pivra::rt::Duration limit) {
  TempDir dir("export-debug-logs");
  const std::string socket = dir.str() + "/api.sock";
  ScriptedAPI api(socket, {{"/logs", answer}});
  pivra::localapi::Client client(*pivra::localapi::NewDialerConnectString("unix:" + socket, ""), limit);
  auto [ctx, cancel] = pivra::rt::WithCancel(pivra::rt::Context::Background());
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return GetExportDebugLogs(ctx, client); });
  LogsOutcome o;
  o.ended = result.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  cancel();
  o.got = result.get();
  o.sent = api.Sent();
  return o;
}

// A /logs answer that does not end in full, or does not end, is no log:
// the entry fails with what went wrong.
TEST(ExportDebugLogs, AnAnswerNotWholeFails) {
  const std::string record = R"({"level":"info","message":"again and again"})" "\n";
  std::string many;
  while (many.size() < 4000) many += record;
  const size_t ring = pivra::pivralog::Ring::kSize;
  // A short time limit where the stand-in stalls, the usual one elsewhere.
  const pivra::rt::Duration shortLimit = std::chrono::seconds(1), usual = pivra::localapi::kRequestTimeout;
  const struct {
    const char* name;
    ScriptedAnswer answer;
    pivra::rt::Duration limit;
    std::string err;
  } cases[] = {
      {"cut before its last chunk", {kChunkedHead + Chunk(record)}, usual, "could not read logs: unexpected EOF"},
      {"the head and then nothing", {kChunkedHead, ScriptedAnswer::kHold}, shortLimit,
       "could not read logs: nothing received for 1s"},
      {"a record and then nothing", {kChunkedHead + Chunk(record), ScriptedAnswer::kHold}, shortLimit,
       "could not read logs: nothing received for 1s"},
      {"endless", {kChunkedHead, ScriptedAnswer::kRepeat, Chunk(many)}, usual,
       "could not read logs: more than 8388608 bytes in one pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogsOutcome o = ExportLogsFrom(c.answer, c.limit);
    EXPECT_TRUE(o.ended);
    if (o.got.has_value()) {
      ADD_FAILURE() << "taken as a log of " << o.got->size() << " bytes";
    } else {
      EXPECT_EQ(o.got.error().Message(), c.err);
    }
    // Read no further than the bound, give or take what the socket holds.
    EXPECT_LT(o.sent, 3 * ring);
  }
}

// A pass that brings more than the ring holds (an agent that logged while
// it was read) keeps the newest records that fit in the ring, whole.
TEST(ExportDebugLogs, KeepsTheNewestRingful) {
  const size_t ring = pivra::pivralog::Ring::kSize;
  std::vector<std::string> records;
  std::string body;
  for (size_t i = 0; body.size() < ring + ring / 2; i++) {
    char r[128];
    std::snprintf(r, sizeof r, R"({"n":%09zu,"message":"%060d"})", i, 0);
    records.emplace_back(r);
    body += records.back() + "\n";
  }
  // A record takes its length and one byte more in the ring.
  const size_t fit = ring / (records[0].size() + 1);
  std::string want;
  for (size_t i = records.size() - fit; i < records.size(); i++) want += records[i];

  const LogsOutcome o = ExportLogsFrom(
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      pivra::localapi::kRequestTimeout);
  EXPECT_TRUE(o.ended);
  ASSERT_TRUE(o.got.has_value()) << o.got.error().Message();
  EXPECT_TRUE(*o.got == want) << o.got->size() << " bytes, want " << want.size() << "; first "
                              << o.got->substr(0, 80);
}

// Output of a shell command line.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The entry names of an archive, in archive order, and one entry's bytes.
std::string Names(const fs::path& zip) { return Shell("unzip -Z1 '" + zip.string() + "'"); }
std::string Entry(const fs::path& zip, const std::string& name) {
  return Shell("unzip -p '" + zip.string() + "' '" + name + "'");
}

// The fields of a ZIP archive's central directory that say how an entry
// was stored.
struct CentralEntry {
  std::string name;
  unsigned method, dosTime, dosDate, extraLength;
};
std::vector<CentralEntry> CentralDirectory(const std::string& zip) {
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8);
  };
  std::vector<CentralEntry> out;
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos && at + 46 <= zip.size();
       at = zip.find("PK\x01\x02", at + 46)) {
    out.push_back({zip.substr(at + 46, u16(at + 28)), u16(at + 10), u16(at + 12), u16(at + 14), u16(at + 30)});
  }
  return out;
}

// The command through the binary, against a status API server in this
// process with its own log ring and registry.
class ExportDebugCommandTest : public pivra::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (!Ready()) return;
    socket_ = (dir_ / "api.sock").string();
    auto l = pivra::localapi::ListenUnix(socket_, 0600);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    listener_ = std::make_unique<pivra::localapi::Listener>(std::move(*l));
    opts_.registry = registry_;
    opts_.newRingReader = [this] { return ring_->NewReader(); };
    std::tie(ctx_, cancel_) = pivra::rt::WithCancel(pivra::rt::Context::Background());
    server_ = std::thread([this] { (void)Serve(ctx_, *listener_, opts_); });
    cfg_ = dir_ / "agent.yaml";
    WriteFile(cfg_, "dataDirectory: " + data_.string() +
                        "\nfleetManagement:\n  mode: legacy\n  url: https://user:secret-pw@fleet.example.com\n"
                        "  token: tok\nsources: {}\n");
  }
  void TearDown() override {
    StopServer();
    AgentTest::TearDown();
  }
  void StopServer() {
    if (!server_.joinable()) return;
    cancel_();
    server_.join();
    listener_.reset();
  }

  void Log(std::string_view line) {
    ring_->LockForWrite([&](pivra::pivralog::Ring::Writer& w) { ASSERT_TRUE(w.Write(line)); });
  }

  Outcome Export(std::vector<std::string> more) {
    std::vector<std::string> args = {"export-debug", "--cfg", cfg_.string(), "--connect", "unix:" + socket_};
    args.insert(args.end(), more.begin(), more.end());
    return RunToEnd(dir_, std::move(args));
  }

  std::string socket_;
  fs::path cfg_;
  std::shared_ptr<pivra::pivralog::Ring> ring_ = std::make_shared<pivra::pivralog::Ring>();
  std::shared_ptr<pivra::metrics::Registry> registry_ = std::make_shared<pivra::metrics::Registry>();
  std::unique_ptr<pivra::localapi::Listener> listener_;
  pivra::localapi::ServerOptions opts_;
  pivra::rt::Context ctx_;
  pivra::rt::CancelFunc cancel_;
  std::thread server_;
};

TEST_F(ExportDebugCommandTest, ArchiveOfARunningAgent) {
  Log(R"({"level":"info","message":"first"})" "\n");
  Log(R"({"level":"warn","message":"second"})" "\n");
  auto c = std::make_shared<pivra::metrics::StandardCounter>();
  c->Inc(5);
  ASSERT_FALSE(registry_->Register("pipeline/events", c));

  const fs::path zip = dir_ / "out.zip";
  const std::time_t before = std::time(nullptr);
  Outcome r = Export({"--output", zip.string()});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "Exported debug file as " + zip.string() + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(Names(zip), "info.json\ndebug.log\nmetrics.json\ntool.json\nconfig-parse.json\nhost.json\n");
  EXPECT_THAT(Shell("unzip -tq '" + zip.string() + "'"), HasSubstr("No errors detected"));
  // Every entry is deflated and dated at the export (in DOS form: local
  // time, to two seconds), with no extra field.
  const std::vector<CentralEntry> central = CentralDirectory(ReadFile(zip));
  ASSERT_EQ(central.size(), 6u);
  for (const CentralEntry& e : central) {
    EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(e.extraLength, 0u) << e.name;
    std::tm tm{};
    tm.tm_year = static_cast<int>(e.dosDate >> 9) + 80;
    tm.tm_mon = static_cast<int>(e.dosDate >> 5 & 15) - 1;
    tm.tm_mday = static_cast<int>(e.dosDate & 31);
    tm.tm_hour = static_cast<int>(e.dosTime >> 11);
    tm.tm_min = static_cast<int>(e.dosTime >> 5 & 63);
    tm.tm_sec = static_cast<int>(e.dosTime & 31) * 2;
    tm.tm_isdst = -1;
    const std::time_t dated = std::mktime(&tm);
    EXPECT_GE(dated, before - 2) << e.name;
    EXPECT_LE(dated, after + 2) << e.name;
  }
  // Unpacked under the usual umask, every entry is a regular file of its
  // owner's alone, like the archive.
  const fs::path unpacked = dir_ / "unpacked";
  Shell("umask 022 && unzip -q '" + zip.string() + "' -d '" + unpacked.string() + "'");
  size_t unpackedFiles = 0;
  for (const auto& f : fs::directory_iterator(unpacked)) {
    struct stat fst{};
    ASSERT_EQ(::lstat(f.path().c_str(), &fst), 0);
    EXPECT_EQ(fst.st_mode, S_IFREG | 0600u) << f.path() << " mode " << std::oct << fst.st_mode;
    unpackedFiles++;
  }
  EXPECT_EQ(unpackedFiles, 6u);

  auto dial = pivra::localapi::NewDialerConnectString("unix:" + socket_, "");
  ASSERT_TRUE(dial.has_value());
  auto info = pivra::localapi::Client(*dial).Info(pivra::rt::Context::Background());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(Entry(zip, "info.json"), *info);
  EXPECT_EQ(Entry(zip, "debug.log"), R"({"level":"info","message":"first"}{"level":"warn","message":"second"})");
  EXPECT_EQ(Entry(zip, "metrics.json"), R"({"pipeline":{"events":{"count":5}}})");
  EXPECT_EQ(Entry(zip, "tool.json"),
            std::string(R"({"version":")") + std::string(pivra::version::ShownVersion()) + R"(","config_file":")" + cfg_.string() +
                R"("})");
  EXPECT_EQ(Entry(zip, "config-parse.json"),
            R"({"configFlags":{"allowRemoteCMD":false,"allowInsecureHTTP":false},"dataDirectory":")" +
                data_.string() +
                R"(","fleetManagementMode":"legacy","fleetManagementURL":"https://user:xxxxx@fleet.example.com"})");
  const std::string host = Entry(zip, "host.json");
  std::string wantHost;
  pivra::x::JSONWriter(wantHost).BeginObject().Key("os").String("linux").Key("arch").String("amd64")
      .Key("system").String(pivra::telemetry::System()).Key("hostname").String(pivra::telemetry::Hostname())
      .EndObject();
  EXPECT_EQ(host, wantHost);
  EXPECT_THAT(Shell("unzip -p '" + zip.string() + "'"), Not(HasSubstr("secret-pw")));

  // Once more onto the same path: replaced. An empty ring gives an empty log.
  ring_ = std::make_shared<pivra::pivralog::Ring>();
  Outcome again = Export({"--output", zip.string()});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(Entry(zip, "debug.log"), "");
  EXPECT_EQ(Names(zip), "info.json\ndebug.log\nmetrics.json\ntool.json\nconfig-parse.json\nhost.json\n");
}

TEST_F(ExportDebugCommandTest, AConfigurationFileGoneLeavesOnlyItsReportOut) {
  fs::remove(cfg_);
  const fs::path zip = dir_ / "out.zip";
  Outcome r = Export({"--output", zip.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr(R"("message":"Could not get debug tool info")"));
  EXPECT_EQ(Names(zip), "info.json\ndebug.log\nmetrics.json\ntool.json\nhost.json\n");

  // In the console form, coloured only on a terminal (here a file).
  Agent pretty(dir_, {"export-debug", "--cfg", cfg_.string(), "--connect", "unix:" + socket_, "--output",
                      zip.string(), "--log-pretty"},
               {"NO_COLOR="});
  ASSERT_EQ(pretty.Wait(), 0) << pretty.Stderr();
  EXPECT_THAT(pretty.Stderr(), HasSubstr(" ERR "));
  EXPECT_THAT(pretty.Stderr(), HasSubstr("Could not get debug tool info"));
  EXPECT_THAT(pretty.Stderr(), Not(HasSubstr("\x1b[")));
}

TEST_F(ExportDebugCommandTest, NoAgentNoFile) {
  StopServer();
  const fs::path zip = dir_ / "out.zip";
  Outcome r = Export({"--output", zip.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("could not connect to Quorvane Collector: could not send request: "));
  EXPECT_FALSE(fs::exists(zip));

  // Without --connect the file's api section names the socket: the
  // automatic one in the data directory, where nothing listens.
  Outcome viaFile = RunToEnd(dir_, {"export-debug", "--cfg", cfg_.string(), "--output", zip.string()});
  EXPECT_EQ(viaFile.code, 1);
  EXPECT_THAT(viaFile.out, HasSubstr("could not connect to Quorvane Collector: "));
  EXPECT_THAT(viaFile.out, HasSubstr((data_ / "api.socket").string()));
  EXPECT_FALSE(fs::exists(zip));
}

TEST_F(ExportDebugCommandTest, ABadLogLevelListsTheValidOnes) {
  const fs::path zip = dir_ / "out.zip";
  Outcome r = Export({"--output", zip.string(), "--log-level", "bogus"});
  EXPECT_EQ(r.code, 1);
  const std::string message =
      "Unknown Level String: 'bogus', defaulting to NoLevel\n"
      "Valid values are: trace, debug, info, warn, error, fatal, panic, disabled.\n";
  EXPECT_EQ(r.err, "Error: " + message);
  EXPECT_EQ(r.out, message);
  EXPECT_FALSE(fs::exists(zip));
}

TEST_F(ExportDebugCommandTest, ASymlinkAtTheOutputIsRefused) {
  const fs::path target = dir_ / "target";
  WriteFile(target, "keep");
  const fs::path link = dir_ / "out.zip";
  fs::create_symlink(target, link);
  Outcome r = Export({"--output", link.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("open " + link.string() + ": too many levels of symbolic links"));
  EXPECT_EQ(ReadFile(target), "keep");
}

// The command through the binary against a stand-in whose /logs answer is
// cut: the archive is made without "debug.log", and the log says why.
class ExportDebugStandInTest : public pivra::testing::AgentTest {};

TEST_F(ExportDebugStandInTest, ACutLogIsAFailedEntry) {
  const std::string socket = (dir_ / "api.sock").string();
  auto whole = [](const std::string& body) {
    return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body};
  };
  ScriptedAPI api(socket, {{"/info", whole(R"({"version":"1"})")},
                           {"/logs", {kChunkedHead + Chunk(R"({"level":"info","message":"a"})" "\n")}},
                           {"/metrics", whole("{}")}});
  const fs::path cfg = dir_ / "agent.yaml";
  WriteFile(cfg, "dataDirectory: " + data_.string() + "\n");
  const fs::path zip = dir_ / "out.zip";
  Outcome r = RunToEnd(dir_, {"export-debug", "--cfg", cfg.string(), "--connect", "unix:" + socket, "--output",
                              zip.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr(R"("error":"could not read logs: unexpected EOF")"));
  EXPECT_THAT(r.err, HasSubstr(R"("message":"Could not retrieve debug logs")"));
  EXPECT_EQ(Names(zip), "info.json\nmetrics.json\ntool.json\nconfig-parse.json\nhost.json\n");
}

// The real agent with its status API on a Unix socket, found through the
// configuration file.
class RealAgentExportTest : public pivra::testing::AgentTest {};

TEST_F(RealAgentExportTest, ArchiveOfTheAgent) {
  WriteFile(dir_ / "in.log", "one");
  const fs::path cfg = dir_ / "agent.yaml";
  WriteFile(cfg, "dataDirectory: " + data_.string() +
                     "\napi:\n  enabled: true\n  listener:\n    type: unix\n    path: api.sock\n"
                     "sources:\n  f:\n    type: file\n    include: [" + (dir_ / "in.log").string() +
                     "]\n    sink: s\nsinks:\n  s:\n    type: hec\n    url: http://127.0.0.1:9/services/collector\n"
                     "    token: t\n");
  Agent agent(dir_, {"--cfg", cfg.string(), "--log-level", "info", "--allow-insecure-http"});
  ASSERT_TRUE(agent.WaitUntilRunning()) << agent.Stderr();
  ASSERT_TRUE(pivra::testing::PollUntil([&] { return fs::exists(data_ / "api.sock"); })) << agent.Stderr();

  const fs::path zip = dir_ / "debug.zip";
  Outcome r = RunToEnd(dir_, {"export-debug", "--cfg", cfg.string(), "--output", zip.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Names(zip), "info.json\ndebug.log\nmetrics.json\ntool.json\nconfig-parse.json\nhost.json\n");
  const std::string machineID = ReadFile(data_ / ".machine-id");
  ASSERT_FALSE(machineID.empty());
  EXPECT_EQ(Entry(zip, "info.json"),
            std::string(R"({"version":")") + std::string(pivra::version::ShownVersion()) + R"(","machine_id":")" + machineID +
                R"("})");
  // The agent's own log, record after record with nothing between them.
  const std::string log = Entry(zip, "debug.log");
  EXPECT_THAT(log, HasSubstr(R"(Started with machine ID \")" + machineID));
  EXPECT_THAT(log, HasSubstr("}{"));
  EXPECT_THAT(log, Not(HasSubstr("\n")));
  EXPECT_THAT(Entry(zip, "metrics.json"), ::testing::StartsWith("{"));

  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

}  // namespace

// The agent binary end to end: command line, start-up failures, the
// database lock and corrupt-file recovery, signals and the forced exit.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"

namespace {

namespace fs = std::filesystem;
using pivra::testing::Agent;
using pivra::testing::Count;
using pivra::testing::ReadFile;
using pivra::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class EntryTest : public pivra::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (!Ready()) return;
    WriteFile(dir_ / "in.log", "one\n");
  }

  // A file source feeding a HEC sink nobody listens on: the agent runs and
  // retries, which is all these tests need of a pipeline.
  fs::path WriteConfig(const std::string& extra = "") {
    fs::path p = dir_ / "agent.yaml";
    WriteFile(p, "dataDirectory: " + data_.string() + "\n" + extra +
                     "sources:\n  f:\n    type: file\n    include: [" + (dir_ / "in.log").string() +
                     "]\n    sink: s\n"
                     "sinks:\n  s:\n    type: hec\n    url: http://127.0.0.1:9/services/collector\n    token: t\n");
    return p;
  }

  Agent Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return Agent(dir_, std::move(args), std::move(env));
  }
};

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::string stdoutHas;
  std::string stderrHas;
};

TEST_F(EntryTest, CommandLine) {
  const std::string missing = (dir_ / "missing.yaml").string();
  const std::string group = "at least one of the flags in the group [cfg version] is required";
  const std::vector<CommandLineCase> cases = {
      {"no flags", {}, 1, group + "\n", "Error: " + group + "\n"},
      {"version wins over a bad level", {"--version", "--log-level", "nonsense"}, 0, "pivra-vez-iravorodi ", ""},
      {"deprecated version flag", {"-version"}, 0, "pivra-vez-iravorodi ", ""},
      {"version command ignores arguments", {"version", "a", "b"}, 0, "pivra-vez-iravorodi ", ""},
      {"help", {"--help"}, 0, "--allow-insecure-http", ""},
      {"help command", {"help"}, 0, "--allow-insecure-http", ""},
      {"help command on a command", {"help", "config"}, 0, "validate", ""},
      {"unknown command",
       {"frobnicate"},
       1,
       "unknown command \"frobnicate\" for \"pivra-vez-iravorodi\"\n",
       "Error: unknown command \"frobnicate\" for \"pivra-vez-iravorodi\"\n"},
      {"unknown command after the flags", {"--cfg", missing, "extra"}, 1, "unknown command \"extra\"", "Error: "},
      {"unknown command near a known one",
       {"versoin"},
       1,
       "unknown command \"versoin\" for \"pivra-vez-iravorodi\"\n\nDid you mean this?\n\tversion\n\n",
       "Error: "},
      {"version takes no flags", {"version", "--cfg", missing}, 1, "--cfg", "Error: "},
      {"bad log level",
       {"--log-level", "loud", "--cfg", missing},
       1,
       "",
       "The value \"loud\" provided to the command line argument '--log-level' was incorrect.\n\n"
       "Valid values are: trace, debug, info, warn, error, fatal, panic, disabled.\n"},
      {"empty cfg",
       {"--cfg", ""},
       1,
       "",
       "No configuration file was specified by the command line argument '--cfg'.\n\nPlease provide the path "
       "to the configuration file by adding the command line argument '--cfg <path>'\n"},
      {"missing file",
       {"--cfg", missing},
       1,
       "",
       "The configuration file could not be read. Trying to read file " + missing +
           ".\n\nThe underlying problem was: open " + missing + ": no such file or directory\n"},
      {"deprecated form with attached value is refused", {"-cfg=" + missing}, 1, "-cfg=", "Error: "},
      {"nothing after -- is rewritten", {"--version", "--", "-cfg"}, 1, "-cfg", "Error: "},
      {"unknown flag", {"--cfg", missing, "--nope"}, 1, "--nope", "Error: "},
      // A group's unknown command is named as the root names its own, with
      // the group's usage; the group alone shows that usage.
      {"unknown query command",
       {"query", "bogus"},
       1,
       "unknown command \"bogus\" for \"pivra-vez-iravorodi query\"\n",
       "Error: unknown command \"bogus\" for \"pivra-vez-iravorodi query\"\n"},
      {"unknown config command",
       {"config", "bogus", "--cfg", missing},
       1,
       "unknown command \"bogus\" for \"pivra-vez-iravorodi config\"\n",
       "Usage: pivra-vez-iravorodi config [OPTIONS]"},
      {"unknown config command near a known one",
       {"config", "valdate", "--cfg", missing},
       1,
       "unknown command \"valdate\" for \"pivra-vez-iravorodi config\"\n\nDid you mean this?\n\tvalidate\n",
       "Error: "},
      {"unknown migrate command",
       {"migrate", "bogus", "--cfg", missing},
       1,
       "unknown command \"bogus\" for \"pivra-vez-iravorodi migrate\"\n",
       "Usage: pivra-vez-iravorodi migrate [OPTIONS]"},
      {"query alone", {"query"}, 0, "Usage: pivra-vez-iravorodi query [OPTIONS]", ""},
      {"config alone", {"config"}, 0, "Usage: pivra-vez-iravorodi config [OPTIONS]", ""},
      {"migrate alone", {"migrate"}, 0, "Usage: pivra-vez-iravorodi migrate [OPTIONS]", ""},
      {"a group's flag without its value", {"config", "--log-level"}, 1, "--log-level: 1 required TEXT missing\n",
       "Error: "},
      // Commands that take no arguments refuse words, which would read as
      // files used (config's sub-commands: commands_config_test).
      {"words after export-debug",
       {"export-debug", "--cfg", missing, "extra"},
       1,
       "unknown command \"extra\" for \"pivra-vez-iravorodi export-debug\"\n",
       "Usage: pivra-vez-iravorodi export-debug [OPTIONS]"},
      {"words after ping",
       {"ping", "--cfg", missing, "extra"},
       1,
       "unknown command \"extra\" for \"pivra-vez-iravorodi ping\"\n",
       "Usage: pivra-vez-iravorodi ping [OPTIONS]"},
      {"words after monitor",
       {"monitor", "--connect", "unix:/nowhere", "extra"},
       1,
       "unknown command \"extra\" for \"pivra-vez-iravorodi monitor\"\n",
       "Usage: pivra-vez-iravorodi monitor [OPTIONS]"},
      {"ping without its file",
       {"ping"},
       1,
       "required flag(s) \"cfg\" not set\n",
       "Error: required flag(s) \"cfg\" not set\nVerifies the connection to Fleet Management.\n"
       "Usage: pivra-vez-iravorodi ping [OPTIONS]"},
      {"unknown query flag",
       {"query", "metrics", "--connect", "unix:/nowhere", "--bogus"},
       1,
       "The following argument was not expected: --bogus\n",
       "Usage: pivra-vez-iravorodi query metrics [OPTIONS]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a = Start(c.args);
    EXPECT_EQ(a.Wait(), c.code) << a.Stderr();
    EXPECT_THAT(a.Stdout(), HasSubstr(c.stdoutHas));
    EXPECT_THAT(a.Stderr(), HasSubstr(c.stderrHas));
  }
}

// Without a blob `enroll` shows the help that `enroll --help` shows.
TEST_F(EntryTest, EnrollWithoutABlobShowsItsHelp) {
  Agent asked = Start({"enroll", "--help"});
  ASSERT_EQ(asked.Wait(), 0) << asked.Stderr();
  EXPECT_THAT(asked.Stdout(), HasSubstr("\nUsage: pivra-vez-iravorodi enroll [OPTIONS]\n"));
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"ENROLL_BLOB="}}) {
    SCOPED_TRACE(env.size());
    Agent bare = Start({"enroll"}, env);
    ASSERT_EQ(bare.Wait(), 0) << bare.Stderr();
    EXPECT_EQ(bare.Stdout(), asked.Stdout());
  }
}

TEST_F(EntryTest, TheRootCommandHasNoDescription) {
  Agent a = Start({"help"});
  ASSERT_EQ(a.Wait(), 0);
  EXPECT_THAT(a.Stdout(), StartsWith("Usage: "));
}

TEST_F(EntryTest, RefusedCommandLinePrintsUsageOnStderr) {
  Agent a = Start({});
  ASSERT_EQ(a.Wait(), 1);
  EXPECT_THAT(a.Stderr(), HasSubstr("--cfg"));
  EXPECT_THAT(a.Stdout(), Not(HasSubstr("--cfg")));
}

// A command that prints and cannot write its output (standard output
// closed, a full device) did not do its work: exit code 1 and the reason on
// standard error. The same commands with an output print and exit 0.
TEST_F(EntryTest, CommandsThatPrintFailWhenTheirOutputCannotBeWritten) {
  const std::string bin = pivra::testing::kAgentBinary;
  const std::string cfg = WriteConfig().string();
  const std::vector<std::string> commands = {"version", "--version",   "--help",
                                             "help",    "help config", "config",
                                             "config sources --allow-insecure-http --cfg " + cfg};
  struct Output {
    const char* redirect;
    const char* reason;
  };
  const Output outputs[] = {{">&-", "bad file descriptor"}, {">/dev/full", "no space left on device"}};
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const auto fine = pivra::testing::RunShell(bin + " " + command + " 2>/dev/null");
    EXPECT_TRUE(WIFEXITED(fine.status) && WEXITSTATUS(fine.status) == 0) << fine.status;
    EXPECT_FALSE(fine.out.empty());
    for (const Output& o : outputs) {
      SCOPED_TRACE(o.redirect);
      const auto r = pivra::testing::RunShell(bin + " " + command + " 2>&1 " + o.redirect);
      EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
      EXPECT_THAT(r.out, HasSubstr(std::string("could not write output: ") + o.reason + "\n"));
    }
  }
}

// A key whose variable is not set is named at start and at a reload that
// brings it, with the variable.
TEST_F(EntryTest, UnsetVariablesAreNamedAtStartAndReload) {
  const std::string path = (dir_ / "vars.yaml").string();
  auto write = [&](const std::string& token) {
    WriteFile(path, "dataDirectory: " + dir_.string() + "\nsources:\n  f:\n    type: file\n    include: [" +
                        (dir_ / "none.log").string() + "]\n    sink: s\nsinks:\n  s:\n    type: hec\n"
                        "    url: http://127.0.0.1:9/services/collector\n    token: " + token + "\n");
  };
  write("${PIVRA_TEST_UNSET_TOKEN}");
  Agent a = Start({"--cfg", path, "--allow-insecure-http", "--log-level", "info"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(a.WaitForStderr("PIVRA_TEST_UNSET_TOKEN")) << a.Stderr();
  write("${PIVRA_TEST_OTHER_UNSET}");
  a.Signal(SIGHUP);
  ASSERT_TRUE(a.WaitForStderr("PIVRA_TEST_OTHER_UNSET")) << a.Stderr();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  const std::string err = a.Stderr();
  for (const char* name : {"PIVRA_TEST_UNSET_TOKEN", "PIVRA_TEST_OTHER_UNSET"}) {
    EXPECT_THAT(err, HasSubstr(std::string(R"("variable":")") + name + R"(","path":"sinks.s.token")")) << name;
  }
  EXPECT_EQ(Count(err, "Environment variable is not set; it reads as empty"), 2u) << err;
}

// The root's flags before a sub-command's name would be ignored: refused,
// with where they belong.
TEST_F(EntryTest, RootFlagsBeforeASubCommandAreRefused) {
  const std::string path = (dir_ / "a.yaml").string();
  WriteFile(path, "sources: {}\n");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--allow-insecure-http", "config", "validate", "--cfg", path},
       "--allow-insecure-http must follow the sub-command: pivra-vez-iravorodi config validate --allow-insecure-http"},
      {{"--log-level", "debug", "query", "metrics", "--cfg", path},
       "--log-level must follow the sub-command: pivra-vez-iravorodi query metrics --log-level"},
      {{"--cfg=" + path, "monitor"}, "--cfg must follow the sub-command: pivra-vez-iravorodi monitor --cfg"},
      // config's own --cfg is missing too, which is not the fault.
      {{"--cfg", path, "config", "validate"},
       "--cfg must follow the sub-command: pivra-vez-iravorodi config validate --cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Agent a = Start(c.args);
    ASSERT_EQ(a.Wait(), 1);
    EXPECT_THAT(a.Stderr(), HasSubstr("Error: " + c.message + "\n"));
    EXPECT_EQ(a.Stdout(), c.message + "\n");
  }
}

// The commands that read the file list its problems, as `config validate`
// does, rather than only "invalid configuration".
TEST_F(EntryTest, CommandsOnARefusedFileListItsProblems) {
  const std::string path = (dir_ / "bad.yaml").string();
  WriteFile(path, "bogus: 1\nsources: {}\n");
  const std::vector<std::vector<std::string>> commands = {
      {"query", "metrics", "--cfg", path},
      {"monitor", "--cfg", path},
      {"export-debug", "--cfg", path},
      {"migrate", "identities-to-v1", "--cfg", path},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    Agent a = Start(args);
    ASSERT_EQ(a.Wait(), 1);
    EXPECT_THAT(a.Stderr(), HasSubstr("invalid configuration\n\nProblems:\n  - bogus: invalid field (Error)\n"));
  }
}

TEST_F(EntryTest, ConfigurationFilesThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string path = (dir_ / "bad.yaml").string();
  const std::vector<Case> cases = {
      {"unknown key",
       "bogus: 1\nsources: {}\n",
       "There are problems in the configuration file. They must be corrected before running the program "
       "again.\n\nProblems:\n  - bogus: invalid field (Error)\n"},
      {"not YAML", "sources: [\n",
       "The configuration file could not be parsed. Trying to read file " + path +
           ".\n\nThe underlying problem was: yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.text);
    Agent a = Start({"--cfg", path});
    ASSERT_EQ(a.Wait(), 1);
    EXPECT_THAT(a.Stderr(), StartsWith(c.message));
  }
}

// Without a stored token and without auto-enrollment a managed mode cannot
// start.
TEST_F(EntryTest, FleetModeWithoutAStoredTokenFailsAtStart) {
  fs::path cfg = dir_ / "fleet.yaml";
  WriteFile(cfg, "dataDirectory: " + data_.string() + "\nfleetManagement:\n  mode: full\n  url: https://fleet.example.com\n");
  Agent a = Start({"--cfg", cfg.string()});
  ASSERT_EQ(a.Wait(), 1) << a.Stderr();
  EXPECT_THAT(a.Stderr(), HasSubstr("Could not start Fleet Management mode \"full\": "));
  EXPECT_THAT(a.Stderr(), HasSubstr("token.json"));
}

// A database source whose client library is missing (Oracle's, loaded at
// run time): the configuration is applied, and only that source's pipeline
// fails, naming the library it looked for.
TEST_F(EntryTest, AnOracleSourceWithoutItsClientLibraryFailsAlone) {
  fs::path cfg = dir_ / "oracle.yaml";
  WriteFile(cfg, "dataDirectory: " + data_.string() +
                     "\nsources:\n  d:\n    type: oracle\n    servers:\n      - hostname: 127.0.0.1\n"
                     "    serviceName: db\n    database: db\n    username: u\n    password: p\n    query:\n"
                     "      type: builder\n      table: t\n      keyColumn: id\n      messageColumn: m\n"
                     "    sink: s\nsinks:\n  s:\n    type: hec\n    url: http://127.0.0.1:9\n    token: t\n");
  Agent a = Start({"--cfg", cfg.string(), "--log-level", "info", "--allow-insecure-http"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(a.WaitForStderr("\"message\":\"pipeline failed\"")) << a.Stderr();
  const std::string err = a.Stderr();
  EXPECT_THAT(err, HasSubstr(R"(Oracle client library \"libclntsh.so\")"));
  EXPECT_THAT(err, Not(HasSubstr("Could not apply the configuration")));
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

TEST_F(EntryTest, RunsUntilSigtermWithDeprecatedFlags) {
  fs::path cfg = WriteConfig();
  Agent a = Start({"-cfg", cfg.string(), "-log-level", "info", "--allow-insecure-http"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  const std::string err = a.Stderr();
  EXPECT_THAT(err, HasSubstr("Using deprecated flag syntax. -cfg was changed to --cfg."));
  EXPECT_THAT(err, HasSubstr("Using deprecated flag syntax. -log-level was changed to --log-level."));
  EXPECT_THAT(err, HasSubstr("Started with machine ID \\\""));
  EXPECT_THAT(err, HasSubstr("Received terminated signal"));
  EXPECT_THAT(err, HasSubstr("\"level\":\"info\""));
  EXPECT_THAT(err, HasSubstr("\"message\":\"Log collector is shutting down\""));
  EXPECT_TRUE(fs::exists(data_ / "database.db"));
}

// The console form is coloured only on a terminal: standard error is a file
// here, so no escape code, even with NO_COLOR unset.
TEST_F(EntryTest, PrettyLinesAreNotColouredOffATerminal) {
  fs::path cfg = WriteConfig();
  Agent a = Start({"--cfg", cfg.string(), "--log-pretty", "--log-level", "info", "--allow-insecure-http"},
                  {"NO_COLOR="});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_THAT(a.Stderr(), HasSubstr(" INF "));
  EXPECT_THAT(a.Stderr(), Not(HasSubstr("\x1b[")));
}

TEST_F(EntryTest, SecondAgentOnTheSameDataDirectoryCannotLockTheDatabase) {
  fs::path cfg = WriteConfig();
  Agent first = Start({"--cfg", cfg.string(), "--log-level", "info", "--allow-insecure-http"});
  ASSERT_TRUE(first.WaitUntilRunning()) << first.Stderr();

  Agent second = Start({"--cfg", cfg.string(), "--allow-insecure-http"});
  ASSERT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Stderr(),
            "Could not lock the checkpoint database. Maybe another process is using the same data directory?\n\n"
            "The data directory is set to: " +
                data_.string() + "\n");

  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0) << first.Stderr();
}

TEST_F(EntryTest, CorruptDatabaseIsMovedAsideAndTheAgentStarts) {
  WriteFile(data_ / "database.db", std::string(8192, 'x'));
  fs::path cfg = WriteConfig();
  Agent a = Start({"--cfg", cfg.string(), "--log-level", "info", "--allow-insecure-http"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  EXPECT_THAT(a.Stderr(), HasSubstr("Existing database is corrupt. Moved to backup."));

  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(data_)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("database-") && n.ends_with(".bak")) backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(backups[0]), std::string(8192, 'x'));
  EXPECT_THAT(a.Stderr(), HasSubstr(backups[0].string()));
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

// A second signal forces the exit whatever holds the agent up: a task that
// ignores cancellation, or a cancel that never ends (cancelling runs every
// AfterDone callback on the cancelling thread).
TEST_F(EntryTest, SecondSignalForcesTheExitAndNamesWhatTasksWaitOn) {
  struct Case {
    const char* hook;  // PIVRA_TEST_STUCK_TASK
    int second;
    std::string aborted;
    std::string waiting;
  };
  const std::vector<Case> cases = {
      {"1", SIGINT, "received interrupt signal", "waiting on a test hook that ignores cancellation"},
      {"afterdone", SIGTERM, "received terminated signal", "waiting on a test hook that blocks cancelling"},
  };
  fs::path cfg = WriteConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    Agent a = Start({"--cfg", cfg.string(), "--log-level", "info", "--allow-insecure-http"},
                    {std::string("PIVRA_TEST_STUCK_TASK=") + c.hook});
    ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    a.Signal(SIGTERM);
    ASSERT_TRUE(a.WaitForStderr("Received terminated signal"));
    if (std::string_view(c.hook) == "afterdone") {
      ASSERT_TRUE(a.WaitForStderr("test hook: cancelling blocked"));
    }
    a.Signal(c.second);
    ASSERT_EQ(a.Wait(), 1) << a.Stderr();
    const std::string err = a.Stderr();
    EXPECT_THAT(err, HasSubstr("Graceful shutdown aborted: " + c.aborted));
    EXPECT_THAT(err, HasSubstr(c.waiting));
    if (std::string_view(c.hook) == "1") {
      // The stuck task keeps the run step from ending.
      EXPECT_THAT(err, Not(HasSubstr("Log collector is shutting down")));
    }
  }
}

// A stop signal while start-up waits for the configuration (a FIFO whose
// writer has not written yet) ends start-up, and the agent, normally.
TEST_F(EntryTest, AStopDuringStartUpEndsItCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const fs::path fifo = dir_ / "cfg.fifo";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Agent a = Start({"--cfg", fifo.string()});
    const int writer = pivra::testing::OpenFifoWriterOnceRead(fifo);
    ASSERT_GE(writer, 0);
    a.Signal(sig);
    EXPECT_EQ(a.Wait(), 0) << a.Stderr();
    EXPECT_EQ(a.Stderr(), "");
    ::close(writer);
    EXPECT_FALSE(fs::exists(data_ / "database.db"));
  }
}

// "name (uid N)" of a user.
std::string UserText(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return (pw != nullptr ? std::string(pw->pw_name) + " (uid " : std::string("(uid ")) + std::to_string(uid) + ")";
}

// A data directory or database the running user may not write (left behind
// by a run as root, say) names the one at fault, its owner and the user. As
// root the agent runs as nobody among root's files; as anyone else, among
// its own files made read-only.
TEST_F(EntryTest, ADatabaseTheUserMayNotWriteNamesItsOwner) {
  const bool root = ::geteuid() == 0;
  const uid_t nobody = 65534;
  std::vector<std::string> launcher;
  if (root) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run the agent as another user";
    launcher = {"setpriv", "--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                "--clear-groups"};
    fs::permissions(dir_, fs::perms(0755));  // the configuration within reach
  }
  const std::string owner = UserText(::geteuid());
  const std::string user = UserText(root ? nobody : ::geteuid());
  const fs::path db = data_ / "database.db";
  const fs::path cfg = WriteConfig();
  const struct {
    const char* name;
    mode_t dirMode;
    mode_t dbMode;  // 0: no database yet
    fs::path atFault;
    std::string mode;  // of the one at fault
  } cases[] = {
      {"data directory", root ? 0755u : 0555u, 0, data_, root ? "0755" : "0555"},
      {"database", 0777, root ? 0644u : 0444u, db, root ? "0644" : "0444"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db);
    if (c.dbMode != 0) {
      WriteFile(db, "");
      ASSERT_EQ(::chmod(db.c_str(), c.dbMode), 0);
    }
    ASSERT_EQ(::chmod(data_.c_str(), c.dirMode), 0);
    Agent a(dir_, {"--cfg", cfg.string(), "--allow-insecure-http"}, {}, launcher);
    EXPECT_EQ(a.Wait(), 1);
    EXPECT_THAT(a.Stderr(), HasSubstr("The checkpoint database could not be initialized.\n\n"));
    EXPECT_THAT(a.Stderr(), HasSubstr("\n\n" + c.atFault.string() + " is owned by " + owner + " with mode " + c.mode +
                                      ", and the agent runs as " + user + ", which may not write to it.\n"));
    ASSERT_EQ(::chmod(data_.c_str(), 0755), 0);
  }
}

TEST_F(EntryTest, MachineIDFailureNamesTheDirectory) {
  // A data directory that is a dangling link: reading the identifier finds
  // no file, creating the directory and writing the file fail, and then the
  // database cannot be opened either.
  data_ = dir_ / "dangling";
  fs::create_symlink(dir_ / "nowhere" / "data", data_);
  fs::path cfg = WriteConfig();
  Agent a = Start({"--cfg", cfg.string(), "--allow-insecure-http"});
  ASSERT_EQ(a.Wait(), 1) << a.Stderr();
  const std::string err = a.Stderr();
  EXPECT_THAT(err, HasSubstr("\"path\":\"" + data_.string() + "\""));
  EXPECT_THAT(err, HasSubstr("\"message\":\"could not create parent directory\""));
}

// A FIFO in place of the identifier file is not waited on: the agent logs
// the error, naming the file, and runs without an identifier.
TEST_F(EntryTest, AFifoInPlaceOfTheMachineIDIsLoggedAndTheAgentRuns) {
  const fs::path id = data_ / ".machine-id";
  ASSERT_EQ(::mkfifo(id.c_str(), 0600), 0);
  fs::path cfg = WriteConfig();
  Agent a = Start({"--cfg", cfg.string(), "--log-level", "info", "--allow-insecure-http"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  const std::string err = a.Stderr();
  const size_t at = err.find("\"message\":\"Started with machine ID \\\"\\\"\"");
  ASSERT_NE(at, std::string::npos) << err;
  const size_t begin = err.rfind('\n', at) + 1;  // 0 on the first line
  const std::string line = err.substr(begin, err.find('\n', at) - begin);
  EXPECT_THAT(line, StartsWith("{\"level\":\"error\""));
  EXPECT_THAT(line, HasSubstr("\"error\":\"could not read file: " + id.string() + " is not a regular file\""));
}

TEST_F(EntryTest, InvalidFileOnReloadEndsTheAgent) {
  fs::path cfg = WriteConfig();
  Agent a = Start({"--cfg", cfg.string(), "--log-level", "info", "--allow-insecure-http"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  WriteFile(cfg, ReadFile(cfg) + "bogus: 1\n");
  a.Signal(SIGHUP);
  ASSERT_EQ(a.Wait(), 1) << a.Stderr();
  EXPECT_THAT(a.Stderr(), HasSubstr("bogus: invalid field (Error)"));
  EXPECT_THAT(a.Stderr(), HasSubstr("\"level\":\"error\""));
}

}  // namespace

// `enroll` through the agent binary, against the fake fleet-management
// service and a fake systemd manager on a private bus. The service user and
// group exist only inside a private mount namespace, where copies of
// /etc/passwd and /etc/group that name them are mounted over the real ones,
// so owners can be checked without touching the host's user database, and
// its absence tested whatever the host has.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "domain/config/yaml/reader.h"
#include "support/fake_fleet.h"
#include "support/fake_systemd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivra::testing::Base64URL;
using pivra::testing::FakeFleet;
using pivra::testing::FakeSystemd;
using pivra::testing::FleetEndpoint;
using pivra::testing::RunShell;
using pivra::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The name without its suffix is also the user and group that SetUp removes from and adds to the
// copied databases.
constexpr const char* kUnit = "pivra-vez-iravorodi.service";
// The uid and gid differ on purpose: an owner check fails if the two are ever swapped.
constexpr uid_t kServiceUID = 4711;
constexpr gid_t kServiceGID = 4712;
// Neither the comment nor the key is something enroll writes itself, so comparing against this
// text shows whether the file was touched.
constexpr const char* kOldConfig = "# the administrator's own\nlogLevel: debug\n";

// A file that cannot be opened reads as an empty string, the same as an empty file. Where the
// difference matters, callers check fs::exists first.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of text that do not begin with prefix.
std::string Without(const std::string& text, const std::string& prefix) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline drops the newline, so each kept line gets one back, even a last line that had none.
    // SetUp relies on this when it appends an entry straight after the result.
    if (!line.starts_with(prefix)) out += line + "\n";
  }
  return out;
}

// Single-quoted for sh.
std::string Sh(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  friend bool operator==(const Owner&, const Owner&) = default;
};

Owner OwnerOf(const fs::path& p) {
  struct stat st {};
  // lstat describes a symlink itself and not its target. A path that cannot be examined gives
  // 99999:99999 with mode 0, which equals no owner expected below, so a missing file fails the
  // comparison.
  if (::lstat(p.c_str(), &st) != 0) return {99999, 99999, 0};
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
  // regular file's 0100640 becomes 0640.
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// gtest finds this by argument-dependent lookup and uses it in failure messages, where the mode
// then reads in octal like the expectations.
void PrintTo(const Owner& o, std::ostream* os) { *os << o.uid << ":" << o.gid << " " << std::oct << o.mode; }

struct Outcome {
  int code = -1;
  std::string out, err;
};

// Gives each test a fake service, a fake systemd with the unit running, an old configuration and
// no data directory. SetUp merely returns when Ready() is false, which does not stop gtest from
// running the body, so every test repeats that check before it touches the fakes.
class EnrollTest : public pivra::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (!Ready()) return;
    // Tried before anything is started, since every Enroll call depends on it. A skip in SetUp
    // also keeps the test body from running.
    if (RunShell("unshare -m true 2>/dev/null").status != 0) {
      GTEST_SKIP() << "private mount namespaces are not permitted here (the test needs root)";
    }
    auto fleet = FakeFleet::Start({.install_token = "install-1"});
    ASSERT_TRUE(fleet) << fleet.error().Message();
    fleet_ = std::move(*fleet);
    auto systemd = FakeSystemd::Start();
    ASSERT_TRUE(systemd) << systemd.error().Message();
    systemd_ = std::move(*systemd);
    // Active from the start, so that a run that fails early can be shown to have left it running.
    systemd_->AddUnit(kUnit, /*active=*/true);

    // The user database with and without the service user, whatever the
    // host's own says.
    const std::string passwd = Without(Read("/etc/passwd"), "pivra-vez-iravorodi:");
    const std::string group = Without(Read("/etc/group"), "pivra-vez-iravorodi:");
    WriteFile(dir_ / "passwd-", passwd);
    WriteFile(dir_ / "group-", group);
    // The entry's third and fourth fields are uid and gid, here 4711:4712; the group file below
    // repeats 4712 so that both databases agree.
    WriteFile(dir_ / "passwd+", passwd + "pivra-vez-iravorodi:x:" + std::to_string(kServiceUID) + ":" +
                                    std::to_string(kServiceGID) + "::/nonexistent:/usr/sbin/nologin\n");
    WriteFile(dir_ / "group+", group + "pivra-vez-iravorodi:x:" + std::to_string(kServiceGID) + ":\n");
    // A directory of its own, so that a test can count its entries and find leftovers.
    fs::create_directories(dir_ / "etc");
    cfg_ = dir_ / "etc" / "config.yaml";
    WriteFile(cfg_, kOldConfig);
    // enroll has to create the data directory itself, so the owners and modes checked later are
    // the ones it set.
    fs::remove_all(data_);
  }

  std::string Blob(const std::string& url, const std::string& token = "install-1") const {
    // The values go into the JSON unescaped, so they must hold no quotes or backslashes.
    return Base64URL(R"({"url":")" + url + R"(","installToken":")" + token + R"(","header":false})");
  }

  // `enroll` with the standard paths and args, the private bus, and a user
  // database with the service user, or without it.
  Outcome Enroll(const std::vector<std::string>& args, bool withUser = true, const std::string& env = "") {
    // env is inserted unquoted so that it may be empty or hold several assignments; a value with
    // spaces or shell characters must come already quoted. Paths and arguments are quoted here.
    std::string cmd = "env DBUS_SYSTEM_BUS_ADDRESS=" + Sh(systemd_->Address()) + " " + env + " " +
                      Sh(pivra::testing::kAgentBinary) + " enroll --cfg " + Sh(cfg_.string()) + " --data " +
                      Sh(data_.string());
    // Added after the standard paths: the unwritable path case passes a second --cfg and counts on
    // the later one being used.
    for (const auto& a : args) cmd += " " + Sh(a);
    // exec puts the agent in the shell's place, so the status that comes back is the agent's own.
    std::string script = "exec " + cmd + " >" + Sh((dir_ / "out").string()) + " 2>" + Sh((dir_ / "err").string());
    const char* which = withUser ? "+" : "-";
    // The mounts exist only in the namespace that unshare creates and vanish with its last
    // process. Joined by &&, they keep the agent from running against the host's user database if
    // either mount fails.
    script = "mount --bind " + Sh((dir_ / "passwd").string() + which) + " /etc/passwd && mount --bind " +
             Sh((dir_ / "group").string() + which) + " /etc/group && " + script;
    // The script already holds quoted words and is quoted once more as a whole, because RunShell's
    // shell parses it before the inner sh does.
    auto r = RunShell("unshare -m sh -c " + Sh(script));
    Outcome run;
    // A process ended by a signal gives -1, which no real exit code (0 to 255) can equal.
    run.code = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    run.out = Read(dir_ / "out");
    run.err = Read(dir_ / "err");
    return run;
  }

  // Both stay null when SetUp returns early.
  std::unique_ptr<FakeFleet> fleet_;
  std::unique_ptr<FakeSystemd> systemd_;
  fs::path cfg_;
};

TEST_F(EnrollTest, EnrollsWritesTheFilesAndRestartsTheUnit) {
  if (!Ready()) return;
  // The comma separates labels and only the first equals sign splits one, so team=a=b must become
  // name team with value a=b in the file below.
  const Outcome r = Enroll({"--allow-insecure-http", "--label", "env=prod,team=a=b", Blob(fleet_->URL())});
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  // The whole list in order: the unit is stopped first, then restarted and enabled, and no other
  // call is recorded.
  EXPECT_THAT(systemd_->Calls(),
              ElementsAre(std::string("StopUnit ") + kUnit, std::string("RestartUnit ") + kUnit,
                          std::string("EnableUnitFiles ") + kUnit));
  EXPECT_TRUE(systemd_->UnitActive(kUnit));
  EXPECT_TRUE(systemd_->UnitEnabled(kUnit));

  const std::string machineID = Read(data_ / ".machine-id");
  // The identifier sent to the service must be the one stored on disk, and a single run must
  // enroll exactly once.
  EXPECT_THAT(fleet_->EnrolledMachines(), ElementsAre(machineID));
  // Fatal on a mismatch, since the next line indexes the list.
  ASSERT_EQ(fleet_->IssuedTokens().size(), 1u);
  EXPECT_EQ(Read(data_ / "fleet" / "token.json"), R"({"accessToken":")" + fleet_->IssuedTokens()[0] + R"("})");

  // Parsed first, so that malformed YAML is reported as a parse error and not only as a text
  // difference.
  auto [doc, err] = pivra::config::ParseYAMLMapping(Read(cfg_));
  ASSERT_FALSE(err) << err.Message();
  // In mode full the old file is replaced as a whole: the administrator's comment and logLevel are
  // gone.
  EXPECT_EQ(Read(cfg_),
            "dataDirectory: " + data_.string() + "\nfleetManagement:\n  url: " + fleet_->URL() +
                "\n  mode: full\n  labels:\n    - name: env\n      value: prod\n    - name: team\n      value: a=b\n"
                "flags:\n  allowInsecureHTTP: true\n");

  // Root owns the configuration and the service's group may only read it, while the service user
  // owns everything under the data directory.
  EXPECT_EQ(OwnerOf(cfg_), (Owner{0, kServiceGID, 0640}));
  EXPECT_EQ(OwnerOf(data_), (Owner{kServiceUID, kServiceGID, 0700}));
  EXPECT_EQ(OwnerOf(data_ / ".machine-id"), (Owner{kServiceUID, kServiceGID, 0600}));
  EXPECT_EQ(OwnerOf(data_ / "fleet"), (Owner{kServiceUID, kServiceGID, 0700}));
  EXPECT_EQ(OwnerOf(data_ / "fleet" / "token.json"), (Owner{kServiceUID, kServiceGID, 0600}));
  // Nothing left behind by the replacement of the files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "etc"), fs::directory_iterator()), 1);

  EXPECT_EQ(r.out, "The Quorvane Collector was enrolled successfully and is now managed by " + fleet_->URL() +
                       ".\n\nThe local configuration file was written to " + cfg_.string() +
                       " and the data directory is located at " + data_.string() +
                       ".\n\nThe service was restarted.\n");

  // A second run keeps the identifier and replaces the token.
  const Outcome again = Enroll({"--allow-insecure-http", Blob(fleet_->URL())});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Read(data_ / ".machine-id"), machineID);
  // Index 1 is the token issued to the second run, so a file still holding the first token fails
  // here.
  EXPECT_EQ(Read(data_ / "fleet" / "token.json"), R"({"accessToken":")" + fleet_->IssuedTokens()[1] + R"("})");
}

// Each case must fail before the unit is stopped: exit code 1, the configuration and any stored
// token unchanged, and no systemd call. The call list is never cleared, so a stray call also fails
// every case after it.
TEST_F(EnrollTest, FailuresLeaveTheConfigurationAndTheRunningUnitAlone) {
  if (!Ready()) return;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    // Runs just before the agent and may change the configuration file, the stored token or the
    // fake service.
    std::function<void()> before = nullptr;
  };
  const std::string url = fleet_->URL();
  std::vector<Case> cases = {
      {"invalid blob", {"--allow-insecure-http", "not a blob"}, "Invalid install blob provided: "},
      {"refused registration",
       {"--allow-insecure-http", Blob(url, "wrong")},
       "Could not enroll: "},
      {"plain http not allowed", {Blob(url)}, "using an insecure http:// address"},
      {"broken labels", {"--allow-insecure-http", "--label", "novalue", Blob(url)},
       "Invalid labels provided: invalid label format\n"},
      {"unwritable configuration path",
       {"--allow-insecure-http", "--cfg", (dir_ / "missing" / "config.yaml").string(), Blob(url)},
       "Could not write config file: "},
      {"broken local file in mode localConfig",
       {"--allow-insecure-http", "--mode", "localConfig", Blob(url)},
       "Could not modify the contents of the local config file: could not parse yaml of existing config file",
       [&] { WriteFile(cfg_, "sources: [\n"); }},
  };
  // Answers that lack the token fail the same way, also over the token
  // of an earlier enrollment.
  const fs::path tokenFile = data_ / "fleet" / "token.json";
  auto answers = pivra::testing::AnswersLacking("accessToken", R"("secret-t-1")");
  answers.push_back({"empty token", R"({"accessToken":""})"});
  for (const auto& a : answers) {
    for (const bool enrolled : {false, true}) {
      // The pointer refers to a string inside answers, which must therefore outlive cases and not
      // grow after this loop starts.
      cases.push_back({a.name.c_str(),
                       {"--allow-insecure-http", Blob(url)},
                       std::string("Could not enroll: could not decode answer: \"accessToken\" is ") +
                           (a.name == "empty token" ? "empty\n" : "missing\n"),
                       [&, body = a.body, enrolled] {
                         if (enrolled) {
                           fs::create_directories(tokenFile.parent_path());
                           WriteFile(tokenFile, R"({"accessToken":"earlier"})");
                         }
                         fleet_->Script(FleetEndpoint::kEnroll, {pivra::testing::Answer{.status = 200, .body = body}});
                       }});
    }
  }
  // Kept last: nothing starts the service again, so any case after it would fail for the wrong
  // reason.
  cases.push_back({"unreachable service", {"--allow-insecure-http", Blob(url)}, "Could not enroll: ",
                   [&] { fleet_->Stop(); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = kOldConfig;
    if (c.before) {
      c.before();
      // The hook may have rewritten the file, so what must survive is its content now and not
      // kOldConfig.
      before = Read(cfg_);
    }
    // An absent file is nullopt, which keeps it apart from an empty one; a failed run must neither
    // create the token file nor alter it.
    const std::optional<std::string> tokenBefore =
        fs::exists(tokenFile) ? std::optional<std::string>(Read(tokenFile)) : std::nullopt;
    const Outcome r = Enroll(c.args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(Read(cfg_), before);
    EXPECT_TRUE(systemd_->UnitActive(kUnit));
    EXPECT_THAT(systemd_->Calls(), IsEmpty());
    EXPECT_EQ(fs::exists(tokenFile) ? std::optional<std::string>(Read(tokenFile)) : std::nullopt, tokenBefore);
    // The answers lacking the token are built with this value, and an error message must not print
    // it.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("secret-t-1")));
    // Restores the starting state for the next case. Removing a token file that does not exist is
    // no error.
    WriteFile(cfg_, kOldConfig);
    fs::remove(tokenFile);
  }
}

TEST_F(EnrollTest, UsageAndModeErrors) {
  if (!Ready()) return;
  struct Case {
    std::vector<std::string> args;
    std::string env;
    int code;
    std::string out, err;
  };
  const std::string blob = Blob(fleet_->URL());
  const Case cases[] = {
      // No blob anywhere, or an empty argument: the help text.
      {{}, "", 0, "Enroll blob can be provided as a command line argument or via the environment variable ENROLL_BLOB",
       ""},
      {{""}, "ENROLL_BLOB=" + blob, 0, "Enroll blob can be provided", ""},
      // Refused by the command line's parser.
      {{"a", "b"}, "", 1, "accepts at most 1 arg(s), received 2", ""},
      {{"--label", "a=1", "--labels-json", "{}", blob}, "", 1, "--labels-json excludes --label", ""},
      {{"--timeout", "soon", blob}, "", 1, "invalid argument \"soon\" for \"--timeout\" flag", ""},
      {{"--mode", "Full", blob}, "", 1, "", "Invalid mode: Full\n"},
      {{"--mode", "localConfig", "--allow-remote-cmd", "nonsense"}, "", 1, "",
       "Flag --allow-remote-cmd is invalid when --mode is localConfig"},
  };
  for (const auto& c : cases) {
    // The blob needs no shell quoting in the environment, as base64url uses only letters, digits,
    // hyphens and underscores, besides any padding.
    const Outcome r = Enroll(c.args, true, c.env);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // An empty expectation means the stream is not checked, not that it has to be empty.
    if (!c.out.empty()) {
      EXPECT_THAT(r.out, HasSubstr(c.out));
    }
    if (!c.err.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
  }
  // Checked once after all the runs: neither showing help nor refusing the arguments may write the
  // file or reach systemd.
  EXPECT_EQ(Read(cfg_), kOldConfig);
  EXPECT_THAT(systemd_->Calls(), IsEmpty());
}

TEST_F(EnrollTest, ABlobFromTheEnvironmentAndModeLocalConfigKeepTheLocalPipelines) {
  if (!Ready()) return;
  WriteFile(cfg_,
            "sources:\n  app:\n    type: file\n    include: [/var/log/app.log]\n"
            "fleetManagement:\n  mode: none\nlogLevel: info\n");
  ::chmod(cfg_.c_str(), 0604);
  const Outcome r = Enroll({"--allow-insecure-http", "--mode", "localConfig", "--no-permissions"}, true,
                       "ENROLL_BLOB=" + Blob(fleet_->URL()));
  ASSERT_EQ(r.code, 0) << r.err;
  // Only the fleetManagement block is replaced; sources and logLevel survive. The file is written
  // out anew, so the inline include list comes back in block form.
  EXPECT_EQ(Read(cfg_), "dataDirectory: " + data_.string() + "\nfleetManagement:\n  url: " + fleet_->URL() +
                            "\n  mode: localConfig\nflags:\n  allowInsecureHTTP: true\nsources:\n  app:\n"
                            "    type: file\n    include:\n      - /var/log/app.log\nlogLevel: info\n");
  // --no-permissions: the file kept its mode.
  EXPECT_EQ(OwnerOf(cfg_).mode, 0604u);
}

TEST_F(EnrollTest, ServiceJobsAndPermissionFailures) {
  if (!Ready()) return;
  // A restart that fails is a failure.
  systemd_->SetNextJobResult("failed");
  Outcome r = Enroll({"--allow-insecure-http", Blob(fleet_->URL())});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("Could not start service: could not start systemd service " + std::string(kUnit) +
                               ": failed\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("The service was restarted.")));

  // Without the service user the files are written, the failure is logged,
  // and the unit stays stopped.
  systemd_->SetNextJobResult("done");
  systemd_->AddUnit(kUnit, /*active=*/true);
  // The call list keeps growing over the runs, so the calls of the next run are those past this
  // count.
  const size_t callsBefore = systemd_->Calls().size();
  // By the NO_COLOR convention an empty value does not turn colour off, so the missing escape
  // codes must come from standard error being a file.
  r = Enroll({"--allow-insecure-http", Blob(fleet_->URL())}, /*withUser=*/false, "NO_COLOR=");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Could not find user \"pivra-vez-iravorodi\""));
  // Its log lines come in the console form, coloured only on a terminal.
  EXPECT_THAT(r.err, HasSubstr(" ERR "));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("\x1b[")));
  EXPECT_THAT(r.err, HasSubstr("Enrollment was successful, but file and directory permissions may not have been set "
                               "correctly."));
  EXPECT_THAT(Read(cfg_), HasSubstr("url: " + fleet_->URL()));
  auto calls = systemd_->Calls();
  // Only the stop is recorded: without the user the unit is neither restarted nor enabled,
  // although the new configuration is in place.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore), calls.end()),
              ElementsAre(std::string("StopUnit ") + kUnit));
  EXPECT_FALSE(systemd_->UnitActive(kUnit));

  // A stop job that never ends is bounded by --timeout.
  systemd_->AddUnit(kUnit, /*active=*/true);
  systemd_->SetJobDelay(std::nullopt);
  r = Enroll({"--allow-insecure-http", "--timeout", "300ms", Blob(fleet_->URL())});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Could not stop service: context deadline exceeded"));
}

TEST_F(EnrollTest, SymlinksUnderTheDataDirectoryAreNotFollowed) {
  if (!Ready()) return;
  // Lies outside the data directory and can be reached from there only through the planted link.
  const fs::path victim = dir_ / "victim";
  WriteFile(victim, "precious\n");
  struct Case {
    const char* link;  // under the data directory
    fs::path target;
    std::string message;
  } cases[] = {
      {".machine-id", victim, "Could not create machine ID: "},
      {"fleet", dir_, "Could not create fleet management state directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // Removes the previous case's link but not what it points to, as remove_all does not follow
    // symlinks.
    fs::remove_all(data_);
    fs::create_directories(data_);
    fs::create_symlink(c.target, data_ / c.link);
    const Outcome r = Enroll({"--allow-insecure-http", Blob(fleet_->URL())});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(Read(victim), "precious\n");
    // With fleet linked to dir_, a followed link would have put the token here.
    EXPECT_FALSE(fs::exists(dir_ / "token.json"));
    EXPECT_EQ(Read(cfg_), kOldConfig);
  }
}

}  // namespace

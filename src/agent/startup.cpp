#include "agent/startup.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "agent/output.h"
#include "database/backup.h"
#include "domain/config/invalid_config.h"
#include "domain/config/log_level.h"
#include "logship/log_sender.h"
#include "machineid/machineid.h"
#include "pivralog/setup.h"
#include "rt/tasks.h"
#include "x/gofmt.h"
#include "version/version.h"
#include "x/json.h"

namespace pivra::agent {
namespace {

constexpr rt::Duration kGracefulShutdownLimit = std::chrono::seconds(15);
// How long the shipped debug log may take to flush at the end.
constexpr rt::Duration kDebugLogFlushLimit = std::chrono::seconds(5);

StepResult Stop(int code, std::string message) { return {code, std::move(message), true}; }

// The signal's name as the log lines show it.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "unknown";
  }
}

std::string JSONString(std::string_view s) {
  std::string out;
  x::AppendJSONString(out, s);
  return out;
}

std::string FlagsJSON(const RootFlags& f) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return fmt::format(
      "{{\"ConfigFile\":{},\"PrintVersion\":{},\"LogPretty\":{},\"LogLevel\":{},\"Help\":false,"
      "\"ReadConfigOptions\":{{\"AllowInsecureHTTP\":{},\"AllowRemoteCMD\":false,\"AllowNoPipelines\":false}}}}",
      JSONString(f.configFile), b(f.printVersion), b(f.logPretty), JSONString(f.logLevel),
      b(f.allowInsecureHTTP));
}

// "name (uid N)", or "uid N" for a user the user database does not know.
std::string UserText(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return fmt::format("{} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

// A database the running user may not write, or may not make beside it
// (its journal files live in the same directory), says only "permission
// denied", which tells nothing after a run as another user: the file or
// directory at fault, with its owner and mode, and the running user. ""
// when both are writable.
std::string NotWritable(const std::string& path) {
  // Something missing is not at fault here: it can be made, or the error
  // says it is missing.
  auto writableOrMissing = [](const std::string& p, struct stat& st) {
    return ::stat(p.c_str(), &st) != 0 || ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0;
  };
  struct stat st {};
  std::string at = path;
  if (writableOrMissing(at, st)) {
    const size_t slash = path.rfind('/');
    at = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (writableOrMissing(at, st)) return "";
  }
  return fmt::format("{} is owned by {} with mode {:04o}, and the agent runs as {}, which may not write to it.", at,
                     UserText(st.st_uid), st.st_mode & 07777, UserText(::geteuid()));
}

// One error line per task: what it is, where it started and what it waits on.
void LogTasksToError(const pivralog::Logger& logger) {
  for (const rt::TaskInfo& t : rt::DumpTasks()) {
    const std::string state =
        t.waitingOn.empty() ? std::string("running") : fmt::format("waiting on {} at {}", t.waitingOn, t.waitingAt);
    const std::string stack =
        fmt::format("[{},{},{}]", JSONString(fmt::format("task {} (thread {})", t.name, t.threadID)),
                    JSONString(fmt::format("started at {}", t.startedAt)), JSONString(state));
    logger.Error().RawJSON("stack", stack).Msg("Task still running after the shutdown request");
  }
}

}  // namespace

Program::Program(RootFlags flags, rt::SignalHub& hub) : flags_(std::move(flags)), hub_(hub) {
  logger_ = pivralog::L();
  std::tie(root_, cancel_) = rt::WithCancel(rt::Context::Background());
  std::tie(signalStop_, stopSignals_) = rt::WithCancel(rt::Context::Background());
}

Program::~Program() {
  std::thread canceller;
  {
    std::lock_guard lk(cancelMu_);
    ending_ = true;
    canceller = std::move(canceller_);
  }
  // Joined while the signal task still watches: a cancel stuck in a callback
  // still meets the forced exit.
  if (canceller.joinable()) canceller.join();
  stopSignals_();
  if (signalTask_.joinable()) signalTask_.join();
}

std::string Program::DataDirectory() const { return staticConfig_.dataDirectory.OrZero(); }

std::pair<int, std::string> Program::Main() {
  // From here on a stop signal ends start-up instead of the process; the
  // hub's default until now ends the process.
  signalTask_ = std::thread([this, sub = hub_.Subscribe({SIGINT, SIGTERM})]() mutable { SignalTask(std::move(sub)); });
  // A stop during start-up is the normal end of the agent: exit code 0.
  if (StepResult r = InitFlags(); r.stop) return {r.code, r.message};
  if (StepResult r = InitConfig(); r.stop) return {r.code, r.message};
  if (root_.Done()) return {0, ""};
  InitLogging();
  // From here on the debug log is flushed on every way out, after the
  // database is closed.
  struct CloseLoggingOnReturn {
    Program* p;
    ~CloseLoggingOnReturn() { p->CloseLogging(); }
  } closeLogging{this};
  if (StepResult r = InitDatabase(); r.stop) return {r.code, r.message};
  if (root_.Done()) {
    CloseDatabase();
    return {0, ""};
  }
  InitContext();

  std::vector<xhttp::HTTPClientOption> httpOptions;
  httpOptions.push_back(
      xhttp::WithAllowInsecureHTTP(staticConfig_.flags.allowInsecureHTTP || flags_.allowInsecureHTTP, logger_));
  if (ExperimentalCertPinning()) httpOptions.push_back(xhttp::WithExperimentalCertPinning(true));
  auto result = Run(std::move(httpOptions));
  CloseDatabase();
  return result;
}

StepResult Program::InitFlags() {
  if (flags_.printVersion) {
    Print(version::VersionText());
    return Stop(0, "");
  }
  if (!flags_.logLevel.empty()) {
    auto [level, err] = pivralog::ParseLevel(flags_.logLevel);
    if (err) {
      return Stop(1, fmt::format("The value {} provided to the command line argument '--log-level' was "
                                 "incorrect.\n\nValid values are: {}.",
                                 x::Quote(flags_.logLevel), config::kLogLevelNames));
    }
    pivralog::SetStderrLevel(level);
  }
  if (flags_.logPretty) pivralog::MakePretty();
  if (flags_.configFile.empty()) {
    return Stop(1,
                "No configuration file was specified by the command line argument '--cfg'.\n\nPlease provide the "
                "path to the configuration file by adding the command line argument '--cfg <path>'");
  }
  pivralog::L().Debug().RawJSON("flags", FlagsJSON(flags_)).Msg("Program flags");
  return {};
}

StepResult Program::InitConfig() {
  const std::string& path = flags_.configFile;
  auto loader = NewLocalFileLoader(path, pivralog::L(), root_);
  if (!loader && root_.Done()) return Stop(0, "");
  if (!loader) {
    return Stop(1, fmt::format("The configuration file could not be read. Trying to read file {}.\n\nThe "
                               "underlying problem was: {}",
                               path, loader.error().Message()));
  }
  loader_ = std::move(*loader);
  auto parsed = ParseConfig(loader_->ConfigString(), flags_.allowInsecureHTTP, false, false, pivralog::L());
  if (!parsed) {
    const Error& err = parsed.error();
    if (auto* inv = err.As<config::ErrInvalidConfig>()) {
      return Stop(1, fmt::format("There are problems in the configuration file. They must be corrected before "
                                 "running the program again.\n\nProblems:\n{}\n",
                                 inv->problems().String()));
    }
    return Stop(1, fmt::format("The configuration file could not be parsed. Trying to read file {}.\n\nThe "
                               "underlying problem was: {}",
                               path, err.Message()));
  }
  configContext_ = std::move(parsed->context);
  localPipelineConfig_ = std::move(parsed->localPipelineConfig);
  staticConfig_ = std::move(parsed->staticConfig);

  if (flags_.logLevel.empty() && staticConfig_.logLevel.IsDefined()) {
    pivralog::SetStderrLevel(config::ToZeroLogLevel(staticConfig_.logLevel.OrZero()));
  }
  Error idErr = machineid::Init(DataDirectory(), [](const Error& err, const std::string& dir) {
    pivralog::L().Error().Err(err).Str("path", dir).Msg("could not create parent directory");
  });
  if (idErr) {
    pivralog::L().Error().Err(idErr).Msgf("Started with machine ID {}", x::Quote(machineid::Get()));
  } else {
    pivralog::L().Info().Msgf("Started with machine ID {}", x::Quote(machineid::Get()));
  }
  EnableExperimentalFeatures(staticConfig_.experimental, pivralog::L());
  return {};
}

void Program::InitLogging() {
  if (Error err = logship::StartFromEnv()) pivralog::L().Error().Err(err).Msg("Could not configure debug logging.");
  logger_ = pivralog::L();
  // The loader's later lines belong in the agent log, not the start-up capture.
  loader_ = std::make_unique<LocalFileLoader>(loader_->Path(), loader_->ConfigString(), logger_);
}

StepResult Program::InitDatabase() {
  const std::string dir = DataDirectory();
  std::string path = "database.db";
  if (!dir.empty()) path = dir.back() == '/' ? dir + path : dir + "/" + path;

  auto tryOpen = [&]() -> std::pair<StepResult, Error> {
    auto db = database::Open(path, false, logger_);
    if (db) {
      database_ = std::move(*db);
      return {{}, {}};
    }
    if (database::IsTimeoutError(db.error())) {
      return {Stop(1, fmt::format("Could not lock the checkpoint database. Maybe another process is using the "
                                  "same data directory?\n\nThe data directory is set to: {}",
                                  dir)),
              db.error()};
    }
    std::string message = fmt::format("The checkpoint database could not be initialized.\n\nThe underlying problem "
                                      "was: {}",
                                      db.error().Message());
    if (std::string why = NotWritable(path); !why.empty()) message += "\n\n" + why;
    return {Stop(1, std::move(message)), db.error()};
  };

  auto [result, err] = tryOpen();
  if (!err || !database::IsCorruptionError(err)) return result;
  auto backup = database::BackupCorruptDatabase(path, rt::WallClock().Now());
  if (!backup) {
    return Stop(1, fmt::format("Failed to backup corrupted database: {}\n\nThe data directory is set to: {}",
                               backup.error().Message(), dir));
  }
  logger_.Warn().Str("path", path).Str("backup", *backup).Msg("Existing database is corrupt. Moved to backup.");
  return tryOpen().first;
}

void Program::CloseLogging() {
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), kDebugLogFlushLimit);
  if (!logship::Shutdown(ctx)) {
    std::fputs("Timeout while flushing debug log on shutdown\n", stderr);
    std::fflush(stderr);
  }
  cancel();
}

void Program::CloseDatabase() {
  if (!database_) return;
  if (Error err = database_->Close()) logger_.Error().Err(err).Msg("Error closing database.");
}

void Program::InitContext() { context_ = pivralog::WithLogger(root_, logger_); }

// The signal task logs through the process logger: start-up replaces
// logger_ while the task runs, and after InitLogging the two are the same.
void Program::SignalTask(rt::SignalSubscription sub) {
  rt::TaskScope scope("signals");
  std::optional<int> first = sub.Wait(signalStop_);
  if (!first) return;
  pivralog::L().Info().Msgf("Received {} signal", SignalName(*first));

  // The timer and the second-signal watch (the subscription's slot) are armed
  // before anything is cancelled: cancelling runs every AfterDone callback,
  // and one stuck on a lock must not keep the forced exit from happening.
  auto [limited, cancelLimit] = rt::WithTimeout(signalStop_, kGracefulShutdownLimit);
  StartCancel();
  std::optional<int> second = sub.Wait(limited);
  cancelLimit();
  if (second) {
    pivralog::L().Info().Msgf("Graceful shutdown aborted: received {} signal", SignalName(*second));
  } else if (signalStop_.Done()) {
    return;  // the agent ended in time
  } else {
    pivralog::L().Info().Msgf("Graceful shutdown aborted: timed out after {}",
                              x::FormatDuration(kGracefulShutdownLimit));
  }
  ForceExit();
}

void Program::StartCancel() {
  std::lock_guard lk(cancelMu_);
  if (ending_) return;  // Main is over: nothing is left to cancel
  canceller_ = std::thread([cancel = cancel_] {
    rt::TaskScope scope("root cancel");
    cancel();
  });
}

void Program::ForceExit() {
  LogTasksToError(pivralog::L());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace pivra::agent

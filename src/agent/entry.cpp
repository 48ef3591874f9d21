#include "agent/entry.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "agent/commands_config.h"
#include "agent/commands_export_debug.h"
#include "agent/commands_enroll.h"
#include "agent/commands_migrate.h"
#include "agent/commands_monitor.h"
#include "agent/commands_ping.h"
#include "agent/output.h"
#include "agent/startup.h"
#include "domain/config/invalid_config.h"
#include "localapi/client.h"
#include "localapi/query.h"
#include "pivralog/capture.h"
#include "pivralog/logger.h"
#include "version/version.h"
#include "x/gofmt.h"

namespace pivra::agent {
namespace {

constexpr std::array<std::string_view, 14> kDeprecatedFlags = {
    "-cfg",       "-data",      "-help",      "-proxy",      "-timeout",          "-version",
    "-ca-cert",   "-ca-file",   "-log-level", "-log-pretty", "-no-service",       "-allow-remote-cmd",
    "-allow-insecure-http", "-no-check-certificate"};

// The program's name and the sub-commands' down to app.
std::string CommandPath(const CLI::App& app) {
  std::string name = app.get_name();
  for (const CLI::App* p = app.get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
  return name;
}

std::string HelpOf(const CLI::App& app);

// The error on standard error, with `usage` after it, and its text alone on
// standard output; the exit code.
int Report(const std::string& message, const std::string& usage) {
  std::fprintf(stderr, "Error: %s\n%s", message.c_str(), usage.c_str());
  std::fflush(stderr);
  std::printf("%s\n", message.c_str());
  std::fflush(stdout);
  return 1;
}

// A command that failed while it ran: no usage, which would not help, but
// the problems of a configuration file it refused.
int Fail(const Error& err) {
  std::string message = err.Message();
  if (const auto* invalid = err.As<config::ErrInvalidConfig>()) {
    message += "\n\nProblems:\n" + invalid->problems().String();
  }
  return Report(message, "");
}

// A refused command line: the command's usage, named in full.
int Refuse(const CLI::App& app, const std::string& message) { return Report(message, HelpOf(app)); }

// Edit distance of a and b, letter case ignored.
size_t Distance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The sub-commands of app that `word` may have meant (within two edits, or
// beginning with it), as the tail of the unknown-command message.
std::string Suggestions(const CLI::App& app, std::string_view word) {
  std::vector<std::string> names;
  std::string lowerWord(word);
  for (char& c : lowerWord) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const CLI::App* sub : app.get_subcommands({})) {
    const std::string& name = sub->get_name();
    if (Distance(word, name) <= 2 || name.starts_with(lowerWord)) names.push_back(name);
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& n : names) out += "\t" + n + "\n";
  return out;
}

// The words left over after parsing, which the commands allow: a flag among
// them refuses the command line as the parser would; the rest are positional
// words for the caller to judge.
std::vector<std::string> Positionals(const CLI::App& app, bool recurse = false) {
  std::vector<std::string> words = app.remaining(recurse);
  for (const auto& w : words) {
    // The error lists its words last to first.
    if (w.size() > 1 && w[0] == '-') throw CLI::ExtrasError(app.get_name(), {words.rbegin(), words.rend()});
  }
  return words;
}

// The help of `app` itself; CLI::App::help shows a parsed sub-command's.
std::string HelpOf(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, CommandPath(app), CLI::AppFormatMode::Normal);
}

// The first of the root's own flags given before the name of `sub`, which
// reads only its own: empty when there is none.
std::string RootFlagBefore(const std::vector<std::string>& args, const CLI::App& sub) {
  static constexpr std::array<std::string_view, 4> kRootFlags = {"--cfg", "--log-pretty", "--log-level",
                                                                 "--allow-insecure-http"};
  for (const std::string_view a : args) {
    if (a == sub.get_name() || a == "--") return "";
    const std::string_view name = a.substr(0, a.find('='));
    if (std::find(kRootFlags.begin(), kRootFlags.end(), name) != kRootFlags.end()) return std::string(name);
  }
  return "";
}

// The deepest command the parsed words name.
const CLI::App* Deepest(const CLI::App& app) {
  const CLI::App* shown = &app;
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (const CLI::App* sub : shown->get_subcommands()) {
      shown = sub;
      deeper = true;
    }
  }
  return shown;
}

// A sub-command reads its own flags only: one of the root's given before its
// name would be ignored without a word. Refused, saying where it belongs;
// nullopt when the command line has none.
std::optional<int> RefuseRootFlagBefore(const CLI::App& app, const std::vector<std::string>& args,
                                        std::initializer_list<const CLI::App*> exempt) {
  for (const CLI::App* sub : app.get_subcommands()) {
    if (std::find(exempt.begin(), exempt.end(), sub) != exempt.end()) continue;
    if (std::string flag = RootFlagBefore(args, *sub); !flag.empty()) {
      const CLI::App* shown = Deepest(*sub);
      return Refuse(*shown, fmt::format("{} must follow the sub-command: {} {}", flag, CommandPath(*shown), flag));
    }
  }
  return std::nullopt;
}

// A command group named without one of its commands: its usage when nothing
// else was given, else the refusal of the word given in place of a command.
int GroupAlone(const CLI::App& group) {
  std::vector<std::string> words;
  try {
    words = Positionals(group);
  } catch (const CLI::ParseError& e) {
    return Refuse(group, e.what());
  }
  if (words.empty()) {
    Print(HelpOf(group));
    return 0;
  }
  return Refuse(group, fmt::format("unknown command {} for {}{}", x::Quote(words[0]), x::Quote(CommandPath(group)),
                                   Suggestions(group, words[0])));
}

// A group that was named without any of its commands.
bool NamedAlone(const CLI::App* group) { return group->parsed() && group->get_subcommands().empty(); }

// Words after a command that takes no arguments: refused, the first named,
// since a file named there and never read would look checked. nullopt when
// there are none.
std::optional<int> RefuseWords(const CLI::App& cmd, const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  return Refuse(cmd, fmt::format("unknown command {} for {}", x::Quote(words[0]), x::Quote(CommandPath(cmd))));
}

}  // namespace

std::vector<std::string> GetArgsWithDashConversion(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (auto& a : out) {
    if (a.empty() || a[0] != '-') continue;
    if (a == "--") break;
    if (std::find(kDeprecatedFlags.begin(), kDeprecatedFlags.end(), a) == kDeprecatedFlags.end()) continue;
    pivralog::L().Warn().Msgf("Using deprecated flag syntax. {} was changed to -{}.", a, a);
    a = "-" + a;
  }
  return out;
}

namespace {

int runCommand(int argc, char** argv, rt::SignalHub& hub) {
  pivralog::CaptureStartupLog();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  args = GetArgsWithDashConversion(args);

  CLI::App app("", "pivra-vez-iravorodi");
  RootFlags flags;
  CLI::Option* cfg = app.add_option("--cfg", flags.configFile, "config file [required]");
  CLI::Option* ver = app.add_flag("--version", flags.printVersion, "print version and exit");
  app.add_flag("--log-pretty", flags.logPretty, "print logs to console in a pretty-printed format");
  app.add_option("--log-level", flags.logLevel, "specify loglevel to enable debug logging to stderr");
  app.add_flag("--allow-insecure-http", flags.allowInsecureHTTP,
               "allow usage of non https:// addresses in configuration.");
  app.require_subcommand(0, 1);
  // Words that name no sub-command are refused below with the parser's message.
  app.allow_extras();

  CLI::App* versionCmd = app.add_subcommand("version", "Print version and exit.");
  versionCmd->allow_extras();
  enroll::EnrollCmd enrollCmd;
  enroll::AddEnrollCmd(app, enrollCmd);
  ConfigCmd configCmd;
  AddConfigCmd(app, configCmd);
  MigrateCmd migrateCmd;
  AddMigrateCmd(app, migrateCmd);
  ExportDebugCmd exportDebugCmd;
  AddExportDebugCmd(app, exportDebugCmd);
  localapi::QueryCmd queryCmd;
  localapi::AddQueryCmd(app, queryCmd);
  MonitorCmd monitorCmd;
  AddMonitorCmd(app, monitorCmd);
  PingCmd pingCmd;
  AddPingCmd(app, pingCmd);
  CLI::App* helpCmd = app.add_subcommand("help", "Help about any command");
  helpCmd->allow_extras();

  // CLI11 reads a vector from its back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  std::vector<std::string> rootWords, helpTopic, migrateWords, enrollWords, queryWords, configWords,
      exportDebugWords, monitorWords, pingWords;
  try {
    app.parse(reversed);
    rootWords = Positionals(app);
    helpTopic = Positionals(*helpCmd);
    Positionals(*versionCmd);
    enrollWords = Positionals(*enrollCmd.enroll);
    // The commands of `config`, `migrate` and `query` take no arguments;
    // their words fall through to the group.
    configWords = Positionals(*configCmd.config);
    migrateWords = Positionals(*migrateCmd.migrate);
    queryWords = Positionals(*queryCmd.query, true);
    exportDebugWords = Positionals(*exportDebugCmd.exportDebug);
    monitorWords = Positionals(*monitorCmd.monitor);
    pingWords = Positionals(*pingCmd.ping);
  } catch (const CLI::CallForHelp&) {
    Print(HelpOf(*Deepest(app)));
    return 0;
  } catch (const CLI::ParseError& e) {
    // A flag of the root's before a sub-command's name is the likelier fault
    // than what the sub-command missed for it (--cfg, say).
    if (auto code = RefuseRootFlagBefore(app, args, {helpCmd, versionCmd})) return *code;
    const CLI::App* shown = Deepest(app);
    // `config` and `migrate` alone miss their --cfg; their usage is wanted.
    const bool groupAlone = shown == configCmd.config || shown == migrateCmd.migrate;
    if (groupAlone && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) return GroupAlone(*shown);
    return Refuse(*shown, e.what());
  }

  if (!rootWords.empty()) {
    return Refuse(app, fmt::format("unknown command {} for {}{}", x::Quote(rootWords[0]), x::Quote(app.get_name()),
                                   Suggestions(app, rootWords[0])));
  }
  if (auto code = RefuseRootFlagBefore(app, args, {helpCmd, versionCmd})) return *code;
  for (CLI::App* group : {configCmd.config, migrateCmd.migrate, queryCmd.query}) {
    if (NamedAlone(group)) return GroupAlone(*group);
  }
  if (helpCmd->parsed()) {
    // The deepest command the words name.
    const CLI::App* shown = &app;
    for (const auto& word : helpTopic) {
      const CLI::App* next = nullptr;
      for (const CLI::App* sub : shown->get_subcommands({})) {
        if (sub->get_name() == word) next = sub;
      }
      if (next == nullptr) break;
      shown = next;
    }
    Print(HelpOf(*shown));
    return 0;
  }
  if (versionCmd->parsed()) {
    Print(version::VersionText());
    return 0;
  }
  if (enrollCmd.enroll->parsed()) {
    CmdResult r = enroll::RunEnrollCmd(enrollCmd, enrollWords);
    if (r.err) return Refuse(*enrollCmd.enroll, r.err.Message());
    return r.exitCode;
  }
  if (configCmd.config->parsed()) {
    if (auto code = RefuseWords(*Deepest(*configCmd.config), configWords)) return *code;
    CmdResult r = RunConfigCmd(configCmd);
    if (r.err) return Fail(r.err);
    return r.exitCode;
  }
  if (migrateCmd.migrate->parsed()) {
    if (auto code = RefuseWords(*migrateCmd.identitiesToV1, migrateWords)) return *code;
    if (Error err = RunMigrateCmd(migrateCmd)) return Fail(err);
    return 0;
  }
  if (queryCmd.query->parsed()) {
    const CLI::App* shown = Deepest(*queryCmd.query);
    if (auto code = RefuseWords(*shown, queryWords)) return *code;
    if (Error err = localapi::CheckConnectFlags(queryCmd.flags.cfg, queryCmd.flags.connect)) {
      return Refuse(*shown, err.Message());
    }
    if (Error err = localapi::RunQueryCmd(queryCmd, stdout)) return Fail(err);
    return 0;
  }
  if (exportDebugCmd.exportDebug->parsed()) {
    if (auto code = RefuseWords(*exportDebugCmd.exportDebug, exportDebugWords)) return *code;
    if (Error err = RunExportDebugCmd(exportDebugCmd)) return Fail(err);
    return 0;
  }
  if (pingCmd.ping->parsed()) {
    if (auto code = RefuseWords(*pingCmd.ping, pingWords)) return *code;
    CmdResult r = RunPingCmd(pingCmd, StdoutPingOutput());
    // Its errors are those of its command line (--cfg, --connect-timeout).
    if (r.err) return Refuse(*pingCmd.ping, r.err.Message());
    return r.exitCode;
  }
  if (monitorCmd.monitor->parsed()) {
    if (auto code = RefuseWords(*monitorCmd.monitor, monitorWords)) return *code;
    if (Error err = localapi::CheckConnectFlags(monitorCmd.cfg, monitorCmd.connect)) {
      return Refuse(*monitorCmd.monitor, err.Message());
    }
    if (Error err = RunMonitorCmd(monitorCmd, hub)) return Fail(err);
    return 0;
  }
  if (cfg->count() == 0 && ver->count() == 0) {
    return Refuse(app, "at least one of the flags in the group [cfg version] is required");
  }

  Program program(flags, hub);
  auto [code, message] = program.Main();
  if (!message.empty()) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
  }
  return code;
}

}  // namespace

int MainInt(int argc, char** argv, rt::SignalHub& hub) {
  const int code = runCommand(argc, argv, hub);
  // A command whose output was lost did not do its work.
  if (Error err = OutputError()) return Fail(err);
  return code;
}

}  // namespace pivra::agent

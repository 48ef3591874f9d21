#include "agent/entry.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "agent/commands_config.h"
#include "agent/startup.h"
#include "pivralog/capture.h"
#include "pivralog/logger.h"
#include "version/version.h"

namespace pivra::agent {
namespace {

constexpr std::array<std::string_view, 14> kDeprecatedFlags = {
    "-cfg",       "-data",      "-help",      "-proxy",      "-timeout",          "-version",
    "-ca-cert",   "-ca-file",   "-log-level", "-log-pretty", "-no-service",       "-allow-remote-cmd",
    "-allow-insecure-http", "-no-check-certificate"};

void PrintVersion() {
  std::fputs(version::VersionText().c_str(), stdout);
  std::fflush(stdout);
}

// The parser's report of a refused command line.
int Refuse(const CLI::App& app, const std::string& message) {
  std::fprintf(stderr, "Error: %s\n%s", message.c_str(), app.help().c_str());
  std::fflush(stderr);
  std::printf("%s\n", message.c_str());
  std::fflush(stdout);
  return 1;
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

int MainInt(int argc, char** argv, rt::SignalHub& hub) {
  pivralog::CaptureStartupLog();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  args = GetArgsWithDashConversion(args);

  CLI::App app("Log collector agent.", "pivra-vez-iravorodi");
  RootFlags flags;
  CLI::Option* cfg = app.add_option("--cfg", flags.configFile, "config file [required]");
  CLI::Option* ver = app.add_flag("--version", flags.printVersion, "print version and exit");
  app.add_flag("--log-pretty", flags.logPretty, "print logs to console in a pretty-printed format");
  app.add_option("--log-level", flags.logLevel, "specify loglevel to enable debug logging to stderr");
  app.add_flag("--allow-insecure-http", flags.allowInsecureHTTP,
               "allow usage of non https:// addresses in configuration.");
  app.require_subcommand(0, 1);

  CLI::App* versionCmd = app.add_subcommand("version", "Print version and exit.");
  versionCmd->allow_extras();
  ConfigCmd configCmd;
  AddConfigCmd(app, configCmd);

  // CLI11 reads a vector from its back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* shown = &app;
    for (const CLI::App* sub : app.get_subcommands()) {
      shown = sub;
      for (const CLI::App* s2 : sub->get_subcommands()) shown = s2;
    }
    std::fputs(shown->help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* shown = &app;
    for (const CLI::App* sub : app.get_subcommands()) shown = sub;
    return Refuse(*shown, e.what());
  }

  if (versionCmd->parsed()) {
    PrintVersion();
    return 0;
  }
  if (configCmd.config->parsed()) {
    if (!configCmd.validate->parsed() && !configCmd.sources->parsed() && !configCmd.sinks->parsed()) {
      std::fputs(configCmd.config->help().c_str(), stdout);
      return 0;
    }
    CmdResult r = RunConfigCmd(configCmd);
    if (r.err) return Refuse(*configCmd.config, r.err.Message());
    return r.exitCode;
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

}  // namespace pivra::agent

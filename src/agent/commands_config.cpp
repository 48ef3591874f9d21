/*
 * Reads a configuration file with the agent's parser, adds the checks for what would stop it from
 * starting, and prints its sources or sinks as a table when asked to. AddConfigCmd binds the flags
 * to the caller's ConfigCmd, and RunConfigCmd may run only after parsing has filled it. From there
 * ValidateMain sets up the logger, InitConfig parses and checks, and a table goes out if the
 * checks pass. Refusals travel back as ErrParseResult, which RunConfigCmd prints and turns into an
 * exit code.
 */
#include "agent/commands_config.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "agent/config_loop.h"
#include "agent/output.h"
#include "domain/config/invalid_config.h"
#include "domain/config/log_level.h"
#include "domain/config/parse.h"
#include "domain/config/start_checks.h"
#include "pivralog/setup.h"
#include "x/cli_help.h"

namespace pivra::agent {
namespace {

struct Parsed {
  config::Config config;
  config::Problems warnings;
};

// Logged at Warn, the threshold SetupCommandLogger starts with, so the warnings show without
// --log-level.
void EmitConfigWarnings(const config::Problems& warnings) {
  if (warnings.empty()) return;
  pivralog::L().Warn().Msgf("There are warnings about the configuration file.\n\nWarnings:\n{}", warnings.String());
}

// On failure the Parsed half is an empty default, so the error has to be looked at first.
std::pair<Parsed, Error> ParseConfigFile(const std::string& path, bool allowInsecureHTTP) {
  pivralog::L().Debug().Str("path", path).Bool("allowInsecureHTTP", allowInsecureHTTP).Msg("Open configuration file");
  auto text = ReadConfigFile(path);
  if (!text) return {{}, text.error()};
  config::ReadConfigOptions opts;
  opts.AllowInsecureHTTP = allowInsecureHTTP;
  auto ctx = config::NewConfigContext(opts);
  // Named as the agent names them at start, whatever the file's fate.
  config::ScopedUnsetVariables unset;
  auto [parsed, perr] = ctx.Init(*text);
  WarnUnsetVariables(unset, pivralog::L());
  if (perr) return {{}, perr};
  return {{std::move(parsed.config), std::move(parsed.warnings)}, {}};
}

std::string ProblemsReport(const config::Problems& problems) {
  return fmt::format(
      "There are problems in the configuration file. This will prevent the collector from running.\n\nProblems:\n{}\n",
      problems.String());
}

// Both ways of failing end as an ErrParseResult with code 1: an invalid file gives the list of its
// problems, any other error gives the path and the cause.
std::pair<Parsed, Error> InitConfig(const std::string& path, bool allowInsecureHTTP) {
  auto [parsed, err] = ParseConfigFile(path, allowInsecureHTTP);
  if (err) {
    if (auto* inv = err.As<config::ErrInvalidConfig>()) {
      return {{}, Error(std::make_shared<ErrParseResult>(1, ProblemsReport(inv->problems())))};
    }
    return {{}, Error(std::make_shared<ErrParseResult>(
                    1, fmt::format("The configuration file could not be read. Trying to read file {}.\n\nThe "
                                   "underlying problem was: {}",
                                   path, err.Message())))};
  }
  // What only setting the file up would find, found here already.
  const bool local = !config::ReceivesRemoteConfig(parsed.config.staticConfig);
  // The warnings move into `problems`, so the Parsed returned further down no longer carries them;
  // ValidateMain reads just its config.
  config::Problems problems = std::move(parsed.warnings);
  if (local) problems.Concat(config::CheckListenerClashes(parsed.config.pipelineConfig));
  problems.Concat(config::CheckReadableFiles(parsed.config, local));
  // Informational problems alone do not refuse the file and are logged below. Once there is a
  // graver one, the report lists them along with it.
  if (!problems.NotInformational().empty()) {
    return {{}, Error(std::make_shared<ErrParseResult>(1, ProblemsReport(problems)))};
  }
  EmitConfigWarnings(problems);
  // Returns ahead of the check for sources, so a remotely managed file passes without having one.
  if (!local) {
    pivralog::L().Warn().Msg("Remote configuration not validated");
    return {std::move(parsed), {}};
  }
  if (parsed.config.pipelineConfig.sources.empty()) {
    return {{}, Error(std::make_shared<ErrParseResult>(1,
                                                       "There are problems in the configuration file.\n\nThe "
                                                       "underlying problem was: No sources configured.\n"))};
  }
  return {std::move(parsed), {}};
}

Error ValidateMain(const ConfigCmdFlags& f, ListType list) {
  if (Error err = SetupCommandLogger(f.logPretty, f.logLevel)) return err;
  auto [parsed, err] = InitConfig(f.cfg, f.allowInsecureHTTP);
  if (err) return err;
  // Info lies below the default Warn threshold, so this line reaches standard error only with a
  // lower --log-level.
  pivralog::L().Info().Str("path", f.cfg).Msg("Success");
  const auto& pc = parsed.config.pipelineConfig;
  std::string table;
  if (list == ListType::Sources) table = ListPipelineSources(pc.sources);
  if (list == ListType::Sinks) table = ListPipelineSinks(pc.sinks);
  Print(table);
  return {};
}

// The parser keeps references to the fields of `f` and writes them while parsing, so `f` must stay
// in place until then.
void AddFlags(CLI::App* app, ConfigCmdFlags& f) {
  app->add_flag("--allow-insecure-http", f.allowInsecureHTTP,
                "allow usage of non https:// addresses in configuration.");
  app->add_flag("--log-pretty", f.logPretty, "print logs to console in a pretty-printed format");
  app->add_option("--log-level", f.logLevel, "specify loglevel to enable debug logging to stderr");
  app->add_option("--cfg", f.cfg, "config file")->required();
}


}  // namespace

void AddConfigCmd(CLI::App& root, ConfigCmd& cmd) {
  cmd.config = root.add_subcommand("config", "Util for YAML config files.");
  // Declared on `config` and read by its sub-commands, on either side of the
  // sub-command's name.
  AddFlags(cmd.config, cmd.flags);
  // Zero is allowed, so the parser itself does not insist on a sub-command.
  cmd.config->require_subcommand(0, 1);
  // The sub-commands hand their positional words to `config` (fallthrough),
  // where the caller refuses them, stray flags and words alike.
  cmd.config->allow_extras();
  auto formatter = std::make_shared<x::InheritedFlagsFormatter>();
  auto add = [&](const char* name, const char* help) {
    CLI::App* sub = cmd.config->add_subcommand(name, help);
    sub->fallthrough();
    sub->formatter(formatter);
    return sub;
  };
  cmd.validate = add("validate", "Validate a YAML config file.");
  cmd.sources = add("sources", "List sources in a YAML config file.");
  cmd.sinks = add("sinks", "List sinks in a YAML config file.");
}

// Needs the pointers AddConfigCmd has set. With neither `sources` nor `sinks` parsed the list
// stays None, the table stays empty and the file is just validated.
CmdResult RunConfigCmd(const ConfigCmd& cmd) {
  ListType list = ListType::None;
  if (cmd.sources->parsed()) list = ListType::Sources;
  if (cmd.sinks->parsed()) list = ListType::Sinks;
  Error err = ValidateMain(cmd.flags, list);
  if (auto* pr = err.As<ErrParseResult>()) {
    if (!pr->Printable().empty()) std::fprintf(stderr, "%s\n", pr->Printable().c_str());
    return {pr->ExitCode(), {}};
  }
  return {err ? 1 : 0, err};
}

// The map's order sorts the rows by name. The widths are minimums: a type longer than 16
// characters is not cut but pushes the later columns to the right.
std::string ListPipelineSources(const std::map<std::string, config::Source>& sources) {
  std::string out = fmt::format("{:<16} {:<20} {}\n", "Type", "Name", "Details");
  for (const auto& [name, src] : sources) {
    out += fmt::format("{:<16} {:<20} sink: {}\n", src.SourceType().String(), name, src.CommonSource().sink);
  }
  return out;
}

// Below 1024 the number is shown as it is, from there on in GB with one decimal: 1023 gives "1023
// MB", 1536 gives "1.5 GB" and 1100 is rounded to "1.1 GB".
std::string GetQueueLimit(const config::Sink& sink) {
  const config::Queue& q = sink.CommonSink().queue;
  int64_t n = 0;
  if (auto* m = q.If<config::QueueMemory>()) n = m->maxLimitInMB;
  if (auto* d = q.If<config::QueueDisk>()) n = d->maxLimitInMB;
  if (n < 1024) return fmt::format("{} MB", n);
  return fmt::format("{:.1f} GB", static_cast<double>(static_cast<float>(n) / 1024.0f));
}

// Details join the limit, the queue type and the workers: a limit of 2048 with 4 workers starts
// with "2.0 GB" and ends with ", 4x workers".
std::string ListPipelineSinks(const std::map<std::string, config::Sink>& sinks) {
  std::string out = fmt::format("{:<16} {:<20} {}\n", "Type", "Name", "Details");
  for (const auto& [name, sink] : sinks) {
    const auto common = sink.CommonSink();
    std::string details = fmt::format("{} {}", GetQueueLimit(sink),
                                      fmt::format("{}, {}x workers", common.queue.QueueType().String(), common.workers));
    out += fmt::format("{:<16} {:<20} {}\n", sink.SinkType().String(), name, details);
  }
  return out;
}

std::pair<pivralog::Level, Error> ParseCommandLogLevel(const std::string& text) {
  auto [level, err] = pivralog::ParseLevel(text);
  if (err) return {level, Errorf("{}\nValid values are: {}.", err.Message(), config::kLogLevelNames)};
  return {level, {}};
}

Error SetupCommandLogger(bool logPretty, const std::string& logLevel) {
  pivralog::SetupLogger();
  // Set before the flag is parsed, so a level that is refused leaves the threshold at Warn.
  pivralog::SetStderrLevel(pivralog::Level::Warn);
  if (logPretty) pivralog::MakePretty();
  if (!logLevel.empty()) {
    auto [level, err] = ParseCommandLogLevel(logLevel);
    if (err) return err;
    pivralog::SetStderrLevel(level);
  }
  return {};
}

}  // namespace pivra::agent

#include "agent/commands_migrate.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "agent/commands_config.h"
#include "agent/config_loop.h"
#include "agent/output.h"
#include "database/migrate.h"
#include "domain/config/parse.h"
#include "pivralog/setup.h"
#include "x/cli_help.h"

namespace pivra::agent {
namespace {

// The configuration file's `dataDirectory` (also when set to ""); an error
// when the file cannot be read or parsed, or does not set it.
std::pair<std::string, Error> GetDataDirectory(const std::string& cfgPath) {
  auto text = ReadConfigFile(cfgPath);
  if (!text) return {"", Wrap(text.error(), "could not read config")};
  auto ctx = config::NewConfigContext(
      {.AllowInsecureHTTP = true, .AllowRemoteCMD = true, .AllowNoPipelines = true});
  auto [parsed, err] = ctx.Init(*text);
  if (err) return {"", Wrap(err, "could not parse config")};
  auto [dir, set] = parsed.config.staticConfig.dataDirectory.Unwrap();
  if (!set) return {"", Error::New("no dataDirectory found in config")};
  return {dir, {}};
}

Error MigrateIdentitiesV2toV1(const MigrateCmdFlags& f) {
  auto [dataDir, err] = GetDataDirectory(f.cfg);
  if (err) return err;
  if (f.logPretty) pivralog::MakePretty();
  // Without a level the logger stays unset and the migration's lines are
  // not shown.
  if (!f.logLevel.empty()) {
    auto [level, lerr] = ParseCommandLogLevel(f.logLevel);
    if (lerr) return lerr;
    pivralog::SetStderrLevel(level);
    pivralog::SetupLogger();
  }
  const std::string path = (std::filesystem::path(dataDir) / "database.db").string();
  auto [count, merr] = database::MigrateIdentitiesV2toV1(path, pivralog::L());
  if (merr) return merr;
  Print(count == 0 ? std::string("Nothing to migrate\n")
                   : fmt::format("Successfully migrated {} checkpoints\n", count));
  return {};
}

}  // namespace

void AddMigrateCmd(CLI::App& root, MigrateCmd& cmd) {
  cmd.migrate = root.add_subcommand("migrate", "Migrate the checkpointer database from this version to a previous.");
  // Declared on `migrate` and read by its sub-command, on either side of
  // the sub-command's name.
  cmd.migrate->add_option("--cfg", cmd.flags.cfg, "config file")->required();
  cmd.migrate->require_subcommand(0, 1);
  cmd.migrate->allow_extras();
  cmd.identitiesToV1 = cmd.migrate->add_subcommand("identities-to-v1",
                                                    "Migrate the checkpoints database from V2 to V1 (1.8.x -> 1.7.x).");
  cmd.identitiesToV1->fallthrough();
  cmd.identitiesToV1->formatter(std::make_shared<x::InheritedFlagsFormatter>());
  cmd.identitiesToV1->add_flag("--log-pretty", cmd.flags.logPretty,
                               "print logs to console in a pretty-printed format");
  cmd.identitiesToV1->add_option("--log-level", cmd.flags.logLevel,
                                 "specify loglevel to enable debug logging to stderr")
      ->capture_default_str();
}

Error RunMigrateCmd(const MigrateCmd& cmd) { return MigrateIdentitiesV2toV1(cmd.flags); }

}  // namespace pivra::agent

// The `migrate` command group: conversions of a stopped agent's state
// database for an older agent version.
//
//   migrate identities-to-v1 --cfg FILE   rewrites the file identities of
//                                         the data directory's database in
//                                         the older, flat layout
//
// The database lock tells a running agent apart: while one holds the file,
// the command gives up after the lock's time-out and changes nothing.
// Errors go back to the command line like any parser error.
//
// Thread-safety: command-line code, main thread only.
#pragma once

#include <string>

#include "x/error.h"

namespace CLI {
class App;
}

namespace pivra::agent {

struct MigrateCmdFlags {
  std::string cfg;
  bool logPretty = false;
  std::string logLevel = "error";
};

// Adds `migrate` with its sub-command to `root`. After parsing,
// RunMigrateCmd runs the chosen one.
struct MigrateCmd {
  CLI::App* migrate = nullptr;
  CLI::App* identitiesToV1 = nullptr;
  MigrateCmdFlags flags;
};
void AddMigrateCmd(CLI::App& root, MigrateCmd& cmd);

// Runs `identities-to-v1`: its result line goes to standard output, its
// error back to the caller.
Error RunMigrateCmd(const MigrateCmd& cmd);

}  // namespace pivra::agent

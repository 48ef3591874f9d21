// The `config` command group: validate a configuration file with the
// agent's own reader and rules, and list what it would run, without
// starting anything.
//
//   config validate --cfg FILE   nothing on success (exit 0)
//   config sources  --cfg FILE   the sources as a table on standard output
//   config sinks    --cfg FILE   the sinks as a table
//
// A file the agent would refuse ends the process with exit code 1 and a
// report on standard error, and so does one that could not start as written
// (start_checks.h: its problems, with the warnings, in the same report);
// other command errors (a bad --log-level) go back to the command line like
// any parser error.
//
// Thread-safety: command-line code, main thread only.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "domain/config/records.h"
#include "pivralog/level.h"
#include "x/error.h"

namespace CLI {
class App;
}

namespace pivra::agent {

enum class ListType { None = 0, Sources = 1, Sinks = 2 };

// A failed parse that the command reports itself.
class ErrParseResult : public ErrorNode {
 public:
  ErrParseResult(int exitCode, std::string printable)
      : ErrorNode(printable), exitCode_(exitCode), printable_(std::move(printable)) {}
  int ExitCode() const { return exitCode_; }
  const std::string& Printable() const { return printable_; }

 private:
  int exitCode_;
  std::string printable_;
};

struct ConfigCmdFlags {
  bool allowInsecureHTTP = false;
  bool logPretty = false;
  std::string logLevel;
  std::string cfg;
};

// Adds `config` with its three sub-commands to `root`. After parsing,
// RunConfigCmd runs the chosen one.
struct ConfigCmd {
  CLI::App* config = nullptr;
  CLI::App* validate = nullptr;
  CLI::App* sources = nullptr;
  CLI::App* sinks = nullptr;
  ConfigCmdFlags flags;
};
void AddConfigCmd(CLI::App& root, ConfigCmd& cmd);

// Runs the parsed sub-command. An ErrParseResult is printed and becomes the
// exit code (returned as `exitCode` with no error); any other error is a
// command error for the caller to report.
struct CmdResult {
  int exitCode = 0;
  Error err;
};
CmdResult RunConfigCmd(const ConfigCmd& cmd);

// The logger of a one-shot command: set up with warn on standard error, the
// console form with `logPretty`, and `logLevel` (when not empty) as the
// threshold; a level that does not parse is returned (ParseCommandLogLevel).
Error SetupCommandLogger(bool logPretty, const std::string& logLevel);

// A --log-level of a one-shot command; the level reader's error, with a line
// listing the valid names after it.
std::pair<pivralog::Level, Error> ParseCommandLogLevel(const std::string& text);

// The tables, one line per entry after the heading.
std::string ListPipelineSources(const std::map<std::string, config::Source>& sources);
std::string ListPipelineSinks(const std::map<std::string, config::Sink>& sinks);
// "512 MB", "1.0 GB", ... of a memory or disk queue; "0 MB" for others.
std::string GetQueueLimit(const config::Sink& sink);

}  // namespace pivra::agent

// The `export-debug` command: gathers what support needs to look at an
// agent on this host into one ZIP archive.
//
//   export-debug --cfg FILE [--connect unix:PATH|tcp:HOST:PORT] [--output debug.zip]
//
// The running agent's information, log and metrics come through its status
// API (the connect string, else the file's `api` section); the file itself
// is described by how it parses, and the host by a few facts. The archive is
// built in memory and written with one write at the end, so a run that
// fails leaves no file: it fails when the agent cannot be reached; any other
// piece that cannot be had only leaves its entry out.
//
// Thread-safety: command-line code, main thread only (the log stream adds
// the client's reader thread while it runs).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "x/error.h"

namespace CLI {
class App;
}
namespace pivra::rt {
class Context;
}
namespace pivra::localapi {
class Client;
}

namespace pivra::agent {

struct ExportDebugFlags {
  std::string cfg;
  std::string connect;
  bool logPretty = false;
  std::string logLevel;
  std::string output = "debug.zip";
};

struct ExportDebugCmd {
  CLI::App* exportDebug = nullptr;
  ExportDebugFlags flags;
};
void AddExportDebugCmd(CLI::App& root, ExportDebugCmd& cmd);
// Runs the parsed command; its error goes back to the command line.
Error RunExportDebugCmd(const ExportDebugCmd& cmd);

// Writes bytes to path, created with mode 0600 or truncated. A symbolic
// link at path is refused, never followed.
Error WriteArchiveFile(const std::string& path, std::string_view bytes);

// The entry "config-parse.json", a JSON object: how the file parses; an
// error when it cannot be read.
std::expected<std::string, Error> GetExportDebugConfig(const std::string& cfgPath);

// The entry "debug.log": one pass over the agent's log ring, the records
// one after another with nothing between them; the stream's error when it
// did not end in full.
std::expected<std::string, Error> GetExportDebugLogs(const rt::Context& ctx, const localapi::Client& client);

}  // namespace pivra::agent

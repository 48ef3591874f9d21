// The `query` command group: reads a running agent's log and metrics
// through its status API (client.h).
//
//   query internallogs (--cfg FILE | --connect STRING) [--poll DURATION]
//         [--filter JSON] [--log-level LEVEL] [--log-pretty]
//   query metrics (--cfg FILE | --connect STRING)
//
// `internallogs` prints one JSON log line per record (or the console form
// with --log-pretty) and follows the agent's log until the agent ends the
// stream (every second, or every --poll; a --poll of 0 counts as none); a
// negative --poll, or one under 1 ms, prints what the log holds once.
// `metrics` prints the metrics object indented by two blanks, members and
// numbers exactly as received.
//
// Output that cannot be written fails the command ("could not write
// output: REASON"); `internallogs` also ends at once when the reader of its
// output has gone (a closed pipe), even while it has nothing to print.
//
// Thread-safety: command-line code, main thread only (`internallogs` adds a
// thread that watches its output while the stream's reader runs).
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "x/error.h"

namespace CLI {
class App;
}

namespace pivra::localapi {

struct QueryFlags {
  std::string cfg;
  std::string connect;
  // internallogs
  bool logPretty = false;
  std::string logLevel;
  std::string poll;  // a duration text ("500ms", "-1s"); "" is zero
  std::string filter;
};

// Adds `query` with its two sub-commands to root; after parsing,
// RunQueryCmd runs the chosen one.
struct QueryCmd {
  CLI::App* query = nullptr;
  CLI::App* internallogs = nullptr;
  CLI::App* metrics = nullptr;
  QueryFlags flags;
};
void AddQueryCmd(CLI::App& root, QueryCmd& cmd);

// Runs the parsed sub-command, writing to out; the error is the command's,
// for the command line to report.
Error RunQueryCmd(const QueryCmd& cmd, std::FILE* out);

// `json` re-indented by two blanks a level, every token as received; the
// JSON reader's error when it is not JSON.
std::expected<std::string, Error> IndentJSON(std::string_view json);

}  // namespace pivra::localapi

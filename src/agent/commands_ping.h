// The `ping` command: checks, from this host, that the agent reaches the
// fleet-management service with its own configuration file and stored
// access token.
//
//   ping --cfg FILE [--connect-timeout 5s]
//
// It sends the service's ping request once to every address of the server's
// host (or once through the proxy the settings choose) and prints a report
// of every step, with the negotiated TLS parameters and the certificate
// chain of each connection. Exit code 0 when every check passed, 1 when any
// failed; everything goes to standard output. It changes nothing on disk.
//
// Thread-safety: command-line code, one thread; a check's report buffer is
// guarded since the client's TLS hook writes it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/commands_config.h"

namespace CLI {
class App;
class Option;
}

namespace pivra::agent {

struct PingCmd {
  CLI::App* ping = nullptr;
  CLI::Option* cfgFlag = nullptr;
  std::string cfg;
  std::string connectTimeout = "5s";
};
// Adds `ping` to root; after parsing, RunPingCmd runs it.
void AddPingCmd(CLI::App& root, PingCmd& cmd);

// Where the report goes, piece by piece; `colour`: styled for a terminal.
struct PingOutput {
  std::function<void(std::string_view)> write;
  bool colour = false;
};

// Runs the check. A missing --cfg ("required flag(s) \"cfg\" not set") or
// a --connect-timeout that does not parse is a command error (`err`);
// otherwise the exit code.
CmdResult RunPingCmd(const PingCmd& cmd, const PingOutput& out);

// The output for standard output: styled when it is a terminal that shows
// colours and NO_COLOR is unset or empty.
PingOutput StdoutPingOutput();

}  // namespace pivra::agent

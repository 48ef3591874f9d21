// The `monitor` command: the terminal dashboard (tui/screen.h) on a running
// agent, found through the status API settings of the agent's own
// configuration file.
//
//   monitor --cfg FILE
//
// It runs full-screen in the terminal's alternate screen until a quit key
// ("q", "esc", "ctrl+c") or SIGTERM, and ends with "program was interrupted"
// on SIGINT. An agent that is not running shows up only in the dashboard's
// footer. Errors go back to the command line like any parser error.
//
// Thread-safety: command-line code, main thread only.
#pragma once

#include <string>

#include "x/error.h"

namespace CLI {
class App;
}

namespace pivra::rt {
class SignalHub;
}

namespace pivra::agent {

struct MonitorCmd {
  CLI::App* monitor = nullptr;
  std::string cfg;
  std::string connect;
};
// Adds `monitor` to root; after parsing, RunMonitorCmd runs it.
void AddMonitorCmd(CLI::App& root, MonitorCmd& cmd);

// Runs the dashboard until it ends; the stop signals come from hub.
Error RunMonitorCmd(const MonitorCmd& cmd, rt::SignalHub& hub);

}  // namespace pivra::agent

#include "agent/commands_monitor.h"

#include <CLI/CLI.hpp>

#include "agent/config_loop.h"
#include "domain/config/parse.h"
#include "localapi/client.h"
#include "tui/program.h"
#include "tui/screen.h"

namespace pivra::agent {

void AddMonitorCmd(CLI::App& root, MonitorCmd& cmd) {
  cmd.monitor = root.add_subcommand(
      "monitor", "Interactive monitor, visualizing pipelines and metrics of running Quorvane Collector.");
  cmd.monitor->add_option("--cfg", cmd.cfg, "config file");
  cmd.monitor->add_option("--connect", cmd.connect, "connect string: unix:PATH or tcp:HOST:PORT");
  // Positional words reach the caller, which refuses them as unknown
  // commands.
  cmd.monitor->allow_extras();
}

namespace {

// The client of the agent that --connect names, or of the one the file
// configures (the command line gave exactly one).
std::expected<localapi::Client, Error> monitorClient(const MonitorCmd& cmd) {
  if (!cmd.connect.empty()) return localapi::GetClientFromCommand(cmd.connect, "");
  auto text = ReadConfigFile(cmd.cfg);
  if (!text) return std::unexpected(text.error());
  auto ctx = config::NewConfigContext(
      {.AllowInsecureHTTP = true, .AllowRemoteCMD = true, .AllowNoPipelines = true});
  auto [parsed, err] = ctx.Init(*text);
  if (err) return std::unexpected(err);
  const config::StaticConfig& sc = parsed.config.staticConfig;
  if (!sc.api.enabled) return std::unexpected(Error::New("missing 'api' section"));
  return localapi::NewClient(sc.api.listener, sc.api.enabled, sc.dataDirectory.OrZero());
}

}  // namespace

Error RunMonitorCmd(const MonitorCmd& cmd, rt::SignalHub& hub) {
  auto client = monitorClient(cmd);
  if (!client) return client.error();
  auto model = tui::NewTUIModel(*client);
  tui::Program program(*model, {.signals = &hub});
  return program.Run();
}

}  // namespace pivra::agent

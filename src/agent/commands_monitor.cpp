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
  cmd.monitor->add_option("--cfg", cmd.cfg, "config file")->required();
  // Its arguments are not looked at.
  cmd.monitor->allow_extras();
}

Error RunMonitorCmd(const MonitorCmd& cmd, rt::SignalHub& hub) {
  auto text = ReadConfigFile(cmd.cfg);
  if (!text) return text.error();
  auto ctx = config::NewConfigContext(
      {.AllowInsecureHTTP = true, .AllowRemoteCMD = true, .AllowNoPipelines = true});
  auto [parsed, err] = ctx.Init(*text);
  if (err) return err;
  const config::StaticConfig& sc = parsed.config.staticConfig;
  if (!sc.api.enabled) return Error::New("missing 'api' section");
  auto client = localapi::NewClient(sc.api.listener, sc.api.enabled, sc.dataDirectory.OrZero());
  if (!client) return client.error();
  auto model = tui::NewTUIModel(*client);
  tui::Program program(*model, {.signals = &hub});
  return program.Run();
}

}  // namespace pivra::agent

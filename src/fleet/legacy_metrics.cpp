// Mode "legacy": the older-format sender on its own client. Apart from the
// adapter because it builds its options through the component's
// construction, which itself uses the adapter.
#include "fleet/construction.h"
#include "fleet/metrics_adapter.h"

namespace pivra::fleet {

std::expected<std::unique_ptr<Metrics>, Error> NewMetrics(const std::vector<xhttp::HTTPClientOption>& options,
                                                          const config::FleetManagementLegacy& record,
                                                          pivralog::Logger logger) {
  auto opts = prepareHTTPClientOptions(record.url, record.proxy, options, record.tls, logger);
  auto client = fleetapi::Client::NewClient(record.url, /*compress=*/true, opts);
  if (!client) return std::unexpected(client.error());
  auto sender = std::make_shared<ClientMetricsSender>(std::shared_ptr<fleetapi::Client>(std::move(*client)));
  MetricsTokenFunc token = [t = record.token] { return std::make_unique<MetricsIngestToken>(t); };
  return std::make_unique<Metrics>(std::move(sender), std::move(token), ErrorTextFunc(),
                                   std::make_shared<const telemetry::ServerFeature>("reportMetrics"), std::move(logger),
                                   std::chrono::seconds(60), Metrics::Sampling::kEveryTick);
}

}  // namespace pivra::fleet

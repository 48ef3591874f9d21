// How the metric senders reach the fleet API client.
//
// MetricsAdapter delivers the newest format's batches (telemetry::Sender): a
// 400 answer drops the batch, any other failure is retried for ever, after
// 1, 2, 4 ... 32 s and then every 60 s, until it succeeds or the context is
// cancelled (then the batch is dropped too). The access token is read anew
// for every attempt, so a refresh takes effect at the next one.
// ClientMetricsSender lends the older formats' sender the client's Metrics.
// NewMetrics builds that sender for mode "legacy".
//
// Thread-safety: Send is called by one send loop at a time; the token
// function may be called from it while the control loop refreshes the token
// (the function guards that). The client is shared and never changes.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "domain/config/records.h"
#include "fleet/fleetapi/client.h"
#include "fleet/older_metrics.h"
#include "httpclient/options.h"
#include "pivralog/logger.h"
#include "rt/clock.h"
#include "telemetry/collector.h"

namespace pivra::fleet {

class MetricsAdapter final : public telemetry::Sender {
 public:
  // The waits between attempts run on `clock` (the wall clock unless a test
  // gives another).
  MetricsAdapter(std::shared_ptr<fleetapi::Client> client, std::function<std::string()> getAccessToken,
                 pivralog::Logger logger, std::shared_ptr<rt::Clock> clock = nullptr);

  // Returns no error once the batch was delivered or dropped.
  Error Send(const rt::Context& ctx, const std::vector<std::string_view>& records) override;

  // The wait before retry number n (0-based): 1 s doubled n times, at most 60 s.
  static rt::Duration RetryWait(int n);

 private:
  const std::shared_ptr<fleetapi::Client> client_;
  const std::function<std::string()> getAccessToken_;
  const pivralog::Logger logger_;
  const std::shared_ptr<rt::Clock> clock_;
};

class ClientMetricsSender final : public MetricsSender {
 public:
  explicit ClientMetricsSender(std::shared_ptr<fleetapi::Client> client) : client_(std::move(client)) {}
  Error Metrics(const rt::Context& ctx, const std::string& token, const fleetapi::MetricEvent& event,
                int apiVersion) override {
    return client_->Metrics(ctx, token, event, apiVersion);
  }

 private:
  const std::shared_ptr<fleetapi::Client> client_;
};

// Mode "legacy": the older-format sender for the record's url (its proxy and
// TLS, then `options`; compression on), sending format 1 with the record's
// ingest token every 60 s. No poll ever sets the feature in this mode, so it
// samples on every tick. The client's error is returned as it is.
std::expected<std::unique_ptr<Metrics>, Error> NewMetrics(const std::vector<xhttp::HTTPClientOption>& options,
                                                          const config::FleetManagementLegacy& record,
                                                          pivralog::Logger logger);

}  // namespace pivra::fleet

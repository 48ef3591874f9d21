// Mode "legacy": the older-format sender reaches the service with the
// configured ingest token on the format-1 path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "fleet/metrics_adapter.h"
#include "support/fake_fleet.h"

namespace pivra::fleet {
namespace {

using namespace std::chrono_literals;

// Fixed answers let the test compare the parsed body with literals. Only the machine ID and the
// counter 42 are checked below, so changing either means changing the matching expectation.
class Provider : public telemetry::MetricsProvider {
 public:
  std::string Hostname() const override { return "h"; }
  uint64_t IngestCounter() const override { return 42; }
  rt::Time LastActivity() const override { return rt::Time(0s); }
  std::string MachineID() const override { return "legacy-machine"; }
  std::string Status() const override { return "Running"; }
  std::string System() const override { return "s"; }
  std::string Version() const override { return "v"; }
};

// An empty report is enough, because the test looks only at what arrives on the metrics endpoint.
class NoReports : public PipelineReportProvider {
 public:
  ProcessedReport ProcessReport(const rt::Context&) override { return {}; }
};

TEST(NewMetricsTest, SendsFormatOneWithTheIngestToken) {
  auto fleet = testing::FakeFleet::Start({.ingest_token = "ingest-1"});
  ASSERT_TRUE(fleet) << fleet.error().Message();
  config::FleetManagementLegacy record;
  record.url = (*fleet)->URL();
  record.proxy = config::Proxy("none");
  // This must match the fake's ingest_token above, and it comes back behind "Bearer " in the
  // Authorization check.
  record.token = "ingest-1";
  auto metrics = NewMetrics({xhttp::WithAllowInsecureHTTP(true, pivralog::Logger())}, record, pivralog::Logger());
  ASSERT_TRUE(metrics) << metrics.error().Message();

  Provider provider;
  NoReports reports;
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  // Run blocks until its context is cancelled, so it gets its own thread. It uses metrics,
  // provider and reports by reference, so they have to outlive the join.
  std::thread run([&, c = ctx] { (void)(*metrics)->Run(c, provider, reports); });
  // No poll ever sets the feature in this mode: the first tick samples.
  const bool sent = (*fleet)->WaitForCount(testing::FleetEndpoint::kMetrics, 1, 10s);
  // Cancel and join come before the assertion: a failed ASSERT returns at once, and destroying a
  // joinable std::thread terminates the process.
  cancel();
  run.join();
  ASSERT_TRUE(sent);
  auto rs = (*fleet)->Requests(testing::FleetEndpoint::kMetrics);
  EXPECT_EQ(rs[0].status, 200) << rs[0].rejection;
  EXPECT_EQ(rs[0].HeaderValue("Authorization"), "Bearer ingest-1");
  auto body = nlohmann::json::parse((*fleet)->OlderMetrics(testing::FleetEndpoint::kMetrics).at(0));
  EXPECT_EQ(body["machineId"], "legacy-machine");
  EXPECT_EQ(body["ingestCounter"], 42);
  // The key must be absent altogether; an empty list would fail too.
  EXPECT_FALSE(body.contains("managementErrors"));
}

TEST(NewMetricsTest, ClientErrorsComeBack) {
  config::FleetManagementLegacy record;
  record.url = "file:///x";
  auto metrics = NewMetrics({}, record, pivralog::Logger());
  ASSERT_FALSE(metrics);
  EXPECT_EQ(metrics.error().Message(), "missing required argument 'hostname'");
}

}  // namespace
}  // namespace pivra::fleet

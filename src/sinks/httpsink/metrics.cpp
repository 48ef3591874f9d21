#include "sinks/httpsink/metrics.h"

namespace pivra::httpsink {

std::shared_ptr<SinkMetrics> newSinkMetrics(const rt::Context& ctx) {
  auto m = std::make_shared<SinkMetrics>();
  m->SuccessfulRequests = metrics::NewMeter(ctx, "successful_requests");
  m->BadRequests = metrics::NewMeter(ctx, "bad_requests");
  m->RequestsTooLarge = metrics::NewMeter(ctx, "requests_too_large");
  m->HTTPClientErrors = metrics::NewMeter(ctx, "http_client_errors");
  m->HTTPServerErrors = metrics::NewMeter(ctx, "http_server_errors");
  m->NetworkErrors = metrics::NewMeter(ctx, "network_errors");
  m->LatestSuccessfulRequest = metrics::NewGauge(ctx, "latest_successful_request");
  m->LatestAttempt = metrics::NewGauge(ctx, "latest_attempt");
  m->CompressionRatio = metrics::NewGaugeEWMAFloat64(ctx, "compression_ratio", 0.1);
  m->TimeToSend = metrics::NewTimer(ctx, "time_to_send");
  m->RequestSize = metrics::NewHistogram(ctx, "request_size");
  m->EmptyEventsLeftOut = metrics::NewMeter(ctx, "empty_events_left_out");
  return m;
}

}  // namespace pivra::httpsink

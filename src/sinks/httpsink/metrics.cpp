/*
 * Sums losses between log lines and builds the metrics object of a sink. Add puts each loss into a
 * pending sum and hands that sum out once a line is due; Take hands out whatever still waits. The
 * sum is handed out and reset in one step under the lock, so concurrent workers cannot report the
 * same loss twice.
 */
#include "sinks/httpsink/metrics.h"

#include <utility>

namespace pivra::httpsink {

std::optional<lossLine::Counts> lossLine::Add(rt::Time now, Counts c) {
  std::lock_guard lk(mu_);
  pending_.events += c.events;
  pending_.bytes += c.bytes;
  // A clock set back does not hold the line back.
  if (logged_ && now - *logged_ < kLossLogEvery && now >= *logged_) return std::nullopt;
  // With losses at 0 s, 3 s and 10 s, the first is returned at once, the second waits, and the
  // third returns the sum of both.
  logged_ = now;
  return std::exchange(pending_, Counts{});
}

std::optional<lossLine::Counts> lossLine::Take() {
  std::lock_guard lk(mu_);
  if (pending_.events == 0) return std::nullopt;
  return std::exchange(pending_, Counts{});
}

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

// The metrics of one ingest sink, shared by all its workers: request outcomes
// by status class, the times of the latest attempt and success, and per
// delivered request its size, compression ratio and send time.
//
// Registered in the registry of the sink factory's context (which prefixes
// the sink's path) and unregistered when that context ends.
//
// Thread-safety: made once on the set-up task; every metric is safe for
// concurrent updates from the workers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "metrics/metrics.h"
#include "rt/context.h"

namespace pivra::httpsink {

struct SinkMetrics {
  std::shared_ptr<metrics::Meter> SuccessfulRequests;
  std::shared_ptr<metrics::Meter> BadRequests;
  std::shared_ptr<metrics::Meter> RequestsTooLarge;
  std::shared_ptr<metrics::Meter> HTTPClientErrors;
  std::shared_ptr<metrics::Meter> HTTPServerErrors;
  std::shared_ptr<metrics::Meter> NetworkErrors;
  // Unix milliseconds.
  std::shared_ptr<metrics::Gauge> LatestSuccessfulRequest;
  std::shared_ptr<metrics::Gauge> LatestAttempt;
  // Uncompressed bytes per body byte, smoothed.
  std::shared_ptr<metrics::GaugeFloat64> CompressionRatio;
  std::shared_ptr<metrics::Timer> TimeToSend;
  // Uncompressed bytes per delivered request.
  std::shared_ptr<metrics::Histogram> RequestSize;
  // Events a HEC body leaves out, their line being empty (a HEC receiver
  // refuses the whole request for one of them).
  std::shared_ptr<metrics::Meter> EmptyEventsLeftOut;

  // The warning about them, shared by the workers: at most one line per
  // kLeftOutLogEvery, with the count since the line before.
  std::mutex leftOutMu;
  int64_t leftOutPending = 0;
  std::optional<rt::Time> leftOutLogged;
};

inline constexpr rt::Duration kLeftOutLogEvery = std::chrono::seconds(10);

// A metric that cannot be registered is replaced by one that records nothing.
std::shared_ptr<SinkMetrics> newSinkMetrics(const rt::Context& ctx);

}  // namespace pivra::httpsink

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

inline constexpr rt::Duration kLossLogEvery = std::chrono::seconds(10);

// A loss said in a line at most every kLossLogEvery, with the events and
// bytes lost since the line before; what is left unsaid is taken at the
// sink's end (Take), so that no count is dropped at a stop or a reload.
class lossLine {
 public:
  struct Counts {
    int64_t events = 0;
    int64_t bytes = 0;
  };
  // Counts a loss; what to log now, or nothing while the line waits.
  std::optional<Counts> Add(rt::Time now, Counts c);
  // What was counted and not yet said.
  std::optional<Counts> Take();

 private:
  std::mutex mu_;
  Counts pending_;
  std::optional<rt::Time> logged_;
};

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
  // Events a HEC body leaves out, their line being blank (a HEC receiver
  // refuses them).
  std::shared_ptr<metrics::Meter> EmptyEventsLeftOut;

  // The lines about them and about single events dropped for a 408 or a
  // 413, shared by the workers.
  lossLine leftOut;
  lossLine discarded408;
  lossLine discarded413;
};

// A metric that cannot be registered is replaced by one that records nothing.
std::shared_ptr<SinkMetrics> newSinkMetrics(const rt::Context& ctx);

}  // namespace pivra::httpsink

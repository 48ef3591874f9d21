// The older metric formats: one summary record of the agent per interval
// (host identity, bytes ingested, the sources with their figures and errors,
// fleet-management errors, pipeline problems), sent with the ingest token
// (API version 1) or the fleet access token (version 2).
//
// Metrics::Run samples a record on every tick (every tick, or only while the
// server's "reportMetrics" feature is known and disabled) into a queue of at
// most 1000 records served newest first, and hands one record at a time to a
// send loop on a task of its own. A failed record comes back under its own
// sequence number and the send loop pauses 1 s, doubling up to 60 s. When the
// queue is full its two oldest records are merged, so the totals survive a
// long outage.
//
// Thread-safety: Run belongs to one task at a time; it starts and joins the
// send loop. The sender is called from the send loop only; the token and
// error-text functions from both tasks. Timers and pauses come from the
// context's clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fleet/fleetapi/metric_event.h"
#include "fleet/reports.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "telemetry/metrics_provider.h"
#include "telemetry/server_feature.h"
#include "x/error.h"

namespace pivra::fleet {

// The token a record is sent with, and the API version that selects the
// request.
class MetricsToken {
 public:
  virtual ~MetricsToken() = default;
  virtual int APIVersion() const = 0;
  virtual std::string Token() const = 0;
};

namespace detail {
template <int Version>
class VersionedMetricsToken final : public MetricsToken {
 public:
  explicit VersionedMetricsToken(std::string token) : token_(std::move(token)) {}
  int APIVersion() const override { return Version; }
  std::string Token() const override { return token_; }

 private:
  std::string token_;
};
}  // namespace detail

// The configured ingest token (API version 1).
using MetricsIngestToken = detail::VersionedMetricsToken<1>;
// The fleet access token (API version 2).
using MetricsAccessToken = detail::VersionedMetricsToken<2>;

// The token to use now; never null.
using MetricsTokenFunc = std::function<std::unique_ptr<MetricsToken>()>;

class MetricsSender {
 public:
  virtual ~MetricsSender() = default;
  // Sends one record; versions 1 and 2 select the request.
  virtual Error Metrics(const rt::Context& ctx, const std::string& token, const fleetapi::MetricEvent& event,
                        int apiVersion) = 0;
};

// The merge of two records, older first: identity, status and
// fleet-management errors of the newer, the ingest counts summed, the sources
// merged by name, and no pipeline problems.
fleetapi::MetricEvent Combine(const fleetapi::MetricEvent& older, const fleetapi::MetricEvent& newer);
// The sources of both lists by name, in ascending byte order of the name;
// for a name in both, the newer source with the figures summed and the older
// errors in front of the newer ones.
std::vector<fleetapi::LogSource> combineSources(const std::vector<fleetapi::LogSource>& older,
                                                const std::vector<fleetapi::LogSource>& newer);

// A queue of numbered values kept in ascending order of their numbers and
// taken from the newest end. When full, inserting merges the two oldest
// values into the second-oldest's number; a value numbered below every
// queued one is merged into the oldest then.
template <class T>
class lifoQueue {
 public:
  struct Item {
    uint64_t i;
    T value;
  };
  using CombineFunc = std::function<T(const T& older, const T& newer)>;

  // limit is at least 2.
  lifoQueue(size_t limit, CombineFunc combine) : limit_(limit), combineFunc_(std::move(combine)) {}

  void insert(uint64_t s, T r) {
    if (!items_.empty() && s < items_.front().i) {
      if (items_.size() >= limit_) {
        items_.front().value = combineFunc_(r, items_.front().value);
      } else {
        items_.push_front({s, std::move(r)});
      }
      return;
    }
    if (items_.size() >= limit_) {
      items_[1].value = combineFunc_(items_[0].value, items_[1].value);
      items_.pop_front();
    }
    auto at = std::lower_bound(items_.begin(), items_.end(), s, [](const Item& it, uint64_t n) { return it.i < n; });
    if (at != items_.end() && at->i == s) return;  // a number is never queued twice
    items_.insert(at, {s, std::move(r)});
  }

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  // The newest item; the queue is not empty.
  const Item& last() const { return items_.back(); }
  Item removeLast() {
    Item it = std::move(items_.back());
    items_.pop_back();
    return it;
  }
  const std::deque<Item>& items() const { return items_; }

 private:
  const size_t limit_;
  CombineFunc combineFunc_;
  std::deque<Item> items_;
};

class Metrics {
 public:
  static constexpr size_t kQueueLimit = 1000;

  enum class Sampling {
    kWhileFeatureDisabled,  // the modes that poll fleet management
    kEveryTick,             // mode legacy: no poll ever sets the feature
  };

  // managementErrors may be empty (no fleet-management errors are sent).
  Metrics(std::shared_ptr<MetricsSender> client, MetricsTokenFunc getAccessToken, ErrorTextFunc managementErrors,
          std::shared_ptr<const telemetry::ServerFeature> reportMetrics, pivralog::Logger logger,
          rt::Duration interval = std::chrono::seconds(60), Sampling sampling = Sampling::kWhileFeatureDisabled);

  // The sender task: samples at once and then every interval, and feeds the
  // send loop until ctx ends (queued records are dropped). The providers are
  // used on this task only and must outlive the call.
  Error Run(const rt::Context& ctx, const telemetry::MetricsProvider& provider, PipelineReportProvider& reportProvider);

  // One record of the agent's state now; reads and resets the ingest counter.
  fleetapi::MetricEvent Sample(const rt::Context& ctx, const telemetry::MetricsProvider& provider,
                               PipelineReportProvider& reportProvider) const;

 private:
  bool ShouldSample() const;

  const rt::Duration interval_;
  const std::shared_ptr<MetricsSender> client_;
  const MetricsTokenFunc getAccessToken_;
  const ErrorTextFunc managementErrors_;
  const std::shared_ptr<const telemetry::ServerFeature> reportMetrics_;
  const pivralog::Logger logger_;
  const Sampling sampling_;
};

}  // namespace pivra::fleet

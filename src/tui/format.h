// Texts the dashboard shows about one sink, queue or source: the type label
// (table's Type column), the one-line overview (Overview column), the
// details pane, and the formats of rates, sizes, percentiles, durations and
// times ago.
//
// What the screen may rely on:
// - Bucket and Percentile are the two selections; String() of a value out
//   of range is "", Next() cycles (1m 5m 15m mean; 99.9 99 95 75 50).
// - Every function is pure; only timeAgo and the details take a clock.
// - viewDetails returns the details text of the entity under the cursor
//   (striped pairs already styled); the screen renders it in its pane. The
//   queue's progress bar is drawn by the `bar` callback, so the screen
//   decides which queues have a bar; drawQueueBar draws the dashboard's bar.
// - Values from /metrics are clamped before any float-to-integer
//   conversion and before time arithmetic, so no input is undefined
//   behaviour.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/model.h"

namespace pivra::tui {

// The rate window of every meter shown.
enum class Bucket : int { k1m = 0, k5m = 1, k15m = 2, kMean = 3 };
inline constexpr int kNumBuckets = 4;
std::string_view String(Bucket b);
Bucket Next(Bucket b);

// The percentile of every histogram and timer shown.
enum class Percentile : int { k999 = 0, k99 = 1, k95 = 2, k75 = 3, k50 = 4 };
inline constexpr int kNumPercentiles = 5;
std::string_view String(Percentile p);
Percentile Next(Percentile p);

// Type labels ("" for an empty wrapper).
std::string sinkType(const SinkWrapper& s);
std::string queueType(const QueueWrapper& q);
std::string sourceType(const SourceWrapper& s);

// One-line overviews.
std::string singleLineSinkDetails(const SinkWrapper& s, Bucket b);
std::string singleLineQueueDetails(const QueueWrapper& q);
std::string singleLineSourceDetails(const SourceWrapper& s, Bucket b);

// Value formats.
struct Scaled {
  double value;
  std::string_view prefix;  // "", "k", "M" or "G"
};
Scaled scaleValue(double v);
// (value per time unit, time unit "h", "m" or "s").
std::pair<double, std::string_view> scaleValueByTime(double perSecond, std::string_view prefix);
// (value, unit "h", "min", "s" or "ms") of milliseconds.
std::pair<double, std::string_view> scaleDuration(double ms);

std::string formatMeter(const Meter& m, std::string_view unit, Bucket b);
std::string formatHistogram(const Histogram& h, std::string_view unit, Percentile p);
std::string formatDurationHistogram(const Histogram& h, Percentile p);
std::string formatTimer(const Timer& t, std::string_view unit, Percentile p);
// "never" for 0, else the time from `ms` (since the Unix epoch) to now.
std::string timeAgo(Clock::time_point now, std::int64_t ms);

// Key/value lines with the values in one column, striped.
class AlignedStringPairs {
 public:
  void Add(std::string key, std::string value) { pairs_.push_back({std::move(key), std::move(value)}); }
  std::string Print() const;

 private:
  struct pair {
    std::string key, value;
  };
  std::vector<pair> pairs_;
};

// The queue's fill bar: 32 cells, bar proper plus " %3.0f%%"; `fraction`
// is clamped to 0..1. width 0 (no bar) draws nothing.
std::string drawQueueBar(double fraction, int width = 32);

// Draws the progress bar of the queue of `sink` at `fraction`.
using QueueBarFunc = std::function<std::string(const SinkName& sink, double fraction)>;

// Details blocks.
std::string viewSink(const std::string& name, const SinkWrapper& s, Bucket b, Percentile p, Clock::time_point now);
std::string viewQueue(const QueueWrapper& q, Bucket b, const std::function<std::string(double)>& bar);
std::string viewSource(const std::string& name, const SourceWrapper& s, Bucket b, Percentile p, Clock::time_point now);

// The details of entities[cursor], or "No info for index: %d".
std::string viewDetails(const std::vector<tableEntity>& entities, int cursor, const QueueBarFunc& bar, Bucket b,
                        Percentile p, Clock::time_point now);

}  // namespace pivra::tui

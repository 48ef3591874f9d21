// The registry as one JSON object: the answer of the status API's /metrics.
//
// Each name is split on "/" and its segments become nested objects; the last
// segment holds the metric's value object:
//   counter      {"count"}
//   gauge        {"value"} (integer)    float gauge {"value"} (number)
//   histogram    {"count","min","max","mean","stddev","median","75%","95%","99%","99.9%"}
//   meter        {"count","1m.rate","5m.rate","15m.rate","mean.rate"}
//   timer        the histogram members (nanoseconds) and the meter's rates
// Members are written in ascending byte order of their keys, compactly;
// integers without a fraction, other numbers in their shortest round-trip
// form. Metrics are placed in the given order: a segment that meets an
// object (also another metric's value object) enters it, the last segment
// replaces what stood under its key, and a segment that meets a number fails
// the whole snapshot with "segment %q clashed with value of type %T", where
// %T is "int64" for an integer member and "float64" for any other number.
// A NaN or infinite number fails it with "json: unsupported value: NaN"
// ("+Inf", "-Inf").
//
// Thread-safety: any thread; each metric is read once.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "metrics/registry.h"
#include "x/error.h"

namespace pivra::metrics {

// The snapshot of every metric of the registry (of the child's subtree, for a
// prefixed child), under full names.
std::pair<std::string, Error> MetricsJSON(const Registry& registry);
// The same for metrics taken in this order.
std::pair<std::string, Error> MetricsJSON(std::span<const NamedMetric> metrics);

}  // namespace pivra::metrics

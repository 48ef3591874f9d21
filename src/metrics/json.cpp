/*
 * Turns metrics into JSON in two passes. MetricsJSON first builds a tree of Nodes, one level per
 * name segment, with ValueObject supplying the object for a metric's last segment. Write then
 * walks the tree recursively and appends the text to one string. Either pass can fail, on a clash
 * of names or on a number JSON cannot hold, and then the partial result is dropped and only the
 * error is returned.
 */
#include "metrics/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/meter.h"
#include "x/gofmt.h"
#include "x/json.h"
#include "metrics/timer.h"

namespace pivra::metrics {

namespace {

// Only the field that type selects has a meaning: i for Int, f for Float, members for Object,
// which is the default.
struct Node {
  enum class Type { Object, Int, Float } type = Type::Object;
  int64_t i = 0;
  double f = 0;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> members;  // byte order of keys

  void SetInt(std::string_view key, int64_t v) {
    auto n = std::make_unique<Node>();
    n->type = Type::Int;
    n->i = v;
    members.insert_or_assign(std::string(key), std::move(n));
  }
  void SetFloat(std::string_view key, double v) {
    auto n = std::make_unique<Node>();
    n->type = Type::Float;
    n->f = v;
    members.insert_or_assign(std::string(key), std::move(n));
  }
};

constexpr double kPercentiles[] = {0.5, 0.75, 0.95, 0.99, 0.999};
// Matched to kPercentiles by index, so 0.99 is written under "99%"; change both arrays together.
constexpr const char* kPercentileKeys[] = {"median", "75%", "95%", "99%", "99.9%"};

void AddSample(Node& o, const SampleSnapshot& s) {
  o.SetInt("count", s.Count());
  o.SetInt("min", s.Min());
  o.SetInt("max", s.Max());
  o.SetFloat("mean", s.Mean());
  o.SetFloat("stddev", s.StdDev());
  const auto ps = s.Percentiles(kPercentiles);
  for (size_t i = 0; i < ps.size(); ++i) o.SetFloat(kPercentileKeys[i], ps[i]);
}

void AddRates(Node& o, const MeterSnapshot& s) {
  o.SetFloat("1m.rate", s.rate1);
  o.SetFloat("5m.rate", s.rate5);
  o.SetFloat("15m.rate", s.rate15);
  o.SetFloat("mean.rate", s.rateMean);
}

std::unique_ptr<Node> ValueObject(const Metric& m) {
  auto o = std::make_unique<Node>();
  // The casts below are unchecked and rely on Kind() naming the real interface, which Gauge and
  // Meter, for instance, ensure by making it final.
  switch (m.Kind()) {
    case MetricKind::Counter:
      o->SetInt("count", static_cast<const Counter&>(m).Count());
      break;
    case MetricKind::Gauge:
      o->SetInt("value", static_cast<const Gauge&>(m).Value());
      break;
    case MetricKind::GaugeFloat64:
      o->SetFloat("value", static_cast<const GaugeFloat64&>(m).Value());
      break;
    case MetricKind::Histogram:
      AddSample(*o, static_cast<const Histogram&>(m).Snapshot());
      break;
    case MetricKind::Meter: {
      const MeterSnapshot s = static_cast<const Meter&>(m).Snapshot();
      o->SetInt("count", s.count);
      AddRates(*o, s);
      break;
    }
    case MetricKind::Timer: {
      const TimerSnapshot s = static_cast<const Timer&>(m).Snapshot();
      // The timer's count comes from its durations; s.rates.count is not written.
      AddSample(*o, s.durations);
      AddRates(*o, s.rates);
      break;
    }
  }
  return o;
}

// JSON has no NaN or infinities; a snapshot holding one is refused.
Error AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(f)) return Error::New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  x::AppendJSONFloat(out, f);
  return {};
}

// On error `out` keeps the text appended so far, so the caller must discard it.
Error Write(std::string& out, const Node& n) {
  switch (n.type) {
    case Node::Type::Int:
      out += fmt::to_string(n.i);
      return {};
    case Node::Type::Float:
      return AppendFloat(out, n.f);
    case Node::Type::Object:
      break;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : n.members) {
    if (!first) out += ',';
    first = false;
    x::AppendJSONString(out, k);
    out += ':';
    if (Error e = Write(out, *v)) return e;
  }
  out += '}';
  return {};
}

}  // namespace

std::pair<std::string, Error> MetricsJSON(std::span<const NamedMetric> metrics) {
  Node root;
  for (const NamedMetric& m : metrics) {
    std::string_view name = m.name;
    Node* cur = &root;
    // For "sinks/a/bytes" the loop enters "sinks", then "a", and leaves "bytes" in `name` as the
    // last key. Empty segments are keys too.
    for (size_t slash; (slash = name.find('/')) != std::string_view::npos; name.remove_prefix(slash + 1)) {
      const std::string_view seg = name.substr(0, slash);
      auto it = cur->members.find(seg);
      if (it == cur->members.end()) {
        it = cur->members.emplace(std::string(seg), std::make_unique<Node>()).first;
      } else if (it->second->type != Node::Type::Object) {
        // With a counter named "a", the name "a/count/x" ends here, because "count" is already an
        // integer.
        return {"", Errorf("segment {} clashed with value of type {}", x::Quote(seg),
                           it->second->type == Node::Type::Int ? "int64" : "float64")};
      }
      cur = it->second.get();
    }
    // Order matters: "a" followed by "a/b" puts b inside a's value object, while the reverse order
    // replaces the object that held b. Registry::All sorts by name, so there "a" comes first.
    cur->members.insert_or_assign(std::string(name), ValueObject(*m.metric));
  }
  std::string out;
  if (Error e = Write(out, root)) return {"", e};
  return {std::move(out), {}};
}

std::pair<std::string, Error> MetricsJSON(const Registry& registry) {
  const auto all = registry.All();
  return MetricsJSON(std::span<const NamedMetric>(all));
}

}  // namespace pivra::metrics

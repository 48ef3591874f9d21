// Registry: the metrics of one agent run by name.
//
// A root registry maps full names to metrics. A prefixed child registry is a
// view of its root that puts its prefix in front of every name it registers,
// looks up or unregisters; a child of a child accumulates the prefixes, the
// outermost first. Components do not hold registries themselves: they
// register through the context (metrics.h), and the status API reads the
// root's snapshot (json.h).
//
// Thread-safety: any thread; one lock per root serialises changes.
// Unregistering a metric stops it (a meter's or timer's rates freeze).
//
// A meter's count is a total that outlives the meter: the root keeps the
// count of a meter that leaves, by full name, and the next meter registered
// under that name goes on from it (its rates start afresh). So the totals of
// a component that is made again under the same names (the sinks, queues and
// sources of a new pipeline generation) keep counting. A histogram's values
// outlive it the same way: the next histogram under its name goes on with
// them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metric.h"
#include "x/error.h"

namespace pivra::metrics {

struct NamedMetric {
  std::string name;  // full name, prefixes included
  std::shared_ptr<Metric> metric;
};

class Registry {
 public:
  // A new, empty root registry.
  Registry();

  // A child with `prefix` put after this registry's own prefix.
  std::shared_ptr<Registry> NewPrefixedChild(std::string_view prefix) const;
  // The accumulated prefix; empty for the root.
  const std::string& Prefix() const { return prefix_; }

  // Registers `metric` (not null) under the prefixed name; fails with
  // "duplicate metric: %q" (the full name) when the name is taken. A meter
  // takes over the count kept under the name, a histogram the values.
  Error Register(std::string_view name, std::shared_ptr<Metric> metric);
  // The metric under the prefixed name, or null.
  std::shared_ptr<Metric> Get(std::string_view name) const;
  // Removes the prefixed name, if registered, and stops its metric; a
  // meter's count is kept under the name. With `only`, removes it only while
  // that very metric is the one registered.
  void Unregister(std::string_view name, const Metric* only = nullptr);

  // The metrics whose full names begin with this registry's prefix, by full
  // name, as they are at the moment of the call.
  std::vector<NamedMetric> All() const;
  // Calls fn for each of All(); fn may use the registry.
  void Each(const std::function<void(const std::string& name, const std::shared_ptr<Metric>&)>& fn) const;

 private:
  struct Root {
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<Metric>, std::less<>> metrics;  // guarded by mu
    std::map<std::string, int64_t, std::less<>> carried;  // guarded by mu: counts of meters gone, by name
    std::map<std::string, std::shared_ptr<Metric>, std::less<>> carriedHistograms;  // guarded by mu: histograms gone, by name
  };
  Registry(std::shared_ptr<Root> root, std::string prefix) : root_(std::move(root)), prefix_(std::move(prefix)) {}

  std::shared_ptr<Root> root_;
  std::string prefix_;
};

}  // namespace pivra::metrics

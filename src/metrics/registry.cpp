/*
 * Keeps metrics by full name in a Root that a registry shares with its prefixed children, so they
 * differ only in prefix_ and use the same lock. When a meter or histogram leaves, Unregister
 * stores its count or the histogram itself in a carried map, and the next Register of the same
 * kind under that name takes the entry out.
 */
#include "metrics/registry.h"

#include "metrics/histogram.h"
#include "metrics/meter.h"
#include "x/gofmt.h"

namespace pivra::metrics {

Registry::Registry() : root_(std::make_shared<Root>()) {}

std::shared_ptr<Registry> Registry::NewPrefixedChild(std::string_view prefix) const {
  // The constructor used here is private, which std::make_shared could not reach.
  return std::shared_ptr<Registry>(new Registry(root_, prefix_ + std::string(prefix)));
}

Error Registry::Register(std::string_view name, std::shared_ptr<Metric> metric) {
  std::string full = prefix_ + std::string(name);
  std::lock_guard lk(root_->mu);
  // On a duplicate, `it` points at the metric already there, which stays. The message reads the
  // name from it->first because `full` has been given away.
  auto [it, added] = root_->metrics.try_emplace(std::move(full), std::move(metric));
  if (!added) return Errorf("duplicate metric: {}", x::Quote(it->first));
  if (it->second->Kind() == MetricKind::Meter) {
    if (auto c = root_->carried.find(it->first); c != root_->carried.end()) {
      static_cast<Meter&>(*it->second).CarryOver(c->second);
      // Erased once taken, so the count is handed on a single time.
      root_->carried.erase(c);
    }
  } else if (it->second->Kind() == MetricKind::Histogram) {
    if (auto c = root_->carriedHistograms.find(it->first); c != root_->carriedHistograms.end()) {
      static_cast<Histogram&>(*it->second).CarryOver(static_cast<Histogram&>(*c->second));
      root_->carriedHistograms.erase(c);
    }
  }
  return {};
}

std::shared_ptr<Metric> Registry::Get(std::string_view name) const {
  const std::string full = prefix_ + std::string(name);
  std::lock_guard lk(root_->mu);
  auto it = root_->metrics.find(full);
  return it == root_->metrics.end() ? nullptr : it->second;
}

void Registry::Unregister(std::string_view name, const Metric* only) {
  const std::string full = prefix_ + std::string(name);
  std::lock_guard lk(root_->mu);
  auto it = root_->metrics.find(full);
  if (it == root_->metrics.end() || (only != nullptr && it->second.get() != only)) return;
  // Stopped before the lock is let go: the count kept is final before the
  // next meter of the name can take it over.
  it->second->Stop();
  // Assigned, not added: Count() already includes what this meter took over, so 100 carried plus 5
  // marked is kept as 105.
  if (it->second->Kind() == MetricKind::Meter) root_->carried[full] = static_cast<const Meter&>(*it->second).Count();
  if (it->second->Kind() == MetricKind::Histogram) root_->carriedHistograms[full] = it->second;
  root_->metrics.erase(it);
}

std::vector<NamedMetric> Registry::All() const {
  std::vector<NamedMetric> out;
  std::lock_guard lk(root_->mu);
  // The names are sorted, so the ones with the prefix are one run.
  for (auto it = root_->metrics.lower_bound(prefix_); it != root_->metrics.end() && it->first.starts_with(prefix_);
       ++it) {
    out.push_back({it->first, it->second});
  }
  return out;
}

void Registry::Each(const std::function<void(const std::string&, const std::shared_ptr<Metric>&)>& fn) const {
  // All() returns a copy and has released the lock, which is not recursive, so fn can register or
  // unregister without deadlock.
  for (const NamedMetric& m : All()) fn(m.name, m.metric);
}

}  // namespace pivra::metrics

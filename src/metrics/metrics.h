// Metric registration through the context.
//
// The context decides which registry receives a metric (WithRegistry), under
// which name prefix (WithPrefixChildRegistry: a component that owns a
// subtree derives a context with a prefixed child registry) and for how long:
// a metric registered through these functions is unregistered from the same
// registry when the registering context is cancelled, synchronously, before
// the cancel call returns, so a new pipeline generation can register the same
// names right after the old one was cancelled; its meters go on from the
// counts the old ones reached (registry.h).
//
// Registration never fails its caller: without a registry in the context, or
// when the name is taken, it logs at error level through the context's
// logger ("Could not find registry to register metric in." or "Unable to
// register metric.", with the field `name`) and returns a no-op metric.
//
// Meters, timers and histograms run on the clock of the registering context.
//
// Thread-safety: any thread.
#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/meter.h"
#include "metrics/registry.h"
#include "metrics/timer.h"
#include "rt/context.h"

namespace pivra::metrics {

rt::Context WithRegistry(const rt::Context& ctx, std::shared_ptr<Registry> registry);
std::shared_ptr<Registry> NewRegistry();
// The registry the context carries, or null.
std::shared_ptr<Registry> GetRegistry(const rt::Context& ctx);

// Each part followed by "/", in order: {"sinks", "a", "pivra"} gives
// "sinks/a/pivra/", no parts give "". Parts are taken whole.
std::string buildPrefix(std::span<const std::string_view> parts);

// A context whose registry is a child of ctx's registry with the prefix
// buildPrefix(parts); ctx itself when it carries no registry.
rt::Context WithPrefixChildRegistry(const rt::Context& ctx, std::span<const std::string_view> parts);
template <class... Parts>
  requires(std::convertible_to<const Parts&, std::string_view> && ...)
rt::Context WithPrefixChildRegistry(const rt::Context& ctx, const Parts&... parts) {
  const std::array<std::string_view, sizeof...(Parts)> a{std::string_view(parts)...};
  return WithPrefixChildRegistry(ctx, std::span<const std::string_view>(a));
}

namespace detail {
// Registers the metric made by `make` in ctx's registry; null (after logging)
// when there is no registry or the name is taken.
std::shared_ptr<Metric> RegisterInContext(const rt::Context& ctx, std::string_view name,
                                          const std::function<std::shared_ptr<Metric>()>& make);
}  // namespace detail

// The registration step behind every New* function below: the metric made by
// `make` when it could be registered under `name`, else `fallback`.
template <class M, class Make>
std::shared_ptr<M> registerMetric(const rt::Context& ctx, std::string_view name, Make&& make,
                                  std::shared_ptr<M> fallback) {
  auto m = detail::RegisterInContext(ctx, name, [&]() -> std::shared_ptr<Metric> { return make(); });
  return m ? std::static_pointer_cast<M>(std::move(m)) : std::move(fallback);
}

std::shared_ptr<Meter> NewMeter(const rt::Context& ctx, std::string_view name);
std::shared_ptr<Counter> NewCounter(const rt::Context& ctx, std::string_view name);
std::shared_ptr<Gauge> NewGauge(const rt::Context& ctx, std::string_view name);
// Durations over an exponentially decaying sample of 1028 values, alpha 0.015.
std::shared_ptr<Timer> NewTimer(const rt::Context& ctx, std::string_view name);
// An exponentially decaying sample of 128 values, alpha 0.1.
std::shared_ptr<Histogram> NewHistogram(const rt::Context& ctx, std::string_view name);
// Registered as a float gauge; the fallback is the no-op float gauge.
std::shared_ptr<GaugeFloat64> NewGaugeEWMAFloat64(const rt::Context& ctx, std::string_view name, double alpha);

}  // namespace pivra::metrics

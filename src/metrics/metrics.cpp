/*
 * Ties metrics to a context: the registry travels as a context value, and a metric registered
 * through that context leaves the registry when the context is done. The New* functions differ in
 * the factory and the no-op fallback they give registerMetric, which passes the factory on to
 * RegisterInContext. That function calls the factory only once it has found a registry, and its
 * null result on failure is what selects the fallback.
 */
#include "metrics/metrics.h"

#include "pivralog/logger.h"

namespace pivra::metrics {

namespace {

const rt::ContextKey<Registry> registryKey{"metrics registry"};

constexpr size_t kHistogramReservoir = 128;
constexpr double kHistogramAlpha = 0.1;

}  // namespace

rt::Context WithRegistry(const rt::Context& ctx, std::shared_ptr<Registry> registry) {
  return rt::WithValue(ctx, registryKey, std::move(registry));
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

std::shared_ptr<Registry> GetRegistry(const rt::Context& ctx) { return ctx.Value(registryKey); }

std::string buildPrefix(std::span<const std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    out += p;
    // The closing slash keeps siblings apart when names are matched by prefix: "sinks/a/" does not
    // match "sinks/ab/bytes".
    out += '/';
  }
  return out;
}

rt::Context WithPrefixChildRegistry(const rt::Context& ctx, std::span<const std::string_view> parts) {
  auto r = GetRegistry(ctx);
  if (!r) return ctx;
  // The child shares its root with ctx's registry, so its metrics show in both; under the prefix
  // "sinks/", the part "a" gives "sinks/a/".
  return WithRegistry(ctx, r->NewPrefixedChild(buildPrefix(parts)));
}

namespace detail {

std::shared_ptr<Metric> RegisterInContext(const rt::Context& ctx, std::string_view name,
                                          const std::function<std::shared_ptr<Metric>()>& make) {
  auto registry = GetRegistry(ctx);
  if (!registry) {
    pivralog::FromContext(ctx).Error().Str("name", name).Msg("Could not find registry to register metric in.");
    return nullptr;
  }
  // Made before the name is checked, so a taken name costs a metric that is thrown away.
  auto m = make();
  if (Error err = registry->Register(name, m)) {
    pivralog::FromContext(ctx).Error().Err(err).Str("name", name).Msg("Unable to register metric.");
    return nullptr;
  }
  // Runs on the cancelling thread before cancel() returns (at once when ctx
  // is already done); a context that is never cancelled keeps the metric.
  // Only this metric goes: a name registered anew meanwhile stays. (Holding
  // the metric keeps its address from being reused by the new one.)
  rt::AfterDone(ctx, [registry, n = std::string(name), m] { registry->Unregister(n, m.get()); });
  return m;
}

}  // namespace detail

std::shared_ptr<Meter> NewMeter(const rt::Context& ctx, std::string_view name) {
  // Capturing ctx by reference is enough, as the factory runs before registerMetric returns.
  return registerMetric<Meter>(
      ctx, name, [&] { return std::make_shared<StandardMeter>(ctx.ClockPtr()); }, std::make_shared<NoopMeter>());
}

std::shared_ptr<Counter> NewCounter(const rt::Context& ctx, std::string_view name) {
  return registerMetric<Counter>(
      ctx, name, [] { return std::make_shared<StandardCounter>(); }, std::make_shared<NoopCounter>());
}

std::shared_ptr<Gauge> NewGauge(const rt::Context& ctx, std::string_view name) {
  return registerMetric<Gauge>(
      ctx, name, [] { return std::make_shared<StandardGauge>(); }, std::make_shared<NoopGauge>());
}

std::shared_ptr<Timer> NewTimer(const rt::Context& ctx, std::string_view name) {
  return registerMetric<Timer>(
      ctx, name, [&] { return std::make_shared<StandardTimer>(ctx.ClockPtr()); }, std::make_shared<NoopTimer>());
}

std::shared_ptr<Histogram> NewHistogram(const rt::Context& ctx, std::string_view name) {
  return registerMetric<Histogram>(
      ctx, name,
      [&] {
        // Under a name that an earlier StandardHistogram left, registration swaps this sample for
        // the earlier one, so the clock, size and alpha given here then go unused.
        return std::make_shared<StandardHistogram>(
            std::make_unique<ExpDecaySample>(ctx.ClockPtr(), kHistogramReservoir, kHistogramAlpha));
      },
      std::make_shared<NoopHistogram>());
}

std::shared_ptr<GaugeFloat64> NewGaugeEWMAFloat64(const rt::Context& ctx, std::string_view name, double alpha) {
  // A larger alpha follows new values faster: with 0.1, an average of 10 that is given 20 moves to
  // 11.
  return registerMetric<GaugeFloat64>(
      ctx, name, [&] { return std::make_shared<GaugeEWMAFloat64>(alpha); }, std::make_shared<NoopGaugeFloat64>());
}

}  // namespace pivra::metrics

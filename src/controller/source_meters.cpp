/*
 * Hands out a pair of meters per queue and source name, and drops those no longer asked for. Get
 * marks an entry as used in the current round; Clean removes the unmarked ones and starts the next
 * round, so Get has to be called for each source in use between two Clean calls.
 */
#include "controller/source_meters.h"

#include "metrics/metrics.h"

namespace pivra::controller {

namespace {
constexpr std::string_view kBytesSuffix = "/published_bytes";
constexpr std::string_view kEventsSuffix = "/published_events";
}  // namespace

SourceMeters::SourceMeters(std::shared_ptr<metrics::Registry> registry, std::shared_ptr<const rt::Clock> clock)
    : registry_(std::move(registry)), clock_(std::move(clock)) {}

std::pair<std::shared_ptr<metrics::Meter>, std::shared_ptr<metrics::Meter>> SourceMeters::Get(
    const std::string& sourceType, const std::string& sourceName, const std::string& queueID) {
  // The type is not in the key; it only enters the registered name, "queue/name/type" plus a
  // suffix.
  SourceMetersKey key{queueID, sourceName};
  auto it = meters_.find(key);
  if (it != meters_.end()) {
    it->second.visited = current_;
    return {it->second.Bytes, it->second.Events};
  }
  SourceMetersValue v;
  v.name = queueID + "/" + sourceName + "/" + sourceType;
  v.visited = current_;
  if (registry_) {
    v.Bytes = std::make_shared<metrics::StandardMeter>(clock_);
    v.Events = std::make_shared<metrics::StandardMeter>(clock_);
    // A name taken already (a duplicate source type under one name) leaves
    // the meter unregistered; it still counts, nobody reads it.
    (void)registry_->Register(v.name + std::string(kBytesSuffix), v.Bytes);
    (void)registry_->Register(v.name + std::string(kEventsSuffix), v.Events);
  } else {
    // Without a registry callers still get usable meters and need no null check.
    v.Bytes = std::make_shared<metrics::NoopMeter>();
    v.Events = std::make_shared<metrics::NoopMeter>();
  }
  auto out = std::make_pair(v.Bytes, v.Events);
  meters_.emplace(std::move(key), std::move(v));
  return out;
}

void SourceMeters::Clean() {
  for (auto it = meters_.begin(); it != meters_.end();) {
    if (it->second.visited == current_) {
      ++it;
      continue;
    }
    if (registry_) {
      // Only our own meters go: the name may belong to someone else's meter.
      registry_->Unregister(it->second.name + std::string(kBytesSuffix), it->second.Bytes.get());
      registry_->Unregister(it->second.name + std::string(kEventsSuffix), it->second.Events.get());
    }
    // erase returns the next entry, as the erased iterator is no longer valid.
    it = meters_.erase(it);
  }
  // Flipping the flag unmarks all survivors at once. An entry marked false survives a round of
  // false; if it is not fetched during the next, true, round, that Clean removes it.
  current_ = !current_;
}

std::unique_ptr<SourceMeters> NewSourceMeters(const rt::Context& ctx) {
  auto sub = metrics::WithPrefixChildRegistry(ctx, "sources");
  return std::make_unique<SourceMeters>(metrics::GetRegistry(sub), ctx.ClockPtr());
}

}  // namespace pivra::controller

// Per-source meters: the bytes and events each source published into each
// queue, marked by the controller's loop once a second.
//
// The meters are named "<queue>/<source name>/<source type>/published_bytes"
// and ".../published_events" in the registry they are given (the controller
// gives a child registry with the prefix "sources/"). An entry that no tick
// used since the previous Clean is dropped, and its meters unregistered, by
// the next Clean, so a source that went away disappears from the metrics
// within two ticks; the registry keeps their counts, and the meters made when
// the source is back go on from them.
//
// Thread-safety: none; the controller's loop owns it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "metrics/meter.h"
#include "metrics/registry.h"
#include "rt/clock.h"
#include "rt/context.h"

namespace pivra::controller {

struct SourceMetersKey {
  std::string SinkName;  // the queue's identifier
  std::string SourceName;
  friend auto operator<=>(const SourceMetersKey&, const SourceMetersKey&) = default;
};

struct SourceMetersValue {
  std::shared_ptr<metrics::Meter> Bytes;
  std::shared_ptr<metrics::Meter> Events;
  std::string name;  // "<queue>/<source name>/<source type>"
  bool visited = false;
};

class SourceMeters {
 public:
  // Meters in `registry` on `clock`; a null registry gives meters that record
  // nothing.
  SourceMeters(std::shared_ptr<metrics::Registry> registry, std::shared_ptr<const rt::Clock> clock);
  SourceMeters(const SourceMeters&) = delete;
  SourceMeters& operator=(const SourceMeters&) = delete;

  // The bytes and events meters of (queue, source name), registered on first
  // use; marks the entry as used.
  std::pair<std::shared_ptr<metrics::Meter>, std::shared_ptr<metrics::Meter>> Get(const std::string& sourceType,
                                                                                  const std::string& sourceName,
                                                                                  const std::string& queueID);
  // Drops the entries not used since the previous Clean and unregisters
  // their meters.
  void Clean();
  size_t Len() const { return meters_.size(); }

 private:
  std::shared_ptr<metrics::Registry> registry_;
  std::shared_ptr<const rt::Clock> clock_;
  std::map<SourceMetersKey, SourceMetersValue> meters_;
  // Entries used since the last Clean carry the current flag; Clean inverts
  // it, so nothing has to be reset entry by entry.
  bool current_ = false;
};

// The source meters of a controller loop: a child registry "sources" of the
// registry ctx carries (none: meters that record nothing), ctx's clock.
std::unique_ptr<SourceMeters> NewSourceMeters(const rt::Context& ctx);

}  // namespace pivra::controller

/*
 * Keeps a feature's state in one atomic, which the setters store with release order to pair with
 * the acquire loads of IsEnabled and IsDisabled; the log line comes before the change.
 */
#include "telemetry/server_feature.h"

#include "pivralog/logger.h"

namespace pivra::telemetry {

ServerFeature::ServerFeature(std::string name) : name_(std::move(name)) {
  pivralog::L().Info().Str("name", name_).Msg("initializing server feature");
}

void ServerFeature::SetEnabled() {
  pivralog::L().Info().Str("name", name_).Msg("server feature enabled");
  state_.store(kEnabled, std::memory_order_release);
}

void ServerFeature::SetDisabled() {
  pivralog::L().Info().Str("name", name_).Msg("server feature disabled");
  state_.store(kDisabled, std::memory_order_release);
}

}  // namespace pivra::telemetry

// A feature the fleet-management service says it supports: not yet known,
// enabled or disabled. The control loop sets it after every poll; the metric
// tasks read it on theirs.
//
// Thread-safety: every method may be called from any thread; a reader always
// sees a whole state.
#pragma once

#include <atomic>
#include <string>

namespace pivra::telemetry {

class ServerFeature {
 public:
  // Logs "initializing server feature" and starts not yet known.
  explicit ServerFeature(std::string name);

  // Each logs on every call, also when the state does not change.
  void SetEnabled();
  void SetDisabled();

  bool IsEnabled() const { return state_.load(std::memory_order_acquire) == kEnabled; }
  bool IsDisabled() const { return state_.load(std::memory_order_acquire) == kDisabled; }
  const std::string& Name() const { return name_; }

 private:
  enum State : int { kUnset, kEnabled, kDisabled };
  const std::string name_;
  std::atomic<int> state_{kUnset};
};

}  // namespace pivra::telemetry

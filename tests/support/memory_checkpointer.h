// Read positions kept in memory, for tests of sources that keep one.
// Thread-safe: acknowledgement callbacks update it from the queue's threads.
#pragma once

#include <mutex>
#include <unordered_map>

#include "domain/pipeline_state.h"
#include "interfaces/interfaces.h"

namespace pivra::testing {

class MemoryCheckpointer final : public interfaces::Checkpointer {
 public:
  domain::Position Get(const domain::CheckpointKey& key) override {
    std::lock_guard lk(mu_);
    auto it = positions_.find(key);
    return it == positions_.end() ? domain::Position{} : it->second;
  }
  void Sync() override {}
  void Update(const domain::CheckpointKey& key, const domain::Position& pos) override {
    std::lock_guard lk(mu_);
    positions_[key] = pos;
  }

 private:
  std::mutex mu_;
  std::unordered_map<domain::CheckpointKey, domain::Position> positions_;
};

}  // namespace pivra::testing

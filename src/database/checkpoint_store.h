// Where the checkpoint writer keeps read positions: the part of the state
// database it needs, behind an interface so the writer can be tested without
// a file and the database can change its storage without touching the writer.
//
// Threads: Get may be called from any task while the writer's task calls
// PutBatch; implementations must allow that. Neither returns an error: a
// store logs its own failures, because a lost checkpoint only means a few
// events are read again after a restart.
#pragma once

#include <span>

#include "domain/pipeline_state.h"

namespace pivra::database {

struct Checkpoint {
  domain::CheckpointKey key;
  domain::Position position;
};

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  // The stored position; the zero position when there is none or it cannot
  // be read.
  virtual domain::Position Get(const domain::CheckpointKey& key) = 0;
  // Writes the checkpoints in one transaction. When a key appears more than
  // once, the last entry wins. Failures are logged by the store.
  virtual void PutBatch(std::span<const Checkpoint> checkpoints) = 0;
};

}  // namespace pivra::database

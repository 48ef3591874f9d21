// The read positions of resumable source streams, in the bucket
// "checkpoints" of the state database: the store the checkpoint writer
// writes through and reads from.
//
// Thread-safety: every method may be called from any thread; each is one
// transaction of its own. Reads run beside a running write.
#pragma once

#include <optional>
#include <span>

#include "database/checkpoint_store.h"
#include "domain/pipeline_state.h"
#include "pivralog/logger.h"

namespace pivra::database {

namespace kv {
class Store;
}

class CheckpointsStore : public CheckpointStore {
 public:
  CheckpointsStore(kv::Store& store, pivralog::Logger logger) : store_(store), logger_(std::move(logger)) {}

  // The stored position; nullopt when none is stored. A value that cannot
  // be read is logged ("Could not read checkpoint from database.") and
  // counts as none.
  std::optional<domain::Position> Find(const domain::CheckpointKey& key);
  // Find, with the zero position for none.
  domain::Position Get(const domain::CheckpointKey& key) override;
  // Writes the checkpoints in list order in one transaction, so the last
  // entry of a key wins. A checkpoint whose key cannot be encoded is logged
  // and skipped, as is a single write that fails; a failed transaction is
  // logged and writes nothing.
  void PutBatch(std::span<const Checkpoint> checkpoints) override;

 private:
  kv::Store& store_;
  pivralog::Logger logger_;
};

}  // namespace pivra::database

// The checkpoint writer: turns the stream of read-position updates that
// sources report on every acknowledgement into few database writes.
//
// Updates go into a queue of 1000 places. Run, the writer's one task, takes
// them and writes everything collected in one PutBatch 100 ms (on the
// context's clock) after the first update since the last write; a key
// updated several times in that window is written once, with its last
// position. Sync waits until every update queued before it is written; SyncAsync
// calls back instead of waiting.
//
// Ending: Run keeps writing until its context ends. Then it refuses further
// updates (a sender still waiting for room gives up), takes everything still
// queued, writes it together with what it was collecting in one final
// PutBatch, and only then releases the waiting Syncs.
// Give Run a context of its own and cancel it after the pipelines have
// ended, not together with them: acknowledgements that arrive while the
// pipelines drain are then still written, and a restart does not send that
// data again.
//
// Threads: Update, Sync and Get may be called from any thread; Run runs
// once, on one task, and must have returned before the writer is destroyed.
// After Run has returned, Update drops and Sync returns at once, while Get
// still reads the store. The store must outlive the writer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "database/checkpoint_store.h"
#include "domain/pipeline_state.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::database {

class Checkpointer final : public interfaces::Checkpointer {
 public:
  static constexpr size_t kQueueSize = 1000;
  static constexpr rt::Duration kFlushDelay = std::chrono::milliseconds(100);

  Checkpointer(CheckpointStore& store, pivralog::Logger logger);
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  domain::Position Get(const domain::CheckpointKey& key) override;
  void Sync() override;
  void SyncAsync(std::move_only_function<void()> done) override;
  void Update(const domain::CheckpointKey& key, const domain::Position& pos) override;

  // The writer task: returns (always without error) once ctx has ended and
  // everything still queued has been written.
  Error Run(const rt::Context& ctx);

 private:
  class Pending;

  // Queues c (a Sync request when its key is empty) and returns its
  // sequence number, or 0 when the writer no longer takes messages.
  uint64_t Enqueue(Checkpoint&& c);
  // Moves everything queued into out (empty on entry).
  void TakeLocked(std::deque<Checkpoint>& out);
  // Writes p in one PutBatch, empties it and releases the Sync requests
  // it answers.
  void Write(Pending& p, bool log);
  // Takes the asynchronous Syncs that are answered now (all of them once
  // Run has ended); called under mu_, run outside it.
  std::vector<std::move_only_function<void()>> TakeAnsweredLocked();

  CheckpointStore& store_;
  const pivralog::Logger logger_;

  std::mutex mu_;
  std::condition_variable_any wake_;   // Run waits here: a message or the timer
  std::condition_variable notFull_;    // Update and Sync wait here for room
  std::condition_variable written_;    // Sync waits here for its flush
  std::deque<Checkpoint> queue_;       // guarded by mu_
  uint64_t queued_ = 0;                // messages ever queued; guarded by mu_
  uint64_t taken_ = 0;                 // messages Run has taken; guarded by mu_
  uint64_t flushed_ = 0;               // messages written (or dropped as Sync); guarded by mu_
  int senders_ = 0;                    // Update/Sync calls waiting for room; guarded by mu_
  bool runWaiting_ = false;            // guarded by mu_
  bool timerFired_ = false;            // guarded by mu_
  bool closed_ = false;                // no more messages accepted; guarded by mu_
  bool ended_ = false;                 // Run has returned; guarded by mu_
  // Asynchronous Syncs by sequence number, oldest first; guarded by mu_.
  std::deque<std::pair<uint64_t, std::move_only_function<void()>>> asyncSyncs_;
};

}  // namespace pivra::database

// The rings between loopback sinks and internal sources: a loopback sink
// delivers nowhere, but keeps every batch it receives in an in-memory ring
// of 17 slots from which internal sources read it again, so one stream of
// events can feed several pipelines. The sink (sinks/loopback) is the
// ring's writer, the internal sources (sources/internalreader) its readers;
// neither knows the other, only this.
//
// Each internal source owns one Reader of the ring. A primary reader gets
// every batch: the writer waits for it when the ring is full for it, for as
// long as it takes. A secondary reader gets what it keeps up with: when the
// writer catches up with it, it has a grace of 1 s (one deadline shared by
// every secondary reader behind in that write) to read on; then it loses its
// oldest unread batch and is marked unresponsive, and from then on loses one
// batch per write, without delaying the writer, until it reads again.
//
// A stored batch is one compacted copy of a received batch, shared by the
// readers registered when it was written: each of them gives up its share
// once (by reading it and releasing what Read returned, by being moved past
// it, or by closing before reading it); the last share frees the copy. A
// batch written while the ring had no reader is freed at once, and whatever
// a slot still holds goes when the slot is overwritten or the ring dies.
//
// A Manager holds the rings of one pipeline generation by sink name; a new
// generation gets a new Manager, and the old rings go with the old one. At
// the generation's end, once the sinks have written their last batch, the
// rings are ended: a reader reads what is left, then hears of the end.
//
// A reader may be given an account of what it loses: the batches it leaves
// unread when it closes, and those that a write skipped once the
// generation's end had begun or the writer's context had ended. While the
// generation runs, a secondary reader's skipped batches are only logged, as
// above. Once the writer's context has ended a write no longer waits: a
// secondary reader in its way is moved on at once, but a primary reader
// never loses what it has not read: the new batch is dropped instead, for
// every reader.
//
// Thread-safety: the Manager and the rings may be used from any thread. Each
// ring has one writer (the sink's single worker) and any number of readers,
// each Reader used by one task at a time. Lock order: the manager's lock
// before a ring's; nothing else holds two.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "domain/event.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::domain {
class UndeliveredEvents;
}  // namespace pivra::domain

namespace pivra::loopback {

inline constexpr int kRingSlots = 17;
// How long the writer waits for a secondary reader it has caught up with.
inline constexpr std::chrono::seconds kSecondaryGrace{1};

// "sink already registered": two loopback sinks of one name in a generation.
extern const Error ErrSinkAlreadyRegistered;
// "sink not registered": no loopback sink of that name in the generation.
extern const Error ErrSinkNotRegistered;
// "loopback reader closed": Read after Close.
extern const Error ErrReaderClosed;
// "loopback ring ended": Read once the ring has ended and nothing is left.
extern const Error ErrRingEnded;

class Ring;

// One reader of a ring; registered from creation until Close (or its
// destruction, which closes it).
class Reader {
 public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next batch written after the last one this reader got; waits for
  // one while there is none, until ctx ends (then ctx's error; a ctx that
  // has ended already does not wait) or the ring ends (ErrRingEnded). What
  // is written is returned even after ctx ended. The batch is the caller's
  // to release, once.
  std::expected<domain::EventBatchPtr, Error> Read(const rt::Context& ctx);
  // Leaves the ring, giving up the batches not read yet (counted as
  // dropped in its account), and lets a writer that waited for this reader
  // go on. Later calls do nothing.
  void Close();

 private:
  friend class Ring;
  Reader(std::shared_ptr<Ring> ring, int position, pivralog::Logger logger,
         std::shared_ptr<domain::UndeliveredEvents> lost);

  const std::shared_ptr<Ring> ring_;
  const pivralog::Logger logger_;
  const std::shared_ptr<domain::UndeliveredEvents> lost_;  // may be null
  // Guarded by the ring's lock.
  int position_;  // the slot read last
  bool responsive_ = true;
  bool closed_ = false;
};

class Ring : public std::enable_shared_from_this<Ring> {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // A reader that gets the batches written from now on; what it loses is
  // counted in `lost` (may be null).
  std::unique_ptr<Reader> NewReader(bool primary, pivralog::Logger logger,
                                    std::shared_ptr<domain::UndeliveredEvents> lost = nullptr);
  // Stores `batch` in the next slot, shared by the readers registered now.
  // Waits while a primary reader has not read the slot's previous batch,
  // and up to kSecondaryGrace (on ctx's clock) for responsive secondary
  // readers in that place. Once ctx has ended it does not wait: when a
  // primary reader still has the slot's previous batch unread, the new
  // batch is dropped and counted as lost for every reader; a secondary
  // reader in that place is moved past its oldest unread batch, counted as
  // lost for it. Only one thread may write.
  void Write(const rt::Context& ctx, domain::EventBatchPtr batch);
  // The generation's end has begun: from now on the batches a write skips
  // for a secondary reader are counted in its account too.
  void BeginEnd();
  // No batch will be written any more: readers that have read everything
  // hear of it. The writer must have finished its last Write.
  void End();
  // The number of registered readers.
  int Readers() const;

 private:
  friend class Reader;
  using Handles = std::vector<domain::EventBatchPtr>;

  // Moves the readers of the target slot that are secondary out of the
  // writer's way.
  void handleSecondaryReaders(const rt::Context& ctx, std::unique_lock<std::mutex>& lk, int target,
                              Handles& garbage);
  // Puts `r` past `target`, giving up its share of the batch it skips;
  // `counted`: that batch is counted in its account.
  void skip(Reader& r, int target, Handles& garbage, bool counted);
  bool primaryOn(int slot) const;
  Reader* firstSecondaryOn(int slot) const;

  mutable std::mutex mu_;
  // Per slot, the shares still held by readers that have it unread.
  std::array<Handles, kRingSlots> data_;
  int writePos_ = 0;  // the slot written last
  std::vector<Reader*> primaryReaders_;
  std::vector<Reader*> secondaryReaders_;
  uint64_t moves_ = 0;                // reads and closes so far
  bool ending_ = false;  // the generation's end has begun
  bool ended_ = false;
  std::condition_variable_any rCond_;  // a batch was written
  std::condition_variable_any wCond_;  // a reader read or left
};

// The rings of one pipeline generation.
class Manager {
 public:
  explicit Manager(pivralog::Logger logger) : logger_(std::move(logger)) {}

  // A new ring under `sinkName`; ErrSinkAlreadyRegistered when there is one.
  std::expected<std::shared_ptr<Ring>, Error> Register(const std::string& sinkName);
  // A new reader of the ring of `sinkName`, logged on `logger`;
  // ErrSinkNotRegistered when no loopback sink has that name.
  std::expected<std::unique_ptr<Reader>, Error> GetReader(const std::string& sinkName, bool primary,
                                                          pivralog::Logger logger,
                                                          std::shared_ptr<domain::UndeliveredEvents> lost = nullptr);
  // Tells every ring that the generation's end has begun (Ring::BeginEnd).
  void BeginEndAll();
  // Ends every ring (Ring::End).
  void EndAll();

 private:
  const pivralog::Logger logger_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Ring>> rings_;  // guarded by mu_
};

}  // namespace pivra::loopback

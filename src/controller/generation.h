// The life of one pipeline generation, and above all its end.
//
// A generation is asked to end when the context it was set up with ends (a
// reload, the agent stopping) or one of its tasks fails. Cancelling
// everything at that moment would throw away deliveries that the receiver
// is about to accept: their acknowledgements would never move the sources'
// positions, and the next generation, or the next start, would send the data
// again. So the end runs in steps:
//   1. the sources are asked for nothing more (their requests are dropped at
//      the gate in front of them), though they keep running;
//   2. the sink workers of durable queues take nothing more and finish the
//      delivery in flight (the queue sends the rest again), for at most
//      kDeliveryGrace, after which a delivery still in flight is abandoned
//      (not acknowledged). Within the same grace the other stages run, in
//      order, each waiting for the one before:
//      a. push sources that hold the gate hand over to their queues what
//         they had read (see RequestGate::Hold);
//      b. the loopback sinks' workers finish their last delivery, and their
//         rings are ended;
//      c. internal sources, which go on reading their rings through a and
//         b, read them to their end and hand that over too;
//      d. the queues that keep nothing across a stop (memory and
//         pass-through queues) are emptied: their workers go on taking from
//         them throughout, and wind down once they are empty;
//   3. each queue runs the acknowledgement callbacks of what was delivered
//      (a disk queue also of what it has stored, which outlives the
//      generation), so the sources record their positions;
//   4. everything else ends: queues, sources (which write their positions as
//      they go), their tasks;
//   5. each source that did not get everything it had read to its
//      destination gets one warn line that counts what it lost, or what is
//      read or sent again (see Account); a source without a position gets
//      one more for what deliveries abandoned in flight may have got there.
// Only then does the task that drives these steps return to the caller's
// task group, so waiting for that group waits for the whole end.
//
// Contexts: the sources, queues and workers run under contexts that carry
// the values of the set-up's context (clock, registry, logger) but end only
// when the steps above say so.
//
// Threads: Start and the accessors belong to the set-up, on its task; the
// driving task is the generation's own. The gate is read from the
// scheduler's task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "x/error.h"

namespace pivra::loopback {
class Manager;
}  // namespace pivra::loopback

namespace pivra::controller {

// How long an ending generation lets its sink workers finish the deliveries
// they already hold: well inside the 15 s after which a stopping agent is
// forced out, and long enough for a receiver that answers at all.
inline constexpr std::chrono::seconds kDeliveryGrace{5};

// Whether a generation's sources may still be asked for data.
class RequestGate {
 public:
  bool Open() const { return open_.load(std::memory_order_acquire); }
  // Closes the gate, then runs the functions given to OnClose.
  void Close() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      open_.store(false, std::memory_order_release);
      fns.swap(onClose_);
    }
    for (auto& fn : fns) fn();
  }
  // Runs fn once the gate closes (at once, on this thread, when it is
  // closed already). For push sources, which keep reading on their own and
  // must stop once nobody will ask for what they read; fn must not block.
  void OnClose(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (open_.load(std::memory_order_acquire)) {
        onClose_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // Who holds the gate: sources that read on their own, and internal
  // sources, which read what the others wrote into loopback rings and so
  // hand over last.
  enum class Holder { Source = 0, RingReader = 1 };
  // For a push source that, once the gate has closed, still hands over what
  // it had read before (it has nothing to read again later): the
  // generation's end waits, within its grace, until every hold is released
  // before it ends the queues. The returned function releases the hold; a
  // second call does nothing. The gate must outlive it.
  std::function<void()> Hold(Holder who = Holder::Source) {
    const int i = static_cast<int>(who);
    {
      std::lock_guard lock(mu_);
      holds_[i]++;
    }
    auto released = std::make_shared<std::atomic<bool>>(false);
    return [this, released, i] {
      if (released->exchange(true)) return;
      std::lock_guard lock(mu_);
      if (--holds_[i] == 0) holdsCv_.notify_all();
    };
  }
  // True once no hold of `who` is left; false when ctx ends first.
  bool WaitForHolds(const rt::Context& ctx, Holder who = Holder::Source) {
    const int i = static_cast<int>(who);
    std::unique_lock lock(mu_);
    return holdsCv_.wait(lock, ctx.StopToken(), [&] { return holds_[i] == 0; });
  }

 private:
  std::atomic<bool> open_{true};
  std::mutex mu_;
  std::vector<std::function<void()>> onClose_;  // guarded by mu_
  int holds_[2] = {0, 0};                       // guarded by mu_, by Holder
  std::condition_variable_any holdsCv_;
};

// Carried by the contexts of a generation's sources; the controller puts the
// gate in front of every pipeline submitted with such a context.
extern const rt::ContextKey<RequestGate> kRequestGateKey;

class generation {
 public:
  // Starts the task that ends the generation in `group`; it waits until ctx
  // or the group's context ends, or a task of the generation fails.
  // `serving` is let go once the generation has ended.
  static std::shared_ptr<generation> Start(const rt::Context& ctx, rt::TaskGroup& group, pivralog::Logger logger,
                                           std::shared_ptr<void> serving = nullptr);

  ~generation();
  generation(const generation&) = delete;
  generation& operator=(const generation&) = delete;

  // For the sources and their tasks; carries the gate.
  const rt::Context& SourcesContext() const { return sourcesCtx_; }
  rt::TaskGroup& SourceTasks() { return *sourceTasks_; }
  // For the queues: ends last.
  const rt::Context& QueuesContext() const { return runCtx_; }
  // For the sink workers of queue q: ctx ends at the end of the grace, the
  // group's context when the workers are to wind down.
  const rt::Context& WorkersContext() const { return deliverCtx_; }
  rt::TaskGroup& Workers(const interfaces::Queue& q) { return q.Durable() ? *workers_ : *drainers_; }
  // The workers of the loopback sinks, which write the generation's rings.
  rt::TaskGroup& RingWriters() { return *ringWriters_; }
  // The generation's rings, ended once their writers are done.
  void SetRings(std::shared_ptr<loopback::Manager> rings) { rings_ = std::move(rings); }
  // A queue whose callbacks step 3 waits for.
  void AddQueue(std::shared_ptr<interfaces::Queue> q);
  // Said when the set-up returns, whether it failed or not. The end begins
  // only then, so a stop that comes during the set-up ends everything it
  // made, as at any other moment, and not a part of it.
  void SetUp();

  // The account of what a source reads in this generation and does not get
  // to its destination. `keepsPosition`: the source reads it again from its
  // position (file, journal and database sources), except what a file that
  // left the patterns did not deliver, which is lost; what the others did
  // not get to their queue, or to a sink past a queue that keeps nothing, is
  // lost, and what they got to such a sink in a delivery abandoned in flight
  // may have arrived.
  std::shared_ptr<domain::UndeliveredEvents> Account(const std::string& sourceName, const std::string& sourceType,
                                                     bool keepsPosition);
  // Events of a source that a disk queue's worker abandoned in flight: the
  // queue sends them again.
  void SentAgain(const std::string& sourceName, const std::string& sourceType, int64_t events);

 private:
  generation(const rt::Context& ctx, pivralog::Logger logger);
  Error run(const rt::Context& stop, const rt::Context& groupCtx);
  void waitForTheEnd(const rt::Context& stop, const rt::Context& groupCtx);
  void reportLosses();

  struct account {
    std::string sourceName;
    std::string sourceType;
    bool keepsPosition = false;
    std::shared_ptr<domain::UndeliveredEvents> undelivered;  // null: only sent again
    int64_t sentAgain = 0;
  };
  account& accountOf(const std::string& sourceName, const std::string& sourceType);

  const pivralog::Logger logger_;
  const std::shared_ptr<RequestGate> gate_ = std::make_shared<RequestGate>();
  rt::Context runCtx_;
  rt::CancelFunc cancelRun_;
  rt::Context sourcesCtx_;
  rt::Context deliverCtx_;
  rt::CancelFunc cancelDeliver_;
  rt::CancelFunc windDown_;
  rt::CancelFunc windDownDrainers_;
  rt::CancelFunc windDownRingWriters_;
  std::unique_ptr<rt::TaskGroup> sourceTasks_;
  std::unique_ptr<rt::TaskGroup> workers_;   // of the queues that keep what they hold
  std::unique_ptr<rt::TaskGroup> drainers_;  // of the others
  std::unique_ptr<rt::TaskGroup> ringWriters_;
  std::shared_ptr<loopback::Manager> rings_;  // set before the end begins
  std::mutex mu_;
  std::condition_variable setUpCv_;
  bool setUp_ = false;                                      // guarded by mu_
  std::vector<std::shared_ptr<interfaces::Queue>> queues_;  // guarded by mu_
  std::vector<account> accounts_;                           // guarded by mu_
};

}  // namespace pivra::controller

// Where the source's receivers, the scheduler's requests and the pump meet.
//
// A receiver's batch is taken at once while the pump has room for it and no
// earlier offer waits: it is the pump's from then on, as if the pump had
// taken it (the receiver returns true without waiting for the pump to wake).
// Otherwise it is handed over by rendezvous: the offer waits in a list until
// the pump takes it (the receiver then returns true) or the receiver's
// context ends or the hand-over closes (false; the batch is released).
// Requests queue without waiting. The pump waits for any of those, takes
// every batch taken for it and every waiting offer at once while it has
// room, and works on the rest outside the lock.
//
// Thread-safety: every method may be called from any thread; WaitForWork
// belongs to the pump alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "interfaces/interfaces.h"
#include "rt/context.h"

namespace pivra::adapter::detail {

// A batch the pump has taken from a receiver.
struct publishRequest {
  domain::EventBatchPtr batch;
  int64_t identity;  // the receiver's number
  domain::AckFunc success;
  int64_t size;      // BatchSize of the batch
};

struct produceRequest {
  int64_t data;  // the budget
  std::shared_ptr<interfaces::ProduceHandle> handle;
};

class handover {
 public:
  // The receiver's side: true once the batch is the pump's (taken for it at
  // once while it has room, or taken by it); false (batch released) when ctx
  // ends first or the hand-over is closed.
  bool Offer(const rt::Context& ctx, domain::EventBatchPtr batch, int64_t identity, domain::AckFunc success);
  // The scheduler's side; dropped once the adapter has finished.
  void Request(int64_t data, std::shared_ptr<interfaces::ProduceHandle> handle);
  // The source's Run has returned: no offer is taken from now on.
  void CloseOffers();
  // Run is returning: refuses everything from now on and drops queued
  // requests.
  void Finish();

  struct Work {
    std::optional<produceRequest> request;
    std::vector<publishRequest> taken;  // in arrival order
    bool closed = false;                // offers are closed (the source ended)
  };
  // Waits until a request is queued, a batch was taken for the pump, an
  // offer can be taken (room above 0, not `ended`) or, unless `ended`, the
  // offers are closed. Gives every batch taken for it and one request if
  // there is one; else those batches and the waiting offers, oldest first,
  // while the bytes are below `room`; else reports the close. Nullopt when
  // ctx ends. Until the next call, receivers' batches are taken for the pump
  // while the bytes taken stay below what is left of `room`.
  std::optional<Work> WaitForWork(const rt::Context& ctx, bool ended, int64_t room);

 private:
  struct offer {
    domain::EventBatchPtr batch;
    int64_t identity;
    domain::AckFunc success;
    bool taken = false;
  };

  std::mutex mu_;
  std::condition_variable_any pumpCv_;   // the pump waits here
  std::condition_variable_any offerCv_;  // receivers wait here
  std::deque<offer*> offers_;            // guarded by mu_; waiting receivers, oldest first
  std::vector<publishRequest> accepted_;  // guarded by mu_; taken for the pump, oldest first
  int64_t room_ = 0;                      // guarded by mu_; the pump's room left for accepted_
  bool pumpWaiting_ = false;              // guarded by mu_
  std::deque<produceRequest> requests_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  bool finished_ = false;                // guarded by mu_
};

}  // namespace pivra::adapter::detail

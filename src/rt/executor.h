// Executor and Strand: a small fixed pool of threads shared by many actors
// (one per tailed file, per connection) that are idle most of the time.
//
// Work posted to an Executor runs on any of its threads, in no particular
// order. A Strand serialises work on top of it: items posted to one strand
// run one at a time, in the order they were posted, never two at once, yet
// the strand pins no thread. A strand with nothing queued costs no thread and
// no wake-ups; a busy strand yields its thread to other strands every few
// dozen items.
//
// Work must be short and must not block (long blocking calls get a TaskGroup
// task of their own) and must not throw: an exception escaping work ends the
// process.
//
// Shut-down drains: Stop() refuses work posted from other threads from then
// on, runs everything already queued (including what that work posts in
// turn, and items posted to strands that are already queued or running), and
// joins the threads. Work that keeps posting more work must stop by itself
// (check a context), or Stop never returns.
//
// Thread-safety: Post (on either) may be called from any thread. Stop and the
// destructor belong to the owner and must not be called from the executor's
// own threads. A Strand may outlive its Executor; posting then fails.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace pivra::rt {

namespace detail {
struct ExecutorCore;
struct StrandCore;
}  // namespace detail

class Executor {
 public:
  using Work = std::move_only_function<void()>;

  // `threads` of 0 means one per core, and at least 2.
  explicit Executor(size_t threads = 0);
  // Stop().
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues w; false (and w is dropped) once Stop has begun, unless called from
  // work running on this executor.
  bool Post(Work w);
  // Runs what is queued, then joins the threads. Later calls do nothing.
  void Stop();
  size_t Threads() const;

 private:
  friend class Strand;
  std::shared_ptr<detail::ExecutorCore> core_;
};

// A handle to a serial queue on an executor; copies share the queue.
class Strand {
 public:
  explicit Strand(Executor& ex);

  // Queues w behind the strand's earlier work; false (and w is dropped) when
  // the executor refuses work (see Executor::Post).
  bool Post(Executor::Work w) const;

 private:
  std::shared_ptr<detail::StrandCore> core_;
};

}  // namespace pivra::rt

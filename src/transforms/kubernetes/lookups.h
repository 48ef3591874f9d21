// The pod look-ups of one Kubernetes transform, run off the pipelines' own
// tasks, so that a pod whose answer fails or stalls holds up no other pod's
// lines.
//
// Streams of the same container share one look-up. It is called on one of a
// few threads of its own, each call bounded by kCallTimeout. A stream's
// first batch may wait for it (Wait), but never on the caller's thread: the
// caller is called back once the look-up is answered or has failed, and at
// the latest kLookupWait after its batch began to wait, whatever the calls
// do (queued behind others, cut by the client, stalled). A look-up that
// failed is called again about 1 s later, then 2 s, 4 s and on up to
// kRetryMax apart, each wait drawn between half and all of it so that pods
// failing together are not asked again together, for as long as a stream
// of its container lives; the stream's batches carry the fields from the
// first answer on. Failed calls are logged at most every kFailureLogEvery,
// with their count since the previous line.
//
// Every wait and back-off runs on the clock of the context the look-ups were
// made with.
//
// Thread-safety: Look, Fields and Wait may be called from any thread at
// once. The destructor cancels the calls under way, calls back every waiter
// and joins the threads; no caller of Look, Fields or Wait may still be
// running then.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "domain/fields.h"
#include "pivralog/logger.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "transforms/kubernetes/client.h"
#include "transforms/kubernetes/filename.h"
#include "transforms/kubernetes/mapper.h"

namespace pivra::kubernetes {

inline constexpr rt::Duration kLookupWait = std::chrono::seconds(2);
inline constexpr rt::Duration kCallTimeout = std::chrono::seconds(5);
inline constexpr rt::Duration kRetryFirst = std::chrono::seconds(1);
inline constexpr rt::Duration kRetryMax = std::chrono::seconds(60);
inline constexpr rt::Duration kFailureLogEvery = std::chrono::seconds(10);
inline constexpr int kLookupThreads = 8;

class lookups {
 public:
  // A caller waiting for a look-up: called back once, by whichever comes
  // first of the look-up's end and its timer.
  class waiter {
   public:
    explicit waiter(std::function<void()> ready) : ready_(std::move(ready)) {}
    void Fire();
    std::unique_ptr<rt::Timer> timer;  // set once, right after it is made

   private:
    std::mutex mu_;
    std::function<void()> ready_;  // guarded by mu_; empty once called
  };

  // One container's look-up; its streams hold it, and it is called again
  // after a failure only while one does.
  struct lookup {
    explicit lookup(FileNameParts p) : parts(std::move(p)) {}
    const FileNameParts parts;
    // Guarded by the look-ups' mutex.
    domain::FieldsPtr fields;  // once answered
    int failures = 0;
    rt::Duration backoff = kRetryFirst;
    std::vector<std::shared_ptr<waiter>> waiters;  // until its call ends
  };

  lookups(std::shared_ptr<transformClient> client, FieldsMapper mapper, pivralog::Logger logger,
          std::shared_ptr<rt::Clock> clock);
  ~lookups();
  lookups(const lookups&) = delete;
  lookups& operator=(const lookups&) = delete;

  // The look-up of the container `p` names: the one under way, or a new one.
  std::shared_ptr<lookup> Look(const FileNameParts& p);
  // Its fields once answered, or null.
  domain::FieldsPtr Fields(const std::shared_ptr<lookup>& l);
  // True when a batch that began to wait at `since` waits no longer for
  // `l`: it was answered or failed, or kLookupWait has passed. Otherwise
  // `ready` is called once when one of them comes.
  bool Wait(const std::shared_ptr<lookup>& l, rt::Time since, std::function<void()> ready);
  rt::Time Now() const { return clock_->Now(); }

 private:
  void work();
  void call(const std::shared_ptr<lookup>& l);
  void failed(const std::shared_ptr<lookup>& l, const Error& err);
  // Calls back the look-up's waiters; its call has ended.
  void ended(const std::shared_ptr<lookup>& l);
  void retryDue();

  const std::shared_ptr<transformClient> client_;
  const FieldsMapper mapper_;
  const pivralog::Logger logger_;
  const std::shared_ptr<rt::Clock> clock_;
  rt::Context base_;  // cancelled by the destructor
  rt::CancelFunc cancel_;
  std::unique_ptr<rt::Timer> retryTimer_;  // armed for the first of retries_

  std::mutex mu_;
  std::condition_variable work_;  // calls to make, or the end
  bool stopping_ = false;
  std::unordered_map<std::string, std::weak_ptr<lookup>> byKey_;
  size_t pruneAt_ = 1024;
  std::deque<std::weak_ptr<lookup>> calls_;                 // to call now, in turn
  std::multimap<rt::Time, std::weak_ptr<lookup>> retries_;  // to call again at their time
  std::optional<rt::Time> logged_;                          // the last failure line
  int64_t failedSince_ = 0;                                 // failed calls since then
  std::mt19937_64 random_{std::random_device{}()};          // the back-offs' spread
  std::vector<std::thread> threads_;
};

}  // namespace pivra::kubernetes

// The pod look-ups of one Kubernetes transform, run off the pipelines' own
// tasks, so that a pod whose answer fails or stalls holds up no other pod's
// lines.
//
// Streams of the same container share one look-up. It is called on one of a
// few threads of its own, each call bounded by kCallTimeout. A stream's
// first batch waits for it at most kLookupWait, and not at all once a call
// has gone unanswered for kLookupWait (the API stalls: a wait would only
// hold the batch's thread); its first failure ends the wait as well. A
// look-up that failed is called again 1 s later, then 2 s, 4 s and on up to
// kRetryMax apart, for as long as a stream of its container lives, and the
// stream's batches carry the fields from the first answer on. Failed calls
// are logged at most every kFailureLogEvery, with their count since the
// previous line.
//
// Every wait and back-off runs on the clock of the context the look-ups were
// made with.
//
// Thread-safety: Look and Fields may be called from any thread at once. The
// destructor cancels the calls under way and joins the threads; no caller of
// Look or Fields may still be running then.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // One container's look-up; its streams hold it, and it is called again
  // after a failure only while one does.
  struct lookup {
    explicit lookup(FileNameParts p) : parts(std::move(p)) {}
    const FileNameParts parts;
    // Guarded by the look-ups' mutex.
    domain::FieldsPtr fields;  // once answered
    int failures = 0;
    rt::Duration backoff = kRetryFirst;
  };

  lookups(std::shared_ptr<transformClient> client, FieldsMapper mapper, pivralog::Logger logger,
          std::shared_ptr<rt::Clock> clock);
  ~lookups();
  lookups(const lookups&) = delete;
  lookups& operator=(const lookups&) = delete;

  // The look-up of the container `p` names: the one under way, or a new one.
  std::shared_ptr<lookup> Look(const FileNameParts& p);
  // Its fields once answered, or null. With `wait`, waits for the answer as
  // the header says, or until ctx ends.
  domain::FieldsPtr Fields(const rt::Context& ctx, const std::shared_ptr<lookup>& l, bool wait);

 private:
  void work();
  void call(const std::shared_ptr<lookup>& l);
  void failed(const std::shared_ptr<lookup>& l, const Error& err);
  void retryDue();

  const std::shared_ptr<transformClient> client_;
  const FieldsMapper mapper_;
  const pivralog::Logger logger_;
  const std::shared_ptr<rt::Clock> clock_;
  rt::Context base_;  // cancelled by the destructor
  rt::CancelFunc cancel_;
  std::unique_ptr<rt::Timer> retryTimer_;  // armed for the first of retries_

  std::mutex mu_;
  std::condition_variable answered_;  // a look-up ended a call, a call stalls, or a wait ends
  std::condition_variable work_;      // calls to make, or the end
  bool stopping_ = false;
  std::unordered_map<std::string, std::weak_ptr<lookup>> byKey_;
  size_t pruneAt_ = 1024;
  std::deque<std::weak_ptr<lookup>> calls_;                 // to call now, in turn
  std::multimap<rt::Time, std::weak_ptr<lookup>> retries_;  // to call again at their time
  int stalled_ = 0;                                         // calls unanswered for kLookupWait
  std::optional<rt::Time> logged_;                          // the last failure line
  int64_t failedSince_ = 0;                                 // failed calls since then
  std::vector<std::thread> threads_;
};

}  // namespace pivra::kubernetes

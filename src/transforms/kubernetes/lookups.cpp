/*
 * Passes each container's look-up round a cycle: Look queues it, a worker thread calls the client,
 * and the outcome either stores the fields or files a retry, which the timer later puts back in
 * the queue. One mutex, mu_, guards the queue, the retries, the key map and the look-ups' changing
 * state; it is released before a client call or a waiter's callback. Queue, retries and map hold
 * weak pointers, so a look-up that no stream holds drops out.
 */
#include "transforms/kubernetes/lookups.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "x/gofmt.h"

namespace pivra::kubernetes {

lookups::lookups(std::shared_ptr<transformClient> client, FieldsMapper mapper, pivralog::Logger logger,
                 std::shared_ptr<rt::Clock> clock)
    : client_(std::move(client)), mapper_(std::move(mapper)), logger_(std::move(logger)), clock_(std::move(clock)) {
  std::tie(base_, cancel_) = rt::WithCancel(rt::WithClock(rt::Context::Background(), clock_));
  // Made before the threads start, since a worker whose call fails resets it; stopped at once, as
  // there is no retry yet.
  retryTimer_ = clock_->AfterFunc(kRetryFirst, [this] { retryDue(); });
  retryTimer_->Stop();
  for (int i = 0; i < kLookupThreads; ++i) threads_.emplace_back([this] { work(); });
}

lookups::~lookups() {
  std::vector<std::shared_ptr<lookup>> left;
  {
    std::lock_guard lk(mu_);
    // Set under the mutex, so that a worker between its test and its sleep cannot miss the
    // wake-up.
    stopping_ = true;
    for (const auto& [key, w] : byKey_) {
      if (auto l = w.lock()) left.push_back(std::move(l));
    }
  }
  cancel_();
  work_.notify_all();
  for (auto& t : threads_) t.join();
  // Dropped only after the join: until then a worker may still reset it in failed().
  retryTimer_.reset();
  // Look-ups never called, or waiting for a retry: nobody waits for them.
  for (const auto& l : left) ended(l);
}

void lookups::waiter::Fire() {
  std::function<void()> ready;
  {
    std::lock_guard lk(mu_);
    // The timer and ended() may both fire one waiter; the second finds the function gone.
    ready = std::exchange(ready_, nullptr);
  }
  if (ready) ready();
}

std::shared_ptr<lookups::lookup> lookups::Look(const FileNameParts& p) {
  const std::string key = p.Namespace + "/" + p.PodName + "/" + p.ContainerName + "/" + p.ContainerID;
  std::shared_ptr<lookup> l;
  {
    std::lock_guard lk(mu_);
    auto it = byKey_.find(key);
    if (it != byKey_.end()) l = it->second.lock();
    if (l) return l;
    l = std::make_shared<lookup>(p);
    byKey_[key] = l;
    // The bound follows the size, so sweeps stay rare: 1500 entries left put the next one at 3000,
    // 300 left at 1024.
    if (byKey_.size() >= pruneAt_) {
      std::erase_if(byKey_, [](const auto& kv) { return kv.second.expired(); });
      pruneAt_ = std::max<size_t>(1024, 2 * byKey_.size());
    }
    calls_.push_back(l);
  }
  work_.notify_one();
  return l;
}

domain::FieldsPtr lookups::Fields(const std::shared_ptr<lookup>& l) {
  std::lock_guard lk(mu_);
  return l->fields;
}

bool lookups::Wait(const std::shared_ptr<lookup>& l, rt::Time since, std::function<void()> ready) {
  std::lock_guard lk(mu_);
  // An outcome is recorded under this mutex before ended() collects the waiters, so a waiter added
  // below is still collected.
  if (l->fields || l->failures > 0 || stopping_) return true;
  const rt::Duration left = since + kLookupWait - clock_->Now();
  if (left <= rt::Duration::zero()) return true;
  // The waiter owns its timer, so the timer's function holds it weakly; a shared pointer there
  // would keep both alive in a cycle.
  auto w = std::make_shared<waiter>(std::move(ready));
  // The timer holds no lock of ours when it fires.
  w->timer = clock_->AfterFunc(left, [weak = std::weak_ptr<waiter>(w)] {
    if (auto w = weak.lock()) w->Fire();
  });
  l->waiters.push_back(std::move(w));
  return false;
}

void lookups::ended(const std::shared_ptr<lookup>& l) {
  std::vector<std::shared_ptr<waiter>> waiters;
  {
    std::lock_guard lk(mu_);
    waiters.swap(l->waiters);
  }
  for (const auto& w : waiters) w->Fire();
}

void lookups::work() {
  pthread_setname_np(pthread_self(), "kube-lookup");
  for (;;) {
    std::shared_ptr<lookup> l;
    {
      std::unique_lock lk(mu_);
      work_.wait(lk, [this] { return stopping_ || !calls_.empty(); });
      if (stopping_) return;
      l = calls_.front().lock();
      calls_.pop_front();
    }
    if (l) call(l);
  }
}

void lookups::call(const std::shared_ptr<lookup>& l) {
  auto [ctx, cancel] = rt::WithTimeout(base_, kCallTimeout);
  const FileNameParts& p = l->parts;
  auto md = client_->GetPodMetadata(ctx, p.Namespace, p.PodName, p.ContainerName, p.ContainerID);
  cancel();
  if (md) {
    domain::FieldsBuilder b = domain::NewFieldsBuilder();
    mapper_.addToFieldsBuilder(*md, b);
    {
      std::lock_guard lk(mu_);
      l->fields = b.Result();
    }
  } else if (!base_.Done()) {
    // Running out of kCallTimeout ends ctx but not base_, so it counts as a failure and is
    // retried.
    failed(l, md.error());
  }
  // A stop breaks the call off: neither a failure nor logged.
  ended(l);
}

void lookups::failed(const std::shared_ptr<lookup>& l, const Error& err) {
  const rt::Time now = clock_->Now();
  rt::Duration wait;
  int64_t count = 0;
  {
    std::lock_guard lk(mu_);
    l->failures++;
    // Between half and all of the back-off, to the millisecond.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(l->backoff).count();
    // A back-off of 4000 ms gives a wait of 2000 to 4000 ms; the next back-off is 8000 ms, and 32
    // s is followed by 60 s, not 64 s.
    wait = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(ms / 2, ms)(random_));
    l->backoff = std::min(l->backoff * 2, kRetryMax);
    const rt::Time at = now + wait;
    const bool first = retries_.empty() || at < retries_.begin()->first;
    retries_.emplace(at, l);
    if (first) retryTimer_->Reset(wait);
    failedSince_++;
    // If one failure is logged and four more follow within 10 s, count stays 0 for those four, and
    // the next failure after that logs 5.
    if (!logged_ || now - *logged_ >= kFailureLogEvery) {
      logged_ = now;
      count = failedSince_;
      failedSince_ = 0;
    }
  }
  // Between the counted lines, each failure at debug level only.
  (count == 0 ? logger_.Debug() : logger_.Warn())
      .Err(err)
      .Str("namespace", l->parts.Namespace)
      .Str("podName", l->parts.PodName)
      .Str("containerName", l->parts.ContainerName)
      .Int("count", count == 0 ? 1 : count)
      .Msgf("Could not fetch metadata from kubernetes. Retrying in {}.", x::FormatDuration(wait));
}

// On the clock's thread: only moves what is due.
void lookups::retryDue() {
  bool any = false;
  {
    std::lock_guard lk(mu_);
    const rt::Time now = clock_->Now();
    while (!retries_.empty() && retries_.begin()->first <= now) {
      calls_.push_back(std::move(retries_.begin()->second));
      retries_.erase(retries_.begin());
      any = true;
    }
    // The timer serves one time only, so it is set again for the earliest retry left.
    if (!retries_.empty()) retryTimer_->Reset(retries_.begin()->first - now);
  }
  if (any) work_.notify_all();
}

}  // namespace pivra::kubernetes

#include "transforms/kubernetes/lookups.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "x/gofmt.h"

namespace pivra::kubernetes {

lookups::lookups(std::shared_ptr<transformClient> client, FieldsMapper mapper, pivralog::Logger logger,
                 std::shared_ptr<rt::Clock> clock)
    : client_(std::move(client)), mapper_(std::move(mapper)), logger_(std::move(logger)), clock_(std::move(clock)) {
  std::tie(base_, cancel_) = rt::WithCancel(rt::WithClock(rt::Context::Background(), clock_));
  retryTimer_ = clock_->AfterFunc(kRetryFirst, [this] { retryDue(); });
  retryTimer_->Stop();
  for (int i = 0; i < kLookupThreads; ++i) threads_.emplace_back([this] { work(); });
}

lookups::~lookups() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cancel_();
  work_.notify_all();
  for (auto& t : threads_) t.join();
  retryTimer_.reset();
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
    if (byKey_.size() >= pruneAt_) {
      std::erase_if(byKey_, [](const auto& kv) { return kv.second.expired(); });
      pruneAt_ = std::max<size_t>(1024, 2 * byKey_.size());
    }
    calls_.push_back(l);
  }
  work_.notify_one();
  return l;
}

domain::FieldsPtr lookups::Fields(const rt::Context& ctx, const std::shared_ptr<lookup>& l, bool wait) {
  {
    std::lock_guard lk(mu_);
    if (l->fields || !wait || l->failures > 0 || stalled_ > 0) return l->fields;
  }
  bool over = false;  // guarded by mu_
  auto end = [this, &over] {
    {
      std::lock_guard lk(mu_);
      over = true;
    }
    answered_.notify_all();
  };
  // Both are undone before `over` goes; neither runs with mu_ held here.
  auto timer = clock_->AfterFunc(kLookupWait, end);
  auto done = rt::AfterDone(ctx, end);
  domain::FieldsPtr fields;
  {
    std::unique_lock lk(mu_);
    answered_.wait(lk, [&] { return l->fields || l->failures > 0 || stalled_ > 0 || over; });
    fields = l->fields;
  }
  timer.reset();
  done.Stop();
  return fields;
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
  // A call unanswered for kLookupWait: no batch waits for any look-up until
  // it ends.
  bool stalls = false;  // guarded by mu_
  auto stall = clock_->AfterFunc(kLookupWait, [this, &stalls] {
    {
      std::lock_guard lk(mu_);
      stalls = true;
      stalled_++;
    }
    answered_.notify_all();
  });
  auto [ctx, cancel] = rt::WithTimeout(base_, kCallTimeout);
  const FileNameParts& p = l->parts;
  auto md = client_->GetPodMetadata(ctx, p.Namespace, p.PodName, p.ContainerName, p.ContainerID);
  cancel();
  stall.reset();
  {
    std::lock_guard lk(mu_);
    if (stalls) stalled_--;
  }
  if (md) {
    domain::FieldsBuilder b = domain::NewFieldsBuilder();
    mapper_.addToFieldsBuilder(*md, b);
    {
      std::lock_guard lk(mu_);
      l->fields = b.Result();
    }
    answered_.notify_all();
    return;
  }
  // A stop breaks the call off: neither a failure nor logged.
  if (base_.Done()) return;
  failed(l, md.error());
}

void lookups::failed(const std::shared_ptr<lookup>& l, const Error& err) {
  const rt::Time now = clock_->Now();
  rt::Duration wait;
  int64_t count = 0;
  {
    std::lock_guard lk(mu_);
    l->failures++;
    wait = l->backoff;
    l->backoff = std::min(l->backoff * 2, kRetryMax);
    const rt::Time at = now + wait;
    const bool first = retries_.empty() || at < retries_.begin()->first;
    retries_.emplace(at, l);
    if (first) retryTimer_->Reset(wait);
    failedSince_++;
    if (!logged_ || now - *logged_ >= kFailureLogEvery) {
      logged_ = now;
      count = failedSince_;
      failedSince_ = 0;
    }
  }
  answered_.notify_all();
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
    if (!retries_.empty()) retryTimer_->Reset(retries_.begin()->first - now);
  }
  if (any) work_.notify_all();
}

}  // namespace pivra::kubernetes

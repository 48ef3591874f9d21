#include "database/checkpointer.h"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rt/tasks.h"

namespace pivra::database {

namespace {

bool IsEmptyKey(const domain::CheckpointKey& k) {
  return k.SourceType.empty() && k.SourceName.empty() && k.SourceIdentifier.empty();
}

}  // namespace

// What Run has taken and not yet written. Keys are merged as they arrive,
// so a window holds one entry per stream however often it was updated.
class Checkpointer::Pending {
 public:
  void Add(Checkpoint&& c) {
    messages_++;
    if (IsEmptyKey(c.key)) return;  // a Sync request
    auto [it, fresh] = index_.try_emplace(c.key, batch_.size());
    if (fresh) {
      batch_.push_back(std::move(c));
    } else {
      batch_[it->second].position = std::move(c.position);
    }
  }
  void Clear() {
    messages_ = 0;
    batch_.clear();
    index_.clear();
  }
  bool Empty() const { return messages_ == 0; }
  size_t Messages() const { return messages_; }
  const std::vector<Checkpoint>& Batch() const { return batch_; }

 private:
  size_t messages_ = 0;  // Sync requests included
  std::vector<Checkpoint> batch_;
  std::unordered_map<domain::CheckpointKey, size_t> index_;  // key -> place in batch_
};

Checkpointer::Checkpointer(CheckpointStore& store, pivralog::Logger logger)
    : store_(store), logger_(std::move(logger)) {}

domain::Position Checkpointer::Get(const domain::CheckpointKey& key) { return store_.Get(key); }

void Checkpointer::Update(const domain::CheckpointKey& key, const domain::Position& pos) {
  if (IsEmptyKey(key)) {
    logger_.Error().Msg("Empty key passed while updating checkpoint");
    return;
  }
  Enqueue(Checkpoint{key, pos});
}

void Checkpointer::Sync() {
  const uint64_t seq = Enqueue(Checkpoint{});
  if (seq == 0) return;
  std::unique_lock lk(mu_);
  rt::WaitPoint wp("checkpoint sync");
  written_.wait(lk, [&] { return ended_ || flushed_ >= seq; });
}

void Checkpointer::SyncAsync(std::move_only_function<void()> done) {
  const uint64_t seq = Enqueue(Checkpoint{});
  {
    std::lock_guard lk(mu_);
    if (seq != 0 && !ended_ && flushed_ < seq) {
      asyncSyncs_.emplace_back(seq, std::move(done));
      return;
    }
  }
  done();
}

std::vector<std::move_only_function<void()>> Checkpointer::TakeAnsweredLocked() {
  std::vector<std::move_only_function<void()>> out;
  while (!asyncSyncs_.empty() && (ended_ || asyncSyncs_.front().first <= flushed_)) {
    out.push_back(std::move(asyncSyncs_.front().second));
    asyncSyncs_.pop_front();
  }
  return out;
}

uint64_t Checkpointer::Enqueue(Checkpoint&& c) {
  std::unique_lock lk(mu_);
  if (!closed_ && queue_.size() >= kQueueSize) {
    rt::WaitPoint wp("checkpoint queue full");
    senders_++;
    notFull_.wait(lk, [&] { return closed_ || queue_.size() < kQueueSize; });
    senders_--;
  }
  if (closed_) return 0;
  queue_.push_back(std::move(c));
  if (runWaiting_) wake_.notify_one();
  return ++queued_;
}

void Checkpointer::TakeLocked(std::deque<Checkpoint>& out) {
  out.swap(queue_);
  taken_ += out.size();
  if (senders_ > 0 && !out.empty()) notFull_.notify_all();
}

void Checkpointer::Write(Pending& p, bool log) {
  if (!p.Batch().empty()) store_.PutBatch(p.Batch());
  if (log) logger_.Trace().Int("count", static_cast<int64_t>(p.Messages())).Msg("Flushed checkpoints");
  p.Clear();
  std::vector<std::move_only_function<void()>> answered;
  {
    std::lock_guard lk(mu_);
    // Everything taken so far is in p or was written before it.
    flushed_ = taken_;
    answered = TakeAnsweredLocked();
    // Notified under the lock, as everywhere here: a Sync that wakes may
    // return and its caller destroy the writer before an unlocked notify ran.
    written_.notify_all();
  }
  for (auto& done : answered) done();
}

Error Checkpointer::Run(const rt::Context& ctx) {
  // Made at the first message and re-armed for each window after that.
  std::unique_ptr<rt::Timer> timer;
  auto fire = [this] {
    std::lock_guard lk(mu_);
    timerFired_ = true;
    if (runWaiting_) wake_.notify_one();
  };

  const std::stop_token stop = ctx.StopToken();
  Pending pending;
  std::deque<Checkpoint> taken;
  for (;;) {
    bool flush = false;
    {
      std::unique_lock lk(mu_);
      rt::WaitPoint wp("checkpoint queue");
      runWaiting_ = true;
      wake_.wait(lk, stop, [&] { return !queue_.empty() || timerFired_; });
      runWaiting_ = false;
      if (stop.stop_requested()) break;
      TakeLocked(taken);
      flush = timerFired_;
      timerFired_ = false;
    }
    if (!taken.empty()) {
      // Only the first message of a window arms the timer: a steady stream
      // of updates must not put the write off.
      if (pending.Empty()) {
        if (timer) {
          timer->Reset(kFlushDelay);
        } else {
          timer = ctx.GetClock().AfterFunc(kFlushDelay, fire);
        }
      }
      for (auto& c : taken) pending.Add(std::move(c));
      taken.clear();
    }
    if (flush && !pending.Empty()) Write(pending, true);
  }

  // Destroyed outside the lock: a firing that is under way needs mu_.
  timer.reset();
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    TakeLocked(taken);
    notFull_.notify_all();  // senders still waiting for room give up
  }
  for (auto& c : taken) pending.Add(std::move(c));
  if (!pending.Empty()) Write(pending, false);

  std::vector<std::move_only_function<void()>> answered;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    answered = TakeAnsweredLocked();
    written_.notify_all();
  }
  for (auto& done : answered) done();
  return {};
}

}  // namespace pivra::database

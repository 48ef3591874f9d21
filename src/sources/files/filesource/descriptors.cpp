/*
 * Counts descriptor slots against a capacity and passes them between holders and waiters. When no
 * slot is free, Take queues the caller and asks idle holders to give way; an answer either hands
 * the slot to the front of the line or moves the ask to another holder. DescriptorTurn keeps one
 * owner's side of this in flags without a lock, and its wrapped callbacks return a slot or an ask
 * whose post fails.
 */
#include "sources/files/filesource/descriptors.h"

#include <atomic>
#include <cerrno>
#include <utility>

#include "rt/limits.h"
#include "x/syserr.h"

namespace pivra::filesource {

namespace {

void callAll(std::vector<DescriptorShare::Callback>& calls) {
  for (auto& c : calls) c();
}
}  // namespace

// At least one slot, since with none every Take would wait for a hand-over that could not come.
DescriptorShare::DescriptorShare(int64_t capacity) : capacity_(std::max<int64_t>(capacity, 1)) {}

bool DescriptorShare::Take(uint64_t id, Callback granted) {
  std::vector<Callback> asks;
  {
    std::lock_guard lk(mu_);
    if (held_ < capacity_) {
      held_++;
      return true;
    }
    waiters_.push_back({id, std::move(granted)});
    asks = askLocked();
  }
  // Outside the lock: a callback whose post fails calls Declined at once, which locks mu_ again.
  callAll(asks);
  return false;
}

bool DescriptorShare::Withdraw(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

void DescriptorShare::Give() { hand(false); }

void DescriptorShare::GaveWay() { hand(true); }

void DescriptorShare::hand(bool asked) {
  Callback granted;
  {
    std::lock_guard lk(mu_);
    if (asked) asks_--;
    if (waiters_.empty()) {
      held_--;
    } else {
      // held_ stays as it is, because the slot passes straight to the waiter: 2 of 2 held remains
      // 2 of 2.
      granted = std::move(waiters_.front().callback);
      waiters_.pop_front();
    }
  }
  if (granted) granted();
}

void DescriptorShare::Declined() {
  std::vector<Callback> asks;
  {
    std::lock_guard lk(mu_);
    asks_--;
    // The decliner left the idle list when it was asked, so the ask moves on to another holder, if
    // one is listed.
    asks = askLocked();
  }
  callAll(asks);
}

void DescriptorShare::Idle(uint64_t id, Callback giveWay) {
  std::vector<Callback> asks;
  {
    std::lock_guard lk(mu_);
    if (idleIndex_.contains(id)) return;
    idle_.push_back({id, std::move(giveWay)});
    idleIndex_[id] = std::prev(idle_.end());
    asks = askLocked();
  }
  callAll(asks);
}

void DescriptorShare::Busy(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = idleIndex_.find(id);
  if (it == idleIndex_.end()) return;
  idle_.erase(it->second);
  idleIndex_.erase(it);
}

std::vector<DescriptorShare::Callback> DescriptorShare::askLocked() {
  std::vector<Callback> out;
  // With 3 waiters, 1 ask pending and 5 idle holders, the two listed longest are asked; counting
  // pending asks keeps one waiter from closing several files.
  while (static_cast<int64_t>(waiters_.size()) > asks_ && !idle_.empty()) {
    entry e = std::move(idle_.front());
    idle_.pop_front();
    idleIndex_.erase(e.id);
    out.push_back(std::move(e.callback));
    asks_++;
  }
  return out;
}

bool DescriptorShare::Waiting() const {
  std::lock_guard lk(mu_);
  return !waiters_.empty();
}

int64_t DescriptorShare::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

void DescriptorShare::OutOfDescriptors(const pivralog::Logger& log, const Error& err, rt::Time now) {
  outOfDescriptors_.Note(log, err, now);
}

std::shared_ptr<DescriptorShare> DescriptorShare::Process() {
  // Never destroyed: tailers may give their slots back while the process
  // exits.
  static auto* share = new std::shared_ptr<DescriptorShare>(
      std::make_shared<DescriptorShare>(static_cast<int64_t>(rt::CurrentDescriptorBudget().files)));
  return *share;
}

bool OutOfDescriptorsError(const Error& err) {
  const int e = ErrnoOf(err);
  return e == EMFILE || e == ENFILE;
}


namespace {
std::atomic<uint64_t> gTurnIDs{0};
}  // namespace

DescriptorTurn::DescriptorTurn(std::shared_ptr<DescriptorShare> share) : share_(std::move(share)), id_(++gTurnIDs) {}

bool DescriptorTurn::Take(Post granted) {
  auto onGranted = [post = std::move(granted), share = share_] {
    // The slot is already counted as held for this id, so without this a vanished owner would keep
    // it for good.
    if (!post()) share->Give();
  };
  if (share_->Take(id_, std::move(onGranted))) {
    holds_ = true;
    return true;
  }
  waiting_ = true;
  return false;
}

bool DescriptorTurn::Granted() {
  // Withdraw ran after the slot was handed over but before this call, so the slot goes back.
  if (!waiting_) {
    share_->Give();
    return false;
  }
  waiting_ = false;
  holds_ = true;
  return true;
}

void DescriptorTurn::Give() {
  turnEnd_.reset();
  if (!holds_) return;
  holds_ = false;
  share_->Give();
}

void DescriptorTurn::Withdraw() {
  retry_.reset();
  if (!waiting_) return;
  waiting_ = false;
  (void)share_->Withdraw(id_);
}

void DescriptorTurn::ListIdle(Post giveWay) {
  if (listed_) return;
  listed_ = true;
  share_->Idle(id_, [post = std::move(giveWay), share = share_] {
    if (!post()) share->Declined();
  });
}

void DescriptorTurn::Unlist() {
  if (!listed_) return;
  listed_ = false;
  share_->Busy(id_);
}

void DescriptorTurn::Rested(bool asked) {
  turnEnd_.reset();
  holds_ = false;
  if (asked) {
    share_->GaveWay();
  } else {
    share_->Give();
  }
}

void DescriptorTurn::ArmTurnEnd(rt::Clock& clock, Post ended) {
  if (turnEnd_) return;
  turnEnd_ = clock.AfterFunc(Left(clock.Now()), [post = std::move(ended)] { (void)post(); });
}

void DescriptorTurn::OutOfDescriptors(const pivralog::Logger& log, const Error& err, rt::Clock& clock, Post retry) {
  // Given back first, so that another can use the slot during the pause.
  Give();
  share_->OutOfDescriptors(log, err, clock.Now());
  retry_ = clock.AfterFunc(kRetry, [post = std::move(retry)] { (void)post(); });
}

bool DescriptorTurn::RetryDue() {
  // Withdraw clears the timer, so a retry posted just before it is ignored here.
  if (!retry_) return false;
  retry_.reset();
  return true;
}

}  // namespace pivra::filesource

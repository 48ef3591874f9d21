#include "loopback/ring.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>

#include "domain/undelivered.h"
#include "domain/views.h"
#include "rt/tasks.h"

namespace pivra::loopback {

const Error ErrSinkAlreadyRegistered = Error::New("sink already registered");
const Error ErrSinkNotRegistered = Error::New("sink not registered");
const Error ErrReaderClosed = Error::New("loopback reader closed");
const Error ErrRingEnded = Error::New("loopback ring ended");

namespace {

int next(int slot) { return (slot + 1) % kRingSlots; }

}  // namespace

// --- Reader ---

Reader::Reader(std::shared_ptr<Ring> ring, int position, pivralog::Logger logger,
               std::shared_ptr<domain::UndeliveredEvents> lost)
    : ring_(std::move(ring)), logger_(std::move(logger)), lost_(std::move(lost)), position_(position) {}

Reader::~Reader() { Close(); }

std::expected<domain::EventBatchPtr, Error> Reader::Read(const rt::Context& ctx) {
  Ring& r = *ring_;
  domain::EventBatchPtr batch;
  {
    std::unique_lock lk(r.mu_);
    if (closed_) return std::unexpected(ErrReaderClosed);
    {
      rt::WaitPoint wp("loopback ring empty");
      r.rCond_.wait(lk, ctx.StopToken(), [&] { return position_ != r.writePos_ || r.ended_; });
    }
    if (position_ == r.writePos_) return std::unexpected(r.ended_ ? ErrRingEnded : ctx.Err());
    responsive_ = true;
    position_ = next(position_);
    Ring::Handles& shares = r.data_[position_];
    if (shares.empty()) {
      // Every slot a reader has unread holds its share: this is a broken
      // ring, not a condition to live with.
      std::fputs("loopback ring: no share left for a registered reader\n", stderr);
      std::abort();
    }
    batch = std::move(shares.back());
    shares.pop_back();
    r.moves_++;
  }
  r.wCond_.notify_all();
  return batch;
}

void Reader::Close() {
  Ring& r = *ring_;
  Ring::Handles garbage;
  {
    std::lock_guard lk(r.mu_);
    if (closed_) return;
    closed_ = true;
    std::erase(r.primaryReaders_, this);
    std::erase(r.secondaryReaders_, this);
    // The shares of what it has not read go now, not when the slots are
    // overwritten: a batch nobody else wants is freed at once.
    int64_t unread = 0;
    for (int s = position_; s != r.writePos_;) {
      s = next(s);
      Ring::Handles& shares = r.data_[s];
      if (shares.empty()) continue;
      unread += shares.back()->Count();
      garbage.push_back(std::move(shares.back()));
      shares.pop_back();
    }
    if (lost_ && unread > 0) lost_->AddDropped(unread);
    r.moves_++;
  }
  r.wCond_.notify_all();
}

// --- Ring ---

std::unique_ptr<Reader> Ring::NewReader(bool primary, pivralog::Logger logger,
                                        std::shared_ptr<domain::UndeliveredEvents> lost) {
  std::lock_guard lk(mu_);
  std::unique_ptr<Reader> r(new Reader(shared_from_this(), writePos_, std::move(logger), std::move(lost)));
  (primary ? primaryReaders_ : secondaryReaders_).push_back(r.get());
  return r;
}

int Ring::Readers() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(primaryReaders_.size() + secondaryReaders_.size());
}

bool Ring::primaryOn(int slot) const {
  return std::ranges::any_of(primaryReaders_, [slot](const Reader* r) { return r->position_ == slot; });
}

Reader* Ring::firstSecondaryOn(int slot) const {
  auto it = std::ranges::find_if(secondaryReaders_, [slot](const Reader* r) { return r->position_ == slot; });
  return it == secondaryReaders_.end() ? nullptr : *it;
}

void Ring::skip(Reader& r, int target, Handles& garbage, bool counted) {
  r.position_ = next(target);
  Handles& shares = data_[r.position_];
  if (shares.empty()) return;
  if (counted && r.lost_) r.lost_->AddDropped(shares.back()->Count());
  garbage.push_back(std::move(shares.back()));
  shares.pop_back();
}

void Ring::handleSecondaryReaders(const rt::Context& ctx, std::unique_lock<std::mutex>& lk, int target,
                                  Handles& garbage) {
  // One deadline for every responsive reader behind in this write.
  std::optional<rt::Context> grace;
  rt::CancelFunc cancelGrace;
  // Readers only ever leave the target during a write (a read never passes
  // the write position, a new reader starts there), so the first one on it
  // in the current list is the next to handle; readers that closed while
  // the writer waited are no longer listed.
  while (Reader* r = firstSecondaryOn(target)) {
    if (!r->responsive_) {
      skip(*r, target, garbage, ending_);
      continue;
    }
    if (grace && grace->Done()) {
      skip(*r, target, garbage, ending_);
      r->responsive_ = false;
      r->logger_.Debug().Msg("Loopback secondary reader is behind - events dropped");
      continue;
    }
    if (!grace) std::tie(grace, cancelGrace) = rt::WithTimeout(ctx, kSecondaryGrace);
    const uint64_t seen = moves_;
    {
      rt::WaitPoint wp("loopback secondary reader behind");
      wCond_.wait(lk, grace->StopToken(), [&] { return moves_ != seen; });
    }
    if (ctx.Done()) break;
  }
  if (cancelGrace) cancelGrace();
}

void Ring::Write(const rt::Context& ctx, domain::EventBatchPtr batch) {
  Handles garbage;
  {
    std::unique_lock lk(mu_);
    const int target = next(writePos_);
    {
      rt::WaitPoint wp("loopback ring full for a primary reader");
      wCond_.wait(lk, ctx.StopToken(), [&] { return !primaryOn(target); });
    }
    if (!ctx.Done()) handleSecondaryReaders(ctx, lk, target, garbage);
    if (ctx.Done() && primaryOn(target)) {
      // Writing on would take from a primary reader what it has not read:
      // this batch is the one that goes, and every reader is told.
      const int64_t n = batch->Count();
      for (const auto* readers : {&primaryReaders_, &secondaryReaders_}) {
        for (Reader* r : *readers) {
          if (r->lost_) r->lost_->AddDropped(n);
        }
      }
      garbage.push_back(std::move(batch));
      return;
    }
    // A secondary reader still in the way loses its oldest unread batch,
    // as it would after its grace; the others get this one.
    while (Reader* r = firstSecondaryOn(target)) skip(*r, target, garbage, true);
    // What the slot held goes with the skipped shares, after the lock.
    std::ranges::move(data_[target], std::back_inserter(garbage));
    data_[target].clear();
    const int readers = static_cast<int>(primaryReaders_.size() + secondaryReaders_.size());
    if (readers > 0) {
      data_[target] = domain::DistributeEventBatch(std::move(batch), readers);
    } else {
      garbage.push_back(std::move(batch));
    }
    writePos_ = target;
  }
  rCond_.notify_all();
}

void Ring::BeginEnd() {
  std::lock_guard lk(mu_);
  ending_ = true;
}

void Ring::End() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  rCond_.notify_all();
}

// --- Manager ---

std::expected<std::shared_ptr<Ring>, Error> Manager::Register(const std::string& sinkName) {
  std::lock_guard lk(mu_);
  if (rings_.contains(sinkName)) return std::unexpected(ErrSinkAlreadyRegistered);
  auto ring = std::make_shared<Ring>();
  rings_.emplace(sinkName, ring);
  return ring;
}

std::expected<std::unique_ptr<Reader>, Error> Manager::GetReader(const std::string& sinkName, bool primary,
                                                                 pivralog::Logger logger,
                                                                 std::shared_ptr<domain::UndeliveredEvents> lost) {
  std::lock_guard lk(mu_);
  auto it = rings_.find(sinkName);
  if (it == rings_.end()) return std::unexpected(ErrSinkNotRegistered);
  logger.Debug().Str("sinkName", sinkName).Msg("New internal reader");
  return it->second->NewReader(primary, std::move(logger), std::move(lost));
}

void Manager::BeginEndAll() {
  std::lock_guard lk(mu_);
  for (auto& [name, ring] : rings_) ring->BeginEnd();
}

void Manager::EndAll() {
  std::lock_guard lk(mu_);
  for (auto& [name, ring] : rings_) ring->End();
}

}  // namespace pivra::loopback

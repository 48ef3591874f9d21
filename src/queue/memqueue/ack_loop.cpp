/*
 * Each pass of run takes newly handed-over units from the batching loop, then handles the
 * acknowledged ones at the front of units_. A pass that finds none answers the WaitIdle requests
 * it knew of and sleeps on the signal. WaitIdle numbers its request, rings that same signal and
 * waits for the number to be reached.
 */
#include "queue/memqueue/ack_loop.h"

#include <chrono>
#include <iterator>

#include "rt/tasks.h"

namespace pivra::memqueue {

Error ackLoop::run(const rt::Context& ctx) {
  const std::stop_token stop = ctx.StopToken();
  while (!stop.stop_requested()) {
    // Read before the units are looked at: a request arriving later in this pass must not be
    // answered by it, as its units may have been missed.
    const uint64_t request = asked();
    auto fresh = source_.TakePendingAcks();
    if (!fresh.empty()) {
      log_.Trace().Msgf("ack-loop receives {} ack-infos from event-loop", fresh.size());
      for (auto& unit : fresh) {
        pendingAckCount_ += unit->EventCount;
        units_.push_back(std::move(unit));
      }
      log_.Debug().Int("ack-eventCount", pendingAckCount_).Msg("total pending ack count after receiving new acks");
    }

    if (!units_.empty() && units_.front()->Acknowledged()) {
      log_.Debug().Msgf("ack-loop receives ack from a consumer for {} events in the main loop",
                        units_.front()->EventCount);
      size_t n = 1;
      // Stops at the first gap: if units 1, 2 and 4 are acknowledged, n is 2 and unit 4 waits for
      // unit 3.
      for (; n < units_.size() && units_[n]->Acknowledged(); n++) {
        log_.Debug().Msgf("ack-loop receives ack from a consumer for {} events", units_[n]->EventCount);
      }
      std::vector<std::shared_ptr<queue::AckInfo>> collected(std::make_move_iterator(units_.begin()),
                                                             std::make_move_iterator(units_.begin() + n));
      units_.erase(units_.begin(), units_.begin() + n);
      handleCollectedAcks(collected);
      log_.Debug()
          .Int("ack-eventCount", pendingAckCount_)
          .Msg("total pending ack count after processing received acks");
      // Looks again before reporting idle, since more units may have become ready during the
      // callbacks.
      continue;
    }

    idle(request);
    // A ring that came during the pass is remembered by the signal, so this returns at once.
    if (!signal_->Wait(stop)) break;
  }
  log_.Trace().Msg("ack-loop receives shutdown request");
  {
    std::lock_guard lk(idleMu_);
    // Frees waiters whose request number will no longer be reached.
    ended_ = true;
  }
  idleCv_.notify_all();
  return {};
}

uint64_t ackLoop::asked() {
  std::lock_guard lk(idleMu_);
  return idleAsked_;
}

void ackLoop::idle(uint64_t asked) {
  {
    std::lock_guard lk(idleMu_);
    if (asked <= idleSeen_) return;
    // One answer covers all earlier requests: going from 2 to 4 releases waiters 3 and 4.
    idleSeen_ = asked;
  }
  idleCv_.notify_all();
}

void ackLoop::WaitIdle(const rt::Context& ctx) {
  uint64_t n;
  {
    std::lock_guard lk(idleMu_);
    n = ++idleAsked_;
  }
  // Rung after the request is counted, so the pass it causes sees it.
  signal_->Notify();
  std::unique_lock lk(idleMu_);
  rt::WaitPoint wp("ack loop idle");
  idleCv_.wait(lk, ctx.StopToken(), [&] { return idleSeen_ >= n || ended_; });
}

void ackLoop::handleCollectedAcks(std::vector<std::shared_ptr<queue::AckInfo>>& collected) {
  const auto start = std::chrono::steady_clock::now();
  int64_t called = 0;
  met_.clear();
  // Newest first, so the one callback each producer gets is its newest.
  for (auto unit = collected.rbegin(); unit != collected.rend(); ++unit) {
    auto& infos = (*unit)->ProducerInfos;
    for (auto info = infos.rbegin(); info != infos.rend(); ++info) {
      // With unit 1 holding producers A and B and unit 2 holding A, A's callback from unit 2 runs,
      // then B's; A's older one is skipped.
      if (!met_.insert(info->ProducerID).second) continue;
      if (info->AckCallback) info->AckCallback();
      called++;
    }
    pendingAckCount_ -= (*unit)->EventCount;
  }
  log_.Debug()
      .Dur("spent", std::chrono::steady_clock::now() - start)
      .Int("acked-count", called)
      .Msg("Acknowledged the producers");
  collected.clear();
}

}  // namespace pivra::memqueue

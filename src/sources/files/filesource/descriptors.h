// The descriptors tailers may hold open together: a share of the process's
// open-file limit, so that however many files the sources match, the sinks,
// the state database and the status API keep descriptors of their own.
//
// A tailer takes a slot before it opens its file and gives it back when it
// closes it. A tailer that finds none waits in line; a tailer holding a slot
// it could give up says so (Idle), and once someone waits, the one listed
// longest is asked to close its file: it does when it has read all its file
// holds or has had its turn, whether it reads or its queue is full, and
// otherwise declines and closes it at the end of its turn (it waits in line
// again once it is asked for more). So beyond the share, files are read in
// turn rather than failing, and a stalled pipeline keeps no slot.
//
// Thread-safety: every method from any thread. The callbacks are called
// without the share's lock held, on the thread of the call that caused them;
// they must only post.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pivralog/logger.h"
#include "rt/clock.h"
#include "sources/util/out_of_descriptors.h"
#include "x/error.h"

namespace pivra::filesource {

class DescriptorShare {
 public:
  using Callback = std::function<void()>;

  explicit DescriptorShare(int64_t capacity);

  // A slot for `id` at once (true), or `granted` is kept and called once a
  // slot has been handed to `id` (false). One wait per id at a time.
  bool Take(uint64_t id, Callback granted);
  // Takes `id` out of the line: false when its slot was handed over already
  // (its `granted` runs or ran, and the slot is its to give back).
  bool Withdraw(uint64_t id);
  // Gives a slot back: to the first in line, or free.
  void Give();
  // Gives a slot back in answer to a giveWay call.
  void GaveWay();
  // Answers a giveWay call without giving the slot (the holder had become
  // busy): another idle holder is asked instead.
  void Declined();
  // The holder `id` could close its file: `giveWay` is called once someone
  // waits for a slot (then `id` is no longer idle), and must be answered
  // with GaveWay or Declined. Nothing when `id` is idle already.
  void Idle(uint64_t id, Callback giveWay);
  // `id` is no longer idle (or has closed its file anyway).
  void Busy(uint64_t id);

  bool Waiting() const;
  int64_t Held() const;
  int64_t Capacity() const { return capacity_; }

  // An open that failed for want of descriptors at `now` (the process or
  // the system ran out beyond the share): logged on `log` at most every
  // 10 s, with the number of such failures since the previous line.
  void OutOfDescriptors(const pivralog::Logger& log, const Error& err, rt::Time now);
  // Logs such failures not yet said; a file source that ends calls it.
  void FlushOutOfDescriptors(const pivralog::Logger& log) { outOfDescriptors_.Flush(log); }

  // The share of every tailer of the process: the files' part of the
  // descriptor budget under the open-file limit in force at first use.
  static std::shared_ptr<DescriptorShare> Process();

 private:
  struct entry {
    uint64_t id;
    Callback callback;
  };
  // The idle holders to ask, one for each waiter no ask is under way for.
  std::vector<Callback> askLocked();
  void hand(bool asked);

  const int64_t capacity_;
  mutable std::mutex mu_;
  int64_t held_ = 0;            // slots held, or handed over and not yet taken up
  int64_t asks_ = 0;            // giveWay calls not yet answered
  std::deque<entry> waiters_;   // in line, first come first
  std::list<entry> idle_;       // idle holders, longest idle first
  std::unordered_map<uint64_t, std::list<entry>::iterator> idleIndex_;
  sourceutil::OutOfDescriptorsLog outOfDescriptors_;
};

// True for an error of running out of descriptors (EMFILE, ENFILE).
bool OutOfDescriptorsError(const Error& err);

// One tailer's place in a share: the slot it holds or waits for, whether it
// is listed as one that could give way, and its turn (how long it has held
// its slot). The tailer asks it only "may I read now" (Take) and "give way
// now?" (Over, OthersWait); every slot it was handed goes back through it.
//
// Thread-safety: owned by one tailer and called on its strand only. The
// `post` functions it is given are called from any thread; they post to
// the tailer and return false once it is gone, and then the slot or the
// ask goes back to the share here.
class DescriptorTurn {
 public:
  using Post = std::function<bool()>;

  // How long a tailer reads on, while others wait, before it closes its
  // file and waits in line in turn.
  static constexpr rt::Duration kTurn = std::chrono::seconds(1);

  // The pause before an open that failed for want of descriptors is tried
  // again.
  static constexpr rt::Duration kRetry = std::chrono::seconds(1);

  explicit DescriptorTurn(std::shared_ptr<DescriptorShare> share);

  // A slot now (true), or `granted` is posted once one is handed over; the
  // tailer then calls Granted.
  bool Take(Post granted);
  // A slot handed over: true when it was still waited for (it is held
  // now); otherwise it went back.
  bool Granted();
  // Gives a held slot back (its turn ends); nothing when none is held.
  void Give();
  // Out of the line, and no open is tried again; a slot already on its way
  // goes back at Granted.
  void Withdraw();
  bool Waiting() const { return waiting_; }

  // The file was opened at `now`: the turn begins.
  void Opened(rt::Time now) { since_ = now; }
  bool Over(rt::Time now) const { return now - since_ >= kTurn; }
  rt::Duration Left(rt::Time now) const { return since_ + kTurn - now; }
  bool OthersWait() const { return share_->Waiting(); }
  // `ended` is posted when the turn is over, unless the slot went back
  // before; the tailer then calls TurnEnded.
  void ArmTurnEnd(rt::Clock& clock, Post ended);
  void TurnEnded() { turnEnd_.reset(); }

  // Listed as a holder that could give way: `giveWay` is posted once
  // someone waits, and the tailer answers with Rested(true) or Declined.
  void ListIdle(Post giveWay);
  // No longer listed (busy, or closed anyway).
  void Unlist();
  // The ask of giveWay came: the share listed this holder out.
  void Asked() { listed_ = false; }
  void Declined() { share_->Declined(); }
  // The file was closed for another to be read; `asked`: in answer to
  // giveWay.
  void Rested(bool asked);

  // An open failed for want of descriptors beyond the share: the slot goes
  // back, the failure is counted (and logged at most every 10 s), and
  // `retry` is posted after kRetry; the tailer then asks RetryDue.
  void OutOfDescriptors(const pivralog::Logger& log, const Error& err, rt::Clock& clock, Post retry);
  bool Retrying() const { return static_cast<bool>(retry_); }
  // True once for a retry posted and not withdrawn since.
  bool RetryDue();

 private:
  const std::shared_ptr<DescriptorShare> share_;
  const uint64_t id_;
  bool holds_ = false;
  bool waiting_ = false;
  bool listed_ = false;
  rt::Time since_{};
  std::unique_ptr<rt::Timer> turnEnd_;
  std::unique_ptr<rt::Timer> retry_;
};

}  // namespace pivra::filesource

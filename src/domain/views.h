// Batch views, compaction, fan-out and grouping by field chain.
//
// The views rewrite a batch without copying its lines: WithAddedFields puts
// fields in front of every event's chain, WithEventSubset keeps chosen
// events. CompactBatch copies the kept lines of a batch once into one buffer
// so a small part of a large batch does not pin all of it.
// DistributeEventBatch hands one batch to several readers, each releasing its
// own handle; the last one releases the batch.
//
// Every function here takes its batch by value: the result owns (or has
// released) it.
//
// Events walks the events of several batches one by one;
// CoalesceEventsByFields walks them and groups consecutive events whose chain
// is the same node (by pointer), so writers emit the fields of a group once.
//
// Thread-safety: the views are immutable once made; the handles of a
// distributed batch may be released from any threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "domain/event.h"
#include "domain/fields.h"

namespace pivra::domain {

// Every event's chain gets the fields of `fields` (flattened into one list)
// in front; events that shared a chain share one new node.
EventBatchPtr WithAddedFields(EventBatchPtr batch, const FieldsPtr& fields);

// The events at `indexes` (ascending, no repeats), in order. A null batch is
// returned as it is; an empty list releases the batch and gives an empty
// batch collected now; all indexes give the batch itself.
EventBatchPtr WithEventSubset(EventBatchPtr batch, std::vector<int64_t> indexes);

// All lines copied into one buffer of initial capacity sizeHint (ByteSize of
// the batch when 0); collected now. The input is released.
EventBatchPtr CompactBatch(EventBatchPtr batch, int64_t sizeHint);
// The same copy, leaving `batch` with its owner.
EventBatchPtr CompactCopy(const EventBatch& batch, int64_t sizeHint);

// `refs` handles to one batch; the batch is released when the last handle
// is. No handles (refs <= 0) release the batch at once; a null batch gives
// no handles.
std::vector<EventBatchPtr> DistributeEventBatch(EventBatchPtr batch, int32_t refs);

// Walks the events of a list of batches, skipping batches without events.
class eventIterator {
 public:
  explicit eventIterator(std::span<const EventBatchPtr> batches);
  // The current event; false past the end.
  bool Get(Event& e) const;
  void Next();
  bool Done() const { return b_ >= batches_.size(); }

 private:
  void skipEmpty();
  std::span<const EventBatchPtr> batches_;
  size_t b_ = 0;
  int64_t e_ = 0;
  int64_t n_ = 0;  // events of batch b_
};

// Every event of a list of batches, batch after batch, each batch's events by
// index; null batches and batches without events give none:
//
//   for (const Event& e : Events(batches)) ...
//
// Its iterators are input iterators (one pass each; begin() starts another);
// the batches must outlive the range and its iterators.
class EventRange {
 public:
  class iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using value_type = Event;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    explicit iterator(std::span<const EventBatchPtr> batches) : it_(batches) {}
    Event operator*() const {
      Event e;
      it_.Get(e);
      return e;
    }
    iterator& operator++() {
      it_.Next();
      return *this;
    }
    void operator++(int) { it_.Next(); }
    friend bool operator==(const iterator& i, std::default_sentinel_t) { return i.it_.Done(); }

   private:
    eventIterator it_{std::span<const EventBatchPtr>()};
  };

  explicit EventRange(std::span<const EventBatchPtr> batches) : batches_(batches) {}
  iterator begin() const { return iterator(batches_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::span<const EventBatchPtr> batches_;
};

inline EventRange Events(std::span<const EventBatchPtr> batches) { return EventRange(batches); }

// One group of CoalesceEventsByFields: its events, read with Next.
class EventGroup {
 public:
  const Fields* fields() const { return fields_; }
  // The next event of the group; false at its end.
  bool Next(Event& e);

 private:
  friend class groupWalker;
  EventGroup(eventIterator& it, const Fields* fields) : it_(it), fields_(fields) {}
  eventIterator& it_;
  const Fields* fields_;
  bool started_ = false;  // the head event was handed out
  bool done_ = false;     // Next returned false
};

class groupWalker {
 public:
  explicit groupWalker(std::span<const EventBatchPtr> batches) : it_(batches) {}
  // Calls fn(EventGroup&) for each group; fn returns false to stop. Events a
  // group's consumer did not read are skipped.
  template <class Fn>
  void Run(Fn&& fn) {
    Event e;
    while (it_.Get(e)) {
      EventGroup g(it_, e.fields);
      bool more = fn(g);
      Event x;
      while (it_.Get(x) && x.fields == g.fields_) it_.Next();  // the unread rest
      if (!more) return;
    }
  }

 private:
  eventIterator it_;
};

// Calls fn(EventGroup&) for every run of consecutive events (across batch
// borders) that share one chain node; fn returns false to stop.
template <class Fn>
void CoalesceEventsByFields(std::span<const EventBatchPtr> batches, Fn&& fn) {
  groupWalker(batches).Run(std::forward<Fn>(fn));
}

}  // namespace pivra::domain

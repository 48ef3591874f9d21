/*
 * Builds the batch views and the cursor that groups events by chain. A view owns its source and
 * translates indexes or chains on access, while compaction copies the lines and holds the chains
 * itself, so that its source can go. Fan-out shares one heap record whose atomic count decides
 * which handle deletes it. An EventGroup and the walker that made it advance the same cursor, so a
 * group can be read only until the walker moves on to the next.
 */
#include "domain/views.h"

#include <atomic>
#include <string>

namespace pivra::domain {

namespace {

// Each event's chain replaced; one new node per group of events that shared
// a chain.
class BatchWithUpdatedFields final : public EventBatch {
 public:
  BatchWithUpdatedFields(EventBatchPtr batch, std::vector<const Fields*> replaced, std::vector<FieldsPtr> nodes,
                         int64_t byteSize)
      : batch_(std::move(batch)),
        replaced_(std::move(replaced)),
        nodes_(std::move(nodes)),
        byteSize_(byteSize) {}

  domain::Event Event(int64_t i) const override {
    // The cast turns a negative index into a huge unsigned one, so one comparison rejects both
    // ends.
    if (static_cast<uint64_t>(i) >= replaced_.size()) IndexOutOfRange("index out of range", i, Count());
    domain::Event e = batch_->Event(i);
    e.fields = replaced_[static_cast<size_t>(i)];
    return e;
  }
  EventBatchInfo Info() const override { return batch_->Info(); }
  int64_t Count() const override { return static_cast<int64_t>(replaced_.size()); }
  int64_t ByteSize() const override { return byteSize_; }

 private:
  EventBatchPtr batch_;
  std::vector<const Fields*> replaced_;
  std::vector<FieldsPtr> nodes_;  // owns what replaced_ points to
  int64_t byteSize_;
};

// Maps index i to subset_[i] of the source: with a subset of {2, 5}, Event(1) gives the source's
// event 5. The whole source stays in memory as long as this view, however few events it keeps.
class BatchWithEventSubset final : public EventBatch {
 public:
  // Members initialize in declaration order, so collectedAt_ must stay declared after batch_: it
  // reads the batch already moved there, not the emptied parameter.
  BatchWithEventSubset(EventBatchPtr batch, std::vector<int64_t> subset)
      : batch_(std::move(batch)), subset_(std::move(subset)), collectedAt_(batch_->Info().CollectedAt) {
    for (int64_t i : subset_) byteSize_ += batch_->Event(i).Size();
  }

  domain::Event Event(int64_t i) const override {
    if (static_cast<uint64_t>(i) >= subset_.size()) IndexOutOfRange("index out of range", i, Count());
    return batch_->Event(subset_[static_cast<size_t>(i)]);
  }
  EventBatchInfo Info() const override { return {Count(), collectedAt_}; }
  int64_t Count() const override { return static_cast<int64_t>(subset_.size()); }
  int64_t ByteSize() const override { return byteSize_; }

 private:
  EventBatchPtr batch_;
  std::vector<int64_t> subset_;
  Time collectedAt_;
  int64_t byteSize_ = 0;
};

// Where a line lies in the shared buffer. Offsets stay right when the buffer grows and moves,
// which views into it would not.
struct compactedBatchEvent {
  uint32_t Offset;
  uint32_t Length;
  const domain::Fields* Fields;
};

class compactedEventBatch final : public EventBatch {
 public:
  compactedEventBatch(const EventBatch& in, size_t capacity) : collectedAt_(Now()) {
    const int64_t n = in.Count();
    events_.reserve(static_cast<size_t>(n));
    buffer_.reserve(capacity);
    for (int64_t i = 0; i < n; ++i) {
      domain::Event e = in.Event(i);
      // The offset is the buffer's size before the append: lines of 2 and 3 bytes are stored as
      // (0, 2) and (2, 3).
      events_.push_back({static_cast<uint32_t>(buffer_.size()), static_cast<uint32_t>(e.line.size()), e.fields});
      buffer_.append(e.line);
      // The input goes away: hold each run's chain, as the builders do.
      if (e.fields != nullptr && (holds_.empty() || holds_.back().get() != e.fields)) {
        // Only the last hold is compared, so chains A, A, B, A take three holds: a chain that
        // comes back after another is held again.
        holds_.push_back(Hold(e.fields));
      }
      byteSize_ += e.Size();
    }
  }

  domain::Event Event(int64_t i) const override {
    if (static_cast<uint64_t>(i) >= events_.size()) IndexOutOfRange("index out of range", i, Count());
    const compactedBatchEvent& r = events_[static_cast<size_t>(i)];
    return {std::string_view(buffer_).substr(r.Offset, r.Length), r.Fields};
  }
  EventBatchInfo Info() const override { return {Count(), collectedAt_}; }
  int64_t Count() const override { return static_cast<int64_t>(events_.size()); }
  int64_t ByteSize() const override { return byteSize_; }

 private:
  std::vector<compactedBatchEvent> events_;
  std::string buffer_;
  std::vector<FieldsPtr> holds_;
  Time collectedAt_;
  int64_t byteSize_ = 0;
};

// What the handles of one distributed batch share.
struct distributedBatch {
  EventBatchPtr batch;
  std::atomic<int32_t> refs;
};

class DistributedEventBatch final : public EventBatch {
 public:
  explicit DistributedEventBatch(distributedBatch* shared) : shared_(shared) {}
  ~DistributedEventBatch() override {
    // fetch_sub returns the value before the decrement, so 1 marks the last handle. The
    // acquire-release order makes what other threads did through their handles happen before the
    // delete.
    if (shared_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
  }
  // A copied handle would lower the count a second time for one reference.
  DistributedEventBatch(const DistributedEventBatch&) = delete;
  DistributedEventBatch& operator=(const DistributedEventBatch&) = delete;

  domain::Event Event(int64_t i) const override { return shared_->batch->Event(i); }
  EventBatchInfo Info() const override { return shared_->batch->Info(); }
  int64_t Count() const override { return shared_->batch->Count(); }
  int64_t ByteSize() const override { return shared_->batch->ByteSize(); }

 private:
  distributedBatch* shared_;
};

}  // namespace

EventBatchPtr WithAddedFields(EventBatchPtr batch, const FieldsPtr& fields) {
  if (!batch) return batch;
  auto flat = std::make_shared<FieldList>();
  // Goes from the head node along next, so the pairs of nearer nodes come first in the flat list.
  for (const Fields* n = fields.get(); n != nullptr; n = n->next().get()) {
    flat->insert(flat->end(), n->kvps().begin(), n->kvps().end());
  }
  std::shared_ptr<const FieldList> shared = std::move(flat);

  std::vector<const Fields*> replaced;
  replaced.reserve(static_cast<size_t>(batch->Count()));
  std::vector<FieldsPtr> nodes;
  CoalesceEventsByFields(std::span<const EventBatchPtr>(&batch, 1), [&](EventGroup& g) {
    // Each group gets one node that puts the shared list in front of its old chain. Events with
    // chains A, A, B make two nodes and three pointers; the pointers stay valid when the vector
    // grows, because the nodes live on the heap.
    const Fields* node = nodes.emplace_back(std::make_shared<Fields>(shared, Hold(g.fields()))).get();
    Event e;
    while (g.Next(e)) replaced.push_back(node);
    return true;
  });
  // Computed before batch is moved away below. The added fields count once per event: 3 events in
  // a batch of 100 bytes, with fields of size 20, give 160.
  const int64_t byteSize = batch->ByteSize() + static_cast<int64_t>(replaced.size()) * Size(fields);
  return std::make_unique<BatchWithUpdatedFields>(std::move(batch), std::move(replaced), std::move(nodes),
                                                  byteSize);
}

EventBatchPtr WithEventSubset(EventBatchPtr batch, std::vector<int64_t> indexes) {
  if (!batch) return batch;
  if (indexes.empty()) {
    batch.reset();
    return newEmptyBatch();
  }
  // Indexes ascend without repeats, so a list as long as the batch must name every event.
  if (static_cast<int64_t>(indexes.size()) == batch->Count()) return batch;
  if (auto* multi = dynamic_cast<MultiEventBatch*>(batch.get())) return multi->TakeSubset(indexes);
  return std::make_unique<BatchWithEventSubset>(std::move(batch), std::move(indexes));
}

EventBatchPtr CompactBatch(EventBatchPtr batch, int64_t sizeHint) {
  if (!batch) return newEmptyBatch();
  return CompactCopy(*batch, sizeHint);
}

EventBatchPtr CompactCopy(const EventBatch& batch, int64_t sizeHint) {
  if (batch.Count() == 0) return newEmptyBatch();
  // The hint sets only the initial capacity; one that is too low costs reallocations, not lines.
  if (sizeHint <= 0) sizeHint = batch.ByteSize();
  return std::make_unique<compactedEventBatch>(batch, static_cast<size_t>(sizeHint));
}

std::vector<EventBatchPtr> DistributeEventBatch(EventBatchPtr batch, int32_t refs) {
  std::vector<EventBatchPtr> out;
  if (refs <= 0 || !batch) return out;
  // The count starts at its full value before a handle exists, so handles only ever decrement it.
  auto* shared = new distributedBatch{std::move(batch), refs};
  out.reserve(static_cast<size_t>(refs));
  for (int32_t i = 0; i < refs; ++i) out.push_back(std::make_unique<DistributedEventBatch>(shared));
  return out;
}

// --- grouping ---

eventIterator::eventIterator(std::span<const EventBatchPtr> batches) : batches_(batches) { skipEmpty(); }

// Leaves b_ either on a batch with events or at the end with n_ at 0. Get and Next rely on this to
// index without checking for null or empty batches.
void eventIterator::skipEmpty() {
  while (b_ < batches_.size()) {
    n_ = batches_[b_] ? batches_[b_]->Count() : 0;
    if (n_ > 0) return;
    ++b_;
  }
  n_ = 0;
}

bool eventIterator::Get(Event& e) const {
  if (b_ >= batches_.size()) return false;
  e = batches_[b_]->Event(e_);
  return true;
}

void eventIterator::Next() {
  if (b_ >= batches_.size()) return;
  // With batches of 2, 0 and 1 events, stepping past the first batch's event 1 makes e_ 2; b_ then
  // moves on and skipEmpty passes over the second batch to the third.
  if (++e_ < n_) return;
  ++b_;
  e_ = 0;
  skipEmpty();
}

// The iterator already stands on the group's head, so the first call does not step and later ones
// step before they read. At the end of the group it therefore rests on the next group's head, not
// yet handed out.
bool EventGroup::Next(Event& e) {
  if (done_) return false;
  if (started_) {
    it_.Next();
  } else {
    started_ = true;
  }
  if (it_.Get(e) && e.fields == fields_) return true;
  // Without this flag a further call would step the shared iterator past the next group's head,
  // and that event would be lost.
  done_ = true;
  return false;
}

}  // namespace pivra::domain

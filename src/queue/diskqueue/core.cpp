/*
 * Runs a disk-backed queue around one storage thread, which writes, reads ahead and discards in
 * loop. Producers encode batches into a gathering of their own and pass it through inbox_; the
 * thread stores it, runs its acknowledgement callbacks and lets the producer hand over the next
 * one. Stored records are read into readAhead_, Get decodes them for consumers, and an ACK comes
 * back through acks_ to free the space. mu_ guards what the threads exchange; where a producer's
 * mu is needed too, that one is taken first.
 */
#include "queue/diskqueue/core.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "queue/diskqueue/deadletter.h"
#include "queue/diskqueue/encoding.h"
#include "queue/diskqueue/import.h"
#include "rt/tasks.h"

namespace pivra::diskqueue {

namespace {

// Applies twice on a quiet queue: a lone batch waits 100 ms in the producer's gathering and 100 ms
// more among the pending writes, so it is written after about 200 ms.
constexpr auto kLinger = std::chrono::milliseconds(100);
constexpr auto kDeadLetterCheck = std::chrono::seconds(300);
// Idle gathering buffers kept for reuse.
constexpr size_t kIdleBuffers = 4;

// What a consumer gets: the record's decoded batches and the callback that
// discards the record.
class consumerBatch final : public interfaces::Batch {
 public:
  consumerBatch(std::vector<domain::EventBatchPtr> batches, std::function<void()> ack)
      : batches_(std::move(batches)), ack_(std::move(ack)) {}
  std::vector<domain::EventBatchPtr>& Batches() override { return batches_; }
  void ACK() override {
    // The exchange lets only the first call through, so a repeated ACK cannot lower pendingAcks_
    // twice.
    if (!acked_.exchange(true)) ack_();
  }

 private:
  std::vector<domain::EventBatchPtr> batches_;
  std::function<void()> ack_;
  std::atomic<bool> acked_{false};
};

}  // namespace

std::vector<uint8_t> bufferPool::Get() {
  std::lock_guard lk(mu_);
  if (idle_.empty()) return {};
  std::vector<uint8_t> b = std::move(idle_.back());
  idle_.pop_back();
  return b;
}

void bufferPool::Put(std::vector<uint8_t> buf) {
  if (buf.capacity() == 0 || buf.capacity() > maxKept_) return;
  buf.clear();
  std::lock_guard lk(mu_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(buf));
}

queueCore::queueCore(Config cfg, std::unique_ptr<Storage> storage, const rt::Context& ctx)
    : cfg_(std::move(cfg)),
      maxBatchSize_(cfg_.limits.MaxBatchSize),
      storage_(std::move(storage)),
      clock_(ctx.ClockPtr()),
      pool_(kIdleBuffers, static_cast<size_t>(maxBatchSize_) * 12 / 10),
      writer_(*storage_, maxBatchSize_, cfg_.overwrite,
              writer::Hooks{.discardedOldest = [this](uint32_t counter, uint32_t) { dropFromReadAhead(counter); },
                            .dropped = [this](int64_t n) { cfg_.metrics->DroppedBytes->Mark(n); }},
              cfg_.logger) {
  std::tie(qctx_, cancel_) = rt::WithCancel(ctx);
}

queueCore::~queueCore() { Shutdown(); }

void queueCore::Start(std::shared_ptr<interfaces::Producer> importer) {
  // Stopped at once below: the 24 hours are only a placeholder until loop calls Reset. The
  // callback clears armedFor_ because a timer that has fired must be set again even if the next
  // deadline is unchanged.
  timer_ = clock_->AfterFunc(std::chrono::hours(24), [this] {
    std::lock_guard lk(mu_);
    armedFor_.reset();  // read by the storage thread under mu_ as well
    kickLocked();
  });
  timer_->Stop();
  nextDeadLetterCheck_ = clock_->Now() + kDeadLetterCheck;
  freeSpace_.store(storage_->BytesAvailable());
  // Read here: the storage belongs to the storage thread from now on.
  const ImportLimits limits{.maxRecord = storage_->DataSectionBytes(), .maxBatch = maxBatchSize_};
  auto self = shared_from_this();
  storageThread_ = std::thread([self] { self->run(); });
  importThread_ = std::thread([self, importer = std::move(importer), limits] {
    rt::TaskScope scope("diskqueue-import");
    MigrateOldDiskQueue(self->qctx_, self->cfg_.storageDir, *importer, self->cfg_.logger, limits,
                        self->ended_.get_token());
  });
  onDone_ = rt::AfterDone(qctx_, [weak = weak_from_this()] {
    if (auto s = weak.lock()) s->Shutdown();
  });
}

// Stops the queue and joins its threads. A later call returns at once, even while the first is
// still joining. Gatherings not written by then are lost without their callbacks.
void queueCore::Shutdown() {
  {
    std::lock_guard lk(mu_);
    if (shutDown_) return;
    shutDown_ = true;
    stopping_ = true;
    kickLocked();
  }
  // Called without mu_, since cancelling can lead back here through onDone_; shutDown_ then ends
  // the nested call.
  cancel_();
  stop_.request_stop();
  const auto me = std::this_thread::get_id();
  for (std::thread* t : {&storageThread_, &importThread_}) {
    if (!t->joinable()) continue;
    // From a callback on the storage thread (or the import's own thread),
    // the thread ends by itself once it returns there.
    if (t->get_id() == me) {
      t->detach();
    } else {
      t->join();
    }
  }
}

void queueCore::run() {
  rt::TaskScope scope("diskqueue");
  Error err = loop();
  std::vector<gathering> lost;
  decltype(lingers_) lingers;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    stopping_ = true;
    lost.swap(inbox_);
    lingers.swap(lingers_);
    readAhead_.clear();
  }
  ended_.request_stop();  // no callback runs from here on
  stop_.request_stop();
  consumerCv_.notify_all();
  ackedCv_.notify_all();
  timer_.reset();
  storage_->Close();
  lost.clear();
  if (err && cfg_.fatalError) cfg_.fatalError(err);
}

// Each pass takes the waiting work under mu_ and does the disk work without it: discards first,
// since they may make room, then the write, then reading ahead. A shutdown returns no error; a
// storage error ends the queue.
Error queueCore::loop() {
  if (Error err = fillReadAhead()) return err;
  publishFreespace();
  for (;;) {
    std::vector<uint32_t> acks;
    std::vector<gathering> accepted;
    std::vector<linger> due;
    rt::Time now;
    {
      std::unique_lock lk(mu_);
      rt::WaitPoint wp("disk queue idle");
      cv_.wait(lk, [this] { return kick_ || stopping_; });
      if (stopping_) return {};
      kick_ = false;
      acks.swap(acks_);
      // Keeps WaitAcknowledged waiting while acks_ is already empty but its records are not yet
      // discarded.
      acking_ = !acks.empty();
      // While full_ is set, requests stay in the inbox and their producers count as in flight,
      // until handleAcks clears it.
      if (!full_) accepted.swap(inbox_);
      now = clock_->Now();
      while (!lingers_.empty() && lingers_.top().deadline <= now) {
        due.push_back(lingers_.top());
        lingers_.pop();
      }
    }

    if (!acks.empty()) {
      Error err = handleAcks(acks);
      {
        std::lock_guard lk(mu_);
        acking_ = false;
        kickLocked();  // publish requests may be taken again
      }
      ackedCv_.notify_all();
      if (err) return err;
    }
    for (const linger& l : due) lingerFired(l);
    for (gathering& g : accepted) {
      cfg_.logger.Trace()
          .Uint("len(batch)", g.buf.size())
          .Uint("len(pendingWrites)", writer_.PendingCount())
          .Msg("Received publish request");
      cfg_.metrics->PublishedBytes->Mark(g.originalSize);
      cfg_.metrics->PublishedEvents->Mark(g.events);
      const bool full = g.full;
      writer_.Add(std::move(g));
      // With a maximum of 1000, pending sizes of 400 and 500 wait for the linger; a further 200
      // makes 1100 and is written in this pass. Only the first pending gathering sets the linger,
      // so later ones do not postpone the write.
      if (writer_.PendingSize() > maxBatchSize_ || full) {
        writeAt_ = now;
      } else if (writer_.PendingCount() == 1 && !writeAt_) {
        writeAt_ = now + kLinger;
      }
    }
    if (writeAt_ && *writeAt_ <= now) {
      writeAt_.reset();
      auto stored = writer_.Write(full_);
      if (!stored) return stored.error();
      cfg_.logger.Debug().Int("usedBytes", storage_->BytesUsed()).Bool("full", full_).Msg(
          "Count of bytes after writing to disk");
      complete(*stored);
    }
    if (Error err = fillReadAhead()) return err;
    if (now >= nextDeadLetterCheck_) {
      nextDeadLetterCheck_ = now + kDeadLetterCheck;
      const std::string dir = cfg_.storageDir + "/deadletter";
      if (int64_t n = CountDeadLetters(dir); n > 0) {
        cfg_.logger.Warn().Str("path", dir).Int("count", n).Msg(
            "The disk queue contains deadletter files (disk queue data that could not be processed). To get rid of "
            "this warning, remove the deadletter files.");
      }
    }
    publishFreespace();

    // One timer for every deadline: the write, the producers' lingers and
    // the dead-letter check.
    rt::Time next = nextDeadLetterCheck_;
    if (writeAt_) next = std::min(next, *writeAt_);
    bool rearm = false;
    {
      std::lock_guard lk(mu_);
      if (!lingers_.empty()) next = std::min(next, lingers_.top().deadline);
      rearm = armedFor_ != next;
      armedFor_ = next;
    }
    if (rearm) timer_->Reset(std::max(next - clock_->Now(), rt::Duration::zero()));
  }
}

// Adds a batch to the producer's gathering. True means accepted, not stored, which the ack
// callback reports. On false this batch is left out, though earlier ones may have been handed
// over. publishMu keeps other calls for the producer out while a wait releases p.mu.
bool queueCore::Publish(producerState& p, const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc ack) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
  }
  const int64_t encoded = CalculateEncodedSize(*batch);
  const int64_t size = batch->ByteSize();
  std::lock_guard publishing(p.publishMu);
  // Registered before p.mu is locked: if the context is already cancelled, the callback runs
  // inside the constructor and takes p.mu itself. Declared before lk, it is also destroyed after
  // lk has unlocked, so waiting for a running callback cannot deadlock.
  std::stop_callback onCancel(ctx.StopToken(), [&p] {
    std::lock_guard g(p.mu);
    p.cv.notify_all();
  });
  std::unique_lock lk(p.mu);
  if (size > maxBatchSize_) {
    // Stored as a record of its own, after what was gathered before it.
    if (!handOver(p, lk, ctx, true) || !waitIdle(p, lk, ctx)) return false;
    append(p, *batch, encoded, size, std::move(ack));
    pushCur(p, true);
    return true;
  }
  // A gathering of 800 with a maximum of 1000 cannot take 300 more, so it goes first and the batch
  // starts a new one; 200 would still fit.
  if (!p.curEmpty() && p.cur.originalSize + size > maxBatchSize_ && !handOver(p, lk, ctx, true)) return false;
  const bool first = p.curEmpty();
  append(p, *batch, encoded, size, std::move(ack));
  if (first && !p.curEmpty()) armLinger(p);
  return true;
}

// Waits until the producer's previous gathering is stored. p.mu is released meanwhile, so callers
// must look at p.cur again. A cancelled context gives false, as does a shutdown with a gathering
// still in flight.
bool queueCore::waitIdle(producerState& p, std::unique_lock<std::mutex>& lk, const rt::Context& ctx) {
  rt::WaitPoint wp("disk queue producer waits for its previous write");
  p.cv.wait(lk, stop_.get_token(), [&] { return !p.inFlight || ctx.Done(); });
  return !p.inFlight && !ctx.Done();
}

bool queueCore::handOver(producerState& p, std::unique_lock<std::mutex>& lk, const rt::Context& ctx, bool full) {
  if (p.curEmpty()) return true;
  if (!waitIdle(p, lk, ctx)) return false;
  // The storage thread may have handed it over meanwhile (its linger ran out).
  if (!p.curEmpty()) pushCur(p, full);
  return true;
}

void queueCore::append(producerState& p, const domain::EventBatch& batch, int64_t encoded, int64_t size,
                       domain::AckFunc ack) {
  std::vector<uint8_t>& buf = p.cur.buf;
  if (encoded > 0) {
    if (buf.capacity() == 0) buf = pool_.Get();
    const size_t need = buf.size() + static_cast<size_t>(encoded);
    if (buf.capacity() < need) buf.reserve(std::max(need, buf.capacity() * 2));
    EncodeBatch(buf, batch);
    // Taken back later by the buffer's size, so the encoder must append exactly the computed
    // number of bytes.
    held_ += encoded;
  }
  p.cur.originalSize += size;
  p.cur.events += batch.Count();
  if (ack) {
    p.cur.acks.push_back(std::move(ack));
    unstored_.fetch_add(1);
  }
}

// Hands the gathering to the storage thread; p.mu must be held and nothing may be in flight. The
// new seq voids the linger armed for this gathering.
void queueCore::pushCur(producerState& p, bool full) {
  gathering g = std::move(p.cur);
  p.cur = gathering{};
  g.full = full;
  g.producer = p.shared_from_this();
  p.seq++;
  p.inFlight = true;
  p.due = false;
  std::unique_lock lk(mu_);
  if (stopping_) {
    held_ -= static_cast<int64_t>(g.buf.size());
    unstored_ -= static_cast<int64_t>(g.acks.size());
    lk.unlock();
    return;  // lost with the queue, callbacks uncalled
  }
  inbox_.push_back(std::move(g));
  kickLocked();
}

void queueCore::armLinger(producerState& p) {
  const rt::Time deadline = clock_->Now() + kLinger;
  std::lock_guard lk(mu_);
  if (stopping_) return;
  const bool first = lingers_.empty() || deadline < lingers_.top().deadline;
  lingers_.push(linger{deadline, p.shared_from_this(), p.seq});
  if (first) kickLocked();
}

void queueCore::lingerFired(const linger& l) {
  producerState& p = *l.producer;
  std::lock_guard lk(p.mu);
  // The gathering this linger was armed for has already been handed over; a newer one has a linger
  // of its own.
  if (p.seq != l.seq || p.curEmpty()) return;
  if (p.inFlight) {
    p.due = true;  // handed over as soon as the one in flight is stored
    return;
  }
  pushCur(p, false);
}

// Follows up a write on the storage thread, so a slow acknowledgement callback holds up all disk
// work. The callbacks run with neither mutex held.
void queueCore::complete(std::vector<gathering>& stored) {
  for (gathering& g : stored) {
    held_ -= static_cast<int64_t>(g.buf.size());
    if (g.producer) {
      producerState& p = *g.producer;
      std::lock_guard lk(p.mu);
      p.inFlight = false;
      if (p.due && !p.curEmpty()) {
        pushCur(p, false);
      } else {
        p.due = false;
      }
      p.cv.notify_all();
    }
    for (domain::AckFunc& a : g.acks) a();
    const auto n = static_cast<int64_t>(g.acks.size());
    // fetch_sub returns the old value, so equality means the count has just reached zero, as in 3
    // minus 3. Notifying under mu_ keeps a waiter from missing it between its check and its sleep.
    if (n > 0 && unstored_.fetch_sub(n) == n) {
      std::lock_guard lk(mu_);
      ackedCv_.notify_all();
    }
    pool_.Put(std::move(g.buf));
  }
}

Error queueCore::handleAcks(const std::vector<uint32_t>& counters) {
  for (uint32_t c : counters) {
    const Discarded d = storage_->Discard(c);
    int64_t pending = 0;
    {
      std::lock_guard lk(mu_);
      pending = --pendingAcks_;
    }
    cfg_.logger.Debug()
        .Int("usedBytes", storage_->BytesUsed())
        .Uint("counter", c)
        .Int("pendingAcks", pending)
        .Uint("discardedBytes", d.dataLength)
        .Msg("Received acknowledgement from consumer. Discarding data from disk.");
  }
  if (Error err = storage_->Commit()) {
    return WrapWithMessage(err, fmt::format("could not discard data {}: {}", counters.back(), err));
  }
  // Gatherings held back by the full disk are tried again now that records are gone. This has to
  // be tested before full_ is cleared.
  if (writer_.Pending() && full_) writeAt_ = clock_->Now();
  full_ = false;
  return {};
}

// Tops up readAhead_ to the configured number of records. The disk is read without mu_; only this
// thread adds entries, so the size checked can only shrink meanwhile.
Error queueCore::fillReadAhead() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (static_cast<int64_t>(readAhead_.size()) >= cfg_.readAhead || stopping_) return {};
    }
    ListedRecord rec;
    if (storage_->List(readCounter_, std::span(&rec, 1)) == 0) return {};
    auto data = storage_->ReadData(rec.counter);
    if (!data) return WrapWithMessage(data.error(), fmt::format("could not read data from disk: {}", data.error()));
    readCounter_ = rec.counter;
    cfg_.logger.Trace().Uint("counter", rec.counter).Msg("Prereading data from disk");
    {
      std::lock_guard lk(mu_);
      readAhead_.push_back(readBatch{rec.counter, std::move(*data)});
    }
    consumerCv_.notify_one();
  }
}

void queueCore::dropFromReadAhead(uint32_t counter) {
  std::lock_guard lk(mu_);
  // The discarded record is the oldest, so it can only be at the front. If a consumer has already
  // taken it, the front has another counter and stays.
  if (readAhead_.empty() || readAhead_.front().counter != counter) return;
  readAhead_.pop_front();
  cfg_.logger.Trace().Uint("counter", counter).Msg(
      "Discarded batch from read ahead cache since it was discarded from storage.");
}

void queueCore::publishFreespace() {
  const int64_t available = storage_->BytesAvailable();
  freeSpace_.store(available);
  cfg_.metrics->UsedBytes->Update(storage_->BytesUsed());
  // Encoded bytes still in memory count as used: 1000 available with 300 held leave 700. Waiters
  // are notified only when this figure has grown.
  const int64_t free = available - held_.load();
  if (lastFree_ >= 0 && free > lastFree_) freed_->Notify();
  lastFree_ = free;
}

void queueCore::ack(uint32_t counter) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  acks_.push_back(counter);
  kickLocked();
}

// Returns the next record decoded, or null when the context is cancelled and no record is ready; a
// ready one is delivered even then.
std::unique_ptr<interfaces::Batch> queueCore::Get(const rt::Context& ctx) {
  readBatch rb;
  int64_t pending = 0;
  {
    std::unique_lock lk(mu_);
    rt::WaitPoint wp("disk queue consumer waits for a record");
    // A stopped queue leaves its consumers waiting for their context.
    consumerCv_.wait(lk, ctx.StopToken(), [this] { return !stopped_ && !readAhead_.empty(); });
    if (stopped_ || readAhead_.empty()) return nullptr;
    rb = std::move(readAhead_.front());
    readAhead_.pop_front();
    pending = ++pendingAcks_;
    kickLocked();
  }
  cfg_.logger.Trace().Msg("Received consume request");
  cfg_.logger.Debug()
      .Uint("counter", rb.counter)
      .Uint("len(batch)", rb.buf.size())
      .Int("pendingAcks", pending)
      .Msg("Consumer received data");

  std::vector<domain::EventBatchPtr> batches;
  std::span<const uint8_t> rest = rb.buf;
  // A record holds encoded batches back to back, and each round decodes one and moves rest behind
  // it. If the third of three cannot be decoded, two are delivered and the bytes from the third on
  // go to the dead-letter file.
  for (;;) {
    DecodeResult r = DecodeBatch(rest);
    if (r.err == ErrEOF) break;
    if (r.err) {
      const std::string dir = cfg_.storageDir + "/deadletter";
      auto file = WriteDeadLetter(dir, clock_->Now(), rest);
      if (file) {
        pivralog::L().Error().Err(r.err).Str("deadLetterFile", *file).Msg(
            "Could not decode event batch. Wrote deadletter file containing the invalid content.");
      } else {
        pivralog::L()
            .Error()
            .Err(r.err)
            .Str("writeDeadLetterError", file.error().Message())
            .Str("deadLetterPath", dir)
            .Msg("Could not decode event batch and could not write deadletter file.");
      }
      break;
    }
    batches.push_back(std::move(r.batch));
    rest = r.rest;
  }
  std::function<void()> ackFn = [weak = weak_from_this(), counter = rb.counter] {
    if (auto self = weak.lock()) self->ack(counter);
  };
  if (batches.empty()) {
    // Nothing to deliver: the record goes at once, and the batch's own ACK
    // has nothing left to do.
    ackFn();
    ackFn = [] {};
  }
  return std::make_unique<consumerBatch>(std::move(batches), std::move(ackFn));
}

// Waits until gathered batches with callbacks are stored and received ACKs are processed, or until
// the context or the queue ends. Records a consumer still holds without an ACK are not waited for.
void queueCore::WaitAcknowledged(const rt::Context& ctx) {
  std::unique_lock lk(mu_);
  ackedCv_.wait(lk, ctx.StopToken(),
                [this] { return (acks_.empty() && !acking_ && unstored_.load() == 0) || stopped_; });
}

}  // namespace pivra::diskqueue

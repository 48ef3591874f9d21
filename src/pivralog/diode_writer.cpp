#include "pivralog/diode_writer.h"

#include <algorithm>

#include "rt/tasks.h"

namespace pivra::pivralog {

namespace {

using Bucket = detail::LineDiode::Bucket;
using Spare = detail::SpareLine;

Spare ToSpare(detail::LineDiode::BucketPtr b) {
  char* bytes = b->data.data();
  size_t capacity = b->data.capacity();
  return Spare{b.release(), bytes, capacity};
}

// Each logging thread keeps a few line buffers of its own, so that a line
// normally touches no shared lock: it takes a buffer from here and puts back
// the one the diode hands back when it displaces an unread line. Buffers
// come from and go to a writer's pool in batches. They belong to no writer,
// so a thread may carry them from one writer to another, and the end of a
// writer does not concern them.
//
// Plain data with a constant initialiser, so that the hot path reads it with
// no initialisation check. The reaper, armed when the thread first keeps
// buffers, frees them when the thread ends; a thread still logging after
// that (from another thread-local destructor) goes to the pool each time.
struct LocalBuffers {
  static constexpr uint32_t kCap = 64;
  static constexpr uint32_t kBatch = 32;
  enum State : uint8_t { kUnused, kLive, kGone };
  Spare bufs[kCap];  // a stack: the last is used next
  uint32_t n;
  State state;
};
constinit thread_local LocalBuffers tlBuffers{};

struct LocalBuffersReaper {
  bool armed = false;
  ~LocalBuffersReaper() {
    LocalBuffers& l = tlBuffers;
    while (l.n > 0) delete l.bufs[--l.n].bucket;
    l.state = LocalBuffers::kGone;
  }
};
thread_local LocalBuffersReaper tlReaper;

// Whether this thread may keep buffers in tlBuffers.
bool LocalUsable() {
  LocalBuffers& l = tlBuffers;
  if (l.state == LocalBuffers::kLive) [[likely]] return true;
  if (l.state == LocalBuffers::kGone) return false;
  tlReaper.armed = true;  // the first use registers its destructor
  l.state = LocalBuffers::kLive;
  return true;
}

// A buffer's cache lines were last held by another core (the poller read
// them, or another thread wrote them), and taking them back for writing
// costs about as much as the rest of a line. So each line asks for those of
// the buffer kAhead lines on, and the wait overlaps with the logger's work;
// one line ahead is not enough time. `bytes` is what that line will likely
// need.
constexpr uint32_t kAhead = 2;

void Warm(const Spare& s, size_t bytes) {
  const auto* bucket = reinterpret_cast<const char*>(s.bucket);
  diodes::detail::PrefetchForWrite(bucket);
  diodes::detail::PrefetchForWrite(bucket + sizeof(Bucket) - 1);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(s.bytes);
  const uintptr_t end = begin + std::min(bytes, s.capacity) + 1;  // and the NUL
  for (uintptr_t p = begin & ~uintptr_t{63}; p < end; p += 64) {
    diodes::detail::PrefetchForWrite(reinterpret_cast<const void*>(p));
  }
}

}  // namespace

DiodeWriter::Pool::~Pool() {
  for (const Spare& s : free_) delete s.bucket;
}

size_t DiodeWriter::Pool::Take(Spare* out, size_t max) {
  std::lock_guard lock(mu_);
  const size_t n = std::min(max, free_.size());
  // The most recently returned come out last, to be used first.
  std::copy(free_.end() - static_cast<ptrdiff_t>(n), free_.end(), out);
  free_.resize(free_.size() - n);
  return n;
}

void DiodeWriter::Pool::Put(const Spare* in, size_t n) {
  size_t kept = 0;
  {
    std::lock_guard lock(mu_);
    kept = std::min(n, kMaxBuffers - free_.size());
    free_.insert(free_.end(), in, in + kept);
  }
  for (size_t i = kept; i < n; i++) delete in[i].bucket;  // outside the lock
}

DiodeWriter::DiodeWriter(std::shared_ptr<Ring> ring, Logger reporter)
    : ringSize_(ring->Size()),
      ring_(std::move(ring)),
      diode_(kDiodeSlots,
             [this](uint64_t missed) {
               discarded_.fetch_add(missed, std::memory_order_relaxed);
               diodeFull_.store(true, std::memory_order_relaxed);
             }),
      reporter_(std::move(reporter)) {}

DiodeWriter::~DiodeWriter() { Stop(); }

DiodeWriter::Buffer DiodeWriter::TakeBuffer() {
  LocalBuffers& l = tlBuffers;
  if (l.n > 0) [[likely]] return Buffer(l.bufs[--l.n].bucket);
  Spare s;
  if (pool_.Take(&s, 1) == 1) return Buffer(s.bucket);
  return std::make_unique<Bucket>();
}

void DiodeWriter::PrepareNext(size_t lineSize) {
  LocalBuffers& l = tlBuffers;
  if (l.n < kAhead && LocalUsable()) {
    // One lock for a batch, put beneath what is left: that is warm already
    // and goes first.
    Spare left[kAhead];
    const uint32_t had = l.n;
    std::copy(l.bufs, l.bufs + had, left);
    const auto got = static_cast<uint32_t>(pool_.Take(l.bufs, LocalBuffers::kBatch));
    std::copy(left, left + had, l.bufs + got);
    l.n = got + had;
  }
  // The buffer after next: ready by the time it is used.
  if (l.n >= kAhead) Warm(l.bufs[l.n - kAhead], lineSize);
}

void DiodeWriter::KeepBuffer(Buffer b) {
  if (b->data.capacity() > kMaxPooledCapacity) return;
  Spare s = ToSpare(std::move(b));
  if (!LocalUsable()) {
    pool_.Put(&s, 1);
    return;
  }
  LocalBuffers& l = tlBuffers;
  if (l.n == LocalBuffers::kCap) {
    // Hand the oldest batch to the pool.
    pool_.Put(l.bufs, LocalBuffers::kBatch);
    std::copy(l.bufs + LocalBuffers::kBatch, l.bufs + l.n, l.bufs);
    l.n -= LocalBuffers::kBatch;
  }
  // Below the next ones, which are warm already.
  const uint32_t at = l.n >= kAhead - 1 ? l.n - (kAhead - 1) : 0;
  std::copy_backward(l.bufs + at, l.bufs + l.n, l.bufs + l.n + 1);
  l.bufs[at] = s;
  l.n++;
}

void DiodeWriter::WriteLevel(Level, std::string_view line) {
  if (line.size() >= ringSize_) {
    discarded_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Buffer b = TakeBuffer();
  b->data.assign(line);
  // A displaced line was lost (the poller counts it); its buffer is reused.
  if (Buffer displaced = diode_.Set(std::move(b))) KeepBuffer(std::move(displaced));
  // Sequentially consistent, after Set: see SleepWhileEmpty.
  if (pollerState_.load(std::memory_order_seq_cst) == kAsleep) [[unlikely]] WakePoller();
  PrepareNext(line.size());
}

void DiodeWriter::WakePoller() {
  uint32_t asleep = kAsleep;
  // Of the writers that found it asleep, one wakes it.
  if (pollerState_.compare_exchange_strong(asleep, kPolling)) pollerState_.notify_one();
}

// Announces the sleep before looking at the diode, and writers look at the
// announcement after their Set (both sequentially consistent): so either
// this finds their line or they find the poller asleep and wake it.
void DiodeWriter::SleepWhileEmpty() {
  uint32_t polling = kPolling;
  if (!pollerState_.compare_exchange_strong(polling, kAsleep)) return;  // stopping
  if (!diode_.Empty()) {
    uint32_t asleep = kAsleep;
    pollerState_.compare_exchange_strong(asleep, kPolling);  // unless a writer or Stop was first
    return;
  }
  rt::WaitPoint wp("log line");
  pollerState_.wait(kAsleep);
}

void DiodeWriter::Start() {
  poller_ = std::jthread([this](std::stop_token st) { PollLoop(st); });
  reporterThread_ = std::jthread([this](std::stop_token st) { ReportLoop(st); });
}

void DiodeWriter::Stop() {
  for (std::jthread* t : {&poller_, &reporterThread_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
}

size_t DiodeWriter::PollOnce() {
  Buffer item = diode_.TryNext();
  if (!item) return 0;
  size_t count = 1;
  uint64_t refused = 0;
  ring_->LockForWrite([&](Ring::Writer& w) {
    while (item) {
      count++;
      if (!w.Write(item->data)) refused++;
      // Not emptied: the next line replaces its bytes anyway, and a write
      // here would only take its lines further from the logging threads.
      if (item->data.capacity() <= kMaxPooledCapacity) {
        kept_.push_back(ToSpare(std::move(item)));
        // Writers that outrun the poller keep a pass going for as long as
        // they write; meanwhile they need these buffers back.
        if (kept_.size() == kReturnEvery) ReturnKept();
      }
      item = diode_.TryNext();
    }
  });
  if (refused != 0) discarded_.fetch_add(refused, std::memory_order_relaxed);
  UpdatePollInterval(static_cast<double>(count) / static_cast<double>(kDiodeSlots));
  ReturnKept();
  return count - 1;
}

void DiodeWriter::ReturnKept() {
  pool_.Put(kept_.data(), kept_.size());
  kept_.clear();
}

void DiodeWriter::UpdatePollInterval(double ratio) {
  int64_t interval = pollInterval_.load(std::memory_order_relaxed);
  if (diodeFull_.exchange(false, std::memory_order_relaxed)) {
    reporter_.Debug().Msg("Debug logging diode was full.");
    interval /= 2;
  } else if (ratio > 0.5) {
    interval /= 2;
  } else if (ratio < 0.1) {
    interval = interval * 110 / 100;
  } else {
    return;
  }
  interval = std::clamp(interval, kMinPollInterval.count(), kMaxPollInterval.count());
  pollInterval_.store(interval, std::memory_order_relaxed);
}

void DiodeWriter::ReportDiscarded() {
  uint64_t n = discarded_.exchange(0, std::memory_order_relaxed);
  if (n == 0) return;
  reporter_.Debug().Uint("discarded", n).Msg("Messages have been discarded in the debug logging module.");
}

void DiodeWriter::PollLoop(std::stop_token st) {
  rt::TaskScope task("log-poller");
  // Ends a sleep on an empty diode, and keeps the poller from starting one.
  std::stop_callback wake(st, [this] {
    pollerState_.store(kStopping);
    pollerState_.notify_one();
  });
  while (!st.stop_requested()) {
    auto start = std::chrono::steady_clock::now();
    if (PollOnce() == 0) {
      // Nothing came during the interval: rather than look again every few
      // milliseconds, wait for the next line.
      SleepWhileEmpty();
      continue;
    }
    std::unique_lock lock(waitMu_);
    wake_.wait_until(lock, st, start + PollInterval(), [] { return false; });
  }
}

void DiodeWriter::ReportLoop(std::stop_token st) {
  auto next = std::chrono::steady_clock::now();
  while (!st.stop_requested()) {
    next += std::chrono::seconds(1);
    {
      std::unique_lock lock(waitMu_);
      if (wake_.wait_until(lock, st, next, [] { return false; }) || st.stop_requested()) return;
    }
    ReportDiscarded();
  }
}

std::shared_ptr<DiodeWriter> NewDiodeWriter(std::shared_ptr<Ring> ring, Logger reporter) {
  auto w = std::make_shared<DiodeWriter>(std::move(ring), std::move(reporter));
  w->Start();
  return w;
}

}  // namespace pivra::pivralog

#include "pivralog/diode_writer.h"

#include <algorithm>

namespace pivra::pivralog {

DiodeWriter::Buffer DiodeWriter::Pool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Buffer b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique<std::string>();
}

void DiodeWriter::Pool::PutAll(std::vector<Buffer>& bufs) {
  {
    std::lock_guard lock(mu_);
    for (Buffer& b : bufs) {
      if (free_.size() == kMaxBuffers) break;
      free_.push_back(std::move(b));
    }
  }
  bufs.clear();  // frees whatever did not fit, outside the lock
}

DiodeWriter::DiodeWriter(std::shared_ptr<Ring> ring, Logger reporter)
    : ring_(std::move(ring)),
      reporter_(std::move(reporter)),
      diode_(kDiodeSlots, [this](uint64_t missed) {
        discarded_.fetch_add(missed, std::memory_order_relaxed);
        diodeFull_.store(true, std::memory_order_relaxed);
      }) {}

DiodeWriter::~DiodeWriter() { Stop(); }

void DiodeWriter::WriteLevel(Level, std::string_view line) {
  if (line.size() >= ring_->Size()) {
    discarded_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Buffer b = pool_.Get();
  b->assign(line);
  diode_.Set(std::move(b));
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
  std::optional<Buffer> item = diode_.TryNext();
  if (!item) return 0;
  size_t count = 1;
  uint64_t refused = 0;
  ring_->LockForWrite([&](Ring::Writer& w) {
    while (item) {
      count++;
      Buffer b = std::move(*item);
      if (!w.Write(*b)) refused++;
      if (b->capacity() <= kMaxPooledCapacity) {
        b->clear();
        kept_.push_back(std::move(b));
      }
      item = diode_.TryNext();
    }
  });
  if (refused != 0) discarded_.fetch_add(refused, std::memory_order_relaxed);
  UpdatePollInterval(static_cast<double>(count) / static_cast<double>(kDiodeSlots));
  pool_.PutAll(kept_);
  return count - 1;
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
  while (!st.stop_requested()) {
    auto start = std::chrono::steady_clock::now();
    PollOnce();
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

/*
 * Keeps a bounded, recency-weighted reservoir of integers and computes statistics from a copy of
 * it. Every write goes through UpdateMany, which gives each value a random priority and keeps the
 * highest in a heap whose root is the next to go. Snapshot copies the values under the lock, and
 * the SampleSnapshot constructor sorts them after its release, so a reader holds up writers only
 * for the copy.
 */
#include "metrics/sample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>

namespace pivra::metrics {

SampleSnapshot::SampleSnapshot(int64_t count, std::vector<int64_t> values)
    : count_(count), values_(std::move(values)) {
  // Min, Max and Percentile read by position, so they depend on this order.
  std::sort(values_.begin(), values_.end());
}

int64_t SampleSnapshot::Min() const { return values_.empty() ? 0 : values_.front(); }

int64_t SampleSnapshot::Max() const { return values_.empty() ? 0 : values_.back(); }

double SampleSnapshot::Mean() const {
  if (values_.empty()) return 0;
  double sum = 0;
  for (int64_t v : values_) sum += static_cast<double>(v);
  return sum / static_cast<double>(values_.size());
}

double SampleSnapshot::StdDev() const {
  if (values_.empty()) return 0;
  const double m = Mean();
  double sum = 0;
  for (int64_t v : values_) {
    const double d = static_cast<double>(v) - m;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(values_.size()));
}

double SampleSnapshot::Percentile(double p) const {
  const size_t n = values_.size();
  if (n == 0) return 0;
  // For 10, 20, 30, 40 and p = 0.5, pos is 2.5 and i is 2, so the result lies halfway between 20
  // and 30: 25. For p = 0.99, pos is 4.95, past n, which gives 40.
  const double pos = p * static_cast<double>(n + 1);
  if (pos < 1) return static_cast<double>(values_.front());
  if (pos >= static_cast<double>(n)) return static_cast<double>(values_.back());
  const auto i = static_cast<size_t>(pos);  // 1 <= i < n
  const double lower = static_cast<double>(values_[i - 1]);
  const double upper = static_cast<double>(values_[i]);
  return lower + (pos - std::floor(pos)) * (upper - lower);
}

std::vector<double> SampleSnapshot::Percentiles(std::span<const double> ps) const {
  std::vector<double> out;
  out.reserve(ps.size());
  for (double p : ps) out.push_back(Percentile(p));
  return out;
}

namespace {

constexpr rt::Duration kRescaleEvery = std::chrono::hours(1);

uint64_t Seed() {
  static std::atomic<uint64_t> next{std::random_device{}() | (uint64_t{std::random_device{}()} << 32)};
  return next.fetch_add(0x9e3779b97f4a7c15, std::memory_order_relaxed);
}

// splitmix64: cheap and good enough to draw priorities.
uint64_t NextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// Uniform in (0, 1]: never zero, so a priority is never infinite.
double UnitInterval(uint64_t& state) {
  // The top 53 bits plus one give 1 to 2^53, all exact in a double; scaling by 2^-53 maps them to
  // 2^-53 up to 1.
  return static_cast<double>((NextRandom(state) >> 11) + 1) * 0x1.0p-53;
}

}  // namespace

// The initialisers rely on the declaration order of the members: clock_ is set before landmark_
// reads it, and landmark_ before nextRescale_.
ExpDecaySample::ExpDecaySample(std::shared_ptr<const rt::Clock> clock, size_t reservoirSize, double alpha)
    : clock_(std::move(clock)),
      size_(reservoirSize),
      alpha_(alpha),
      landmark_(clock_->Now()),
      nextRescale_(landmark_ + kRescaleEvery),
      rng_(Seed()) {
  heap_.reserve(size_);
}

void ExpDecaySample::Update(int64_t v) { UpdateMany(std::span<const int64_t>(&v, 1)); }

void ExpDecaySample::UpdateMany(std::span<const int64_t> values) {
  if (values.empty()) return;
  const rt::Time now = clock_->Now();
  std::lock_guard lk(mu_);
  // Counts refused values too, so the count can exceed the number held.
  count_ += static_cast<int64_t>(values.size());
  if (now >= nextRescale_) {
    // Moving the landmark scales every priority by the same factor, which
    // keeps the heap order; rescaling before the new priority is computed
    // keeps it finite after a long pause.
    const double f = std::exp(-alpha_ * std::chrono::duration<double>(now - landmark_).count());
    // After a long pause f may underflow to 0. The old items then tie at 0 and give way to new
    // ones, whose priorities are at least 1 since the age restarts at 0.
    for (Item& it : heap_) it.priority *= f;
    landmark_ = now;
    nextRescale_ = now + kRescaleEvery;
  }
  const double age = std::chrono::duration<double>(now - landmark_).count();
  // Shared by the whole batch; only the random divisor differs. With alpha 0.015 and an age of 60
  // seconds it is about 2.46, so a draw of 0.5 gives priority 4.92.
  const double weight = std::exp(alpha_ * age);
  // std::*_heap keep the largest first; inverted, the root is the value to drop.
  const auto minFirst = [](const Item& a, const Item& b) { return a.priority > b.priority; };
  for (int64_t v : values) {
    const Item item{weight / UnitInterval(rng_), v};
    // With a size of 0 both branches fail, so front() is not read on an empty heap.
    if (heap_.size() < size_) {
      heap_.push_back(item);
      std::push_heap(heap_.begin(), heap_.end(), minFirst);
    } else if (size_ > 0 && item.priority > heap_.front().priority) {
      // Moves the root to the back, where the new item overwrites it before being sifted into
      // place.
      std::pop_heap(heap_.begin(), heap_.end(), minFirst);
      heap_.back() = item;
      std::push_heap(heap_.begin(), heap_.end(), minFirst);
    }
  }
}

int64_t ExpDecaySample::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

SampleSnapshot ExpDecaySample::Snapshot() const {
  std::vector<int64_t> values;
  int64_t count;
  {
    std::lock_guard lk(mu_);
    count = count_;
    values.reserve(heap_.size());
    for (const Item& it : heap_) values.push_back(it.value);
  }
  return SampleSnapshot(count, std::move(values));
}

}  // namespace pivra::metrics

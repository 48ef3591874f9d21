/*
 * Counts descriptors against a fixed budget under one mutex; whatever Take or Force returns has to
 * come back through Give in the same amount, or held_ drifts.
 */
#include "sources/journald/share.h"

#include <algorithm>

#include "rt/limits.h"

namespace pivra::journald {

FileShare::FileShare(int64_t capacity) : capacity_(std::max<int64_t>(capacity, 1)) {}

void FileShare::Join() {
  std::lock_guard lk(mu_);
  sources_++;
}

void FileShare::Leave() {
  std::lock_guard lk(mu_);
  sources_--;
}

// The caller holds mu_. The inner max avoids a division by zero before any Join.
int64_t FileShare::partLocked() const { return std::max<int64_t>(capacity_ / std::max<int64_t>(sources_, 1), 1); }

int64_t FileShare::Part() const {
  std::lock_guard lk(mu_);
  return partLocked();
}

int64_t FileShare::Take(int64_t want, int64_t held) {
  std::lock_guard lk(mu_);
  // With capacity 100, three sources, held 30, want 10 and held_ 95 this is min(10, 33 - 30, 5) =
  // 3. A term turns negative when Force went past a limit, hence the floor of 0.
  const int64_t n = std::max<int64_t>(std::min({want, partLocked() - held, capacity_ - held_}), 0);
  held_ += n;
  return n;
}

int64_t FileShare::Force(int64_t n) {
  std::lock_guard lk(mu_);
  held_ += n;
  return n;
}

void FileShare::Give(int64_t n) {
  std::lock_guard lk(mu_);
  held_ -= n;
}

int64_t FileShare::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

void FileShare::OutOfDescriptors(const pivralog::Logger& log, const Error& err, rt::Time now) {
  outOfDescriptors_.Note(log, err, now);
}

std::shared_ptr<FileShare> FileShare::Process() {
  // Never destroyed: sources may give their descriptors back while the
  // process exits.
  static auto* share = new std::shared_ptr<FileShare>(
      std::make_shared<FileShare>(static_cast<int64_t>(rt::CurrentDescriptorBudget().journalFiles)));
  return *share;
}

}  // namespace pivra::journald

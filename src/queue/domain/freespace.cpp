#include "queue/domain/freespace.h"

#include <utility>

namespace pivra::queue {

namespace {

// Takes its function out of the list when the holder lets go; the list is
// kept alive by the registration, so the order of the two ends does not
// matter.
class registration {
 public:
  using List = std::list<std::function<void()>>;
  registration(std::shared_ptr<FreespaceListeners> owner, std::mutex& mu, List& fns, List::iterator it)
      : owner_(std::move(owner)), mu_(mu), fns_(fns), it_(it) {}
  ~registration() {
    std::lock_guard lk(mu_);
    fns_.erase(it_);
  }
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;

 private:
  const std::shared_ptr<FreespaceListeners> owner_;  // keeps mu_ and fns_ alive
  std::mutex& mu_;
  List& fns_;
  const List::iterator it_;
};

}  // namespace

std::shared_ptr<void> FreespaceListeners::Add(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  auto it = fns_.insert(fns_.end(), std::move(fn));
  return std::make_shared<registration>(shared_from_this(), mu_, fns_, it);
}

void FreespaceListeners::Notify() {
  std::lock_guard lk(mu_);
  for (auto& fn : fns_) fn();
}

}  // namespace pivra::queue

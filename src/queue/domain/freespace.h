// Who is told that a queue's free space grew on its own: the scheduler that
// holds sources back while the queue is full registers a wake-up here, and
// the queue rings it when its workers give back what they took.
//
// Thread-safety: Add, Notify and dropping a registration from any thread. A
// function runs under the object's lock, so it must be short and must not
// block; once its registration is gone it never runs again.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace pivra::queue {

class FreespaceListeners : public std::enable_shared_from_this<FreespaceListeners> {
 public:
  // Registers fn for as long as the returned handle lives.
  std::shared_ptr<void> Add(std::function<void()> fn);
  // Calls every registered function.
  void Notify();

 private:
  std::mutex mu_;
  std::list<std::function<void()>> fns_;  // guarded by mu_
};

}  // namespace pivra::queue

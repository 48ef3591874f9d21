#include "rt/executor.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pivra::rt {
namespace detail {

namespace {
// The executor whose worker this thread is, if any.
constinit thread_local const ExecutorCore* currentExecutor = nullptr;
}  // namespace

struct ExecutorCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Executor::Work> queue;  // guarded by mu
  bool stopping = false;             // guarded by mu
  std::vector<std::thread> threads;  // guarded by mu; emptied by Stop
  size_t size = 0;

  bool Post(Executor::Work& w) {
    {
      std::lock_guard lk(mu);
      if (stopping && currentExecutor != this) return false;
      queue.push_back(std::move(w));
    }
    cv.notify_one();
    return true;
  }

  // A worker leaves only when stopping and the queue is empty. Work that is
  // still running elsewhere may post more; its own worker picks that up.
  void Loop() {
    currentExecutor = this;
    for (;;) {
      Executor::Work w;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !queue.empty() || stopping; });
        if (queue.empty()) return;
        w = std::move(queue.front());
        queue.pop_front();
      }
      w();
    }
  }
};

struct StrandCore : std::enable_shared_from_this<StrandCore> {
  // Items a strand runs before giving its thread to others.
  static constexpr int kBatch = 32;

  std::shared_ptr<ExecutorCore> ex;
  std::mutex mu;
  std::deque<Executor::Work> queue;  // guarded by mu
  bool scheduled = false;            // guarded by mu; a runner is queued or running

  bool Post(Executor::Work& w) {
    std::lock_guard lk(mu);
    // Lock order: strand, then executor. The executor never calls back into
    // a strand while holding its own lock.
    if (!scheduled) {
      Executor::Work runner = [self = shared_from_this()] { self->Run(); };
      if (!ex->Post(runner)) return false;
      scheduled = true;
    }
    queue.push_back(std::move(w));
    return true;
  }

  // At most one Run of a strand is queued or running at a time (`scheduled`),
  // which is what keeps its items serial and in order.
  void Run() {
    for (int i = 0; i < kBatch; i++) {
      Executor::Work w;
      {
        std::lock_guard lk(mu);
        if (queue.empty()) {
          scheduled = false;
          return;
        }
        w = std::move(queue.front());
        queue.pop_front();
      }
      w();
    }
    // More may be queued: go to the back of the executor's queue. Posting from
    // a worker is accepted even while stopping.
    Executor::Work runner = [self = shared_from_this()] { self->Run(); };
    ex->Post(runner);
  }
};

}  // namespace detail

Executor::Executor(size_t threads) : core_(std::make_shared<detail::ExecutorCore>()) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  core_->size = threads;
  std::lock_guard lk(core_->mu);
  for (size_t i = 0; i < threads; i++) {
    core_->threads.emplace_back([core = core_.get(), i] {
      pthread_setname_np(pthread_self(), ("executor-" + std::to_string(i)).c_str());
      core->Loop();
    });
  }
}

Executor::~Executor() { Stop(); }

bool Executor::Post(Work w) { return core_->Post(w); }

void Executor::Stop() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(core_->mu);
    core_->stopping = true;
    ts.swap(core_->threads);
  }
  core_->cv.notify_all();
  for (auto& t : ts) t.join();
}

size_t Executor::Threads() const { return core_->size; }

Strand::Strand(Executor& ex) : core_(std::make_shared<detail::StrandCore>()) { core_->ex = ex.core_; }

bool Strand::Post(Executor::Work w) const { return core_->Post(w); }

}  // namespace pivra::rt

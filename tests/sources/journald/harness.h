// Runs a journal source on its own thread and keeps what it delivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/fields.h"
#include "interfaces/interfaces.h"
#include "rt/context.h"
#include "sources/journald/journal.h"
#include "support/memory_checkpointer.h"

namespace pivra::journald::testing {

using namespace std::chrono_literals;

using pivra::testing::MemoryCheckpointer;

struct Delivered {
  std::string line;
  std::map<std::string, std::string> fields;  // the visible fields, newest node first
  int64_t size = 0;
};

// Run of one source; the destructor cancels and joins it.
class Running {
 public:
  explicit Running(std::shared_ptr<JournalLog> source) : source_(std::move(source)) {
    std::tie(ctx_, cancel_) = rt::WithCancel(rt::Context::Background());
    done_ = std::async(std::launch::async, [this] {
      return source_->Run(ctx_, [this] {
        return [this](const rt::Context&, domain::EventBatchPtr batch, domain::AckFunc ack) {
          Delivered d;
          const domain::Event e = batch->Event(0);
          d.line = std::string(e.line);
          d.size = batch->ByteSize();
          domain::All(e.fields, [&](std::string_view k, std::string_view v) {
            d.fields.emplace(std::string(k), std::string(v));
            return true;
          });
          std::lock_guard lk(mu_);
          acks_.push_back(std::move(ack));
          got_.push_back(std::move(d));
          cv_.notify_all();
          return true;
        };
      });
    });
  }
  ~Running() { Stop(); }

  // Waits until n events arrived (at most 30 s); all that arrived.
  std::vector<Delivered> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return got_.size() >= n; });
    return got_;
  }
  // Acknowledges event i (from 0), as the queue would.
  void Ack(size_t i) {
    std::lock_guard lk(mu_);
    acks_.at(i)();
  }
  // Cancels and returns Run's error.
  Error Stop() {
    cancel_();
    if (done_.valid()) result_ = done_.get();
    return result_;
  }
  // Run's error once it ended by itself (at most 30 s).
  std::optional<Error> Ended() {
    if (done_.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return Stop();
  }

 private:
  std::shared_ptr<JournalLog> source_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::future<Error> done_;
  Error result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivered> got_;
  std::vector<domain::AckFunc> acks_;
};

}  // namespace pivra::journald::testing

// Driving one SQL polling source in a test: its Run on a thread of its own,
// requests made by hand (Pull), the submitted events as plain values, and
// checkpoints kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/batches.h"
#include "domain/event.h"
#include "domain/fields.h"
#include "interfaces/interfaces.h"
#include "rt/context.h"
#include "support/memory_checkpointer.h"

namespace pivra::databases::testing {

using namespace std::chrono_literals;

using MemoryCheckpointer = pivra::testing::MemoryCheckpointer;

struct Event {
  std::string line;
  std::map<std::string, std::string> fields;  // visible fields, the newest value of each
};

// One answer to a request.
struct Submission {
  std::vector<Event> events;
  int64_t stillHeld = 0;
  int64_t bytes = 0;
  domain::AckFunc ack;  // of the one batch, when there is one
};

class Handle final : public interfaces::ProduceHandle {
 public:
  bool refuse = false;

  bool Submit(const rt::Context&, domain::MultiBatch batches, int64_t stillHeld) override {
    Submission s;
    s.stillHeld = stillHeld;
    for (auto& e : batches.Entries()) {
      EXPECT_EQ(e.streamID, "");
      s.bytes += e.batch->ByteSize();
      for (int64_t i = 0; i < e.batch->Count(); i++) {
        const domain::Event ev = e.batch->Event(i);
        Event out{std::string(ev.line), {}};
        domain::All(ev.fields, [&](std::string_view k, std::string_view v) {
          out.fields.try_emplace(std::string(k), std::string(v));
          return true;
        });
        s.events.push_back(std::move(out));
      }
      s.ack = std::move(e.ack);
    }
    std::lock_guard lk(mu_);
    answer_ = std::move(s);
    cv_.notify_all();
    return !refuse;
  }

  std::optional<Submission> Wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return answer_.has_value(); })) return std::nullopt;
    auto out = std::move(answer_);
    answer_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Submission> answer_;
};

class Notifier final : public interfaces::LogSourceNotifier {
 public:
  void DataAvailable(const rt::Context&, int64_t bytes) override {
    std::lock_guard lk(mu_);
    amounts_.push_back(bytes);
    cv_.notify_all();
  }
  // Waits for the n-th announcement.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return amounts_.size() >= n; });
  }
  std::vector<int64_t> Amounts() {
    std::lock_guard lk(mu_);
    return amounts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> amounts_;
};

// The source's Run on its own thread; the destructor ends and joins it.
class Running {
 public:
  explicit Running(std::shared_ptr<interfaces::LogSource> source, rt::Context parent = rt::Context::Background())
      : source_(std::move(source)) {
    std::tie(ctx_, cancel_) = rt::WithCancel(parent);
    done_ = std::async(std::launch::async, [this] { return source_->Run(ctx_, notifier_); });
  }
  ~Running() { Stop(); }

  // Asks for `amount` bytes; the answer, or nullopt when none came in time.
  std::optional<Submission> Pull(int64_t amount, std::chrono::milliseconds limit = 10s) {
    source_->Produce(amount, handle_);
    return handle_->Wait(limit);
  }
  // Ends Run and returns its error.
  Error Stop() {
    cancel_();
    if (!stopped_) {
      stopped_ = true;
      result_ = done_.get();
    }
    return result_;
  }
  // Waits for Run to end by itself.
  std::optional<Error> WaitEnd(std::chrono::milliseconds limit = 10s) {
    if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return Stop();
  }
  Notifier& notifier() { return notifier_; }
  Handle& handle() { return *handle_; }

 private:
  std::shared_ptr<interfaces::LogSource> source_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  Notifier notifier_;
  std::shared_ptr<Handle> handle_ = std::make_shared<Handle>();
  std::future<Error> done_;
  bool stopped_ = false;
  Error result_;
};

}  // namespace pivra::databases::testing

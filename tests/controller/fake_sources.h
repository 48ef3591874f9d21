// Sources, a queue and a done-function recorder that the controller tests
// drive by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/pipeline.h"
#include "domain/batches.h"
#include "domain/event.h"
#include "interfaces/interfaces.h"
#include "rt/context.h"
#include "rt/mailbox.h"
#include "rt/oneshot.h"

namespace pivra::controller::testing {

// A generous limit for anything a test waits on; reached only when the code
// under test is broken.
inline rt::Context patience() {
  return rt::WithTimeout(rt::Context::Background(), std::chrono::seconds(60)).first;
}

// A queue that takes every batch and releases it at once; it never fills.
class FakeQueue final : public interfaces::Queue,
                        public interfaces::Producer,
                        public std::enable_shared_from_this<FakeQueue> {
 public:
  explicit FakeQueue(std::string id) : id_(std::move(id)) {}
  const std::string& ID() const override { return id_; }
  domain::UpstreamLimits Limits() const override { return {1 << 20, 0}; }
  int64_t GetFreespace() const override { return int64_t{1} << 40; }
  bool DiscardsOnFull() const override { return false; }
  std::shared_ptr<interfaces::Producer> Producer() override {
    return shared_from_this();
  }
  std::shared_ptr<interfaces::Consumer> Consumer() override { return nullptr; }
  bool Publish(const rt::Context&, domain::EventBatchPtr batch, domain::AckFunc) override {
    published_.fetch_add(domain::BatchSize(batch));
    return true;
  }
  int64_t PublishedBytes() const { return published_.load(); }

 private:
  std::string id_;
  std::atomic<int64_t> published_{0};
};

// A pull source on a thread of its own that publishes and ends when told.
class FakeSource final : public interfaces::LogSource {
 public:
  void Produce(int64_t, std::shared_ptr<interfaces::ProduceHandle> handle) override {
    requests_.TrySend(std::move(handle));
  }

  Error Run(const rt::Context& ctx, interfaces::LogSourceNotifier& notifier) override {
    runs_.fetch_add(1);
    started_.Set(true);
    for (;;) {
      auto c = commands_.Receive(ctx);
      if (!c) return {};
      if (c->bytes == 0) return c->end;
      notifier.DataAvailable(ctx, c->bytes);
      auto handle = requests_.Receive(ctx);
      if (!handle) return {};
      auto batch = domain::NewSingleEventBatchClone(std::string(static_cast<size_t>(c->bytes), 'x'), nullptr);
      c->done.Set((*handle)->Submit(ctx, domain::SingleBatch(std::move(batch), "s", nullptr), 0));
    }
  }

  // Hands over one batch of `bytes` (through the scheduler's request) and
  // returns once it was submitted; false when that never happened.
  bool Publish(int64_t bytes) {
    rt::OneShot<bool> done;
    commands_.Send(rt::Context::Background(), {bytes, {}, done});
    auto ok = done.Get(patience());
    return ok && *ok;
  }
  // Makes Run return `err`.
  void End(Error err) { commands_.Send(rt::Context::Background(), {0, std::move(err), {}}); }
  bool WaitStarted() { return started_.Get(patience()).has_value(); }
  int Runs() const { return runs_.load(); }

 private:
  struct command {
    int64_t bytes;  // 0: end
    Error end;
    rt::OneShot<bool> done;
  };
  rt::Mailbox<command> commands_;
  rt::Mailbox<std::shared_ptr<interfaces::ProduceHandle>> requests_;
  rt::OneShot<bool> started_;
  std::atomic<int> runs_{0};
};

// An actor-style source: pins no thread, ends when End is called (from the
// test's thread) or when its context ends, whichever comes first.
class FakeActorSource final : public interfaces::ActorLogSource {
 public:
  void Produce(int64_t, std::shared_ptr<interfaces::ProduceHandle>) override {}
  void Start(const rt::Context& ctx, interfaces::LogSourceNotifier&, DoneFunc done) override {
    auto d = std::make_shared<once>(std::move(done));
    starts_.fetch_add(1);
    started_.Set(d);
    rt::AfterDone(ctx, [d] { d->Call({}); });
  }
  bool WaitStarted() {
    if (!done_) {
      auto d = started_.Get(patience());
      if (!d) return false;
      done_ = *d;
    }
    return true;
  }
  // Ends the pipeline with err, once it has started.
  void End(Error err) {
    if (WaitStarted()) done_->Call(std::move(err));
  }
  int Starts() const { return starts_.load(); }

 private:
  // The done function, called once by whoever comes first.
  struct once {
    explicit once(DoneFunc f) : fn(std::move(f)) {}
    void Call(Error err) {
      if (!called.exchange(true)) fn(std::move(err));
    }
    DoneFunc fn;
    std::atomic<bool> called{false};
  };
  rt::OneShot<std::shared_ptr<once>> started_;
  std::shared_ptr<once> done_;  // the test's thread only
  std::atomic<int> starts_{0};
};

// Records what the done functions it hands out are called with.
class DoneRecorder {
 public:
  PipelineDoneFunc Func() {
    return [m = mailbox_](Error err) { m->Send(rt::Context::Background(), std::move(err)); };
  }
  // The next recorded error; nullopt when none came.
  std::optional<Error> Wait() { return mailbox_->Receive(patience()); }
  std::optional<Error> TryGet() { return mailbox_->TryReceive(); }

 private:
  std::shared_ptr<rt::Mailbox<Error>> mailbox_ = std::make_shared<rt::Mailbox<Error>>();
};

inline Pipeline MakePipeline(std::string type, std::string name, std::string id,
                             std::shared_ptr<interfaces::LogSource> source, std::shared_ptr<interfaces::Queue> queue) {
  return CreatePipeline(nullptr, std::move(queue), std::move(name), std::move(type), std::move(source),
                        std::move(id));
}

// Builds real pipelines of one source into one queue and keeps the
// identifiers it was asked for, for the tests of a source type's set-up.
class RecordingBuilder final : public PipelineBuilder {
 public:
  RecordingBuilder(std::shared_ptr<interfaces::Queue> queue, std::string sourceName, std::string sourceType)
      : queue_(std::move(queue)), sourceName_(std::move(sourceName)), sourceType_(std::move(sourceType)) {}
  Pipeline Create(std::shared_ptr<interfaces::LogSource> source, std::string sourceIdentifier) const override {
    std::lock_guard lk(mu_);
    identifiers_.push_back(sourceIdentifier);
    return MakePipeline(sourceType_, sourceName_, std::move(sourceIdentifier), std::move(source), queue_);
  }
  std::vector<std::string> Identifiers() const {
    std::lock_guard lk(mu_);
    return identifiers_;
  }

 private:
  std::shared_ptr<interfaces::Queue> queue_;
  std::string sourceName_;
  std::string sourceType_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> identifiers_;
};

}  // namespace pivra::controller::testing

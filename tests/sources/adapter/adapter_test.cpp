#include "sources/adapter/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pivralog/recording_writer.h"
#include "rt/mailbox.h"
#include "rt/oneshot.h"
#include "rt/test_util.h"
#include "sources/adapter/fakes.h"

namespace pivra::adapter {
namespace {

using namespace std::chrono_literals;
using rt::testing::Eventually;
using rt::testing::EventuallyWaiting;
using testing::Batch;
using testing::RecordingHandle;
using testing::RecordingNotifier;
using testing::ScriptedSource;

constexpr int64_t kLimit = 16 * 1024 * 1024;

// A push source driven by the test: each Push is offered through receiver
// 0 (with its own context when it has one); closing `pushes` makes Run
// return `end`.
struct Feeder {
  struct Push {
    int64_t size;
    std::optional<rt::Context> ctx;
    domain::AckFunc ack;
  };
  rt::Mailbox<Push> pushes;
  std::atomic<int> taken{0}, refused{0};
  std::shared_ptr<std::atomic<int>> released = std::make_shared<std::atomic<int>>(0);
  Error end;

  void Send(int64_t size, std::optional<rt::Context> ctx = std::nullopt, domain::AckFunc ack = {}) {
    pushes.Send(rt::Context::Background(), Push{size, std::move(ctx), std::move(ack)});
  }

  ScriptedSource::Script Script() {
    return [this](const rt::Context& ctx, const interfaces::BatchReceiverFactory& f) -> Error {
      interfaces::BatchReceiver r = f();
      while (std::optional<Push> p = pushes.Receive(ctx)) {
        bool ok = r(p->ctx ? *p->ctx : ctx, Batch(p->size, released), std::move(p->ack));
        (ok ? taken : refused).fetch_add(1);
      }
      return end;
    };
  }
};

class AdapterTest : public ::testing::Test {
 protected:
  ~AdapterTest() override {
    cancel();
    if (runner.joinable()) runner.join();
  }

  void Start(ScriptedSource::Script script, int64_t maxBatchSize = 1 << 20,
             interfaces::LogSourceNotifier* n = nullptr, pivralog::Logger logger = {}) {
    src = NewLogSourceAdapter(std::make_shared<ScriptedSource>(std::move(script)), maxBatchSize, std::move(logger));
    if (n == nullptr) n = &notifier;
    runner = std::thread([this, n] { result.Set(src->Run(ctx, *n)); });
  }

  // Waits for Run's result (nullopt only when Run hangs).
  std::optional<Error> Result() {
    auto [c, stop] = rt::WithTimeout(rt::Context::Background(), 30s);
    auto r = result.Get(c);
    stop();
    return r;
  }

  void Produce(int64_t budget) { src->Produce(budget, handle); }
  bool WaitSubmits(size_t n) {
    return Eventually([&] { return handle->Count() >= n; });
  }
  testing::Submitted Last() { return handle->Submits().back(); }

  rt::Context ctx;
  rt::CancelFunc cancel = [] {};
  RecordingNotifier notifier;
  std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>();
  std::shared_ptr<interfaces::LogSource> src;
  rt::OneShot<Error> result;
  std::thread runner;
  Feeder feeder;

 public:
  AdapterTest() { std::tie(ctx, cancel) = rt::WithCancel(rt::Context::Background()); }
};

TEST_F(AdapterTest, HandsOverWhatFitsAndAnnouncesOncePerFill) {
  Start(feeder.Script());
  feeder.Send(100);
  ASSERT_TRUE(Eventually([&] { return notifier.Amounts().size() == 1; }));
  feeder.Send(100);
  feeder.Send(100);
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 3; }));

  Produce(250);
  ASSERT_TRUE(WaitSubmits(1));
  EXPECT_EQ(Last().sizes, (std::vector<int64_t>{100, 100}));
  EXPECT_EQ(Last().streams, (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(Last().remaining, 100);

  // Still holding data: a further batch is not announced.
  feeder.Send(100);
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 4; }));
  Produce(1000);
  ASSERT_TRUE(WaitSubmits(2));
  EXPECT_EQ(Last().sizes, (std::vector<int64_t>{100, 100}));
  EXPECT_EQ(Last().remaining, 0);
  EXPECT_EQ(notifier.Amounts(), std::vector<int64_t>{100});

  // Emptied: the next batch is announced again.
  feeder.Send(70);
  ASSERT_TRUE(Eventually([&] { return notifier.Amounts().size() == 2; }));
  EXPECT_EQ(notifier.Amounts()[1], 70);
}

TEST_F(AdapterTest, BatchLargerThanASmallBudgetStaysFirst) {
  Start(feeder.Script(), /*maxBatchSize=*/1000);
  feeder.Send(300);
  feeder.Send(10);
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 2; }));
  Produce(200);
  ASSERT_TRUE(WaitSubmits(1));
  EXPECT_TRUE(Last().sizes.empty()) << "nothing overtakes the first batch";
  EXPECT_EQ(Last().remaining, 310);
  Produce(305);
  ASSERT_TRUE(WaitSubmits(2));
  EXPECT_EQ(Last().sizes, std::vector<int64_t>{300});
  EXPECT_EQ(Last().remaining, 10);
}

// Asks again at once whenever an answer reports bytes, as the scheduler does
// when the queue has room; gives up after many asks so a broken adapter
// fails the test instead of spinning forever.
class EagerScheduler final : public interfaces::LogSourceNotifier {
 public:
  EagerScheduler(std::shared_ptr<interfaces::LogSource>& src, std::shared_ptr<RecordingHandle> h, int64_t max)
      : src_(src), h_(std::move(h)), max_(max) {
    h_->onSubmit = [this](int64_t remaining) {
      if (remaining > 0) ask(remaining);
    };
  }
  void DataAvailable(const rt::Context&, int64_t bytes) override { ask(bytes); }
  int asks() const { return asks_; }

 private:
  void ask(int64_t bytes) {
    if (++asks_ < 1000) src_->Produce(std::min(bytes, max_), h_);
  }
  std::shared_ptr<interfaces::LogSource>& src_;
  std::shared_ptr<RecordingHandle> h_;
  int64_t max_;
  std::atomic<int> asks_{0};
};

TEST_F(AdapterTest, OversizedBatchGoesAloneAtFullBudget) {
  auto out = std::make_shared<pivralog::RecordingWriter>();
  EagerScheduler sched(src, handle, 200);
  Start(feeder.Script(), /*maxBatchSize=*/200, &sched, pivralog::Logger(out, pivralog::Level::Debug));
  feeder.Send(300);
  ASSERT_TRUE(WaitSubmits(1));
  EXPECT_EQ(handle->Submits()[0].sizes, std::vector<int64_t>{300});
  EXPECT_EQ(handle->Submits()[0].remaining, 0);

  // The source goes on, and the pair does not spin.
  feeder.Send(50);
  ASSERT_TRUE(WaitSubmits(2));
  EXPECT_EQ(Last().sizes, std::vector<int64_t>{50});
  EXPECT_EQ(sched.asks(), 2);

  auto lines = out->Texts();
  ASSERT_EQ(lines.size(), 1u);
  auto l = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(l["level"], "warn");
  EXPECT_EQ(l["message"], "Handing over a batch larger than the maximum batch size on its own.");
  EXPECT_EQ(l["batchSize"], 300);
  EXPECT_EQ(l["maxBatchSize"], 200);
  EXPECT_EQ(l["count"], 1);
}

// A source whose every batch outgrows the maximum gets one line per ten
// seconds, not one per batch; what it has not said is said when it stops.
TEST_F(AdapterTest, OversizedBatchesAreLoggedAtMostEveryTenSecondsAndAtTheEnd) {
  auto clock = std::make_shared<rt::FakeClock>();
  ctx = rt::WithClock(ctx, clock);
  auto out = std::make_shared<pivralog::RecordingWriter>();
  EagerScheduler sched(src, handle, 200);
  Start(feeder.Script(), /*maxBatchSize=*/200, &sched, pivralog::Logger(out, pivralog::Level::Debug));
  feeder.Send(300);
  ASSERT_TRUE(WaitSubmits(1));
  for (int64_t size : {400, 250, 500}) feeder.Send(size);
  ASSERT_TRUE(WaitSubmits(4));
  ASSERT_EQ(out->Texts().size(), 1u) << "within ten seconds of the first line";

  clock->Advance(10s);
  feeder.Send(260);
  ASSERT_TRUE(WaitSubmits(5));
  cancel();
  ASSERT_TRUE(Result().has_value());

  auto lines = out->Texts();
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::pair<int64_t, int64_t>> said;  // (count, batchSize)
  for (const std::string& line : lines) {
    auto l = nlohmann::json::parse(line);
    said.emplace_back(l["count"].get<int64_t>(), l["batchSize"].get<int64_t>());
  }
  EXPECT_EQ(said, (std::vector<std::pair<int64_t, int64_t>>{{1, 300}, {3, 500}, {1, 260}}));
}

TEST_F(AdapterTest, ZeroSizeBatchesGoForAZeroBudget) {
  Start(feeder.Script());
  feeder.Send(0);
  feeder.Send(0);
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 2; }));
  Produce(0);
  ASSERT_TRUE(WaitSubmits(1));
  EXPECT_EQ(Last().sizes, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(Last().remaining, 0);
  EXPECT_EQ(notifier.Amounts(), std::vector<int64_t>{0});
}

TEST_F(AdapterTest, RequestWithNothingPendingIsAnsweredEmpty) {
  Start(feeder.Script());
  Produce(100);
  ASSERT_TRUE(WaitSubmits(1));
  EXPECT_TRUE(Last().sizes.empty());
  EXPECT_EQ(Last().remaining, 0);
}

TEST_F(AdapterTest, FullPendingListHoldsTheSourceBack) {
  Start(feeder.Script());
  feeder.Send(kLimit);
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 1; }));

  // The receiver waits while 16 MiB are pending, until its context ends.
  auto [pc, pcancel] = rt::WithCancel(rt::Context::Background());
  feeder.Send(10, pc);
  ASSERT_TRUE(EventuallyWaiting("adapter source", "adapter hand-over"));
  pcancel();
  ASSERT_TRUE(Eventually([&] { return feeder.refused == 1; }));
  EXPECT_EQ(feeder.released->load(), 1) << "the refused batch was released";

  // ... or until a request takes batches.
  feeder.Send(20);
  ASSERT_TRUE(EventuallyWaiting("adapter source", "adapter hand-over"));
  EXPECT_EQ(feeder.taken, 1);
  Produce(kLimit);
  ASSERT_TRUE(WaitSubmits(1));
  EXPECT_EQ(Last().sizes, std::vector<int64_t>{kLimit});
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 2; }));
  ASSERT_TRUE(Eventually([&] { return notifier.Amounts().size() == 2; }));
  EXPECT_EQ(notifier.Amounts(), (std::vector<int64_t>{kLimit, 20}));
}

TEST_F(AdapterTest, BatchesAreTakenWhileThePumpPublishesUntilItsRoomIsUsed) {
  // Shared with the hook, which the pump may still call after the test's
  // last check.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto g = std::make_shared<gate>();
  handle->onSubmit = [g](int64_t) {
    std::unique_lock lk(g->mu);
    g->cv.wait(lk, [&] { return g->open; });
  };
  auto publish = [g] {
    {
      std::lock_guard lk(g->mu);
      g->open = true;
    }
    g->cv.notify_all();
  };
  // Also when an assertion ends the test early, so that Run can end.
  struct atExit {
    std::function<void()> fn;
    ~atExit() { fn(); }
  } release{publish};
  Start(feeder.Script());
  feeder.Send(100);
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 1; }));
  Produce(100);
  ASSERT_TRUE(WaitSubmits(1));

  // The pump is still publishing: what fits its room is taken without it.
  feeder.Send(kLimit / 2);
  feeder.Send(kLimit / 2 - 100);
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 3; })) << "the source waited for a busy pump";
  // Its room is used: the next batch waits for the pump.
  feeder.Send(10);
  ASSERT_TRUE(EventuallyWaiting("adapter source", "adapter hand-over"));
  EXPECT_EQ(feeder.taken, 3);

  publish();
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 4; }));
  ASSERT_TRUE(Eventually([&] { return notifier.Amounts().size() == 2; }));
  EXPECT_EQ(notifier.Amounts()[1], kLimit - 90);
  Produce(kLimit);
  ASSERT_TRUE(WaitSubmits(2));
  EXPECT_EQ(Last().sizes, (std::vector<int64_t>{kLimit / 2, kLimit / 2 - 100, 10}));
  EXPECT_EQ(Last().remaining, 0);
}

TEST_F(AdapterTest, CancelRefusesReceiversWaitingOnLongerContexts) {
  std::atomic<int> refused{0};
  Start([&](const rt::Context& c, const interfaces::BatchReceiverFactory& f) -> Error {
    auto r = f();
    r(c, Batch(kLimit), {});
    // A worker that offers on a context of its own, which never ends; Run
    // joins it before returning.
    std::jthread t([&] {
      if (!r(rt::Context::Background(), Batch(1), {})) refused++;
    });
    return {};
  });
  ASSERT_TRUE(Eventually([&] { return notifier.Amounts().size() == 1; }));
  cancel();
  auto r = Result();
  ASSERT_TRUE(r.has_value()) << "Run hangs on the waiting receiver";
  EXPECT_EQ(refused, 1);
}

TEST_F(AdapterTest, SourceEndWithPendingEndsAtTheLastHandOver) {
  Start(feeder.Script());
  feeder.Send(100);
  feeder.Send(100);
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 2; }));
  feeder.pushes.Close();  // the source returns no error

  Produce(100);
  ASSERT_TRUE(WaitSubmits(1));
  EXPECT_EQ(Last().remaining, 100);
  EXPECT_FALSE(result.TryGet().has_value()) << "100 bytes still pending";
  Produce(100);
  auto r = Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(Last().sizes, std::vector<int64_t>{100});
  EXPECT_FALSE(ctx.Done());
}

TEST_F(AdapterTest, SourceEndWithNothingPendingEndsAtOnce) {
  Start(feeder.Script());
  feeder.Send(100);
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 1; }));
  Produce(100);
  ASSERT_TRUE(WaitSubmits(1));
  feeder.pushes.Close();
  // No request will come: the adapter must not wait for one.
  auto r = Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(ctx.Done());

  // Afterwards Produce does nothing and keeps no handle.
  Produce(100);
  EXPECT_EQ(handle->Count(), 1u);
  EXPECT_EQ(handle.use_count(), 1);
}

TEST_F(AdapterTest, SourceFailureDiscardsPendingUnacknowledged) {
  feeder.end = Error::New("boom");
  Start(feeder.Script());
  std::atomic<bool> acked{false};
  feeder.Send(100, std::nullopt, [&] { acked = true; });
  ASSERT_TRUE(Eventually([&] { return feeder.taken == 1; }));
  feeder.pushes.Close();
  auto r = Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r == feeder.end);
  EXPECT_EQ(feeder.released->load(), 1);
  EXPECT_FALSE(acked);
  EXPECT_EQ(handle->Count(), 0u);
}

TEST_F(AdapterTest, EachReceiverIsAStreamOfItsOwn) {
  std::atomic<int> acks0{0}, acks1{0};
  std::atomic<int> pushed{0};
  Start([&](const rt::Context& c, const interfaces::BatchReceiverFactory& f) -> Error {
    auto r0 = f();
    auto r1 = f();
    // From two threads at once, as a source with one task per connection.
    std::jthread t([&] {
      if (r1(c, Batch(20), [&] { acks1++; })) pushed++;
    });
    if (r0(c, Batch(10), [&] { acks0++; })) pushed++;
    t.join();
    if (r0(c, Batch(30), [&] { acks0++; })) pushed++;
    rt::SleepFor(c, 24h);
    return {};
  });
  ASSERT_TRUE(Eventually([&] { return pushed == 3; }));
  Produce(1000);
  ASSERT_TRUE(WaitSubmits(1));
  auto s = Last();
  ASSERT_EQ(s.sizes.size(), 3u);
  EXPECT_EQ(s.sizes[2], 30);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(s.streams[i], s.sizes[i] == 20 ? "1" : "0");

  // The callbacks travel with their batches.
  for (size_t i = 0; i < 3; i++) handle->Ack(i);
  EXPECT_EQ(acks0, 2);
  EXPECT_EQ(acks1, 1);

  cancel();
  auto r = Result();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace pivra::adapter

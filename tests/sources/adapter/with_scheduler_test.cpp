// The adapter behind a real scheduler: streams become producers, and the
// pipeline ends cleanly.
#include <gtest/gtest.h>

#include <thread>

#include "controller/schedulerone/fakes.h"
#include "controller/schedulerone/scheduler.h"
#include "rt/oneshot.h"
#include "rt/test_util.h"
#include "sources/adapter/adapter.h"
#include "sources/adapter/fakes.h"

namespace pivra::adapter {
namespace {

using namespace std::chrono_literals;
using rt::testing::Eventually;

TEST(AdapterWithSchedulerTest, EachReceiverGetsItsOwnProducer) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  auto queue = std::make_shared<schedulerone::testing::FakeQueue>(10000, 1000);
  auto sched = schedulerone::NewScheduler(ctx, queue, {});

  auto source = std::make_shared<testing::ScriptedSource>(
      [](const rt::Context& c, const interfaces::BatchReceiverFactory& f) -> Error {
        // Two factory calls give two receivers. Their batches are interleaved below, so a mix-up
        // between them would show in the sizes each producer published.
        auto r0 = f();
        auto r1 = f();
        r0(c, testing::Batch(10), {});
        r1(c, testing::Batch(20), {});
        r0(c, testing::Batch(30), {});
        rt::SleepFor(c, 24h);  // as push sources do: run until cancelled
        return {};
      });
  auto published = std::make_shared<domain::ActivePipelinePublished>();
  auto src = NewLogSourceAdapter(source, 1000, {});
  auto p = sched->NewPipeline("in", "syslog", src, nullptr, published);
  rt::OneShot<Error> result;
  // Run does not return while the script sleeps, so it gets a thread of its own and leaves its
  // Error in result.
  std::thread runner([&, c = ctx] { result.Set(src->Run(c, p->Notifier())); });

  // Batches are published on other threads; waiting for all three keeps the checks below from
  // reading a partial result.
  ASSERT_TRUE(Eventually([&] { return published->Load().Batches == 3; }));
  {
    std::lock_guard lk(queue->mu);
    // Fatal on a mismatch, because producers[0] and producers[1] are indexed next.
    ASSERT_EQ(queue->producers.size(), 2u);
    auto sizes = [](const schedulerone::testing::FakeProducer& pr) {
      std::vector<int64_t> out;
      for (auto& b : pr.published) out.push_back(b->ByteSize());
      return out;
    };
    // r0 sent 10 and 30, r1 sent 20 in between; each producer keeps its receiver's order.
    EXPECT_EQ(sizes(*queue->producers[0]), (std::vector<int64_t>{10, 30}));
    EXPECT_EQ(sizes(*queue->producers[1]), std::vector<int64_t>{20});
  }
  EXPECT_EQ(published->Load().Bytes, 60u);

  // Cancelling wakes the script's sleep, which lets Run return; the join then guarantees that
  // result is set before TryGet.
  cancel();
  runner.join();
  auto r = result.TryGet();
  ASSERT_TRUE(r.has_value());
  // A false Error means none: ending by cancellation is not a failure.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(p->Done());
}

}  // namespace
}  // namespace pivra::adapter

/*
 * Checks that an internal source replays into a pipeline what a loopback sink has been given. The
 * fixture registers a sink as "lb" in a loopback manager, and sources built on the same manager
 * find it by that name. Lines enter through the sink on one side and leave through a source's Run,
 * which hands batches to a test receiver. A source counts as a reader from when it is built, so
 * each test builds it before sending the lines it expects.
 */
#include "sources/internalreader/internalreader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/clock.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "rt/test_util.h"
#include "sinks/loopback/loopback.h"

namespace pivra::internalreader {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Lines received by one source, batch by batch.
struct Received {
  std::mutex mu;
  std::vector<std::string> lines;
  int withCallback = 0;

  // Returns a copy made under the lock, so a test can poll while Run is still appending on another
  // thread.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  // The receivers capture this, so the object has to outlive the Run it was passed to.
  interfaces::BatchReceiverFactory Factory() {
    return [this] {
      return [this](const rt::Context&, domain::EventBatchPtr b, domain::AckFunc ack) {
        std::lock_guard lk(mu);
        // Counts batches, not lines, that arrive with a non-empty ack.
        if (ack) withCallback++;
        for (int64_t i = 0; i < b->Count(); i++) lines.emplace_back(b->Event(i).line);
        return true;
      };
    };
  }
};

config::SourceInternal record(std::string from, std::string priority) {
  return config::SourceInternal{.from = std::move(from), .priority = config::InternalPriority(std::move(priority))};
}

class InternalReaderTest : public ::testing::Test {
 protected:
  InternalReaderTest() {
    auto made = loopbacksink::NewSink("lb", manager, logger);
    EXPECT_TRUE(made);
    EXPECT_FALSE((*made)->NewWorker(sink));
  }

  // One batch of one line through the loopback sink.
  void Send(const std::string& line, const rt::Context& ctx = rt::Context::Background()) {
    std::vector<domain::EventBatchPtr> batches;
    batches.push_back(domain::NewSingleEventBatchClone(line, nullptr));
    EXPECT_FALSE(sink->Receive(ctx, batches));
  }
  std::shared_ptr<Source> New(const std::string& priority) {
    auto s = NewSource(manager, {1000, 100}, record("lb", priority), logger);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  // Must stay declared before manager, whose initializer uses it; members are initialized in
  // declaration order.
  pivralog::Logger logger;
  std::shared_ptr<loopback::Manager> manager = std::make_shared<loopback::Manager>(logger);
  std::unique_ptr<interfaces::LogSink> sink;
};

TEST_F(InternalReaderTest, ASinkNameWithoutLoopbackSinkIsRefused) {
  // A manager without that name and a null manager must give the same error.
  for (const auto& m : {manager, std::shared_ptr<loopback::Manager>()}) {
    auto s = NewSource(m, {}, record("elsewhere", "primary"), logger);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "sink not registered");
  }
}

TEST_F(InternalReaderTest, EverySourceGetsWhatIsWrittenAfterItWasBuiltUntilItsContextEnds) {
  // No source exists yet, so this line must be missing from both lists below.
  Send("before");
  auto primary = New("primary");
  auto secondary = New("secondary");
  EXPECT_EQ(primary->Limits(), (domain::UpstreamLimits{1000, 100}));
  Received toPrimary, toSecondary;
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  auto runPrimary = std::async(std::launch::async, [&, ctx = ctx] { return primary->Run(ctx, toPrimary.Factory()); });
  auto runSecondary =
      std::async(std::launch::async, [&, ctx = ctx] { return secondary->Run(ctx, toSecondary.Factory()); });
  // These sends may run before either thread enters Run; the lines still arrive because both
  // sources already exist.
  for (const char* l : {"a", "b", "c"}) Send(l);
  ASSERT_TRUE(rt::testing::Eventually([&] { return toPrimary.Lines().size() == 3 && toSecondary.Lines().size() == 3; }));
  EXPECT_THAT(toPrimary.Lines(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(toSecondary.Lines(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(toPrimary.withCallback + toSecondary.withCallback, 0);

  cancel();
  // Ending by cancellation is no error. get() also waits for Run to return, so the writes below
  // start after both sources have stopped.
  EXPECT_FALSE(runPrimary.get());
  EXPECT_FALSE(runSecondary.get());
  // Closed: the sink no longer waits for them, however much it writes.
  for (int i = 0; i < 40; i++) Send("after");
  EXPECT_EQ(toPrimary.Lines().size(), 3u);
}

TEST_F(InternalReaderTest, APrimarySourceHoldsTheSinkASecondaryOneDoesNot) {
  struct Case {
    const char* priority;
    const char* writerWaits;
  };
  for (const Case& c : {Case{"primary", "loopback ring full for a primary reader"},
                        Case{"secondary", "loopback secondary reader behind"}}) {
    SCOPED_TRACE(c.priority);
    auto source = New(c.priority);
    auto clock = std::make_shared<rt::FakeClock>();
    // The writer waits on a fake clock that the test never advances, so it is reading, not elapsed
    // time, that frees it.
    rt::TaskGroup writer(rt::WithClock(rt::Context::Background(), clock));
    writer.Go("writer", [&](rt::Context ctx) {
      // With nobody reading, 17 one-line batches are enough to make the writer wait for either
      // priority.
      for (int i = 0; i < 17; i++) Send("x", ctx);
      return Error();
    });
    EXPECT_TRUE(rt::testing::EventuallyWaiting("writer", c.writerWaits));
    // Running it lets the sink go on.
    Received got;
    auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
    auto run = std::async(std::launch::async, [&, ctx = ctx] { return source->Run(ctx, got.Factory()); });
    // Wait comes before cancel, since the source must keep reading until all 17 sends are through.
    EXPECT_FALSE(writer.Wait());
    cancel();
    EXPECT_FALSE(run.get());
  }
}

TEST_F(InternalReaderTest, AContextThatEndsOtherwiseThanByCancellationIsAnError) {
  auto source = New("primary");
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 10ms);
  Received got;
  EXPECT_EQ(source->Run(ctx, got.Factory()), rt::ErrDeadlineExceeded);
  cancel();

  // A receiver that refuses (its context ended) ends the source too.
  source = New("primary");
  auto [ctx2, cancel2] = rt::WithCancel(rt::Context::Background());
  // Sent after the source is built, so Run has a batch to offer the refusing receiver.
  Send("refused");
  auto refusing = [c = cancel2] {
    return [c](const rt::Context&, domain::EventBatchPtr, domain::AckFunc) {
      // Cancelling before returning false makes the refusal a normal end, so Run reports no error.
      c();
      return false;
    };
  };
  EXPECT_FALSE(source->Run(ctx2, refusing));
  EXPECT_TRUE(ctx2.Done());
}

}  // namespace
}  // namespace pivra::internalreader

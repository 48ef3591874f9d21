/*
 * Drives SetupRestartingPipeline, which makes and submits a pipeline and, once its done function
 * is called, makes and submits a new one after 60 seconds on the context's clock. FakeSubmitter
 * records submissions so that a test decides when a pipeline ends; the last test uses a real
 * controller instead. The usual steps are to wait for the submission, report the end, wait until
 * the task sleeps on the fake clock, and then advance it. The restart task lives in a TaskGroup,
 * so its context or the group has to end before the group can be waited out.
 */
#include "controller/restart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <nlohmann/json.hpp>
#include <vector>

#include "controller/controller.h"
#include "controller/fake_sources.h"
#include "pivralog/recording_writer.h"
#include "rt/clock.h"
#include "rt/task_group.h"
#include "rt/test_util.h"

namespace pivra::controller {
namespace {

using namespace std::chrono_literals;
using testing::FakeQueue;
using testing::FakeSource;
using testing::MakePipeline;
using testing::patience;

// Keeps what was submitted; the test ends pipelines by calling their done
// functions.
class FakeSubmitter final : public PipelineSubmitter {
 public:
  struct Submission {
    Pipeline pipeline;
    PipelineDoneFunc onDone;
    rt::Context ctx;
  };

  void SubmitPipeline(const rt::Context& ctx, Pipeline pipeline, PipelineDoneFunc onDone) override {
    std::lock_guard lk(mu_);
    // Shared pointers keep a submission returned by Wait valid while later ones grow the vector.
    subs_.push_back(std::make_shared<Submission>(Submission{std::move(pipeline), std::move(onDone), ctx}));
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return subs_.size();
  }
  // Waits for submission n (from 1) and returns it.
  std::shared_ptr<Submission> Wait(size_t n) {
    std::unique_lock lk(mu_);
    // Gives up after 60 seconds of real time, not of the fake clock, and then returns null, which
    // is why callers assert on the result.
    if (!cv_.wait_for(lk, 60s, [&] { return subs_.size() >= n; })) return nullptr;
    return subs_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Submission>> subs_;
};

class RestartTest : public ::testing::Test {
 protected:
  // A maker of pipelines of source "cmd:tail"; call n (from 1) fails when
  // it is failOn.
  PipelineMaker Maker(int failOn = 0) {
    return [this, failOn]() -> std::expected<Pipeline, Error> {
      int n = ++makes_;
      // Calls are counted from 1 across the whole fixture, so the default failOn of 0 matches
      // none.
      if (n == failOn) return std::unexpected(makerError_);
      return MakePipeline("cmd", "tail", "", std::make_shared<FakeSource>(), queue_);
    };
  }

  // The lines logged with this message.
  std::vector<nlohmann::json> Logged(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : log_->Texts()) {
      auto j = nlohmann::json::parse(line);
      if (j["message"] == message) out.push_back(j);
    }
    return out;
  }

  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  rt::Context base_ = rt::WithClock(rt::Context::Background(), clock_);
  std::shared_ptr<pivralog::RecordingWriter> log_ = std::make_shared<pivralog::RecordingWriter>();
  pivralog::Logger logger_{log_, pivralog::Level::Trace};
  std::shared_ptr<FakeQueue> queue_ = std::make_shared<FakeQueue>("q");
  std::atomic<int> makes_{0};
  const Error makerError_ = Error::New("cannot make source");
  FakeSubmitter submitter_;
};

TEST_F(RestartTest, RestartsOnlyOnceTheContextsClockAdvancedSixtySeconds) {
  auto [ctx, cancel] = rt::WithCancel(base_);
  rt::TaskGroup group(ctx);
  ASSERT_FALSE(SetupRestartingPipeline(ctx, submitter_, group, Maker(), logger_));
  auto first = submitter_.Wait(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pipeline.sourceName, "tail");

  first->onDone(Error::New("failed"));
  // The task must be waiting on the clock before the clock moves. Advanced earlier, the 60 seconds
  // would be counted from the later time and the restart would not come.
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(59s);
  EXPECT_EQ(clock_->Waiters(), 1u);  // still waiting out the delay
  EXPECT_EQ(submitter_.Count(), 1u);
  EXPECT_EQ(makes_.load(), 1);
  clock_->Advance(1s);
  auto second = submitter_.Wait(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(makes_.load(), 2);

  // A normal end restarts all the same.
  second->onDone({});
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(60s);
  ASSERT_TRUE(submitter_.Wait(3));

  const std::vector<nlohmann::json> restarting = Logged("Restarting pipeline after delay.");
  ASSERT_EQ(restarting.size(), 2u);
  EXPECT_EQ(restarting[0]["level"], "debug");
  EXPECT_EQ(restarting[0]["sourceType"], "cmd");
  EXPECT_EQ(restarting[0]["sourceName"], "tail");
  EXPECT_EQ(restarting[0]["sourceIdentifier"], "");
  EXPECT_EQ(restarting[0]["delay"], "1m0s");

  // The restart task goes round until its context ends, so the cancel has to come before Wait.
  cancel();
  EXPECT_FALSE(group.Wait());
}

TEST_F(RestartTest, ContextEndDuringTheDelayEndsTheTaskWithoutError) {
  auto [ctx, cancel] = rt::WithCancel(base_);
  rt::TaskGroup group(ctx);
  ASSERT_FALSE(SetupRestartingPipeline(ctx, submitter_, group, Maker(), logger_));
  auto first = submitter_.Wait(1);
  ASSERT_TRUE(first);
  first->onDone({});
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  // The fake clock does not move here, so Wait can return only because the cancel cut the delay
  // short.
  cancel();
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(submitter_.Count(), 1u);
  EXPECT_EQ(makes_.load(), 1);

  // A late end report finds nobody and must not wait for anyone.
  auto late = std::async(std::launch::async, [&] { first->onDone({}); });
  EXPECT_EQ(late.wait_for(60s), std::future_status::ready);
}

// A source that cannot be made at a restart fails alone: the error is
// logged, the task goes on and tries again after another delay.
TEST_F(RestartTest, MakerFailingAtARestartIsLoggedAndTriedAgainAfterTheDelay) {
  auto [ctx, cancel] = rt::WithCancel(base_);
  rt::TaskGroup group(ctx);
  // Call 1 serves the set-up, call 2 fails at the first restart, and call 3 succeeds after the
  // second delay.
  ASSERT_FALSE(SetupRestartingPipeline(ctx, submitter_, group, Maker(2), logger_));
  auto first = submitter_.Wait(1);
  ASSERT_TRUE(first);
  first->onDone({});
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(60s);
  ASSERT_TRUE(rt::testing::Eventually([&] { return makes_.load() == 2; }));
  // makes_ reaches 2 before the task is back in its delay, so this waits for that as well before
  // the clock is advanced again.
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  EXPECT_EQ(submitter_.Count(), 1u);
  EXPECT_FALSE(group.Context().Done()) << "a failed restart ended the task group";

  clock_->Advance(60s);
  ASSERT_TRUE(submitter_.Wait(2));
  EXPECT_EQ(makes_.load(), 3);

  const std::vector<nlohmann::json> failed = Logged("Could not start source; retrying after delay.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["error"], "cannot make source");
  EXPECT_EQ(failed[0]["delay"], "1m0s");

  cancel();
  EXPECT_FALSE(group.Wait());
}

TEST_F(RestartTest, MakerFailingAtSetUpStartsNothing) {
  rt::TaskGroup group(base_);
  EXPECT_TRUE(SetupRestartingPipeline(base_, submitter_, group, Maker(1), logger_) == makerError_);
  // base_ is never cancelled, so a restart task left behind by the failed set-up would keep this
  // Wait from returning.
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(submitter_.Count(), 0u);
}

TEST_F(RestartTest, AFailingSiblingTaskEndsTheRestartTaskAndItsPipeline) {
  auto [ctx, cancel] = rt::WithCancel(base_);
  rt::TaskGroup group(ctx);
  ASSERT_FALSE(SetupRestartingPipeline(ctx, submitter_, group, Maker(), logger_));
  auto first = submitter_.Wait(1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ctx.Done());

  const Error sibling = Error::New("sink failed");
  group.Go("sibling", [&](rt::Context) { return sibling; });
  auto waited = std::async(std::launch::async, [&] { return group.Wait(); });
  // The generation's context itself is still alive: only the group ended.
  EXPECT_EQ(waited.wait_for(60s), std::future_status::ready);
  cancel();
  EXPECT_TRUE(waited.get() == sibling);
  EXPECT_TRUE(first->ctx.Done());
}

// With the real controller: a source that fails at once comes back every
// 60 seconds of the generation's clock, each failure reported.
TEST_F(RestartTest, FailingSourceIsRestartedThroughTheController) {
  auto controller = NewPipelineController({nullptr, "", nullptr, logger_});
  // The controller's loop keeps real time while the restart delays follow the fake clock of base_,
  // so advancing the one leaves the other alone.
  auto [loopCtx, stopLoop] = rt::WithCancel(rt::Context::Background());  // ticks on the wall clock
  auto runner = std::async(std::launch::async, [&, c = loopCtx] { return controller->Run(c); });

  std::vector<std::shared_ptr<FakeSource>> sources;
  std::mutex mu;
  PipelineMaker maker = [&]() -> std::expected<Pipeline, Error> {
    auto src = std::make_shared<FakeSource>();
    src->End(Error::New("no such command"));
    // Set-up calls the maker on this thread and restarts call it from the group's task while the
    // test polls sources; mu covers both.
    std::lock_guard lk(mu);
    sources.push_back(src);
    return MakePipeline("cmd", "tail", "", src, queue_);
  };
  auto [genCtx, stopGen] = rt::WithCancel(base_);
  {
    rt::TaskGroup group(genCtx);
    ASSERT_FALSE(SetupRestartingPipeline(genCtx, *controller, group, maker, logger_));
    for (int restarts = 1; restarts <= 3; restarts++) {
      ASSERT_TRUE(clock_->WaitForWaiters(1));
      clock_->Advance(60s);
      // The set-up makes one source, so restart 1 leaves two. Asking for one run of the newest
      // also waits until the controller has run it, not just until it was made.
      ASSERT_TRUE(rt::testing::Eventually([&] {
        std::lock_guard lk(mu);
        return sources.size() == static_cast<size_t>(restarts + 1) && sources.back()->Runs() == 1;
      }));
    }
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    // One failure from the first start and three from the restarts. The task waiting on the clock
    // again shows that the fourth pipeline has ended.
    EXPECT_EQ(controller->Report(patience()).Errors.size(), 4u);
    stopGen();
    EXPECT_FALSE(group.Wait());
  }
  // The generation's group is finished by now, so no restart can submit more. The controller
  // drains while its loop still runs, and then the loop is stopped.
  controller->Drain();
  stopLoop();
  EXPECT_FALSE(runner.get());
}

}  // namespace
}  // namespace pivra::controller

/*
 * Runs the pipeline controller's loop on a second thread and drives it from the test thread with
 * fake sources, fake queues and a fake clock. Pipelines are submitted to the loop, their sources
 * are told to publish or end, and the effects are read back through reports, captured log lines,
 * registry meters and the done callbacks. Time moves by Tick() alone, one second of the fake
 * clock, so what is due at a tick can be told from what happens at a pipeline's end. Calls that
 * must not block once the loop is gone run on further threads with a bounded wait.
 */
#include "controller/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "controller/fake_sources.h"
#include "domain/signals.h"
#include "machineid/machineid.h"
#include "metrics/metrics.h"
#include "pivralog/recording_writer.h"
#include "queue/memqueue/memqueue.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "rt/tasks.h"
#include "rt/test_util.h"

namespace pivra::controller {
namespace {

using namespace std::chrono_literals;
using testing::DoneRecorder;
using testing::FakeActorSource;
using testing::FakeQueue;
using testing::FakeSource;
using testing::MakePipeline;
using testing::patience;

using Published = domain::PipelinePublished;

// Loop and pipelines get sibling contexts from one base, so a test can end either without the
// other: stopping the loop's context leaves the sources running, which the draining tests depend
// on.
class ControllerTest : public ::testing::Test {
 protected:
  // Builds the controller but does not start Run, so a test can queue calls before there is a loop
  // to take them.
  void SetUp() override {
    controller_ = NewPipelineController({nullptr, "/data", registry_, pivralog::Logger(log_, pivralog::Level::Trace)});
    base_ = metrics::WithRegistry(rt::WithClock(rt::Context::Background(), clock_), registry_);
    std::tie(loopCtx_, stopLoop_) = rt::WithCancel(base_);
    std::tie(pipeCtx_, stopPipes_) = rt::WithCancel(base_);
  }

  // The pipelines are stopped first because Run returns after they have ended. The controller goes
  // last, since the runner's lambda uses it until Run is over. A test that called get() has left
  // runner_ invalid, hence the check.
  void TearDown() override {
    stopPipes_();
    stopLoop_();
    if (runner_.valid()) runner_.wait();
    controller_.reset();
  }

  // Starts Run and returns once the loop serves.
  void StartRun() {
    runner_ = std::async(std::launch::async, [this] { return controller_->Run(loopCtx_); });
    // A report is answered by the loop, so its return shows that the loop is up.
    controller_->Report(patience());
  }
  // Polls without waiting. It needs a valid runner_, so it must come after StartRun() and before
  // any get().
  bool RunReturned() { return runner_.wait_for(0s) == std::future_status::ready; }

  // One tick, processed by the loop once this returns (the report is
  // answered after it).
  domain::PipelineReport Tick() {
    clock_->Advance(1s);
    return controller_->Report(patience());
  }

  void Submit(Pipeline p, DoneRecorder& done) { controller_->SubmitPipeline(pipeCtx_, std::move(p), done.Func()); }

  // The captured log lines with this message.
  std::vector<nlohmann::json> Logged(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : log_->Texts()) {
      auto j = nlohmann::json::parse(line);
      // Lines without a message count as having an empty one, so they do not throw here.
      if (j.value("message", "") == message) out.push_back(std::move(j));
    }
    return out;
  }

  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::shared_ptr<metrics::Registry> registry_ = metrics::NewRegistry();
  std::shared_ptr<pivralog::RecordingWriter> log_ = std::make_shared<pivralog::RecordingWriter>();
  std::unique_ptr<PipelineController> controller_;
  rt::Context base_, loopCtx_, pipeCtx_;
  rt::CancelFunc stopLoop_, stopPipes_;
  std::future<Error> runner_;
  // Its id "q" turns up again as the second part of the meter names, as in
  // "sources/q/web/file/published_bytes".
  std::shared_ptr<FakeQueue> queue_ = std::make_shared<FakeQueue>("q");
};

// Sends the same kinds of end through a source on a thread and through an actor source. The cases
// run one after another, each waiting for its done callback, so reports and log lines come in
// table order and can be checked by index.
TEST_F(ControllerTest, PipelineEndsAreReportedOnceAndOnlyFailuresCount) {
  const Error boom = Error::New("boom");
  struct Case {
    std::string name;
    bool actor;
    Error end;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"thread-fails", false, boom, true},
      {"thread-completes", false, domain::signalSourceCompleted, false},
      {"thread-wrapped-signal", false, Wrap(domain::signalWrongHandle, "reading a.log"), false},
      {"thread-no-error", false, {}, false},
      {"actor-fails", true, boom, true},
      {"actor-completes", true, domain::signalSourceCompleted, false},
  };
  StartRun();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoneRecorder done;
    if (c.actor) {
      auto src = std::make_shared<FakeActorSource>();
      Submit(MakePipeline("cmd", c.name, "id", src, queue_), done);
      src->End(c.end);
    } else {
      auto src = std::make_shared<FakeSource>();
      Submit(MakePipeline("cmd", c.name, "id", src, queue_), done);
      ASSERT_TRUE(src->WaitStarted());
      src->End(c.end);
    }
    auto got = done.Wait();
    ASSERT_TRUE(got.has_value());
    // The callback gets the error as the source gave it, signals included; sorting ends into
    // failures and normal ones affects the log and the report.
    EXPECT_TRUE(*got == c.end) << got->Message();
  }

  auto first = controller_->Report(patience());
  EXPECT_THAT(first.Errors, ::testing::ElementsAre(domain::PipelineError{"thread-fails", "id", "boom"},
                                                   domain::PipelineError{"actor-fails", "id", "boom"}));
  // The first report took the errors with it, so the next has none.
  EXPECT_TRUE(controller_->Report(patience()).Errors.empty());

  auto failed = Logged("pipeline failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["error"], "boom");
  EXPECT_EQ(failed[0]["sourceType"], "cmd");
  EXPECT_EQ(failed[0]["sourceName"], "thread-fails");
  EXPECT_EQ(failed[0]["sourceIdentifier"], "id");
  auto fine = Logged("pipeline finished successfully");
  // Three signals and one end without an error. The third of them, fine[2], is "thread-no-error",
  // which has no signal to log.
  ASSERT_EQ(fine.size(), 4u);
  EXPECT_EQ(fine[0]["level"], "debug");
  EXPECT_EQ(fine[0]["sourceName"], "thread-completes");
  EXPECT_EQ(fine[0]["signal"], "signal: source is completed");
  EXPECT_FALSE(fine[2].contains("signal"));
  EXPECT_EQ(Logged("Starting pipeline").size(), cases.size());
  auto returned = Logged("Pipeline Run method returned.");
  ASSERT_EQ(returned.size(), cases.size());
  EXPECT_EQ(returned[0]["level"], "trace");
  // The key is made of type, name and identifier: "cmd", "thread-fails" and "id" give
  // "cmd:thread-fails/id".
  EXPECT_EQ(returned[0]["key"], "cmd:thread-fails/id");
  EXPECT_EQ(returned[0]["error"], "boom");
}

TEST_F(ControllerTest, PublishedTotalsOnlyGrow) {
  StartRun();
  auto src = std::make_shared<FakeSource>();
  DoneRecorder done;
  Submit(MakePipeline("file", "web", "a", src, queue_), done);
  ASSERT_TRUE(src->Publish(100));

  // Counts reach the totals at a tick...
  auto r1 = Tick();
  EXPECT_EQ(r1.Published["web"], (Published{100, 1, 1}));
  // A report without a tick in between shows the same totals: asking does not reset or move them.
  auto r2 = controller_->Report(patience());
  EXPECT_EQ(r2.Published, r1.Published);

  // ...and at the pipeline's end, without one.
  ASSERT_TRUE(src->Publish(50));
  src->End({});
  ASSERT_TRUE(done.Wait().has_value());
  auto r3 = controller_->Report(patience());
  // 100 + 50 bytes from two publishes; the second was added when the pipeline ended, with the
  // clock standing still.
  EXPECT_EQ(r3.Published["web"], (Published{150, 2, 2}));

  // A later pipeline of the same source adds to the same total.
  auto again = std::make_shared<FakeSource>();
  Submit(MakePipeline("file", "web", "b", again, queue_), done);
  ASSERT_TRUE(again->Publish(7));
  auto r4 = Tick();
  // 150 + 7. The identifiers "a" and "b" differ, but the total is kept under the source name
  // "web".
  EXPECT_EQ(r4.Published["web"], (Published{157, 3, 3}));
  // A tick with nothing newly published must not count the earlier bytes again.
  EXPECT_EQ(Tick().Published, r4.Published);
  EXPECT_EQ(queue_->PublishedBytes(), 157);
}

// The controller keeps one entry per key, and a second pipeline with the same type, name and
// identifier takes it over. Amounts of 100, 10 and 1000 make it visible in the total which
// publishes were counted.
TEST_F(ControllerTest, DuplicateKeyRunsBothAndCountsOnlyTheNewerEntryOnce) {
  StartRun();
  auto older = std::make_shared<FakeSource>();
  auto newer = std::make_shared<FakeSource>();
  DoneRecorder olderDone, newerDone;
  Submit(MakePipeline("file", "web", "a", older, queue_), olderDone);
  ASSERT_TRUE(older->WaitStarted());
  Submit(MakePipeline("file", "web", "a", newer, queue_), newerDone);
  ASSERT_TRUE(newer->WaitStarted());

  auto warned = Logged("Duplicate pipeline");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["sourceType"], "file");
  EXPECT_EQ(warned[0]["sourceName"], "web");
  EXPECT_EQ(warned[0]["sourceIdentifier"], "a");

  // Both run: each gets its requests answered.
  ASSERT_TRUE(older->Publish(100));  // on the replaced entry: lost
  ASSERT_TRUE(newer->Publish(10));   // on the key's entry

  // The first to end takes the key's entry (the newer one's counts) with it.
  older->End({});
  ASSERT_TRUE(olderDone.Wait().has_value());
  ASSERT_TRUE(newer->Publish(1000));  // its entry is gone: lost too
  // Of 100, 10 and 1000 just the 10 is left: the 100 went to the replaced entry and the 1000 came
  // after the entry had been removed.
  EXPECT_EQ(Tick().Published["web"], (Published{10, 1, 1}));
  // The source's meters have what the end took, as its total has.
  auto bytes = std::dynamic_pointer_cast<metrics::Meter>(registry_->Get("sources/q/web/file/published_bytes"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->Count(), 10);

  newer->End({});
  ASSERT_TRUE(newerDone.Wait().has_value());
  // The second end finds no entry for the key, so it must neither add the 10 again nor bring in
  // the lost 1000.
  EXPECT_EQ(Tick().Published["web"], (Published{10, 1, 1}));
  // Unused by the last two ticks, the source's meters are gone again.
  for (const auto& m : registry_->All()) EXPECT_FALSE(m.name.starts_with("sources/")) << m.name;
}

TEST_F(ControllerTest, LastPipelineOfAQueueStopsItsSchedulerAndTheNextGetsANewOne) {
  StartRun();
  auto first = std::make_shared<FakeSource>();
  auto other = std::make_shared<FakeSource>();
  DoneRecorder done;
  Submit(MakePipeline("cmd", "one", "", first, queue_), done);
  // On a queue of its own and still running when the first pipeline ends. That a single scheduler
  // stops, the one for "q", shows that schedulers belong to queues.
  Submit(MakePipeline("cmd", "other", "", other, std::make_shared<FakeQueue>("elsewhere")), done);
  ASSERT_TRUE(first->Publish(10));
  ASSERT_TRUE(other->WaitStarted());
  first->End({});
  // Both pipelines share this recorder, but just the first has been told to end, so the wait is
  // for that one.
  ASSERT_TRUE(done.Wait().has_value());

  auto stopped = Logged("Scheduler stopped!");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["level"], "trace");
  EXPECT_EQ(stopped[0]["queueID"], "q");

  // A stopped scheduler would never ask the new source for its data.
  auto second = std::make_shared<FakeSource>();
  Submit(MakePipeline("cmd", "two", "", second, queue_), done);
  EXPECT_TRUE(second->Publish(20));
  // 10 + 20: both pipelines published to the same queue object, each under its own scheduler.
  EXPECT_EQ(queue_->PublishedBytes(), 30);
}

TEST_F(ControllerTest, RunReturnsOnlyOnceEveryPipelineEndedAfterTheContextEnded) {
  auto process = std::make_shared<pivralog::RecordingWriter>();
  // The final "Pipelines stopped" line is looked up in the process logger's output, not in log_,
  // so a recorder is put in place before the loop starts.
  pivralog::SetProcessLogger(pivralog::Logger(process, pivralog::Level::Trace));
  StartRun();

  auto early = std::make_shared<FakeSource>();
  DoneRecorder earlyDone, lateDone;
  Submit(MakePipeline("cmd", "early", "", early, queue_), earlyDone);
  ASSERT_TRUE(early->WaitStarted());

  stopLoop_();
  // The message shows that the loop has seen its context end. Without this wait the late pipeline
  // could be submitted before draining began, and the test would prove less.
  ASSERT_TRUE(rt::testing::Eventually([&] { return !Logged("Waiting for active pipelines to stop").empty(); }));

  // Still served while draining: a new pipeline starts and must end too.
  auto late = std::make_shared<FakeSource>();
  Submit(MakePipeline("cmd", "late", "", late, queue_), lateDone);
  ASSERT_TRUE(late->WaitStarted());
  EXPECT_TRUE(controller_->Report(patience()).Errors.empty());

  early->End({});
  ASSERT_TRUE(earlyDone.Wait().has_value());
  // The early pipeline is done but the late one still runs, and that alone must hold Run back.
  EXPECT_FALSE(RunReturned());

  late->End(Error::New("late failure"));
  ASSERT_TRUE(lateDone.Wait().has_value());
  // A pipeline's failure during draining is not the loop's failure: Run still returns no error.
  EXPECT_FALSE(runner_.get());

  int stopped = 0;
  for (const auto& line : process->Texts()) {
    auto j = nlohmann::json::parse(line);
    if (j["message"] == "Pipelines stopped" && j["level"] == "info") stopped++;
  }
  EXPECT_EQ(stopped, 1);
  // Puts a default logger back so that later tests do not write into this test's recorder.
  pivralog::SetProcessLogger(pivralog::Logger());

  // After the end: submissions are dropped without a word.
  auto dropped = std::make_shared<FakeSource>();
  DoneRecorder droppedDone;
  Submit(MakePipeline("cmd", "dropped", "", dropped, queue_), droppedDone);
  // Returning at all is part of the check, as the loop that would serve it has ended. Neither the
  // source nor the callback may have been touched afterwards.
  controller_->Drain();
  EXPECT_EQ(dropped->Runs(), 0);
  EXPECT_FALSE(droppedDone.TryGet().has_value());
}

TEST_F(ControllerTest, ReportWithAnEndedContextIsEmptyAtOnce) {
  auto [ended, cancel] = rt::WithCancel(rt::Context::Background());
  cancel();
  StartRun();
  auto src = std::make_shared<FakeSource>();
  DoneRecorder done;
  Submit(MakePipeline("cmd", "web", "", src, queue_), done);
  ASSERT_TRUE(src->Publish(5));
  // Leaves both a total and an error waiting, so that an empty report can come from nothing but
  // the ended context.
  src->End(Error::New("boom"));
  ASSERT_TRUE(done.Wait().has_value());

  auto empty = controller_->Report(ended);
  EXPECT_TRUE(empty.Published.empty());
  EXPECT_TRUE(empty.Errors.empty());
  EXPECT_TRUE(empty.Problems.empty());
  // The refused request took nothing away.
  auto full = controller_->Report(patience());
  EXPECT_EQ(full.Errors.size(), 1u);
  // The 5 bytes were added at the pipeline's end, as no tick has passed.
  EXPECT_EQ(full.Published["web"], (Published{5, 1, 1}));

  // Also once the loop has ended.
  stopLoop_();
  EXPECT_FALSE(runner_.get());
  EXPECT_TRUE(controller_->Report(ended).Published.empty());
}

TEST_F(ControllerTest, FatalErrorEndsRunAtOnceAndLaterOnesReturn) {
  StartRun();
  auto src = std::make_shared<FakeSource>();
  DoneRecorder done;
  Submit(MakePipeline("cmd", "web", "", src, queue_), done);
  ASSERT_TRUE(src->WaitStarted());

  const Error fatal = Error::New("queue is broken");
  controller_->FatalError(fatal);
  // Not waiting for the running pipeline.
  EXPECT_TRUE(runner_.get() == fatal);

  // Nobody takes these any more; they must not wait for good.
  auto late = std::async(std::launch::async, [this] { controller_->FatalError(Error::New("second")); });
  EXPECT_EQ(late.wait_for(60s), std::future_status::ready);
  auto drain = std::async(std::launch::async, [this] { controller_->Drain(); });
  EXPECT_EQ(drain.wait_for(60s), std::future_status::ready);

  // The pipeline ends with its own context; its end is nobody's news.
  stopPipes_();
  // Destroyed here, ahead of the checks, so that they look at the state after the controller is
  // gone. TearDown() then resets an empty pointer, which does nothing.
  controller_.reset();
  EXPECT_EQ(src->Runs(), 1);
  EXPECT_FALSE(done.TryGet().has_value());
}

TEST_F(ControllerTest, SecondFatalErrorQueuedBeforeTheLoopEndedReturnsToo) {
  const Error first = Error::New("first"), second = Error::New("second");
  // The task scope gives the thread a name, by which EventuallyWaiting() can tell that this call
  // has reached its wait.
  auto raise = [this](const char* task, Error err) {
    return std::async(std::launch::async, [this, task, err] {
      rt::TaskScope scope(task);
      controller_->FatalError(err);
    });
  };
  // Both wait for the loop before it runs: the loop takes one and ends, and
  // nobody ever takes the other.
  auto a = raise("fatal-first", first);
  // The first call must be waiting before the second is raised; this fixes the order in which the
  // loop finds them, and so which error Run returns.
  ASSERT_TRUE(rt::testing::EventuallyWaiting("fatal-first", "oneshot get"));
  auto b = raise("fatal-second", second);
  ASSERT_TRUE(rt::testing::EventuallyWaiting("fatal-second", "oneshot get"));

  // Not through StartRun(): the loop ends at the queued error instead of staying to answer that
  // helper's report.
  runner_ = std::async(std::launch::async, [this] { return controller_->Run(loopCtx_); });
  EXPECT_TRUE(runner_.get() == first);
  EXPECT_EQ(a.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(b.wait_for(60s), std::future_status::ready);
}

// Pins the lifetime of a source's meters by counting ticks. The pipeline lives through tick 5 and
// ends before tick 6; at tick 6 the meters must still be registered, at tick 7 they must be gone.
TEST_F(ControllerTest, SourceMeterUsedLastAtTickFiveIsGoneAtTickSeven) {
  StartRun();
  auto src = std::make_shared<FakeSource>();
  DoneRecorder done;
  Submit(MakePipeline("file", "web", "a", src, queue_), done);
  ASSERT_TRUE(src->Publish(100));
  const std::string bytesName = "sources/q/web/file/published_bytes";
  const std::string eventsName = "sources/q/web/file/published_events";

  Tick();
  // These pointers keep the meter objects alive after removal, so whether a meter is gone is
  // checked by asking the registry again, not through them.
  auto bytes = std::dynamic_pointer_cast<metrics::Meter>(registry_->Get(bytesName));
  auto events = std::dynamic_pointer_cast<metrics::Meter>(registry_->Get(eventsName));
  ASSERT_TRUE(bytes && events);
  EXPECT_EQ(bytes->Count(), 100);
  EXPECT_EQ(events->Count(), 1);
  ASSERT_TRUE(src->Publish(20));
  for (int tick = 2; tick <= 5; tick++) Tick();
  // 100 + 20. Ticks 3 to 5 brought no data, yet the meters stay because the pipeline is still
  // there.
  EXPECT_EQ(bytes->Count(), 120);

  src->End({});
  ASSERT_TRUE(done.Wait().has_value());
  Tick();  // 6
  EXPECT_TRUE(registry_->Get(bytesName));
  EXPECT_TRUE(registry_->Get(eventsName));
  Tick();  // 7
  EXPECT_FALSE(registry_->Get(bytesName));
  EXPECT_FALSE(registry_->Get(eventsName));
}

// A source whose pipelines end and start again (a reload, a restart after a
// failure) keeps its totals, even when its meters went away in between.
TEST_F(ControllerTest, SourceMetersMadeAgainGoOnFromTheirTotals) {
  StartRun();
  const std::string bytesName = "sources/q/web/file/published_bytes";
  const std::string eventsName = "sources/q/web/file/published_events";
  auto counts = [&] {
    auto bytes = std::dynamic_pointer_cast<metrics::Meter>(registry_->Get(bytesName));
    auto events = std::dynamic_pointer_cast<metrics::Meter>(registry_->Get(eventsName));
    // A missing meter reads as -1, so it cannot be mistaken for one that has counted nothing.
    return std::make_pair(bytes ? bytes->Count() : -1, events ? events->Count() : -1);
  };
  DoneRecorder done;
  auto first = std::make_shared<FakeSource>();
  Submit(MakePipeline("file", "web", "a", first, queue_), done);
  ASSERT_TRUE(first->Publish(100));
  ASSERT_TRUE(first->Publish(20));
  Tick();
  EXPECT_EQ(counts(), std::make_pair(int64_t{120}, int64_t{2}));
  // What came after the last tick is counted at the pipeline's end.
  ASSERT_TRUE(first->Publish(5));
  first->End({});
  ASSERT_TRUE(done.Wait().has_value());
  EXPECT_EQ(counts(), std::make_pair(int64_t{125}, int64_t{3}));
  // Two ticks are needed: the first after a pipeline's end still leaves the meters in place, and
  // the second removes them.
  Tick();
  Tick();
  ASSERT_FALSE(registry_->Get(bytesName)) << "no pipeline for a tick: the meters went";

  auto second = std::make_shared<FakeSource>();
  Submit(MakePipeline("file", "web", "b", second, queue_), done);
  ASSERT_TRUE(second->Publish(7));
  Tick();
  // 125 + 7 bytes and 3 + 1 events. Meters that started from zero would show 7 and 1, and anyone
  // reading them would see the counts fall.
  EXPECT_EQ(counts(), std::make_pair(int64_t{132}, int64_t{4}));
}

TEST_F(ControllerTest, HostFieldsAreReadOnceAtConstruction) {
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so the name is terminated even if it had to
  // be cut.
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  time_t now = time(nullptr);
  struct tm local {};
  ASSERT_NE(localtime_r(&now, &local), nullptr);

  std::vector<std::pair<std::string, std::string>> fields;
  domain::All(controller_->HostFields().get(), [&](std::string_view k, std::string_view v) {
    fields.emplace_back(k, v);
    // Returning true asks for the next field; false would end the walk early.
    return true;
  });
  EXPECT_THAT(fields, ::testing::ElementsAre(::testing::Pair("@collect.host", host),
                                             ::testing::Pair("@collect.id", machineid::Get()),
                                             ::testing::Pair("@collect.timezone", local.tm_zone)));
  // The host fields form one block with nothing chained behind it.
  EXPECT_EQ(controller_->HostFields()->next(), nullptr);
  EXPECT_EQ(controller_->DataDirectory(), "/data");
  EXPECT_TRUE(controller_->Diagnostics());
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label "Threads:" is 8 characters long. What follows is white space and the number, and
    // stoi skips the white space. The result is -1 when there is no such line.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Holds 10,000 actor pipelines open at once and counts the process's threads while none has been
// told to end. This one uses the real memory queue instead of the fake.
TEST_F(ControllerTest, TenThousandActorPipelinesPinNoThreads) {
  constexpr int kPipelines = 10000;
  auto [queueCtx, stopQueue] = rt::WithCancel(base_);
  auto queue = memqueue::NewQueue(queueCtx, "mem", 1000, 64, "pause", memqueue::Options{{}, nullptr, {}});
  StartRun();

  std::vector<std::shared_ptr<FakeActorSource>> sources;
  std::atomic<int> ended{0};
  for (int i = 0; i < kPipelines; i++) {
    sources.push_back(std::make_shared<FakeActorSource>());
    // The index serves as identifier, which gives every pipeline its own key and avoids the
    // duplicate handling. The callback refers to the local counter, so all of them must have run
    // before the test ends.
    controller_->SubmitPipeline(pipeCtx_, MakePipeline("file", "web", std::to_string(i), sources.back(), queue),
                                [&ended](Error) { ended.fetch_add(1); });
  }
  ASSERT_TRUE(rt::testing::Eventually([&] {
    int started = 0;
    for (const auto& s : sources) started += s->Starts();
    return started == kPipelines;
  }));
  // Taken after all have started and before any is stopped. The bound is far below one thread per
  // pipeline but leaves room for the loop and shared workers.
  EXPECT_LT(threadCount(), 64);

  stopPipes_();
  controller_->Drain();
  // Every pipeline has to report its end, also when it is cancelled through its context.
  EXPECT_TRUE(rt::testing::Eventually([&] { return ended.load() == kPipelines; }));
  stopLoop_();
  EXPECT_FALSE(runner_.get());
  // The queue's context is separate from that of the pipelines and ends last, so the queue stays
  // usable until the loop has finished with them.
  stopQueue();
}

}  // namespace
}  // namespace pivra::controller

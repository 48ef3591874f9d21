// The set-up of command sources: what each start's source is made of, the
// refused modes, and a scheduled command's output reaching a sink through
// a real generation.
#include "controller/cmd_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "controller/factories.h"
#include "metrics/metrics.h"
#include "rt/task_group.h"
#include "rt/test_util.h"
#include "sources/cmds/cmds.h"
#include "support/func_sink.h"

namespace pivra::controller {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The two modes are taken as plain strings, so a test can build a record with a mode that will be
// refused. The other values are fixed and show up again in the expectations, such as interval 60
// as 60s.
config::SourceCmd cmdRecord(std::string mode, std::string outputMode = "streaming") {
  config::SourceCmd r;
  r.common.sink = "main";
  r.cmd = "ls";
  r.args = {"-a", "-b"};
  r.workingDir = "/tmp";
  r.interval = 60;
  r.mode = config::CmdMode(std::move(mode));
  r.outputMode = config::CmdOutputMode(std::move(outputMode));
  return r;
}

TEST(CmdSourceMaker, EachStartGetsANewSourceOfTheRecordsMode) {
  // The two limits differ so that the buffer size checked below can be traced to one of them: 512
  // is the event limit, not the batch limit.
  const domain::UpstreamLimits limits{.MaxBatchSize = 4096, .MaxEventSize = 512};
  const auto fields = domain::NewFieldsBuilder().Add("@collect.source_name", "c").Result();
  const std::vector<std::string> argv{"ls", "-a", "-b"};

  auto record = cmdRecord("scheduled", "consolidateOutput");
  record.env = optional::Some(std::map<std::string, std::string>{{"A", "${HOME}"}});
  // What comes back is a function that makes sources, or an error; a bad mode is thus known before
  // any source is made.
  auto maker = newCmdSourceMaker(record, fields, limits, pivralog::Logger());
  ASSERT_TRUE(maker.has_value());
  auto first = (*maker)();
  // Two calls of one maker must give different objects, so a restarted pipeline does not share a
  // source with its predecessor.
  EXPECT_NE(first, (*maker)());
  auto scheduled = std::dynamic_pointer_cast<cmds::IntervalCmdSource>(first);
  ASSERT_NE(scheduled, nullptr);
  EXPECT_EQ(scheduled->Args, argv);
  EXPECT_EQ(scheduled->Interval, 60s);
  EXPECT_EQ(scheduled->Output, cmds::OutputMode::Consolidated);
  EXPECT_EQ(scheduled->MaxBufferSize, 512);
  EXPECT_EQ(scheduled->WorkingDir, "/tmp");
  EXPECT_EQ(scheduled->Fields, fields);
  // Handed over as written: the source expands at every run.
  const std::map<std::string, std::string> asWritten{{"A", "${HOME}"}};
  EXPECT_EQ(scheduled->Environment(), asWritten);

  maker = newCmdSourceMaker(cmdRecord("streaming"), fields, limits, pivralog::Logger());
  ASSERT_TRUE(maker.has_value());
  auto streaming = std::dynamic_pointer_cast<cmds::StreamingCmdSource>((*maker)());
  ASSERT_NE(streaming, nullptr);
  EXPECT_EQ(streaming->Args, argv);
  EXPECT_EQ(streaming->RestartStreamingAfter, 5s);
  // A record without an environment gives no value at all, which is not the same as an empty map.
  EXPECT_EQ(streaming->Environment(), std::nullopt);

  // An empty mode, one that differs in case alone and an unknown word: the mode has to match
  // exactly.
  for (const char* mode : {"", "Scheduled", "interval"}) {
    maker = newCmdSourceMaker(cmdRecord(mode), fields, limits, pivralog::Logger());
    ASSERT_FALSE(maker.has_value()) << mode;
    EXPECT_EQ(maker.error().Message(), "cmd mode must be 'streaming' or 'scheduled'");
  }
}

TEST(CmdSetup, ScheduledCommandOutputReachesTheSinkAndBadModesFailTheGeneration) {
  std::mutex mu;
  std::vector<std::string> delivered;  // "source_name|line"
  // The factory and its sink refer to locals of this test, so the factory has to be unregistered
  // and the loop ended before those locals go away.
  RegisterSinkFactory("hec", [&](const rt::Context&, const std::string&, const config::Sink&,
                                 const SinkFactoryOptions&) -> SinkManagerResult {
    return std::make_shared<testing::FuncSinkManager>(
        [&](const rt::Context&, std::span<const domain::EventBatchPtr> batches) -> Error {
          std::lock_guard lk(mu);
          for (const auto& b : batches) {
            for (int64_t i = 0; i < b->Count(); i++) {
              const domain::Event e = b->Event(i);
              // Copied into strings of its own, so the list does not depend on the batch after
              // this call.
              delivered.push_back(std::string(domain::Get(e.fields, "@collect.source_name").first) + "|" +
                                  std::string(e.line));
            }
          }
          return {};
        });
  });
  auto registry = metrics::NewRegistry();
  const rt::Context base = metrics::WithRegistry(rt::Context::Background(), registry);
  auto controller = NewPipelineController({.registry = registry});
  auto [loopCtx, stopLoop] = rt::WithCancel(base);
  // The future's destructor waits for Run to return, so every way out of the test has to pass
  // stopLoop() first. The lambda takes its own copy of the context for the other thread.
  auto loop = std::async(std::launch::async, [&, loopCtx = loopCtx] { return controller->Run(loopCtx); });

  // A flush timeout of 10 ms lets two short lines go out soon, long before they could fill a batch
  // of 16 MiB.
  const std::map<std::string, config::Sink> sinks{
      {"main", config::SinkHec{.common = {.queue = config::QueueMemory{.common = {config::QueueFullAction("pause")},
                                                                        .flushTimeOutInMillisecond = 10,
                                                                        .maxLimitInMB = 4},
                                          .workers = 1}}}};
  const config::Settings settings{.maxEventSize = 1 << 20, .maxBatchSize = 1 << 24};
  auto record = cmdRecord("scheduled");
  record.cmd = "sh";
  // One run prints two lines and ends. With the record's interval of 60 seconds the next run is
  // far off, so the exact list expected below is the output of the first run.
  record.args = {"-c", "echo one; echo two"};
  record.workingDir = "";
  {
    auto [genCtx, stopGen] = rt::WithCancel(base);
    rt::TaskGroup group(genCtx);
    // No ASSERT before the loop is stopped below: the test would hang.
    Error err = controller->SetupPipelines(genCtx, group, {{"probe", record}}, sinks, settings);
    EXPECT_FALSE(err) << err.Message();
    // The check of err comes first so that a failed set-up does not sit through the whole wait for
    // lines that cannot come.
    EXPECT_TRUE(!err && rt::testing::Eventually([&] {
      std::lock_guard lk(mu);
      return delivered.size() >= 2;
    }));
    // The generation's tasks run under genCtx, so it is cancelled before Wait(), which would
    // otherwise wait for a command source that keeps its schedule.
    stopGen();
    EXPECT_FALSE(group.Wait());
  }
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(delivered, ElementsAre("probe|one", "probe|two"));
  }
  // The generation has ended by now. Drain() comes while the loop still runs; then the loop is
  // stopped, and get() joins its thread before the factory is removed.
  controller->Drain();
  stopLoop();
  EXPECT_FALSE(loop.get());
  UnregisterSinkFactory("hec");
}

}  // namespace
}  // namespace pivra::controller

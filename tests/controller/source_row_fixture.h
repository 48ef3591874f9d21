// A running controller loop and one generation's task group, for the tests
// of a source type's set-up row: SetupRow looks the row up and runs it with
// a builder that records the identifiers it is asked for, into one fake
// queue, with read positions kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "controller/controller.h"
#include "controller/fake_sources.h"
#include "controller/source_factories.h"
#include "rt/task_group.h"
#include "support/memory_checkpointer.h"

namespace pivra::controller::testing {

class SourceRowTest : public ::testing::Test {
 protected:
  SourceRowTest(std::string sourceName, const std::string& sourceType)
      : sourceName_(std::move(sourceName)),
        builder(std::make_shared<RecordingBuilder>(queue, sourceName_, sourceType)) {}

  void SetUp() override {
    controller = NewPipelineController({.checkpointer = checkpointer});
    std::tie(loopCtx, stopLoop) = rt::WithCancel(rt::Context::Background());
    loop = std::async(std::launch::async, [this] { return controller->Run(loopCtx); });
    std::tie(genCtx, stopGen) = rt::WithCancel(rt::Context::Background());
    group = std::make_unique<rt::TaskGroup>(genCtx);
  }
  void TearDown() override {
    stopGen();
    EXPECT_FALSE(group->Wait());
    controller->Drain();
    stopLoop();
    EXPECT_FALSE(loop.get());
  }

  Error SetupRow(const std::string& type, const config::Source& source, domain::FieldsPtr fields,
                 domain::UpstreamLimits limits) {
    return lookupSourceFactory(type)(genCtx, *group, *controller, nullptr, source, sourceName_, builder,
                                     std::move(fields), limits, pivralog::Logger());
  }

 private:
  std::string sourceName_;

 protected:
  std::shared_ptr<pivra::testing::MemoryCheckpointer> checkpointer =
      std::make_shared<pivra::testing::MemoryCheckpointer>();
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>("main");
  std::shared_ptr<RecordingBuilder> builder;
  std::unique_ptr<PipelineController> controller;
  rt::Context loopCtx, genCtx;
  rt::CancelFunc stopLoop, stopGen;
  std::future<Error> loop;
  std::unique_ptr<rt::TaskGroup> group;
};

}  // namespace pivra::controller::testing

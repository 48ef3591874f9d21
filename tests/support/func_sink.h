// A sink for tests that run whole pipelines: every worker hands what it is
// given to one function (which runs on the workers' threads, so it
// synchronises what it keeps).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "interfaces/interfaces.h"

namespace pivra::testing {

class FuncSinkManager final : public interfaces::LogSinkManager {
 public:
  using ReceiveFunc = std::function<Error(const rt::Context&, std::span<const domain::EventBatchPtr>)>;

  explicit FuncSinkManager(ReceiveFunc receive) : receive_(std::make_shared<ReceiveFunc>(std::move(receive))) {}

  Error NewWorker(std::unique_ptr<interfaces::LogSink>& out) override {
    out = std::make_unique<sink>(receive_);
    return {};
  }

 private:
  class sink final : public interfaces::LogSink {
   public:
    explicit sink(std::shared_ptr<ReceiveFunc> receive) : receive_(std::move(receive)) {}
    Error Receive(const rt::Context& ctx, std::span<const domain::EventBatchPtr> batches) override {
      return (*receive_)(ctx, batches);
    }

   private:
    std::shared_ptr<ReceiveFunc> receive_;
  };

  std::shared_ptr<ReceiveFunc> receive_;
};

}  // namespace pivra::testing

#include "controller/schedulerone/scheduler.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "controller/schedulerone/internal.h"
#include "rt/tasks.h"

namespace pivra::schedulerone {
namespace detail {

core::core(const rt::Context& parent, std::shared_ptr<interfaces::Queue> q, pivralog::Logger l)
    : queue(std::move(q)), logger(std::move(l)), discardsOnFull(queue->DiscardsOnFull()) {
  std::tie(ctx, cancel) = rt::WithCancel(parent);
}

core::~core() { Join(); }

void core::Join() {
  std::lock_guard lk(joinMu);
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

}  // namespace detail

namespace {

class scheduler final : public interfaces::Scheduler {
 public:
  explicit scheduler(std::shared_ptr<detail::core> c) : c_(std::move(c)) {}

  // Stops a loop that still runs and joins it. The core outlives the loop
  // because c_ is released only after the join.
  ~scheduler() override {
    c_->cancel();
    c_->Join();
  }

  std::shared_ptr<interfaces::SchedulerPipeline> NewPipeline(
      std::string sourceName, std::string sourceType, std::shared_ptr<interfaces::LogSource> source,
      std::shared_ptr<interfaces::Transform> transform,
      std::shared_ptr<domain::ActivePipelinePublished> published,
      std::shared_ptr<domain::UndeliveredEvents> undelivered) override {
    auto p = std::make_shared<detail::pipeline>(c_, std::move(sourceName), std::move(sourceType), std::move(source),
                                                std::move(transform), std::move(published), std::move(undelivered));
    // Refused once the loop has ended: the pipeline stays unregistered, its
    // sends fail at once and its Done answers true.
    c_->mailbox.Send(rt::Context::Background(), detail::msgNewPipeline{p});
    return p;
  }

 private:
  std::shared_ptr<detail::core> c_;
};

}  // namespace

std::shared_ptr<interfaces::Scheduler> NewScheduler(const rt::Context& ctx, std::shared_ptr<interfaces::Queue> queue,
                                                    pivralog::Logger logger) {
  auto c = std::make_shared<detail::core>(ctx, std::move(queue), std::move(logger));
  detail::core* raw = c.get();
  {
    std::lock_guard lk(c->joinMu);
    try {
      c->thread = std::thread([raw] {
        pthread_setname_np(pthread_self(), "scheduler");
        rt::TaskScope scope("scheduler");
        detail::RunLoop(*raw);
      });
    } catch (const std::system_error& e) {
      // Without a loop the scheduler behaves as one that has stopped.
      raw->logger.Error().Str("queue", raw->queue->ID()).Str("error", e.what()).Msg("Could not start scheduler.");
      raw->mailbox.Close();
    }
  }
  return std::make_shared<scheduler>(std::move(c));
}

}  // namespace pivra::schedulerone

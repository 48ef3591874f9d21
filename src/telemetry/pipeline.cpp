/*
 * Batches metric events as JSON records and hands them to a Sender, using two tasks that talk
 * through mailboxes. Handle posts a list; Run, the only reader of Impl's mailbox, writes its
 * records to a ring of its own, drains the ring when the timer fires and passes the batch to
 * SendLoop. The outcome comes back as a message in the same mailbox, so lists, firings and replies
 * are handled one after another without a lock, and a slow Sender does not hold up the lists.
 */
#include "telemetry/pipeline.h"

#include <chrono>
#include <variant>

#include "telemetry/ring.h"

namespace pivra::telemetry {
namespace {

constexpr rt::Duration kBatchDelay = std::chrono::seconds(1);

}  // namespace

SendLoop::SendLoop(rt::TaskGroup& group, std::shared_ptr<Sender> sender) {
  group.Go("metrics-send", [requests = requests_, sender = std::move(sender)](rt::Context ctx) -> Error {
    while (auto req = requests->Receive(ctx)) {
      Error err = sender->Send(req->ctx, req->records);
      req->onDone(std::move(err));
    }
    requests->Close();
    return {};
  });
}

bool SendLoop::Send(const rt::Context& ctx, std::vector<std::string_view> records, OnDone onDone) {
  return requests_->Send(ctx, Request{ctx, std::move(records), std::move(onDone)});
}

struct Pipeline::Impl {
  struct listMsg {
    std::vector<std::shared_ptr<interfaces::MetricEvent>> events;
  };
  struct timerMsg {};
  struct replyMsg {
    Error err;
  };
  using Message = std::variant<listMsg, timerMsg, replyMsg>;

  Impl(std::shared_ptr<Sender> s, pivralog::Logger l, size_t size)
      : sender(std::move(s)), logger(std::move(l)), ringSize(size == 0 ? kRingSize : size) {}

  Error Run(const rt::Context& ctx, SendLoop& sendLoop, const std::shared_ptr<Impl>& self);

  // Replies and timer firings must always find room, so the mailbox has no
  // bound of its own; `waitingLists` bounds the event lists.
  rt::Mailbox<Message> mailbox;
  // Lists let in by Handle and not yet received by Run. Relaxed order is enough, as the list
  // itself travels through the mailbox.
  std::atomic<size_t> waitingLists{0};
  const std::shared_ptr<Sender> sender;
  const pivralog::Logger logger;
  const size_t ringSize;
};

Error Pipeline::Impl::Run(const rt::Context& ctx, SendLoop& sendLoop, const std::shared_ptr<Impl>& self) {
  Ring ring(ringSize);
  std::unique_ptr<rt::Timer> timer;
  bool inFlight = false;
  auto arm = [&] {
    if (timer) {
      timer->Reset(kBatchDelay);
    } else {
      // The callback only posts a message, so the ring and inFlight stay with this task; its copy
      // of self keeps the mailbox alive for a late firing.
      timer = ctx.GetClock().AfterFunc(kBatchDelay, [self] { self->mailbox.TrySend(timerMsg{}); });
    }
  };

  while (auto m = mailbox.Receive(ctx)) {
    if (auto* list = std::get_if<listMsg>(&*m)) {
      waitingLists.fetch_sub(1, std::memory_order_relaxed);
      // Tested before the writes, which would fill the ring. Records already there have had the
      // timer armed for them, and during a send the reply arms it.
      if (ring.Empty() && !inFlight) arm();
      for (const auto& e : list->events) ring.Write(e->ToJSON());
    } else if (std::holds_alternative<timerMsg>(*m)) {
      // A firing left over from before the current batch went out: the
      // reply re-arms the timer.
      if (inFlight) continue;
      auto batch = std::make_shared<RingBatch>(ring.Drain());
      if (batch->records.empty()) continue;
      std::vector<std::string_view> records = batch->records;
      // The batch's buffer lives until the send loop is done with it, also
      // when this task has ended by then.
      inFlight = sendLoop.Send(ctx, std::move(records), [self, batch](Error err) {
        self->mailbox.TrySend(replyMsg{std::move(err)});
      });
    } else {
      auto& reply = std::get<replyMsg>(*m);
      if (reply.err) logger.Error().Err(reply.err).Msg("Could not send metrics");
      inFlight = false;
      if (!ring.Empty()) arm();
    }
  }
  // Destroyed before the mailbox can go: a firing under way needs it.
  timer.reset();
  mailbox.Close();
  return {};
}

Pipeline::Pipeline(const rt::Context& ctx, std::shared_ptr<Sender> sender, pivralog::Logger logger,
                   size_t ringSize)
    : impl_(std::make_shared<Impl>(std::move(sender), std::move(logger), ringSize)) {
  auto [c, cancel] = rt::WithCancel(ctx);
  cancel_ = std::move(cancel);
  group_ = std::make_unique<rt::TaskGroup>(c);
  auto sendLoop = std::make_shared<SendLoop>(*group_, impl_->sender);
  group_->Go("metrics-pipe", [impl = impl_, sendLoop](rt::Context c) { return impl->Run(c, *sendLoop, impl); });
}

Pipeline::~Pipeline() { Stop(); }

void Pipeline::Handle(std::vector<std::shared_ptr<interfaces::MetricEvent>> events) {
  // Takes the slot first and looks afterwards, so two callers cannot both win the last one: the
  // caller that finds 15 gets in, one that finds 16 gives the slot back and drops its list.
  if (impl_->waitingLists.fetch_add(1, std::memory_order_relaxed) >= kPipelineListSlots) {
    impl_->waitingLists.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  if (!impl_->mailbox.TrySend(Impl::listMsg{std::move(events)})) {
    impl_->waitingLists.fetch_sub(1, std::memory_order_relaxed);
  }
}

void Pipeline::Stop() {
  // Cancel first: the tasks run until their context ends, so Wait alone could block for good.
  cancel_();
  group_->Wait();
}

}  // namespace pivra::telemetry

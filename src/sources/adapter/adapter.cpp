#include "sources/adapter/adapter.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <utility>

#include "rt/task_group.h"
#include "sources/adapter/handover.h"
#include "sources/util/throttled_log.h"

namespace pivra::adapter {
namespace {

// What the adapter holds before it stops taking batches from the source.
constexpr int64_t kPendingLimit = 16 * 1024 * 1024;

// The batches handed over alone since the last line: a source whose every
// batch outgrows a small maximum would otherwise log a line per batch.
struct oversized {
  int64_t count = 0;
  int64_t largest = 0;
};

class adapter final : public interfaces::LogSource {
 public:
  adapter(std::shared_ptr<LegacyLogSource> source, int64_t maxBatchSize, pivralog::Logger logger)
      : source_(std::move(source)),
        maxBatchSize_(maxBatchSize),
        logger_(std::move(logger)),
        h_(std::make_shared<detail::handover>()) {}

  void Produce(int64_t budget, std::shared_ptr<interfaces::ProduceHandle> handle) override {
    h_->Request(budget, std::move(handle));
  }

  Error Run(const rt::Context& ctx, interfaces::LogSourceNotifier& notifier) override {
    Error err;
    {
      rt::TaskGroup g(ctx);
      g.Go("adapter source", [this](rt::Context c) -> Error {
        // Closed however Run leaves, so the pump never waits for offers
        // that cannot come.
        struct closer {
          detail::handover& h;
          ~closer() { h.CloseOffers(); }
        } closeOnExit{*h_};
        return source_->Run(c, newReceiverFactory());
      });
      g.Go("adapter pump", [this, &notifier](rt::Context c) -> Error {
        pump(c, notifier);
        // Nobody takes batches any more: a receiver waiting on a context
        // that outlives ours must not keep the source's Run from returning.
        h_->CloseOffers();
        return {};
      });
      err = g.Wait();
    }
    h_->Finish();
    return err;
  }

 private:
  interfaces::BatchReceiverFactory newReceiverFactory() {
    return [h = h_, next = std::make_shared<std::atomic<int64_t>>(0)]() -> interfaces::BatchReceiver {
      const int64_t identity = next->fetch_add(1);
      return [h, identity](const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc success) {
        return h->Offer(ctx, std::move(batch), identity, std::move(success));
      };
    };
  }

  // Owns the pending list. Ends when ctx ends (the pending batches are then
  // dropped unacknowledged) or once the source has ended and nothing is
  // pending any more.
  void pump(const rt::Context& ctx, interfaces::LogSourceNotifier& notifier) {
    std::deque<detail::publishRequest> pending;
    int64_t pendingBytes = 0;
    bool announce = true;  // the next batch taken is announced
    bool ended = false;    // the source's Run has returned
    // What it has not said yet is logged when the pump ends, at a stop or
    // a reload too.
    sourceutil::ThrottledLog<oversized> oversizedLog(ctx.GetClock(), [this](const oversized& o) {
      logger_.Warn()
          .Int("batchSize", o.largest)
          .Int("maxBatchSize", maxBatchSize_)
          .Int("count", o.count)
          .Msg("Handing over a batch larger than the maximum batch size on its own.");
    });

    for (;;) {
      std::optional<detail::handover::Work> w = h_->WaitForWork(ctx, ended, kPendingLimit - pendingBytes);
      if (!w) return;
      // Taken before the request came: pending when it is answered.
      if (!w->taken.empty()) {
        for (detail::publishRequest& r : w->taken) {
          pendingBytes += r.size;
          pending.push_back(std::move(r));
        }
        // One announcement per change from holding nothing to holding data;
        // the answers report the rest.
        if (announce) {
          notifier.DataAvailable(ctx, pendingBytes);
          announce = false;
        }
      }
      if (w->request) {
        pendingBytes = handOver(ctx, pending, pendingBytes, *w->request, oversizedLog);
        if (pendingBytes == 0) {
          if (ended && pending.empty()) return;
          announce = true;
        }
        continue;
      }
      if (!w->taken.empty()) continue;
      ended = true;
      // Nothing left to hand over and nothing more will come: waiting for a
      // request would keep the pipeline alive for nothing (the scheduler
      // sees no data, so no request comes).
      if (pending.empty()) return;
    }
  }

  // Answers one request with the pending batches that fit its budget, oldest
  // first; returns the pending bytes left.
  int64_t handOver(const rt::Context& ctx, std::deque<detail::publishRequest>& pending, int64_t pendingBytes,
                   detail::produceRequest& req, sourceutil::ThrottledLog<oversized>& oversizedLog) {
    if (pending.empty()) {
      req.handle->Submit(ctx, {}, 0);
      return pendingBytes;
    }
    size_t n = 0;
    int64_t total = 0;
    while (n < pending.size() && total + pending[n].size <= req.data) total += pending[n++].size;
    // A first batch larger than a full-size request would never fit: every
    // request would be answered empty and asked again at once, with the
    // scheduler and the pump spinning and the source stuck behind the full
    // pending list. A budget that large is the most we will ever be asked
    // for, so the batch goes alone.
    if (n == 0 && maxBatchSize_ > 0 && req.data >= maxBatchSize_) {
      total = pending.front().size;
      n = 1;
      oversizedLog.Note([total](oversized& o) {
        o.count++;
        o.largest = std::max(o.largest, total);
      });
    }
    domain::MultiBatchBuilder b(static_cast<int64_t>(n));
    for (size_t i = 0; i < n; i++) {
      detail::publishRequest& r = pending.front();
      b.Append(std::move(r.batch), std::to_string(r.identity), std::move(r.success));
      pending.pop_front();
    }
    pendingBytes -= total;
    // A false result (queue or context ended) needs nothing from us: the
    // batches are no longer ours, and the pipeline is ending.
    req.handle->Submit(ctx, b.Result(), pendingBytes);
    return pendingBytes;
  }

  const std::shared_ptr<LegacyLogSource> source_;
  const int64_t maxBatchSize_;
  const pivralog::Logger logger_;
  const std::shared_ptr<detail::handover> h_;
};

}  // namespace

std::shared_ptr<interfaces::LogSource> NewLogSourceAdapter(std::shared_ptr<LegacyLogSource> source,
                                                           int64_t maxBatchSize, pivralog::Logger logger) {
  return std::make_shared<adapter>(std::move(source), maxBatchSize, std::move(logger));
}

}  // namespace pivra::adapter

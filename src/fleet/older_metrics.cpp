/*
 * Samples the agent's state into a queue and sends the records one by one from a second task. The
 * two tasks share one mailbox: Metrics::Run alone touches the queue and the providers, while
 * metricsSendLoop asks for a record with Want, gets it through the slot inside, and gives it back
 * with Returned if sending fails. Run therefore needs no lock on the queue, and at most one record
 * is outside it. Combine and combineSources merge records once the queue is full.
 */
#include "fleet/older_metrics.h"

#include <map>
#include <optional>
#include <variant>

#include "rt/mailbox.h"
#include "rt/oneshot.h"
#include "rt/task_group.h"
#include "x/rfc3339.h"

namespace pivra::fleet {

namespace {

using fleetapi::MetricEvent;

constexpr rt::Duration kFirstBackOff = std::chrono::seconds(1);
constexpr rt::Duration kMaxBackOff = std::chrono::seconds(60);

// What reaches the sender task: its timer, the send loop asking for the next
// record (answered through the slot), and a record whose send failed.
struct Tick {};
struct Want {
  rt::OneShot<MetricEvent> slot;
};
struct Returned {
  MetricEvent record;
};
using Message = std::variant<Tick, Want, Returned>;

// 1 s doubled for each earlier consecutive failure, at most 60 s.
rt::Duration BackOff(int failures) {
  rt::Duration d = kFirstBackOff;
  // Stops at the first value of 60 s or more, so a long outage cannot overflow d. Six earlier
  // failures give 64 s, which the return cuts to 60 s; five give 32 s.
  for (int i = 0; i < failures && d < kMaxBackOff; ++i) d *= 2;
  return std::min(d, kMaxBackOff);
}

// Takes one record at a time from the sender task and sends it; after a
// failure hands it back and pauses.
class metricsSendLoop {
 public:
  metricsSendLoop(rt::Mailbox<Message>& inbox, MetricsSender& sender, const MetricsTokenFunc& getAccessToken,
                  const pivralog::Logger& logger)
      : inbox_(inbox), sender_(sender), getAccessToken_(getAccessToken), logger_(logger) {}

  // Ends only on cancellation, and then without an error. Other failures put the record back in
  // the queue, so this loop drops none for the answer it got.
  Error Run(const rt::Context& ctx) {
    int failures = 0;
    for (;;) {
      rt::OneShot<MetricEvent> slot;
      if (!inbox_.Send(ctx, Want{slot})) return {};
      std::optional<MetricEvent> record = slot.Get(ctx);
      if (!record) return {};

      // Fetched for each attempt, so a retry uses the token and API version current at that
      // moment.
      auto token = getAccessToken_();
      Error err = sender_.Metrics(ctx, token->Token(), *record, token->APIVersion());
      if (!err) {
        logger_.Debug().Msg("Sent metric event");
        failures = 0;
        continue;
      }
      if (err.Is(rt::ErrCanceled) || ctx.Done()) return {};  // the record goes with the context

      rt::Duration backOff = BackOff(failures);
      logger_.Warn().Err(err).Dur("backOff", backOff).Msg("could not send metric event");
      // Given back before the pause and before the next Want. The sender task can then file it
      // under the number it still remembers, and after the pause the loop is handed whatever
      // record is newest by then.
      if (!inbox_.Send(ctx, Returned{std::move(*record)})) return {};
      ++failures;
      if (rt::SleepFor(ctx, backOff)) return {};
    }
  }

 private:
  rt::Mailbox<Message>& inbox_;
  MetricsSender& sender_;
  const MetricsTokenFunc& getAccessToken_;
  const pivralog::Logger& logger_;
};

}  // namespace

// The ingest counter was reset when each record was sampled, so the two counts cover separate
// spans and can be added: 300 and 200 become 500.
MetricEvent Combine(const MetricEvent& older, const MetricEvent& newer) {
  MetricEvent out;
  out.MachineID = newer.MachineID;
  out.System = newer.System;
  out.Version = newer.Version;
  out.Hostname = newer.Hostname;
  out.IngestCounter = older.IngestCounter + newer.IngestCounter;
  out.Status = newer.Status;
  out.LastActivity = newer.LastActivity;
  out.LogSources = combineSources(older.LogSources, newer.LogSources);
  out.ManagementErrors = newer.ManagementErrors;
  // Diagnostics stay empty: a merged record carries no pipeline problems.
  return out;
}

std::vector<fleetapi::LogSource> combineSources(const std::vector<fleetapi::LogSource>& older,
                                                const std::vector<fleetapi::LogSource>& newer) {
  std::map<std::string, fleetapi::LogSource> byName;
  // If a name occurs twice in the newer list, the last entry wins; repeats in the older list are
  // summed by the loop below.
  for (const auto& s : newer) byName[s.SourceName] = s;
  for (const auto& o : older) {
    auto it = byName.find(o.SourceName);
    if (it == byName.end()) {
      byName.emplace(o.SourceName, o);
      continue;
    }
    auto& n = it->second;
    n.CollectedBytes += o.CollectedBytes;
    n.CollectedEvents += o.CollectedEvents;
    n.CollectedBatches += o.CollectedBatches;
    std::vector<fleetapi::LogSourceError> errors = o.Errors;
    errors.insert(errors.end(), n.Errors.begin(), n.Errors.end());
    n.Errors = std::move(errors);
  }
  std::vector<fleetapi::LogSource> out;
  out.reserve(byName.size());
  // The map iterates in key order, which gives the result its ascending order by name.
  for (auto& [name, s] : byName) out.push_back(std::move(s));
  return out;
}

Metrics::Metrics(std::shared_ptr<MetricsSender> client, MetricsTokenFunc getAccessToken, ErrorTextFunc managementErrors,
                 std::shared_ptr<const telemetry::ServerFeature> reportMetrics, pivralog::Logger logger,
                 rt::Duration interval, Sampling sampling)
    : interval_(interval),
      client_(std::move(client)),
      getAccessToken_(std::move(getAccessToken)),
      managementErrors_(std::move(managementErrors)),
      reportMetrics_(std::move(reportMetrics)),
      logger_(std::move(logger)),
      sampling_(sampling) {}

bool Metrics::ShouldSample() const {
  // With kEveryTick the feature is not consulted at all.
  return sampling_ == Sampling::kEveryTick || reportMetrics_->IsDisabled();
}

// Although const, this has an effect outside the object: reading the ingest counter resets it. A
// sample that is not queued would lose those bytes from the totals.
MetricEvent Metrics::Sample(const rt::Context& ctx, const telemetry::MetricsProvider& provider,
                            PipelineReportProvider& reportProvider) const {
  ProcessedReport report = reportProvider.ProcessReport(ctx);
  MetricEvent ev;
  ev.LogSources.reserve(report.sources.size());
  for (const auto& s : report.sources) {
    fleetapi::LogSource out{.SourceName = s.Name(),
                            .SourceType = s.Type(),
                            .Token = s.Token(),
                            .SinkType = s.SinkType(),
                            .Parser = s.Parser(),
                            .CollectedBytes = s.Published().Bytes,
                            .CollectedEvents = s.Published().Events,
                            .CollectedBatches = s.Published().Batches,
                            .Errors = {}};
    for (const auto& e : s.Errors()) out.Errors.push_back({.SourceIdentifier = e.Identifier(), .Error = e.Error()});
    ev.LogSources.push_back(std::move(out));
  }
  ev.MachineID = provider.MachineID();
  ev.System = provider.System();
  ev.Version = provider.Version();
  ev.Hostname = provider.Hostname();
  ev.IngestCounter = provider.IngestCounter();
  ev.Status = provider.Status();
  ev.LastActivity = x::FormatRFC3339(provider.LastActivity(), false);
  // Calling an empty std::function would throw, so the field stays empty without one.
  if (managementErrors_) ev.ManagementErrors = managementErrors_();
  ev.Diagnostics = std::move(report.problems);
  return ev;
}

Error Metrics::Run(const rt::Context& ctx, const telemetry::MetricsProvider& provider,
                   PipelineReportProvider& reportProvider) {
  // Declared so that the send loop is joined first and the timer stopped
  // before the mailbox they post to goes.
  rt::Mailbox<Message> inbox;
  lifoQueue<MetricEvent> queue(kQueueLimit, Combine);
  // Numbers start at 1 because inFlight uses 0 for none.
  uint64_t next = 1;
  uint64_t inFlight = 0;  // the number of the record the send loop holds; 0: none
  std::optional<rt::OneShot<MetricEvent>> waiting;  // the send loop's open request

  auto tick = [&] {
    // When sampling is off, Sample is not called, so the ingest counter is not reset here and no
    // number is used up.
    if (ShouldSample()) queue.insert(next++, Sample(ctx, provider, reportProvider));
  };
  tick();  // the first tick comes at once
  // The callback only posts a message; sampling itself stays on this task. The timer is armed
  // again after each tick is handled, so ticks do not pile up behind a slow sample.
  std::unique_ptr<rt::Timer> timer = ctx.GetClock().AfterFunc(interval_, [&inbox] { inbox.TrySend(Tick{}); });

  rt::TaskGroup group(ctx);
  group.Go("metrics-send", [&](rt::Context c) {
    return metricsSendLoop(inbox, *client_, getAccessToken_, logger_).Run(c);
  });

  for (;;) {
    // A request and a record can arrive in either order, so the match is tried before every wait.
    // With an empty queue the request stays open until a tick adds a record.
    if (waiting && !queue.empty()) {
      auto item = queue.removeLast();
      // The number is kept here because the send loop gets only the value. After a success it goes
      // stale, and the next hand-out overwrites it.
      inFlight = item.i;
      waiting->Set(std::move(item.value));
      waiting.reset();
    }
    // The group's context also ends when the send loop fails.
    std::optional<Message> msg = inbox.Receive(group.Context());
    if (!msg) break;
    if (std::holds_alternative<Tick>(*msg)) {
      tick();
      timer->Reset(interval_);
    } else if (auto* w = std::get_if<Want>(&*msg)) {
      waiting = std::move(w->slot);
    } else if (auto* r = std::get_if<Returned>(&*msg)) {
      // The old number restores the record's place by age. If 7 fails after 8 and 9 were sampled,
      // the queue holds 7, 8, 9 and 9 goes out next. In a full queue, a number below all others is
      // merged into the oldest record.
      if (inFlight != 0) queue.insert(inFlight, std::move(r->record));
      inFlight = 0;
    }
  }
  timer.reset();
  // Joins the send loop, which uses the mailbox and this object's members by reference, before
  // those locals go.
  return group.Wait();
}

}  // namespace pivra::fleet

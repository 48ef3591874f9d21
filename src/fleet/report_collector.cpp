/*
 * Turns the state of the pipelines into at most two telemetry events per collection and holds back
 * a list that repeats the last one sent within the hour. Collect gathers problems from three
 * places, then gives them and the sources to one builder each. A builder sorts its list, compares
 * it with the copy kept from its last send, and replaces that copy only when it sends again. The
 * problems builder also looks at the send time of the sources to recognise the first collection,
 * so it has to run before the sources builder sets that time.
 */
#include "fleet/report_collector.h"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace pivra::fleet {

namespace {

constexpr auto kRepeatAfter = std::chrono::hours(1);

// More than an hour apart, in either direction; exactly an hour is not.
bool oneHourHasPassed(rt::Time a, rt::Time b) {
  // The distance is taken without sign. If `now` lies two hours before the last send, the result
  // is still two hours and the report goes out; a negative difference would hold an unchanged list
  // back until time caught up.
  auto d = a > b ? a - b : b - a;
  return d > kRepeatAfter;
}

int64_t UnixMilli(rt::Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The keys problems are sorted and compared by; an undefined error counts as
// empty.
auto ProblemKey(const telemetry::Problems& p) { return std::tie(p.Category, p.Message, p.Error.OrZero()); }

// The keys sources are sorted and compared by: neither the sink type nor the
// figures take part.
auto SourceKey(const telemetry::Sources& s) {
  return std::tie(s.SourceName, s.SourceType, s.Parser.OrZero(), s.Token.OrZero());
}

// True when `list` equals the list last sent, compared by `key`, and that
// was sent no more than an hour ago.
template <class T, class Key>
bool SentRecently(const std::vector<T>& list, const std::vector<T>& last, const std::optional<rt::Time>& lastSend,
                  rt::Time now, Key key) {
  // `lastSend` is tested first because it is unset before the first send and must not be
  // dereferenced then. The four-iterator std::equal also compares lengths, so a shorter or longer
  // list counts as changed. Elements are compared by position, which is why both lists must be
  // sorted.
  return lastSend && !oneHourHasPassed(now, *lastSend) &&
         std::equal(list.begin(), list.end(), last.begin(), last.end(),
                    [&](const T& x, const T& y) { return key(x) == key(y); });
}

optional::Optional<std::string> NonEmpty(const std::string& s) {
  return optional::New(s, !s.empty());
}

}  // namespace

// `reportMetrics` must not be null, since Collect dereferences it unchecked.
ReportCollector::ReportCollector(ErrorTextFunc managementErrors, PipelineReportProvider& provider,
                                 std::shared_ptr<const telemetry::ServerFeature> reportMetrics)
    : managementErrors_(std::move(managementErrors)),
      reportProvider_(provider),
      reportMetrics_(std::move(reportMetrics)) {}

std::expected<telemetry::MetricEvents, Error> ReportCollector::Collect(const rt::Context& ctx, rt::Time now) {
  telemetry::MetricEvents out;
  // Returning before ProcessReport matters: that call hands out what was published since the
  // previous one, so asking here would use up figures that no report carries.
  if (!reportMetrics_->IsEnabled()) return out;

  // One call serves both reports, because a second would cover only the moment since this one.
  auto report = reportProvider_.ProcessReport(ctx);
  std::vector<telemetry::Problems> problems;
  for (const auto& src : report.sources) {
    for (const auto& e : src.Errors()) {
      problems.push_back({.Message = e.Identifier(), .Error = optional::Some(e.Error()), .Category = "logsources"});
    }
  }
  for (const auto& p : report.problems) {
    problems.push_back({.Message = p.Description, .Error = optional::Some(p.Error), .Category = "pipeline"});
  }
  // Calling an empty std::function would throw std::bad_function_call.
  if (managementErrors_) {
    for (auto& text : managementErrors_()) {
      problems.push_back({.Message = std::move(text), .Error = {}, .Category = "fleetmanagement"});
    }
  }

  if (auto ev = problemsReport(std::move(problems), now)) out.push_back(std::move(ev));
  if (auto ev = logSourcesReport(report.sources, now)) out.push_back(std::move(ev));
  return out;
}

std::shared_ptr<telemetry::ProblemsReportEvent> ReportCollector::problemsReport(
    std::vector<telemetry::Problems> problems, rt::Time now) {
  // Sorting keeps a mere change in gathering order from looking like news. Category comes first,
  // so "fleetmanagement" precedes "logsources", which precedes "pipeline".
  std::stable_sort(problems.begin(), problems.end(), [](const telemetry::Problems& a, const telemetry::Problems& b) {
    return ProblemKey(a) < ProblemKey(b);
  });
  // Example: one problem at 10:00 is sent, the same one at 10:30 is held back, no problems at
  // 10:40 sends an empty report because hasProblems_ is still true, and no problems at 10:50 sends
  // nothing.
  bool due;
  if (!problems.empty()) {
    due = !SentRecently(problems, lastProblems_, lastSendProblems_, now, ProblemKey);
  } else {
    // One empty report on the first collection, and one when the problems
    // have gone; an empty report is never repeated.
    due = (!lastSendProblems_ && !lastSendSources_) || hasProblems_;
  }
  // Nothing is recorded for a report held back, so the hour runs from the last send and not from
  // the last attempt.
  if (!due) return nullptr;

  hasProblems_ = !problems.empty();
  // A copy, taken before the list itself is moved into the event.
  lastProblems_ = problems;
  lastSendProblems_ = now;
  auto ev = std::make_shared<telemetry::ProblemsReportEvent>();
  ev->Timestamp = UnixMilli(now);
  ev->Problems = std::move(problems);
  return ev;
}

std::shared_ptr<telemetry::SourcesEvent> ReportCollector::logSourcesReport(const std::vector<LogSource>& sources,
                                                                           rt::Time now) {
  std::vector<telemetry::Sources> list;
  list.reserve(sources.size());
  for (const auto& s : sources) {
    const auto& pub = s.Published();
    // Source errors travel in the problems report.
    list.push_back({.SourceName = s.Name(),
                    .SourceType = s.Type(),
                    .Token = NonEmpty(s.Token()),
                    .SinkType = s.SinkType(),
                    .CollectedBytes = static_cast<int64_t>(pub.Bytes),
                    .CollectedEvents = static_cast<int64_t>(pub.Events),
                    .CollectedBatches = static_cast<int64_t>(pub.Batches),
                    .Parser = NonEmpty(s.Parser()),
                    .Errors = {}});
  }
  // The provider orders by name alone; type, parser and token settle the order of sources sharing
  // a name, so a swap between them is not taken for a change.
  std::stable_sort(list.begin(), list.end(), [](const telemetry::Sources& a, const telemetry::Sources& b) {
    return SourceKey(a) < SourceKey(b);
  });

  // An empty list follows the same rule as a filled one: it is sent the first time and again after
  // more than an hour, unlike an empty problems report.
  if (SentRecently(list, lastSources_, lastSendSources_, now, SourceKey)) return nullptr;

  lastSendSources_ = now;
  lastSources_ = list;
  auto ev = std::make_shared<telemetry::SourcesEvent>();
  ev->Timestamp = UnixMilli(now);
  ev->Sources = std::move(list);
  return ev;
}

std::shared_ptr<ReportCollector> NewReportsCollector(ErrorTextFunc managementErrors, PipelineReportProvider& provider,
                                                     std::shared_ptr<const telemetry::ServerFeature> reportMetrics) {
  return std::make_shared<ReportCollector>(std::move(managementErrors), provider, std::move(reportMetrics));
}

}  // namespace pivra::fleet

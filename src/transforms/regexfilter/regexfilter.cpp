/*
 * Filters a batch in one pass, testing each event against a compiled pattern and noting which
 * indices stay. NewTransform checks the settings and compiles the pattern once; Apply then just
 * reads the resulting members. The byte counts gathered in the pass serve twice, to decide whether
 * the surviving events are worth copying and to fill the debug log entry.
 */
#include "transforms/regexfilter/regexfilter.h"

#include <re2/re2.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "domain/event.h"
#include "domain/views.h"
#include "x/gofmt.h"
#include "x/re2match.h"

namespace pivra::regexfilter {
namespace {

class transform final : public interfaces::Transform {
 public:
  transform(std::unique_ptr<const re2::RE2> re, std::optional<std::string> field, bool includeMatches,
            pivralog::Logger logger)
      : re_(std::move(re)), field_(std::move(field)), includeMatches_(includeMatches), logger_(std::move(logger)) {}

  domain::EventBatchPtr Apply(const rt::Context&, domain::TransformPipelineState&,
                              domain::EventBatchPtr batch) override {
    const auto start = std::chrono::steady_clock::now();
    const int64_t n = batch->Count();
    // Filled only from the first dropped event on: a batch that keeps every
    // event costs no index list.
    std::vector<int64_t> kept;
    bool dropped = false;
    int64_t sizeBefore = 0;
    int64_t sizeAfter = 0;
    for (int64_t i = 0; i < n; ++i) {
      const domain::Event e = batch->Event(i);
      const auto len = static_cast<int64_t>(e.line.size());
      sizeBefore += len;
      // One test serves both modes: with include a non-match (false) differs from true and is
      // dropped, with exclude a match (true) differs from false and is dropped.
      if (matches(e) != includeMatches_) {
        if (!dropped) {
          dropped = true;
          // With one event gone at most n - 1 can stay, so the list does not regrow. The loop
          // below then adds the earlier events, all of them kept: a first drop at i = 3 adds 0, 1
          // and 2.
          kept.reserve(static_cast<size_t>(n - 1));
          for (int64_t j = 0; j < i; ++j) kept.push_back(j);
        }
        continue;
      }
      sizeAfter += len;
      if (dropped) kept.push_back(i);
    }
    // Counted here because kept is moved away below, before the log entry is written.
    const int64_t eventsAfter = dropped ? static_cast<int64_t>(kept.size()) : n;

    domain::EventBatchPtr result = std::move(batch);
    if (dropped) {
      // WithEventSubset makes a view unless nothing is kept or the input is
      // a MultiEventBatch, which it narrows into a new one instead.
      const bool view = !kept.empty() && dynamic_cast<const domain::MultiEventBatch*>(result.get()) == nullptr;
      result = domain::WithEventSubset(std::move(result), std::move(kept));
      // Strictly less than half: of 1000 line bytes, 499 kept are copied and 500 stay a view.
      if (view && 2 * sizeAfter < sizeBefore) result = domain::CompactBatch(std::move(result), sizeAfter);
    }

    logger_.Debug()
        .Int("eventsBefore", n)
        .Int("eventsAfter", eventsAfter)
        .Int("sizeBefore", sizeBefore)
        .Int("sizeAfter", sizeAfter)
        .Bool("includeMatches", includeMatches_)
        .Dur("spent", std::chrono::steady_clock::now() - start)
        .Msg("Regex filter transform.");
    return result;
  }

 private:
  bool matches(const domain::Event& e) const {
    if (!field_) return x::PartialMatch(e.line, *re_);
    const auto [value, found] = domain::Get(e.fields, *field_);
    // Testing found first keeps an absent field from being matched as empty text, which a pattern
    // such as "a*" would accept.
    return found && x::PartialMatch(value, *re_);
  }

  const std::unique_ptr<const re2::RE2> re_;
  const std::optional<std::string> field_;
  const bool includeMatches_;
  const pivralog::Logger logger_;
};

}  // namespace

std::expected<std::shared_ptr<interfaces::Transform>, Error> NewTransform(const config::TransformRegexFilter& record,
                                                                         const pivralog::Logger& logger) {
  if (record.pattern.empty()) {
    return std::unexpected(Error::New("missing pattern, it must be a valid regular expression"));
  }
  re2::RE2::Options opts;
  // Keeps RE2 from logging a bad pattern itself; the caller gets re->error() instead.
  opts.set_log_errors(false);
  auto re = std::make_unique<const re2::RE2>(record.pattern, opts);
  if (!re->ok()) {
    return std::unexpected(WrapWithMessage(Error::New(re->error()), fmt::format("invalid regular expression {}: {}",
                                                                                x::Quote(record.pattern), re->error())));
  }
  const std::string& mode = record.mode.String();
  if (mode != "include" && mode != "exclude") {
    return std::unexpected(
        Errorf("invalid or missing mode: {}, it should be either 'include' or 'exclude'", x::Quote(mode)));
  }
  std::optional<std::string> field;
  // When undefined, the optional stays empty, which makes matches() test the line.
  if (record.field.IsDefined()) field = record.field.OrZero();
  return std::make_shared<transform>(std::move(re), std::move(field), mode == "include", logger);
}

}  // namespace pivra::regexfilter

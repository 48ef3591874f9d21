/*
 * Keeps the problems that components report, filed under the component's name, until they are
 * cleared or go more than an hour without a new report. Diagnostics handles pass their name and
 * the clock's time to the shared AllDiagnostics, whose mutex guards the map. Handles registered
 * under the same name share one set of problems, so clearing through one clears the other's too.
 */
#include "diagnostics/diagnostics.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "x/json.h"

namespace pivra::diagnostics {

namespace {
// A problem not reported again within this time is dropped after one last read.
constexpr auto kMaxProblemAge = std::chrono::hours(1);
}  // namespace

std::string Problem::ToJSON() const {
  std::string out;
  x::JSONWriter w(out);
  w.BeginObject().Key("description").String(Description);
  if (!Error.empty()) w.Key("error").String(Error);
  w.EndObject();
  return out;
}

Problem NewProblemWithError(std::string description, const pivra::Error& err) {
  return Problem{std::move(description), err ? err.Message() : std::string()};
}

std::shared_ptr<AllDiagnostics> NewDiagnostics(std::shared_ptr<rt::Clock> clock) {
  // The aliasing constructor with an empty owner gives a pointer that never deletes the clock it
  // refers to.
  if (!clock) clock = std::shared_ptr<rt::Clock>(std::shared_ptr<rt::Clock>(), &rt::WallClock());
  return std::shared_ptr<AllDiagnostics>(new AllDiagnostics(std::move(clock)));
}

std::shared_ptr<Diagnostics> AllDiagnostics::Register(std::string name) {
  return std::make_shared<Diagnostics>(std::move(name), shared_from_this());
}

void AllDiagnostics::reportProblem(const std::string& name, const Problem& problem, rt::Time time) {
  std::lock_guard lk(mutex_);
  // Reporting the same problem again only renews its time.
  diagnostics_[name][problem] = time;
}

void AllDiagnostics::clearAllProblems(const std::string& name) {
  std::lock_guard lk(mutex_);
  diagnostics_.erase(name);
}

// Old problems are dropped only by a read: one reported at 10:00 and first read at 12:00 is
// returned by that read and gone from the next, unless reported again.
std::vector<Problem> AllDiagnostics::ReadAllAndFlushOld() {
  std::vector<Problem> result;
  {
    std::lock_guard lk(mutex_);
    const rt::Time now = clock_->Now();
    for (auto& [name, problems] : diagnostics_) {
      for (auto it = problems.begin(); it != problems.end();) {
        result.push_back(it->first);
        // Exactly an hour old still stays; an emptied component keeps its
        // (empty) entry.
        if (it->second + kMaxProblemAge < now) {
          it = problems.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  std::sort(result.begin(), result.end(),
            [](const Problem& a, const Problem& b) { return a.Description < b.Description; });
  return result;
}

void Diagnostics::ReportProblem(const Problem& problem) {
  store_->reportProblem(name_, problem, store_->clock_->Now());
}

void Diagnostics::ClearAllProblems() { store_->clearAllProblems(name_); }

}  // namespace pivra::diagnostics

// The agent's list of current problems, sent to fleet management with every
// pipeline report.
//
// One store (AllDiagnostics) serves the whole agent. Each component (a sink)
// gets a handle bound to its name: it reports a problem whenever an attempt
// fails and clears its problems when it tries again, so a read shows what is
// failing now. A problem nobody has reported for more than an hour is read
// one last time and then forgotten, even if its component never comes back.
//
// Thread-safety: every method may be called from any thread; each takes the
// store's one mutex for its whole length and calls out to nothing while
// holding it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/clock.h"
#include "x/error.h"

namespace pivra::diagnostics {

// Two problems are the same problem when both fields are equal.
struct Problem {
  std::string Description;  // what failed, in the agent's words
  std::string Error;        // the underlying error text; may be empty

  // {"description":...,"error":...}, "error" left out when empty.
  std::string ToJSON() const;

  friend bool operator==(const Problem&, const Problem&) = default;
  friend auto operator<=>(const Problem&, const Problem&) = default;
};

// A problem carrying err's text (empty when err is no error).
Problem NewProblemWithError(std::string description, const pivra::Error& err);

class Diagnostics;

class AllDiagnostics : public std::enable_shared_from_this<AllDiagnostics> {
 public:
  // A handle for `name`. The name enters the store only once it reports.
  std::shared_ptr<Diagnostics> Register(std::string name);

  // Every problem of every component, sorted by description (byte order).
  // Problems last seen more than an hour ago are in this result and are
  // then removed.
  std::vector<Problem> ReadAllAndFlushOld();

 private:
  friend class Diagnostics;
  friend std::shared_ptr<AllDiagnostics> NewDiagnostics(std::shared_ptr<rt::Clock> clock);
  explicit AllDiagnostics(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

  // Sets the problem's last-seen time for `name`.
  void reportProblem(const std::string& name, const Problem& problem, rt::Time time);
  // Forgets `name` and all its problems.
  void clearAllProblems(const std::string& name);

  const std::shared_ptr<rt::Clock> clock_;
  std::mutex mutex_;
  std::map<std::string, std::map<Problem, rt::Time>> diagnostics_;  // guarded by mutex_
};

// An empty store whose times come from `clock` (the wall clock when null).
std::shared_ptr<AllDiagnostics> NewDiagnostics(std::shared_ptr<rt::Clock> clock = nullptr);

// One component's handle; keeps the store alive.
class Diagnostics {
 public:
  Diagnostics(std::string name, std::shared_ptr<AllDiagnostics> store)
      : name_(std::move(name)), store_(std::move(store)) {}

  // Records the problem as seen now.
  void ReportProblem(const Problem& problem);
  // Forgets every problem of this component.
  void ClearAllProblems();

 private:
  const std::string name_;
  const std::shared_ptr<AllDiagnostics> store_;
};

}  // namespace pivra::diagnostics

/*
 * Holds log lines in memory during start-up and later plays them back through another logger.
 * CaptureStartupLog makes a capturer the process logger's output and parks it in gPending;
 * TakeStartupCapture hands it over, and Emit drains it.
 */
#include "pivralog/capture.h"

#include "pivralog/json_value.h"

namespace pivra::pivralog {

namespace {
std::mutex gPendingMu;
std::shared_ptr<StartupLogCapturer> gPending;  // guarded by gPendingMu
}  // namespace

void StartupLogCapturer::WriteLevel(Level level, std::string_view line) {
  std::lock_guard lk(mu_);
  events_.push_back({std::string(line), level});
}

size_t StartupLogCapturer::Size() const {
  std::lock_guard lk(mu_);
  return events_.size();
}

void StartupLogCapturer::Emit(const Logger& logger) {
  std::vector<Captured> events;
  {
    std::lock_guard lk(mu_);
    // Taking the lines out first means the lock is not held while logging, so a logger that writes
    // back into this capturer cannot deadlock.
    events.swap(events_);
  }
  std::string value;
  for (const Captured& c : events) {
    const auto j = nlohmann::ordered_json::parse(c.line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) continue;
    Event ev = logger.WithLevel(c.level);
    std::string message;
    for (const auto& [k, v] : j.items()) {
      // WithLevel has already set the level; copying it would write the key twice.
      if (k == "level") continue;
      if (k == "message") {
        // A message that is not a string is dropped, and the event ends with an empty one.
        if (v.is_string()) message = v.get<std::string>();
        continue;
      }
      value.clear();
      detail::AppendJSONValue(value, v);
      ev.RawJSON(k, value);
    }
    ev.Msg(message);
  }
}

void CaptureStartupLog() {
  auto capturer = std::make_shared<StartupLogCapturer>();
  {
    std::lock_guard lk(gPendingMu);
    gPending = capturer;
  }
  SetProcessLogger(Logger(capturer, Level::Trace).WithTimestampAndCaller());
}

namespace detail {
std::shared_ptr<StartupLogCapturer> TakeStartupCapture() {
  std::lock_guard lk(gPendingMu);
  return std::exchange(gPending, nullptr);
}
}  // namespace detail

}  // namespace pivra::pivralog

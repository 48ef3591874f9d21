// Helpers for runtime tests that involve real threads: wait for a condition
// with a generous limit instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "rt/tasks.h"

namespace pivra::rt::testing {

// Polls pred until it holds; false after `limit` (only when the code is broken).
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline std::optional<TaskInfo> FindTask(std::string_view name) {
  for (auto& t : DumpTasks()) {
    if (t.name == name) return t;
  }
  return std::nullopt;
}

// Waits until the task `name` is parked on `what`.
inline bool EventuallyWaiting(std::string_view name, std::string_view what) {
  return Eventually([&] {
    auto t = FindTask(name);
    return t && t->waitingOn == what;
  });
}

}  // namespace pivra::rt::testing

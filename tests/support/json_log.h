// A LevelWriter that parses every line it is given as JSON, for tests that
// check what a component logged. Thread-safe: components log from their own
// threads.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pivralog/logger.h"

namespace pivra::testing {

class JSONLogCapture : public pivralog::LevelWriter {
 public:
  void WriteLevel(pivralog::Level, std::string_view line) override {
    // Parsed, a key given twice keeps its last value: the raw line is kept
    // apart for LinesWithRepeatedKeys.
    std::set<std::string> keys;
    bool repeated = false;
    nlohmann::json parsed =
        nlohmann::json::parse(line, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
          if (event == nlohmann::json::parse_event_t::key && depth == 1) {
            repeated = !keys.insert(value.get<std::string>()).second || repeated;
          }
          return true;
        });
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(parsed));
    if (repeated) repeated_.emplace_back(line);
  }
  // The lines that carry a key more than once (parsed, the last one would
  // hide the others).
  std::vector<std::string> LinesWithRepeatedKeys() const {
    std::lock_guard lk(mu_);
    return repeated_;
  }
  std::vector<nlohmann::json> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines with this message.
  std::vector<nlohmann::json> With(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (auto& l : Lines()) {
      if (l.value("message", "") == message) out.push_back(l);
    }
    return out;
  }
  // Messages of the lines at `level`, in order.
  std::vector<std::string> Messages(std::string_view level) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.value("level", "") == level) out.push_back(l.value("message", ""));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
  std::vector<std::string> repeated_;
};

}  // namespace pivra::testing

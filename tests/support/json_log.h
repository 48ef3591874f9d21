// A LevelWriter that parses every line it is given as JSON, for tests that
// check what a component logged. Thread-safe: components log from their own
// threads.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pivralog/logger.h"

namespace pivra::testing {

class JSONLogCapture : public pivralog::LevelWriter {
 public:
  void WriteLevel(pivralog::Level, std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.push_back(nlohmann::json::parse(line));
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
};

}  // namespace pivra::testing

// A LevelWriter that keeps every line it is given, for the logger tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pivralog/logger.h"

namespace pivra::pivralog {

class RecordingWriter : public LevelWriter {
 public:
  void WriteLevel(Level level, std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(level, std::string(line));
  }
  std::vector<std::pair<Level, std::string>> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (auto& [l, s] : Lines()) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Level, std::string>> lines_;
};

}  // namespace pivra::pivralog

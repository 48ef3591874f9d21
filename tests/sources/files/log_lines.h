// The discovery's log lines as text, for tests that look for a message and
// its fields.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pivralog/logger.h"

namespace pivra::files::testlog {

class Lines : public pivralog::LevelWriter {
 public:
  void WriteLevel(pivralog::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // How many lines hold every one of the parts.
  int Count(const std::vector<std::string_view>& parts) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pivra::files::testlog

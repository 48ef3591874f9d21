// The human-readable console form of log lines, for standard error after
// MakePretty:
//
//   3:04PM INF src/agent/run.cpp:42 > Started error="no route" sinkName=main
//
// time (local, 12-hour clock), the three-letter level code ("???" without a
// level), caller and " >", message (control bytes other than line breaks and
// tabs escaped), then the remaining keys sorted as key=value with "error"
// first (quoted when they hold anything but plain ASCII); hidden keys are
// left out. Parts are coloured with ANSI escapes unless colour is off.
//
// Thread-safety: FormatConsoleLine is pure; ConsoleWriter may be written from
// any thread (its output synchronises).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pivralog/logger.h"

namespace pivra::pivralog {

struct ConsoleOptions {
  bool color = true;
  std::vector<std::string> hiddenKeys;
};

// The fixed context fields hidden, colour unless NO_COLOR is non-empty.
ConsoleOptions DefaultConsoleOptions();

// DefaultConsoleOptions for lines written to fd: colour only when fd is a
// terminal, since escape codes in a pipe or a file are only noise.
ConsoleOptions ConsoleOptionsFor(int fd);

// "TRC" … "PNC" for the named levels, "???" otherwise.
std::string_view LevelCode(Level level);

// One JSON line in console form, ending in "\n". A line that is not a JSON
// object is returned as it is, but for its control bytes other than line
// breaks and tabs, escaped.
std::string FormatConsoleLine(std::string_view line, const ConsoleOptions& opts);

class ConsoleWriter : public LevelWriter {
 public:
  ConsoleWriter(std::shared_ptr<LevelWriter> out, ConsoleOptions opts)
      : out_(std::move(out)), opts_(std::move(opts)) {}
  void WriteLevel(Level level, std::string_view line) override {
    out_->WriteLevel(level, FormatConsoleLine(line, opts_));
  }

 private:
  std::shared_ptr<LevelWriter> out_;
  const ConsoleOptions opts_;
};

}  // namespace pivra::pivralog

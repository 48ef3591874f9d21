// Outputs the logger writes through: a level threshold in front of another
// output, a join of several outputs, and a file descriptor (standard error).
//
// Thread-safety: WriteLevel of each may be called from any thread at once.
// LevelWriterFilter's SetLevel and SetWriter may be called at any time and
// take effect from the next line.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "pivralog/logger.h"

namespace pivra::pivralog {

// Passes lines at or above a minimum level to its writer; lower lines count
// as written and go nowhere. A line without a level counts as none (6), so
// only the "disabled" threshold stops it.
class LevelWriterFilter : public LevelWriter {
 public:
  LevelWriterFilter(std::shared_ptr<LevelWriter> writer, Level level);

  void WriteLevel(Level level, std::string_view line) override;

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  // Replaces the writer. The old one is kept alive, since a line may still
  // be on its way through it.
  void SetWriter(std::shared_ptr<LevelWriter> writer);

 private:
  std::atomic<Level> level_;
  std::atomic<LevelWriter*> writer_;
  std::mutex mu_;
  std::vector<std::shared_ptr<LevelWriter>> keep_;  // guarded by mu_
};

// Passes each line with its level to every output, in order.
std::shared_ptr<LevelWriter> JoinWriters(std::vector<std::shared_ptr<LevelWriter>> outputs);

// Writes each line to a file descriptor with one write(2) (more only when
// the kernel takes part of it). Errors are ignored: there is nowhere left to
// report them.
class FdWriter : public LevelWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void WriteLevel(Level level, std::string_view line) override;

 private:
  int fd_;
};

}  // namespace pivra::pivralog

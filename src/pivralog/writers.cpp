/*
 * Delivers finished log lines: the filter tests the level and forwards, the join repeats the line
 * to its outputs one after another, and the descriptor writer hands it to the kernel. The calling
 * thread does this work, so a slow output delays the code that logs.
 */
#include "pivralog/writers.h"

#include <cerrno>

#include <unistd.h>

namespace pivra::pivralog {

LevelWriterFilter::LevelWriterFilter(std::shared_ptr<LevelWriter> writer, Level level)
    : level_(level), writer_(writer.get()) {
  keep_.push_back(std::move(writer));
}

void LevelWriterFilter::WriteLevel(Level level, std::string_view line) {
  if (level < level_.load(std::memory_order_relaxed)) return;
  writer_.load(std::memory_order_acquire)->WriteLevel(level, line);
}

void LevelWriterFilter::SetWriter(std::shared_ptr<LevelWriter> writer) {
  std::lock_guard lk(mu_);
  // Taken before the move below empties the pointer. The release store pairs with the acquire load
  // in WriteLevel, so a logging thread sees a fully built writer.
  writer_.store(writer.get(), std::memory_order_release);
  keep_.push_back(std::move(writer));
}

namespace {

class MultiLevelWriter : public LevelWriter {
 public:
  explicit MultiLevelWriter(std::vector<std::shared_ptr<LevelWriter>> outs) : outs_(std::move(outs)) {}
  void WriteLevel(Level level, std::string_view line) override {
    for (const auto& o : outs_) o->WriteLevel(level, line);
  }

 private:
  const std::vector<std::shared_ptr<LevelWriter>> outs_;
};

}  // namespace

std::shared_ptr<LevelWriter> JoinWriters(std::vector<std::shared_ptr<LevelWriter>> outputs) {
  return std::make_shared<MultiLevelWriter>(std::move(outputs));
}

void FdWriter::WriteLevel(Level, std::string_view line) {
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a partial write, say 60 of 100 bytes, the loop goes on with the remaining 40.
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace pivra::pivralog

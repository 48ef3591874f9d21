/*
 * Creates tailers and what they share: the cut-line log, the default executor and the process-wide
 * count of open files. FileLife raises and lowers that count as it opens and closes, and OpenFiles
 * reads it. The time-out error exposes the completion signal as its cause.
 */
#include "sources/files/filesource/filesource.h"

#include <fmt/format.h>

#include <atomic>

#include "domain/signals.h"
#include "sources/files/filesource/tailer.h"

namespace pivra::filesource {

namespace {
std::atomic<int32_t> gOpenFiles{0};
}  // namespace

// fetch_add gives the old value, so delta is added again: with 4 open, -1 returns 3. Relaxed order
// is enough because the count guards no other data.
int32_t addOpenFiles(int32_t delta) { return gOpenFiles.fetch_add(delta, std::memory_order_relaxed) + delta; }

int32_t OpenFiles() { return gOpenFiles.load(std::memory_order_relaxed); }

std::shared_ptr<sourceutil::CutLog> NewCutLog(pivralog::Logger logger, std::shared_ptr<rt::Clock> clock) {
  return std::make_shared<sourceutil::CutLog>(std::move(logger), std::move(clock), pivralog::Level::Warn,
                                              "File source line too large, event truncated.");
}

std::shared_ptr<FileSource> Config::NewFileSource(std::string id, std::string path, int64_t size,
                                                  sourceutil::FileOpener opener, bool copy) const {
  return newTailer(*this, std::move(id), std::move(path), size, std::move(opener), copy);
}

InactivityTimeoutError::InactivityTimeoutError(int64_t length)
    : ErrorNode(fmt::format("inactivity timeout, length={}: {}", length, domain::signalSourceCompleted.Message())),
      Length(length) {}

const std::shared_ptr<const ErrorNode>& InactivityTimeoutError::Cause() const {
  return domain::signalSourceCompleted.Node();
}

Error NewInactivityTimeoutError(int64_t length) {
  return Error(std::make_shared<const InactivityTimeoutError>(length));
}

std::shared_ptr<rt::Executor> DefaultExecutor() {
  // Never destroyed: tailers may still post to it while the process exits.
  static auto* executor = new std::shared_ptr<rt::Executor>(std::make_shared<rt::Executor>(0));
  // The caller gets its own reference; the static one keeps the executor alive after callers drop
  // theirs.
  return *executor;
}

}  // namespace pivra::filesource

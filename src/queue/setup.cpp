/*
 * Turns a sink's queue settings into a running memory, disk or pass-through queue behind one
 * shared interface. The overflow action is checked first, then the record's type picks the
 * constructor. The memory and disk branches record their size limit in the metrics object they
 * then hand to the queue. Bad settings and a failed disk queue come back as errors that carry the
 * reason.
 */
#include "queue/setup.h"

#include <filesystem>
#include <utility>
#include <variant>

#include "domain/optional/type_name.h"
#include "queue/domain/metrics.h"
#include "queue/diskqueue/diskqueue.h"
#include "queue/memqueue/memqueue.h"
#include "queue/nopqueue/nopqueue.h"

namespace pivra::queue {

namespace {

constexpr int64_t kBytesPerMB = 1048576;

}  // namespace

std::string storageDirWithDefault(const config::Optional<std::string>& storageDir, const std::string& dataDirectory,
                                  const std::string& sinkName) {
  // A configured directory is returned untouched: no sink name is appended and no normalization
  // applied.
  if (storageDir.IsDefined()) return storageDir.OrZero();
  std::string joined;
  for (const std::string& part : {dataDirectory, std::string("queue"), sinkName}) {
    // Without this skip an empty data directory would give "/queue/s1" at the root instead of the
    // relative "queue/s1".
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // Normalizing can leave a trailing slash, as "data/queue/.." becomes "data/", which the loop
  // strips to "data".
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

QueueResult SetupQueue(const rt::Context& ctx, const config::Queue& record, const std::string& sinkName,
                       const std::string& dataDirectory, int64_t workers, SetupOptions options) {
  const std::string fullAction = record.CommonQueue().fullAction.String();
  // Runs before the type is looked at, so a pass-through queue is refused too, though it never
  // receives the action.
  if (fullAction != "pause" && fullAction != "deleteOldest") {
    return std::unexpected(Errorf("configuration error for: {}, unsupported queue FullAction: {}", sinkName, fullAction));
  }

  auto metrics = NewQueueMetrics(ctx);

  if (const auto* mem = record.If<config::QueueMemory>()) {
    // The metric is in bytes, 64 MB giving 67108864, while the constructor takes megabytes and
    // multiplies for itself.
    metrics->SizeBytes->Update(mem->maxLimitInMB * kBytesPerMB);
    return memqueue::NewQueue(ctx, sinkName, mem->flushTimeOutInMillisecond, mem->maxLimitInMB, fullAction,
                              memqueue::Options{options.limits, metrics, options.logger});
  }
  if (const auto* disk = record.If<config::QueueDisk>()) {
    metrics->SizeBytes->Update(disk->maxLimitInMB * kBytesPerMB);
    auto q = diskqueue::NewQueue(ctx, sinkName, static_cast<uint64_t>(disk->maxLimitInMB), fullAction,
                                 storageDirWithDefault(disk->storageDir, dataDirectory, sinkName),
                                 diskqueue::Options{.limits = options.limits,
                                                    .workers = workers,
                                                    .fatalError = std::move(options.fatalError),
                                                    .metrics = metrics,
                                                    .logger = options.logger,
                                                    .fs = nullptr});
    if (!q) return std::unexpected(Errorf("pipeline: {}, details: {}", sinkName, q.error().Message()));
    return std::shared_ptr<interfaces::Queue>(std::move(*q));
  }
  if (record.Is<config::QueueNop>()) {
    return std::make_shared<nopqueue::Queue>(sinkName, options.limits, options.logger);
  }
  return std::unexpected(Errorf("invalid queue type {}", record.MemberTypeName()));
}

}  // namespace pivra::queue

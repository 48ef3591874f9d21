/*
 * Sets up the disk queue and hands out its handles, while the work itself is done by one shared
 * queueCore. NewQueue makes the directory, opens the storage file, builds the core and starts it,
 * in that order, so a failed directory or open returns before the core exists. The queue, its
 * producers and its consumers each hold the core by shared pointer and forward their calls to it.
 */
#include "queue/diskqueue/diskqueue.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "queue/diskqueue/core.h"
#include "x/syserr.h"

namespace pivra::diskqueue {

namespace {

// Each handle brings its own producerState, so batches published through different handles gather
// separately and wait on separate locks.
class producer final : public interfaces::Producer {
 public:
  explicit producer(std::shared_ptr<queueCore> core)
      : core_(std::move(core)), state_(std::make_shared<producerState>()) {}
  bool Publish(const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc ack) override {
    return core_->Publish(*state_, ctx, std::move(batch), std::move(ack));
  }

 private:
  const std::shared_ptr<queueCore> core_;
  // Outlives this handle while a gathering of it waits to be written.
  const std::shared_ptr<producerState> state_;
};

class consumer final : public interfaces::Consumer {
 public:
  explicit consumer(std::shared_ptr<queueCore> core) : core_(std::move(core)) {}
  std::unique_ptr<interfaces::Batch> Get(const rt::Context& ctx) override { return core_->Get(ctx); }

 private:
  const std::shared_ptr<queueCore> core_;
};

// mkdir -p with `mode` for the directories it creates.
Error makeDirs(const std::string& dir, mode_t mode) {
  std::filesystem::path p;
  // Walks the path from the root, so /a/b tries /, /a and /a/b. Directories that already exist
  // give EEXIST and keep their mode.
  for (const auto& part : std::filesystem::path(dir)) {
    p /= part;
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return NewPathError("mkdir", p.string(), errno);
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<Queue>, Error> NewQueue(const rt::Context& ctx, std::string id, uint64_t maxLimitInMB,
                                                      std::string fullAction, std::string storageDir, Options opts) {
  if (Error err = makeDirs(storageDir, 0700)) return std::unexpected(err);
  // Half the file per record, so the file always holds two; an event may
  // not be larger either.
  const auto half = static_cast<int64_t>(maxLimitInMB * 1048576 / 2);
  // For a 10 MiB file half is 5242880 bytes, offered to Merge as both the batch and the event
  // limit.
  const domain::UpstreamLimits limits = opts.limits.Merge(domain::UpstreamLimits{half, half});
  auto fs = opts.fs ? opts.fs : OSFileSystem();
  auto storage = Storage::Open(fs, storageDir + "/queue.bin", maxLimitInMB, opts.logger);
  if (!storage) return std::unexpected(storage.error());

  // Any value other than deleteOldest, even a misspelt one, leaves overwrite off.
  const bool overwrite = fullAction == "deleteOldest";
  opts.logger.Trace()
      .Int("maxBatchSize", limits.MaxBatchSize)
      .Int("maxEventSize", limits.MaxEventSize)
      .Bool("overwrite", overwrite)
      .Msg("Initialized disk queue");
  // storageDir and the logger are moved into the core here, so the open and the trace above have
  // to come first.
  auto core = std::make_shared<queueCore>(
      queueCore::Config{
          .id = std::move(id),
          .storageDir = std::move(storageDir),
          .limits = limits,
          .overwrite = overwrite,
          .readAhead = std::max<int64_t>(opts.workers, 0),
          .fatalError = std::move(opts.fatalError),
          .metrics = opts.metrics ? std::move(opts.metrics) : queue::NewNoopQueueMetrics(),
          .logger = std::move(opts.logger),
      },
      std::move(*storage), ctx);
  // The import producer needs a shared pointer to the core, which exists only once construction is
  // done; hence a separate Start.
  core->Start(std::make_shared<producer>(core));
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<Queue>(new Queue(std::move(core)));
}

// Handles still held elsewhere keep the core alive, so dropping the queue has to end it
// explicitly.
Queue::~Queue() { core_->Shutdown(); }

void Queue::Close() { core_->Shutdown(); }

// The reference points into the core's const configuration and stays valid while the queue lives.
const std::string& Queue::ID() const { return core_->config().id; }
domain::UpstreamLimits Queue::Limits() const { return core_->config().limits; }
int64_t Queue::GetFreespace() const { return core_->Freespace(); }
bool Queue::DiscardsOnFull() const { return core_->config().overwrite; }

std::shared_ptr<interfaces::Producer> Queue::Producer() { return std::make_shared<producer>(core_); }
std::shared_ptr<interfaces::Consumer> Queue::Consumer() { return std::make_shared<consumer>(core_); }

std::shared_ptr<void> Queue::OnFreespace(std::function<void()> wake) { return core_->OnFreespace(std::move(wake)); }

void Queue::WaitAcknowledged(const rt::Context& ctx) { core_->WaitAcknowledged(ctx); }

}  // namespace pivra::diskqueue

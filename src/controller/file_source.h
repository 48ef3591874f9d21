// File sources: one configured file source stands for every file its
// patterns match. setupFilePipeline checks the source's settings, starts the
// file-source manager and the discovery task; the manager receives the
// discovery's reports and runs one pipeline per file, deciding after each end
// of a file's pipeline whether the file is finished, waits for a move, is
// started again at once, or waits a minute.
//
// Threads: the manager's loop runs on a thread of its own and owns every file
// record. The discovery callbacks (on the discovery's task), the pipelines'
// done functions (on the controller's loop) and the restart timers only post
// messages to it; the callbacks wait while its queue is full, the done
// functions and timers never wait. Destroying the manager ends its loop and
// joins its thread; nothing else does, so it must not be destroyed on that
// thread (the loop holds no reference to it).
#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "controller/pipeline.h"
#include "domain/config/records.h"
#include "domain/fields.h"
#include "pivralog/logger.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "sources/files/types.h"
#include "sources/files/filesource/filesource.h"
#include "x/error.h"

namespace pivra::loopback {
class Manager;
}

namespace pivra::controller {

class PipelineController;

enum fileState : uint8_t {
  fileRunning = 0,
  fileCompleted = 1,
  fileWaitingForMove = 2,
  fileFailed = 3,
  fileRemoving = 4,
};

// The pause before a failed file is tried again.
inline constexpr std::chrono::seconds kFileRetryDelay{60};

// The capacity of the manager's message queue.
inline constexpr size_t kFileManagerQueueSize = 1000;

// Makes the tailer of one file: (id, path, size, opener, whether the file
// is a copy that took its identity over).
using FileSourceFactory = std::function<std::shared_ptr<filesource::FileSource>(
    std::string id, std::string path, int64_t size, sourceutil::FileOpener opener, bool copy)>;

// What the manager knows of its files at one moment.
struct fileSourceManagerSnapshot {
  struct File {
    std::string path;
    std::string openedPath;
    int64_t size = 0;
    fileState state = fileRunning;
    bool hasSource = false;  // a tailer is held
    bool timerArmed = false;
  };
  struct Pending {
    std::string path;
    int64_t size = 0;
  };
  std::map<std::string, File> files;
  std::map<std::string, Pending> pending;
  int64_t running = 0;  // the value the active_files gauge is given
};

class fileSourceManager final : public files::ControllerCallbacks {
 public:
  struct Options {
    PipelineSubmitter* submitter = nullptr;  // must outlive the manager
    std::shared_ptr<const PipelineBuilder> builder;
    FileSourceFactory newFileSource;
    rt::Clock* clock = nullptr;  // the restart timers' clock; the wall clock when null
    pivralog::Logger logger;
  };

  explicit fileSourceManager(Options options);
  // Ends the loop and joins it.
  ~fileSourceManager() override;
  fileSourceManager(const fileSourceManager&) = delete;
  fileSourceManager& operator=(const fileSourceManager&) = delete;

  // Starts the loop, which ends with ctx. Pipelines are submitted with ctx;
  // the gauge active_files is registered in it. Call it once.
  void Start(const rt::Context& ctx);

  void NewFile(const std::string& id, const std::string& path, int64_t size, sourceutil::FileOpener opener) override;
  void NewCopy(const std::string& id, const std::string& path, int64_t size, sourceutil::FileOpener opener) override;
  void FileRemoved(const std::string& id) override;
  void SizeChanged(const std::string& id, int64_t size) override;
  void Moved(const std::string& id, const std::string& newPath) override;

  // The manager's records as its loop sees them once it has handled every
  // message queued before this call. Empty once the loop has ended.
  fileSourceManagerSnapshot Snapshot(const rt::Context& ctx);

  struct Inbox;  // the message queue, shared with done functions and timers
  struct Loop;   // the state the loop owns

 private:
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<Loop> loop_;
  rt::CancelFunc cancel_;
  std::thread thread_;
};

// Checks a file source's settings and turns them into the tailers' Config
// (everything but the executor and the logger). The texts of its errors are
// the set-up's.
std::expected<filesource::Config, Error> newFileSourceConfig(const config::SourceFile& record,
                                                            const std::string& sourceName,
                                                            std::shared_ptr<interfaces::Checkpointer> checkpointer,
                                                            domain::FieldsPtr fields, domain::UpstreamLimits limits);

// The set-up of a file source for one pipeline generation: no error when the
// manager and the discovery task run (the discovery in `group`, the manager
// beside it, both until ctx ends). `controller` and its identities store must
// outlive the generation. The loopback manager is not used.
Error setupFilePipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                        const std::shared_ptr<loopback::Manager>& loopbackManager, config::SourceFile record,
                        const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                        domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger);

}  // namespace pivra::controller

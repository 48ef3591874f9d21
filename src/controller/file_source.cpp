#include "controller/file_source.h"

#include <re2/re2.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "domain/signals.h"
#include "domain/undelivered.h"
#include "metrics/metrics.h"
#include "rt/mailbox.h"
#include "rt/oneshot.h"
#include "sources/files/filesource/descriptors.h"
#include "sources/util/line_endings.h"
#include "sources/util/multiline.h"
#include "x/gofmt.h"
#include "x/re2match.h"

namespace pivra::controller {

namespace {

struct msgNewFile {
  std::string id;
  std::string path;
  int64_t size;
  sourceutil::FileOpener fileOpener;
  bool copy = false;
};
struct msgFileRemoved {
  std::string id;
};
struct msgSizeChanged {
  std::string id;
  int64_t size;
};
struct msgMoved {
  std::string id;
  std::string path;
};
struct msgDone {
  std::string id;
  Error err;
};
// `start` names the start of the failed run the timer was armed after, so a
// notice that outlived its file record (removed, re-added, restarted) is
// recognised as stale.
struct msgTimerLapsed {
  std::string id;
  uint64_t start;
};
struct msgSnapshot {
  rt::OneShot<fileSourceManagerSnapshot> reply;
};

using fileMessage = std::variant<msgNewFile, msgFileRemoved, msgSizeChanged, msgMoved, msgDone, msgTimerLapsed, msgSnapshot>;

}  // namespace

// The discovery's callbacks wait in Send while the mailbox is full. Done
// functions run on the controller's loop and timer functions on a clock's
// thread, neither of which may wait for the manager (the manager may itself
// be waiting for the controller to take a pipeline): they Post, which puts
// what does not fit into `overflow`. The loop looks at `overflow` before each
// wait on the mailbox, so a message parked there while the mailbox was full
// is seen before the loop can run dry.
struct fileSourceManager::Inbox {
  rt::Mailbox<fileMessage> mailbox{kFileManagerQueueSize};
  std::mutex mu;
  std::vector<fileMessage> overflow;  // guarded by mu
  bool closed = false;            // guarded by mu

  bool Send(const rt::Context& ctx, fileMessage m) { return mailbox.Send(ctx, std::move(m)); }

  void Post(const fileMessage& m) {
    std::lock_guard lk(mu);
    if (closed) return;
    if (!mailbox.TrySend(m)) overflow.push_back(m);
  }

  void Close() {
    std::lock_guard lk(mu);
    closed = true;
    overflow.clear();
    mailbox.Close();
  }
};

struct fileSourceManager::Loop {
  struct file {
    std::string id;
    std::string path;
    std::string openedPath;
    int64_t size = 0;
    std::shared_ptr<filesource::FileSource> fileSource;
    std::unique_ptr<rt::Timer> restartTimer;
    fileState state = fileCompleted;  // not counted as running until started
    sourceutil::FileOpener fileOpener;
    bool copy = false;   // a copy that took the identity over (FileChange::Copy)
    uint64_t start = 0;  // the number of the latest start
    // The file's part of the source's account, for all its starts: what it
    // did not deliver is not read again once the file has left the patterns,
    // unless it comes back under its identity before its last run ended.
    std::shared_ptr<domain::UndeliveredEvents> undelivered;
  };

  PipelineSubmitter& submitter;
  std::shared_ptr<const PipelineBuilder> builder;
  FileSourceFactory newFileSource;
  rt::Clock& clock;
  pivralog::Logger logger;
  std::shared_ptr<Inbox> inbox;

  rt::Context ctx;
  std::unordered_map<std::string, file> files;
  std::unordered_map<std::string, file> pendingFiles;
  std::deque<fileMessage> ready;  // taken from the inbox's overflow
  int64_t running = 0;        // files in fileRunning
  uint64_t starts = 0;

  std::optional<fileMessage> Next() {
    if (ready.empty()) {
      std::lock_guard lk(inbox->mu);
      for (auto& m : inbox->overflow) ready.push_back(std::move(m));
      inbox->overflow.clear();
    }
    if (!ready.empty()) {
      if (ctx.Done()) return std::nullopt;
      fileMessage m = std::move(ready.front());
      ready.pop_front();
      return m;
    }
    return inbox->mailbox.Receive(ctx);
  }

  void Run() {
    auto gauge = metrics::NewGauge(ctx, "active_files");
    for (;;) {
      gauge->Update(running);
      auto m = Next();
      if (!m) break;
      std::visit([this](auto& msg) { Handle(msg); }, *m);
    }
    inbox->Close();
    // A snapshot asked for before the close gets its (empty) answer.
    while (auto m = inbox->mailbox.TryReceive()) {
      if (auto* q = std::get_if<msgSnapshot>(&*m)) q->reply.Set({});
    }
    // Pending restarts die with the loop; running tailers end with the
    // context they were submitted with.
    files.clear();
    pendingFiles.clear();
    ready.clear();
    // Refused opens the rate limit has not said yet are said as the source
    // ends (its tailers open nothing more as their context ends).
    filesource::DescriptorShare::Process()->FlushOutOfDescriptors(logger);
  }

  void SetState(file& f, fileState s) {
    if (f.state == fileRunning) running--;
    if (s == fileRunning) running++;
    f.state = s;
  }

  void Forget(const std::string& id) {
    auto it = files.find(id);
    if (it->second.state == fileRunning) running--;
    files.erase(it);
  }

  void StartFileSource(file& f) {
    auto source = newFileSource(f.id, f.path, f.size, f.fileOpener, f.copy);
    auto pipeline = builder->Create(source, "path=" + x::Quote(f.path) + "; id=" + x::Quote(f.id));
    if (pipeline.undelivered) {
      if (!f.undelivered) f.undelivered = pipeline.undelivered->NewPart();
      pipeline.undelivered = f.undelivered;
    }
    f.fileSource = std::move(source);
    f.restartTimer.reset();
    SetState(f, fileRunning);
    f.openedPath = f.path;
    f.start = ++starts;
    submitter.SubmitPipeline(ctx, std::move(pipeline),
                             [inbox = inbox, id = f.id](Error err) { inbox->Post(msgDone{id, std::move(err)}); });
  }

  [[noreturn]] void Illegal(const std::string& id, const file& f) {
    logger.Panic().Str("identity", id).Str("path", f.path).Int("state", f.state).Msg("Illegal msg in state");
    std::abort();
  }

  void Handle(msgNewFile& m) {
    file f{.id = m.id, .path = m.path, .size = m.size, .fileOpener = std::move(m.fileOpener), .copy = m.copy};
    if (auto it = files.find(m.id); it != files.end()) {
      // Back under the same identity while its last run ends (renamed out
      // of the patterns, then its compressed copy found): what that run did
      // not deliver is read again from the identity's position, by the
      // next run or after a restart.
      if (auto& part = it->second.undelivered) {
        part->Return();
        f.undelivered = part;
      }
      pendingFiles.insert_or_assign(m.id, std::move(f));
      return;
    }
    StartFileSource(files.emplace(m.id, std::move(f)).first->second);
  }

  void Handle(msgSizeChanged& m) {
    auto it = files.find(m.id);
    if (it == files.end()) return;
    file& f = it->second;
    f.size = m.size;
    switch (f.state) {
      case fileRunning: f.fileSource->SetSize(m.size); return;
      case fileCompleted: StartFileSource(f); return;
      case fileWaitingForMove:
      case fileFailed: return;
      case fileRemoving:
        if (auto p = pendingFiles.find(m.id); p != pendingFiles.end()) {
          p->second.size = m.size;
          return;
        }
        break;
    }
    Illegal(m.id, f);
  }

  void Handle(msgMoved& m) {
    auto it = files.find(m.id);
    if (it == files.end()) return;
    file& f = it->second;
    f.path = m.path;
    switch (f.state) {
      case fileRunning: f.fileSource->SetPath(m.path); return;
      case fileCompleted:
      case fileFailed: return;
      case fileWaitingForMove:
        logger.Trace().Msgf("File moved after waiting for move: {}", m.id);
        StartFileSource(f);
        return;
      case fileRemoving:
        if (auto p = pendingFiles.find(m.id); p != pendingFiles.end()) {
          p->second.path = m.path;
          return;
        }
        break;
    }
    Illegal(m.id, f);
  }

  void Handle(msgFileRemoved& m) {
    auto it = files.find(m.id);
    if (it == files.end()) return;
    file& f = it->second;
    // No later run finds it: whatever of it is not delivered is lost.
    if (f.undelivered) f.undelivered->Leave();
    switch (f.state) {
      case fileRunning:
        // Renamed out of the set or deleted while open: its program may
        // still write to it for a moment, so it is read to its end first.
        f.fileSource->ReadToEnd();
        SetState(f, fileRemoving);
        return;
      case fileCompleted:
      case fileWaitingForMove: Forget(m.id); return;
      case fileFailed:
        // Destroying the timer stops it; a notice it already posted carries
        // a start number no later record has.
        Forget(m.id);
        return;
      case fileRemoving:
        if (pendingFiles.erase(m.id) > 0) return;
        break;
    }
    Illegal(m.id, f);
  }

  void Handle(msgDone& m) {
    auto it = files.find(m.id);
    if (it == files.end()) return;
    file& f = it->second;
    switch (f.state) {
      case fileRunning: Done(f, m.err); return;
      case fileRemoving: {
        Forget(m.id);
        auto p = pendingFiles.find(m.id);
        if (p == pendingFiles.end()) return;
        auto& slot = files.emplace(m.id, std::move(p->second)).first->second;
        pendingFiles.erase(p);
        StartFileSource(slot);
        return;
      }
      case fileCompleted:
      case fileWaitingForMove:
      case fileFailed: break;
    }
    Illegal(m.id, f);
  }

  void Done(file& f, const Error& err) {
    f.fileSource.reset();
    if (!err) {
      StartFileSource(f);
      return;
    }
    if (err.Is(domain::signalSourceCompleted)) {
      if (auto* inactive = err.As<filesource::InactivityTimeoutError>(); inactive && inactive->Length != f.size) {
        logger.Debug().Str("identity", f.id).Str("path", f.path).Int("size", f.size).Err(err).Msg(
            "File size increased after inactivity timeout.");
        StartFileSource(f);
        return;
      }
      SetState(f, fileCompleted);
      return;
    }
    if (err.Is(domain::signalWrongHandle)) {
      if (f.path == f.openedPath) {
        SetState(f, fileWaitingForMove);
      } else {
        StartFileSource(f);
      }
      return;
    }
    logger.Error().Err(err).Msg("File failed, waiting 1min.");
    SetState(f, fileFailed);
    f.restartTimer = clock.AfterFunc(kFileRetryDelay, [inbox = inbox, id = f.id, start = f.start] {
      inbox->Post(msgTimerLapsed{id, start});
    });
  }

  void Handle(msgTimerLapsed& m) {
    auto it = files.find(m.id);
    if (it == files.end()) return;
    file& f = it->second;
    if (f.state != fileFailed || f.start != m.start) return;
    StartFileSource(f);
  }

  void Handle(msgSnapshot& m) {
    fileSourceManagerSnapshot s;
    for (const auto& [id, f] : files) {
      s.files[id] = {f.path, f.openedPath, f.size, f.state, f.fileSource != nullptr, f.restartTimer != nullptr};
    }
    for (const auto& [id, f] : pendingFiles) s.pending[id] = {f.path, f.size};
    s.running = running;
    m.reply.Set(std::move(s));
  }
};

fileSourceManager::fileSourceManager(Options options)
    : inbox_(std::make_shared<Inbox>()),
      loop_(std::make_unique<Loop>(Loop{
          .submitter = *options.submitter,
          .builder = std::move(options.builder),
          .newFileSource = std::move(options.newFileSource),
          .clock = options.clock != nullptr ? *options.clock : rt::WallClock(),
          .logger = std::move(options.logger),
          .inbox = inbox_,
      })) {}

fileSourceManager::~fileSourceManager() {
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
  inbox_->Close();
}

void fileSourceManager::Start(const rt::Context& ctx) {
  auto [c, cancel] = rt::WithCancel(ctx);
  cancel_ = std::move(cancel);
  loop_->ctx = c;
  thread_ = std::thread([loop = loop_.get()] {
    rt::TaskScope task("file manager");
    loop->Run();
  });
}

void fileSourceManager::NewFile(const std::string& id, const std::string& path, int64_t size,
                                sourceutil::FileOpener opener) {
  inbox_->Send(loop_->ctx, msgNewFile{id, path, size, std::move(opener)});
}

void fileSourceManager::NewCopy(const std::string& id, const std::string& path, int64_t size,
                                sourceutil::FileOpener opener) {
  inbox_->Send(loop_->ctx, msgNewFile{id, path, size, std::move(opener), /*copy=*/true});
}

void fileSourceManager::FileRemoved(const std::string& id) { inbox_->Send(loop_->ctx, msgFileRemoved{id}); }

void fileSourceManager::SizeChanged(const std::string& id, int64_t size) {
  inbox_->Send(loop_->ctx, msgSizeChanged{id, size});
}

void fileSourceManager::Moved(const std::string& id, const std::string& newPath) {
  inbox_->Send(loop_->ctx, msgMoved{id, newPath});
}

fileSourceManagerSnapshot fileSourceManager::Snapshot(const rt::Context& ctx) {
  rt::OneShot<fileSourceManagerSnapshot> reply;
  if (!inbox_->Send(ctx, msgSnapshot{reply})) return {};
  auto s = reply.Get(ctx);
  return s ? std::move(*s) : fileSourceManagerSnapshot{};
}

// ---- settings ----

namespace {

const std::string& orEmpty(const config::Optional<std::string>& o) { return o.OrZero(); }

}  // namespace

std::expected<filesource::Config, Error> newFileSourceConfig(const config::SourceFile& record,
                                                            const std::string& sourceName,
                                                            std::shared_ptr<interfaces::Checkpointer> checkpointer,
                                                            domain::FieldsPtr fields, domain::UpstreamLimits limits) {
  if (record.fingerprintBytes < 1) return std::unexpected(Error::New("fingerprintBytes must greater than zero"));

  auto continuation =
      sourceutil::NewMultiLineContinuationFunc(orEmpty(record.multiLineBeginsWith), orEmpty(record.multiLineContinuesWith));
  if (!continuation) return std::unexpected(Wrap(continuation.error(), "invalid multiline configuration"));

  filesource::Config cfg;
  if (record.multiLineEndsWith.IsDefined()) {
    if (*continuation) {
      return std::unexpected(Error::New(
          "invalid multiline configuration: when using endsWith, you cannot simultaneously use 'beginsWith' or "
          "'continuesWith' multiline patterns. These options are mutually exclusive"));
    }
    const std::string& pattern = record.multiLineEndsWith.OrZero();
    auto re = std::make_shared<const re2::RE2>(pattern, re2::RE2::Quiet);
    if (!re->ok()) {
      auto cause = Error::New(re->error());
      return std::unexpected(
          Wrap(WrapWithMessage(cause, fmt::format("could not compile endsWith regular expression {}: {}",
                                                  x::Quote(pattern), cause.Message())),
               "invalid multiline configuration"));
    }
    cfg.DetectNewLineEndingFuncCreator = [re](sourceutil::DetectLineEndingFunc detector,
                                              std::function<std::string(std::string_view)> toUTF8) {
      std::function<bool(std::string_view)> matches;
      if (toUTF8) {
        matches = [re, toUTF8 = std::move(toUTF8)](std::string_view line) {
          return x::PartialMatch(toUTF8(line), *re);
        };
      } else {
        matches = [re](std::string_view line) { return x::PartialMatch(line, *re); };
      }
      return sourceutil::RegexMultiLineEndings(std::move(detector), std::move(matches));
    };
  }

  cfg.SourceName = sourceName;
  cfg.FingerprintBytes = record.fingerprintBytes;
  cfg.Checkpointer = std::move(checkpointer);
  cfg.MultiLineContinuationFunc = std::move(*continuation);
  cfg.Fields = std::move(fields);
  cfg.Limits = limits;
  cfg.InactiveTimeout = std::chrono::seconds(record.inactivityTimeout);
  if (record.encoding.IsDefined()) cfg.Encoding = record.encoding.OrZero().String();
  return cfg;
}

}  // namespace pivra::controller

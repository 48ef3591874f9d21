/*
 * Runs discovery as one loop fed by two timers through a mailbox. A directory tick rescans the
 * directory set and hands it to the file scanner when it changed; a file tick collects the
 * scanner's changes and passes them one by one to the callbacks. Scans and callbacks share the
 * task and never overlap, so a slow callback holds up both kinds of cycle. Only a failed directory
 * scan or the end of the context leaves the loop.
 */
#include "sources/files/controller.h"

#include <chrono>

#include "metrics/metrics.h"
#include "rt/mailbox.h"
#include "sources/files/directories.h"
#include "sources/files/scanner.h"
#include "x/json.h"

namespace pivra::files {

namespace {

constexpr rt::Duration kDirectoriesInterval = std::chrono::seconds(10);
constexpr rt::Duration kFilesInterval = std::chrono::milliseconds(100);

enum class tick { directories, files };

struct discoveryMetrics {
  std::shared_ptr<metrics::Gauge> numberOfDirectories;
  std::shared_ptr<metrics::Meter> newFiles;
  std::shared_ptr<metrics::Meter> fileRemoved;
  std::shared_ptr<metrics::Meter> fileMoved;
  std::shared_ptr<metrics::Meter> sizeChanged;
  std::shared_ptr<metrics::Counter> numberOfFiles;
  std::shared_ptr<metrics::Timer> scanDuration;
};

discoveryMetrics registerMetrics(const rt::Context& ctx) {
  // Filled by position, so the order must match the fields of discoveryMetrics: two meters swapped
  // here would still compile and count under each other's name.
  return {
      metrics::NewGauge(ctx, "number_of_directories"), metrics::NewMeter(ctx, "new_files"),
      metrics::NewMeter(ctx, "file_removed"),          metrics::NewMeter(ctx, "file_moved"),
      metrics::NewMeter(ctx, "size_changed"),          metrics::NewCounter(ctx, "number_of_files"),
      metrics::NewTimer(ctx, "scan_duration"),
  };
}

void dispatch(FileChange& c, ControllerCallbacks& cb, const discoveryMetrics& m, const pivralog::Logger& log) {
  // New and removed are compared as the whole change, while moved and size are tested as flags
  // below, because those two can arrive together in one change.
  if (c.Changes == FileChangeNew) {
    m.newFiles->Mark(1);
    m.numberOfFiles->Inc(1);
    log.Trace().Str("id", c.ID).Str("newPath", c.NewPath).Int("size", c.NewSize).Bool("copy", c.Copy).Msg("NewFile");
    if (c.Copy) {
      // The opener is moved out, so the change must not be used to open the file after this call.
      cb.NewCopy(c.ID, c.NewPath, c.NewSize, std::move(c.FileOpener));
    } else {
      cb.NewFile(c.ID, c.NewPath, c.NewSize, std::move(c.FileOpener));
    }
    return;
  }
  if (c.Changes == FileChangeRemoved) {
    m.fileRemoved->Mark(1);
    // Balances the increment made for new files and copies, which keeps the counter at the number
    // of files reported and not yet removed.
    m.numberOfFiles->Dec(1);
    log.Trace().Str("id", c.ID).Msg("FileRemoved");
    cb.FileRemoved(c.ID);
    return;
  }
  // A file renamed and grown in one pass: the tailer must know its new name
  // before it is told to read on.
  if (c.Has(FileChangeMoved)) {
    m.fileMoved->Mark(1);
    log.Trace().Str("id", c.ID).Str("newPath", c.NewPath).Msg("Moved");
    cb.Moved(c.ID, c.NewPath);
  }
  if (c.Has(FileChangeSize)) {
    m.sizeChanged->Mark(1);
    log.Trace().Str("id", c.ID).Int("size", c.NewSize).Msg("SizeChanged");
    cb.SizeChanged(c.ID, c.NewSize);
  }
}

}  // namespace

Controller::Controller(std::unique_ptr<DirectoriesScanner> directories, std::unique_ptr<FileScanner> files,
                       std::shared_ptr<ControllerCallbacks> callbacks, std::unique_ptr<Identities> identities,
                       pivralog::Logger logger, std::vector<std::string> include)
    : identities_(std::move(identities)),
      directories_(std::move(directories)),
      files_(std::move(files)),
      callbacks_(std::move(callbacks)),
      logger_(std::move(logger)),
      include_(std::move(include)) {}

// Defined here because the header only forward-declares DirectoriesScanner, and unique_ptr needs
// the complete type to delete it.
Controller::~Controller() = default;

void Controller::warnNoFile() const {
  std::string patterns;
  x::JSONWriter w(patterns);
  w.BeginArray();
  for (const std::string& p : include_) w.String(p);
  w.EndArray();
  logger_.Warn().RawJSON("include", patterns).Msg("No file matches the source's patterns");
}

Error Controller::Run(const rt::Context& ctx) {
  // Declared first in Run, so it is destroyed last: the scanner is closed after the timers and the
  // mailbox are gone, on the error return as well.
  struct closeFiles {
    FileScanner* files;
    ~closeFiles() { files->Close(); }
  } closer{files_.get()};

  // The timers only queue a tick; the cycles run here. Each is re-armed once
  // its cycle is over, so a slow cycle delays the next one of its kind and
  // ticks never pile up. Declared after the mailbox: a timer's destruction
  // waits for its function, which uses the mailbox.
  rt::Mailbox<tick> ticks;
  std::shared_ptr<rt::Clock> clock = ctx.ClockPtr();
  // Both timers start with no delay, so the first cycles run at once; either tick may be received
  // first.
  auto dirTimer = clock->AfterFunc(rt::Duration::zero(), [&ticks] { ticks.TrySend(tick::directories); });
  auto fileTimer = clock->AfterFunc(rt::Duration::zero(), [&ticks] { ticks.TrySend(tick::files); });

  const discoveryMetrics m = registerMetrics(ctx);

  // Patterns that match no file are the commonest reason a new source ships
  // nothing: said once, after the first look at the files of the first
  // directories found.
  bool directoriesScanned = false;
  bool filesFound = false;
  bool told = false;

  for (;;) {
    const std::optional<tick> t = ticks.Receive(ctx);
    if (!t) return {};
    if (*t == tick::directories) {
      auto r = directories_->Scan();
      if (!r) return r.error();
      // An unchanged set leaves the scanner's directories and the gauge as they are. A first scan
      // that finds nothing counts as unchanged too.
      if (r->changed) {
        m.numberOfDirectories->Update(static_cast<int64_t>(r->directories.size()));
        files_->SetDirectories(std::move(r->directories));
      }
      // Set even when nothing was found, so patterns without any existing directory also lead to
      // the warning.
      directoriesScanned = true;
      dirTimer->Reset(kDirectoriesInterval);
    } else {
      const rt::Time start = clock->Now();
      std::vector<FileChange> changes = files_->Scan();
      for (auto& c : changes) {
        // Stays true once a new file or a copy was seen, including in a pass that ran before the
        // first directory scan.
        filesFound = filesFound || c.Changes == FileChangeNew;
        dispatch(c, *callbacks_, m, logger_);
      }
      m.scanDuration->UpdateSince(start);
      // A file pass handled before the first directory scan decides nothing. If the ticks come as
      // files, directories, files, the second file pass decides whether to warn, and told keeps
      // later passes silent.
      if (directoriesScanned && !told) {
        told = true;
        if (!filesFound) warnNoFile();
      }
      fileTimer->Reset(kFilesInterval);
    }
  }
}

std::expected<std::unique_ptr<Controller>, Error> NewController(std::vector<std::string> include,
                                                                std::vector<std::string> exclude,
                                                                std::vector<std::string> excludeExtensions,
                                                                std::unique_ptr<Identities> identities,
                                                                std::shared_ptr<ControllerCallbacks> callbacks,
                                                                pivralog::Logger logger, AgentFiles agent) {
  auto dirs = NewDirectoriesScanner(include, exclude, excludeExtensions);
  if (!dirs) return std::unexpected(dirs.error());
  // The scanner gets a plain pointer to the identities, taken before their ownership moves to the
  // controller below; the move leaves the object at its address. The extensions can be moved here
  // because the directories scanner has already read them.
  auto files = NewFileScanner(identities.get(), std::move(excludeExtensions), logger, std::move(agent));
  return std::make_unique<Controller>(std::move(*dirs), std::move(files), std::move(callbacks),
                                      std::move(identities), std::move(logger), std::move(include));
}

}  // namespace pivra::files

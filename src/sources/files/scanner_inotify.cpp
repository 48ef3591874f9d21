/*
 * Wraps the polling scanner so that most passes cost a few stat calls instead of a directory
 * listing. Each Scan drains the inotify events first: plain modifications lead to a size check of
 * just those paths, while anything that may change which files exist leads to a full pass of the
 * wrapped scanner. Doubt is settled the same way, through a pending flag that the steps set and
 * the next full pass clears. Directories that lost their watch are kept aside and watched again
 * once they return. If inotify cannot be set up, the factories return the polling scanner alone.
 */
#include "sources/files/scanner_inotify.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "x/syserr.h"

namespace pivra::files {
namespace {

// A full pass runs at least this often, whatever the events say: it catches
// what no watch can see (a directory whose watch failed, lost events).
constexpr auto kFullPassInterval = std::chrono::seconds(10);

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ENOTDIR counts too: a parent of the path may have been replaced by a plain file.
bool notExist(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

void logWatch(const pivralog::Logger& logger, const Error& err, std::string_view msg, const std::string& path) {
  if (err) {
    logger.Error().Err(err).Str("path", path).Msg(msg);
  } else {
    logger.Info().Str("path", path).Msg(msg);
  }
}

}  // namespace

ScannerInotify::ScannerInotify(std::unique_ptr<Scanner> scanner, std::unique_ptr<inotify::Inotify> in,
                               rt::Clock& clock, pivralog::Logger logger)
    : scanner_(std::move(scanner)), inotify_(std::move(in)), clock_(clock), logger_(std::move(logger)) {}

void ScannerInotify::Close() { inotify_->Close(); }

// Compares the new set with the old one, so directories in both keep their watch. A failed watch
// is only logged, and the directory then relies on the periodic full pass.
void ScannerInotify::SetDirectories(std::vector<FileDirectory> dirs) {
  std::set<std::string> next;
  for (const auto& d : dirs) next.insert(d.Path);
  for (const auto& p : dirs_) {
    if (next.contains(p)) continue;
    dropped_.erase(p);
    logWatch(logger_, inotify_->RemoveWatch(p), "Remove inotify watch", p);
  }
  for (const auto& p : next) {
    if (dirs_.contains(p)) continue;
    logWatch(logger_, inotify_->AddDirectoryWatch(p), "Add inotify watch", p);
  }
  dirs_ = std::move(next);
  scanner_->SetDirectories(std::move(dirs));
  // Files already in a newly added directory raise no event, so only a full pass finds them.
  scanPending_ = true;
}

std::vector<FileChange> ScannerInotify::Scan() {
  // Events are drained before any pass, so a write during the pass is left for the next call.
  auto [paths, full] = readInotify();
  scanPending_ = scanPending_ || full;
  if (rewatchDropped()) scanPending_ = true;
  rt::Time now = clock_.Now();
  // The comparison is strict: 10 s after the last full pass still checks sizes only, 10.1 s does
  // not.
  if (scanPending_ || now - scanTimer_ > kFullPassInterval) {
    scanPending_ = false;
    scanTimer_ = now;
    ++fullPasses_;
    return scanner_->Scan();
  }
  auto [changes, need] = checkSizeChanges(paths);
  scanPending_ = need;
  return changes;
}

// Returns the modified paths, or true with no paths when a full pass must decide.
std::pair<std::vector<std::string>, bool> ScannerInotify::readInotify() {
  auto events = inotify_->Read();
  // Taken before the error check, so a failed read still records the lost watches. Directories no
  // longer in the set are ignored.
  for (auto& p : inotify_->TakeDroppedPaths()) {
    if (dirs_.contains(p)) dropped_.insert(std::move(p));
  }
  if (!events) {
    if (events.error().Is(inotify::ErrQueueOverflow())) {
      logger_.Info().Msg("Read() returned Q_OVERFLOW. Rescanning directory");
    } else {
      logger_.Error().Err(events.error()).Msg("Reading inotify failed");
    }
    return {{}, true};
  }
  if (events->empty()) return {{}, false};
  logger_.Trace().Int("paths", static_cast<int64_t>(events->size())).Msg("Inotify changes detected");
  std::vector<std::string> modified;
  for (const auto& [path, ev] : *events) {
    if (ev.Has(inotify::ActionCreated | inotify::ActionMoved | inotify::ActionRemoved)) return {{}, true};
    if (ev.Has(inotify::ActionModified)) modified.push_back(path);
  }
  return {std::move(modified), false};
}

// True when a directory is watched again, which calls for a full pass since files may have
// appeared there unwatched.
bool ScannerInotify::rewatchDropped() {
  bool back = false;
  for (auto it = dropped_.begin(); it != dropped_.end();) {
    Error err = inotify_->AddDirectoryWatch(*it);
    // Only a missing directory is retried, silently, on each Scan. Any other outcome is logged
    // once and ends the retries.
    if (err && !inotify_->Watched(*it) && notExist(ErrnoOf(err))) {
      ++it;  // not there yet
      continue;
    }
    logWatch(logger_, err, "Add inotify watch", *it);
    back = back || inotify_->Watched(*it);
    it = dropped_.erase(it);
  }
  return back;
}

std::pair<std::vector<FileChange>, bool> ScannerInotify::checkSizeChanges(const std::vector<std::string>& paths) {
  std::vector<FileChange> changes;
  for (const auto& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      int errnum = errno;
      // Gone since the event; reporting the disappearance is left to a full pass.
      if (errnum == ENOENT) continue;
      logger_.Error().Err(NewPathError("stat", path, errnum)).Str("path", path).Msg("Failed to stat file");
      continue;
    }
    FileChange change;
    switch (scanner_->CheckSize(getFileNode(st), baseName(path), st.st_size, change)) {
      case Scanner::SizeCheck::NotTracked:
      case Scanner::SizeCheck::Shrunk:
        // Changes gathered so far must still be returned: CheckSize has recorded their new sizes,
        // so the full pass would not report them again.
        return {std::move(changes), true};
      case Scanner::SizeCheck::Suppressed:
        continue;
      case Scanner::SizeCheck::Changed:
        // The event may have been seen by a full pass already.
        if (change.Changes != 0) changes.push_back(std::move(change));
        continue;
    }
  }
  return {std::move(changes), false};
}

std::expected<std::unique_ptr<ScannerInotify>, Error> newScannerWithInotify(
    Identities* identities, std::vector<std::string> excludeExtensions, pivralog::Logger logger, rt::Clock& clock,
    const inotify::Syscalls& sys, AgentFiles agent) {
  auto in = inotify::NewInotify(sys);
  if (!in) return std::unexpected(in.error());
  auto scanner = newScanner(identities, std::move(excludeExtensions), logger, std::move(agent));
  return std::make_unique<ScannerInotify>(std::move(scanner), std::move(*in), clock, std::move(logger));
}

std::unique_ptr<FileScanner> newFileScanner(Identities* identities, std::vector<std::string> excludeExtensions,
                                            pivralog::Logger logger, rt::Clock& clock,
                                            const inotify::Syscalls& sys, AgentFiles agent) {
  // Passes copies, because the fallback below still needs the arguments.
  auto s = newScannerWithInotify(identities, excludeExtensions, logger, clock, sys, agent);
  if (s) return std::move(*s);
  logger.Error().Err(s.error()).Msg("Failed to initialize inotify. Fallback to file scanning");
  return newScanner(identities, std::move(excludeExtensions), std::move(logger), std::move(agent));
}

std::unique_ptr<FileScanner> NewFileScanner(Identities* identities, std::vector<std::string> excludeExtensions,
                                            pivralog::Logger logger, AgentFiles agent) {
  return newFileScanner(identities, std::move(excludeExtensions), std::move(logger), rt::WallClock(),
                        inotify::SystemCalls(), std::move(agent));
}

}  // namespace pivra::files

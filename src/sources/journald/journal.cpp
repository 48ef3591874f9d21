#include "sources/journald/journal.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "rt/context_wake.h"
#include "sources/journald/sigbus.h"
#include "x/gofmt.h"
#include "x/syserr.h"

namespace pivra::journald {

using namespace std::chrono_literals;

namespace {

// How long one pass waits for the journal to change, and the pause after a
// pass that found nothing.
constexpr rt::Duration kWaitForChange = 1s;
constexpr rt::Duration kIdlePause = 100ms;
// How often a directory is looked at again for new, rotated and removed
// files, and writers that had nothing are asked again, while others keep the
// source busy.
constexpr uint64_t kRescanEveryUsec = 1'000'000;
// How long a writer keeps its files open while others wait for descriptors.
constexpr uint64_t kTurnUsec = 1'000'000;

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

uint64_t monotonicUsec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

Error checkUnits(const Config& cfg) {
  if (!cfg.includeUnits.empty() && !cfg.excludeUnits.empty()) {
    return Error::New("cannot specify excludes and includes at the same time");
  }
  return {};
}

// A journal file lost pages under the reader: the library's view of it can
// no longer be trusted, so the source ends and is started again, and a new
// journal judges the file as it now is.
Error damagedFile(const pivralog::Logger& logger, const std::string& path) {
  logger.Error().Str("path", path).Msg("Journal file was cut short or damaged while being read");
  return Errorf("journal file {} was cut short or damaged while being read", path);
}

// A file's size and change time, to tell whether it changed.
std::pair<int64_t, int64_t> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {-1, -1};
  return {st.st_size, st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Which files the paths name now, to tell a file put in another's place.
std::vector<std::pair<uint64_t, uint64_t>> fileIdentities(const std::vector<std::string>& paths) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) st = {};
    out.emplace_back(st.st_dev, st.st_ino);
  }
  return out;
}

// "what: text of the errno" of a call that answered r < 0.
Error callError(std::string_view what, int r) { return Errorf("{}: {}", what, ErrnoText(-r)); }

// Shortens the values of an entry's fields by `excess` bytes: the message
// first (each byte of it counts twice, as the line and as the MESSAGE
// field), then the largest of the values, one after another. Returns the
// bytes that could not be cut (0 when the entry fits now).
int64_t cutToFit(std::map<std::string, std::string, std::less<>>& fields, int64_t excess) {
  if (auto it = fields.find("MESSAGE"); it != fields.end()) {
    const int64_t cut = std::min<int64_t>(static_cast<int64_t>(it->second.size()), (excess + 1) / 2);
    it->second.resize(it->second.size() - static_cast<size_t>(cut));
    excess -= 2 * cut;
  }
  while (excess > 0) {
    auto largest = std::max_element(fields.begin(), fields.end(),
                                     [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    if (largest == fields.end() || largest->second.empty()) break;
    const int64_t cut = std::min<int64_t>(static_cast<int64_t>(largest->second.size()), excess);
    largest->second.resize(largest->second.size() - static_cast<size_t>(cut));
    excess -= cut;
  }
  return std::max<int64_t>(excess, 0);
}

}  // namespace

// The acknowledged position of every writer, shared with the
// acknowledgement callbacks. The queue calls, of the callbacks it collected
// at once, only the newest (the position of a single-cursor source needs no
// more), so an acknowledgement stands for every entry handed on before it:
// the entries handed on are listed in order and the callback of number n
// takes in all up to n.
struct JournalLog::acked {
  struct handed {
    uint64_t seq;
    std::string writer;
    std::string cursor;
  };
  // Taken by the Run task only for a moment (never across a store), so a
  // store that waits holds back no reading.
  std::mutex mu;
  std::deque<handed> pending;  // guarded by mu
  uint64_t next = 0;           // the Run task's alone
  // Held across the store, so that positions are stored in the order their
  // acknowledgements came.
  std::mutex storeMu;
  WriterCursors writers;  // guarded by storeMu

  void Acknowledge(uint64_t seq, interfaces::Checkpointer& checkpointer, const domain::CheckpointKey& key) {
    std::lock_guard store(storeMu);
    std::string newest;
    {
      std::lock_guard lk(mu);
      while (!pending.empty() && pending.front().seq <= seq) {
        handed& h = pending.front();
        newest = std::move(h.cursor);
        writers.insert_or_assign(std::move(h.writer), newest);
        pending.pop_front();
      }
    }
    if (!newest.empty()) {
      checkpointer.Update(key, domain::Position{.Cursor = newest, .Bookmark = EncodeWriterCursors(writers)});
    }
  }
};

struct JournalLog::entry {
  uint64_t realtime = 0;
  uint64_t monotonic = 0;
  std::string cursor;
  std::map<std::string, std::string, std::less<>> fields;

  const std::string* field(std::string_view name) const {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
};

std::expected<std::string, Error> BootSourceCurrent::BootID() {
  std::shared_ptr<Library> lib = lib_;
  if (!lib) {
    auto loaded = SystemLibrary();
    if (!loaded) return std::unexpected(loaded.error());
    lib = *loaded;
  }
  sd_id128_t id{};
  if (int r = lib->GetBootID(&id); r < 0) return std::unexpected(callError("failed to get boot id", r));
  std::string text = lib->IDToString(id);
  if (text.empty()) return std::unexpected(Errorf("get boot id {} is not valid", text));
  return text;
}

JournalLog::JournalLog(std::shared_ptr<Library> lib, Config cfg)
    : lib_(std::move(lib)),
      directory_(std::move(cfg.directory)),
      checkPointer_(std::move(cfg.checkpointer)),
      checkPointerIdentity_{.SourceType = "journald", .SourceName = std::move(cfg.sourceName), .SourceIdentifier = ""},
      fields_(std::move(cfg.fields)),
      includes_(std::move(cfg.includeUnits)),
      excludes_(cfg.excludeUnits.begin(), cfg.excludeUnits.end()),
      bootSource_(std::move(cfg.bootSource)),
      maxBatchSize_(cfg.limits.MaxBatchSize),
      maxEventSize_(cfg.limits.MaxEventSize),
      consecutive_(includes_.empty() && !bootSource_),
      share_(cfg.share ? std::move(cfg.share) : FileShare::Process()),
      logger_(std::move(cfg.logger)) {}

JournalLog::~JournalLog() { close(); }

void JournalLog::close() {
  for (auto& r : readers_) closeHandle(*r);
  readers_.clear();
  cur_ = nullptr;
  if (inotify_ >= 0) ::close(inotify_);
  inotify_ = -1;
  open_ = false;
  if (joined_) share_->Leave();
  joined_ = false;
}

void JournalLog::closeHandle(reader& r) {
  if (r.j != nullptr) lib_->Close(r.j);
  r.j = nullptr;
  r.pending = false;
  r.atEnd = false;
  r.drained = false;
  r.windowDone = false;
  if (r.slots > 0) share_->Give(r.slots);
  held_ -= r.slots;
  r.slots = 0;
}

void JournalLog::queue(reader& r, bool first) {
  r.waiting = true;
  r.ticket = first ? 0 : ++lastTicket_;
}

Error JournalLog::addMatch(sd_journal* j, const std::string& name, const std::string& value) {
  const std::string match = name + "=" + value;
  if (int r = lib_->AddMatch(j, match.data(), match.size()); r < 0) return callError("failed to add match", r);
  return {};
}

Error JournalLog::configureCurrentBoot(sd_journal* j) {
  auto id = bootSource_->BootID();
  if (!id) return id.error();
  return addMatch(j, "_BOOT_ID", *id);
}

Error JournalLog::configureIncludes(sd_journal* j) {
  for (const std::string& unit : includes_) {
    if (Error err = addMatch(j, "_SYSTEMD_UNIT", unit)) return err;
  }
  return {};
}

Error JournalLog::prepare(reader& r) {
  // By default the library returns only the first 64 KiB of a compressed
  // field; take them whole up to what a batch can hold (larger ones are cut
  // to fit anyway).
  const size_t threshold = maxBatchSize_ > 0 ? static_cast<size_t>(maxBatchSize_) : 0;
  if (int rc = lib_->SetDataThreshold(r.j, threshold); rc < 0) return callError("failed to set data threshold", rc);
  if (bootSource_) {
    if (Error err = configureCurrentBoot(r.j)) return err;
  }
  if (Error err = configureIncludes(r.j)) return err;
  r.skipFirst = false;
  r.atEnd = false;
  r.pending = false;
  if (r.position.empty()) return {};
  if (r.fromStore) logger_.Debug().Str("cursor", r.position).Msg("Seek cursor");
  if (int rc = lib_->SeekCursor(r.j, r.position.c_str()); rc < 0) {
    return Errorf("failed to seek to cursor {}: {}", x::Quote(r.position), ErrnoText(-rc));
  }
  r.skipFirst = r.own;
  return {};
}

Error JournalLog::openWriter(reader& r) {
  auto openSome = [&](const std::vector<std::string>& files, sd_journal** j) {
    std::vector<const char*> paths;
    for (const std::string& f : files) paths.push_back(f.c_str());
    paths.push_back(nullptr);
    return lib_->OpenFiles(j, paths.data(), 0);
  };
  const auto outOfDescriptors = [](int rc) { return rc == -EMFILE || rc == -ENFILE; };
  r.refused.clear();
  r.identities = fileIdentities(r.files);

  // The files being written interleave their numbers, so they are read
  // together, always; archived files whose entries were all read before the
  // position are left closed, and of the others as many as the source may
  // open, in order: the handle then stops before the first entry of the
  // first one left out (`bound`), and goes on over the next ones later.
  const uint64_t position = r.own ? CursorSeqnum(r.position) : 0;
  std::vector<std::string> live;
  std::vector<std::string> archived;
  r.positionElsewhere = false;
  for (const std::string& f : r.files) {
    const FileRange range = dir_->Range(f);
    if (!range.archived) {
      live.push_back(f);
    } else if (position == 0 || range.tail > position) {
      archived.push_back(f);
    } else if (range.tail == position) {
      r.positionElsewhere = true;
    }
  }
  const auto want = static_cast<int64_t>(live.size() + archived.size());
  const auto minimum = static_cast<int64_t>(live.size() + (archived.empty() ? 0 : 1));
  if (want == 0) {
    // Everything it has was read: nothing to hold open until it changes.
    rest(r);
    return {};
  }
  int64_t granted = share_->Take(want, held_);
  if (r.wholeNext && granted >= minimum && granted < want) {
    // Its last window read nothing (archived files whose numbers overlap):
    // this time all its files, or it would never get past them.
    granted += share_->Force(want - granted);
  }
  if (granted < minimum) {
    if (held_ == 0 && minimum > share_->Part()) {
      // More files being written than the source's part: they cannot be
      // read apart, so they are opened all the same while the source holds
      // nothing else.
      granted += share_->Force(minimum - granted);
    } else {
      share_->Give(granted);
      r.waiting = true;
      return {};
    }
  }
  std::vector<std::string> window(archived.begin(), archived.begin() + (granted - static_cast<int64_t>(live.size())));
  r.bound = window.size() < archived.size() ? dir_->Range(archived[window.size()]).head : 0;
  window.insert(window.end(), live.begin(), live.end());
  const auto giveUp = [&](int rc) {
    share_->Give(granted);
    r.j = nullptr;
    r.waiting = true;
    share_->OutOfDescriptors(logger_, callError("failed to open journal files", rc), rt::WallClock().Now());
  };

  int rc = openSome(window, &r.j);
  if (outOfDescriptors(rc)) {
    giveUp(rc);
    return {};
  }
  if (rc < 0) {
    // One file the library refuses fails them all: read the others.
    r.j = nullptr;
    std::vector<std::string> good;
    for (const std::string& f : window) {
      sd_journal* one = nullptr;
      const int oneRc = openSome({f}, &one);
      if (outOfDescriptors(oneRc)) {
        giveUp(oneRc);
        return {};
      }
      if (oneRc >= 0) {
        lib_->Close(one);
        good.push_back(f);
        continue;
      }
      r.refused.insert_or_assign(f, fileStamp(f));
      if (refused_.insert(f).second) {
        logger_.Warn().Str("path", f).Str("error", ErrnoText(-oneRc)).Msg("Journal file cannot be read, skipped");
      }
    }
    rc = good.empty() ? 0 : openSome(good, &r.j);
    if (outOfDescriptors(rc)) {
      giveUp(rc);
      return {};
    }
    if (good.empty() || rc < 0) {
      // Tried again once its files change.
      share_->Give(granted);
      r.j = nullptr;
      rest(r);
      return {};
    }
    share_->Give(granted - static_cast<int64_t>(good.size()));
    granted = static_cast<int64_t>(good.size());
  }
  r.slots = granted;
  held_ += granted;
  r.waiting = false;
  r.wholeNext = false;
  r.openedAt = monotonicUsec();
  r.positionAtOpen = r.position;
  if (Error err = prepare(r)) return err;
  return placeByOwnEntry(r);
}

void JournalLog::rest(reader& r) {
  closeHandle(r);
  r.waiting = false;
  r.restStamps.clear();
  for (const std::string& f : r.files) r.restStamps.push_back(fileStamp(f));
}

bool JournalLog::changedSinceRest(const reader& r) const {
  if (r.restStamps.size() != r.files.size()) return true;
  for (size_t i = 0; i < r.files.size(); i++) {
    if (fileStamp(r.files[i]) != r.restStamps[i]) return true;
  }
  return false;
}

Error JournalLog::takeTurns(bool& opened) {
  opened = false;
  const uint64_t now = monotonicUsec();
  const bool waited = std::any_of(readers_.begin(), readers_.end(), [](const auto& r) { return r->waiting; });
  const bool others = waited || held_ > share_->Part();
  if (!others && std::none_of(readers_.begin(), readers_.end(), [](const auto& r) { return r->windowDone; })) {
    return {};
  }
  for (auto& rp : readers_) {
    reader& r = *rp;
    if (r.j == nullptr) continue;
    if (r.windowDone) {
      // On to the next of its files at once.
      r.wholeNext = r.position == r.positionAtOpen;
      closeHandle(r);
      queue(r, true);
      continue;
    }
    if (!others) continue;
    if (r.drained && !r.pending) {
      // Read to its end: closed until its files change. Their stamps are
      // taken before one more look, so a write between the two is seen.
      std::vector<std::pair<int64_t, int64_t>> stamps;
      for (const std::string& f : r.files) stamps.push_back(fileStamp(f));
      const int rc = lib_->Next(r.j);
      if (rc < 0) return callError("failed to iterate journal", rc);
      if (rc > 0) {
        r.drained = false;
        r.pending = true;
        if (lib_->GetRealtimeUsec(r.j, &r.realtime) < 0) r.realtime = 0;
        continue;
      }
      closeHandle(r);
      r.waiting = false;
      r.restStamps = std::move(stamps);
      continue;
    }
    if (now - r.openedAt >= kTurnUsec) {
      // Its turn is over; what it stepped onto is stepped onto again when
      // it opens at its position.
      closeHandle(r);
      queue(r, false);
    }
  }
  // Without room, nobody in line can open (but a source that holds
  // nothing may still open a writer's files being written).
  if (held_ > 0 && held_ >= share_->Part()) return {};
  std::vector<reader*> line;
  for (auto& r : readers_) {
    if (r->waiting && r->j == nullptr) line.push_back(r.get());
  }
  std::sort(line.begin(), line.end(), [](const reader* a, const reader* b) { return a->ticket < b->ticket; });
  for (reader* r : line) {
    if (Error err = openWriter(*r)) return err;
    if (r->waiting) break;  // no descriptor for it yet: those behind wait too
    if (r->j != nullptr) opened = true;
  }
  return {};
}

Error JournalLog::rescan() {
  lastScan_ = monotonicUsec();
  char buf[4096];
  while (::read(inotify_, buf, sizeof buf) > 0) {
  }
  WriterFiles files;
  // A directory that cannot be listed any more: what is open is read on.
  if (dir_->Scan(files, watched_) != 0) return {};
  for (const std::string& sub : watched_) (void)::inotify_add_watch(inotify_, sub.c_str(), kWatchMask);

  for (auto it = readers_.begin(); it != readers_.end();) {
    reader& r = **it;
    if (files.contains(r.writer)) {
      ++it;
      continue;
    }
    // Every file of the writer is gone; should one come back, it resumes.
    if (!r.position.empty()) stored_.insert_or_assign(r.writer, r.position);
    closeHandle(r);
    if (cur_ == &r) cur_ = nullptr;
    it = readers_.erase(it);
  }
  for (auto& [writer, paths] : files) {
    auto it = std::find_if(readers_.begin(), readers_.end(), [&](const auto& r) { return r->writer == writer; });
    if (it == readers_.end()) {
      auto r = std::make_unique<reader>();
      r->writer = writer;
      r->files = paths;
      if (auto s = stored_.find(writer); s != stored_.end()) {
        r->position = s->second;
        r->own = CursorWriter(s->second) == writer;
      }
      queue(*r, false);
      readers_.push_back(std::move(r));
      continue;
    }
    reader& r = **it;
    r.atEnd = false;
    const bool refusedChanged = std::any_of(r.refused.begin(), r.refused.end(),
                                            [](const auto& kv) { return fileStamp(kv.first) != kv.second; });
    if (r.files == paths && !refusedChanged && r.identities == fileIdentities(paths)) {
      if (r.j == nullptr && !r.waiting && changedSinceRest(r)) queue(r, false);
      continue;
    }
    // Rotated, added, vacuumed or replaced files: a new handle over the
    // files as they are now, placed after the last entry read, first in
    // line.
    closeHandle(r);
    r.files = paths;
    queue(r, true);
  }
  return {};
}

Error JournalLog::placeByOwnEntry(reader& r) {
  if (r.position.empty() || r.own || r.j == nullptr) return {};
  // Placed where another writer's cursor is: the handle stays on that time
  // and would pass over this writer's later entries stamped before it. Its
  // own last entry up to there is the place to keep.
  const int rc = lib_->Previous(r.j);
  if (rc < 0) return callError("failed to iterate journal", rc);
  std::string own;
  if (rc > 0 && lib_->GetCursor(r.j, &own) < 0) own.clear();
  closeHandle(r);
  r.position = own;
  r.own = !own.empty();
  return openWriter(r);
}

Error JournalLog::initDirectory(const domain::Position& pos) {
  const auto openError = [&](int err) {
    return Errorf("failed to open journal in directory {}: {}", x::Quote(directory_), ErrnoText(err));
  };
  dir_ = std::make_unique<Directory>(directory_, logger_);
  share_->Join();
  joined_ = true;
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) return openError(errno);
  if (::inotify_add_watch(inotify_, directory_.c_str(), kWatchMask) < 0) return openError(errno);
  open_ = true;

  WriterFiles files;
  if (int err = dir_->Scan(files, watched_); err != 0) return openError(err);
  stored_ = DecodeWriterCursors(pos.Bookmark);
  const bool legacy = pos.Bookmark.empty() && !pos.Cursor.empty();
  if (legacy) {
    // Kept by an earlier version, which read the directory in one merged
    // view: every writer there now resumes after its last entry up to that
    // cursor.
    for (const auto& [writer, paths] : files) stored_.insert_or_assign(writer, pos.Cursor);
    if (!files.contains(CursorWriter(pos.Cursor))) {
      logger_.Warn().Str("cursor", pos.Cursor).Msg("Stored cursor no longer in the journal, reading on from there");
    }
  }
  bool pruned = false;
  for (auto it = stored_.begin(); it != stored_.end();) {
    if (files.contains(it->first)) {
      ++it;
      continue;
    }
    logger_.Warn().Str("cursor", it->second).Msg("Stored cursor no longer in the journal, reading on from there");
    it = stored_.erase(it);
    pruned = true;
  }
  acked_ = std::make_shared<acked>();
  acked_->writers = stored_;
  if (Error err = rescan()) return err;
  // The first turns now, so that a position the journal refuses fails the
  // start.
  bool opened = false;
  if (Error err = takeTurns(opened)) return err;
  if (!legacy) {
    // Stored at once, or the next start would warn again about the same
    // writers until something new is acknowledged. With no writer left, no
    // cursor either: alone it would read as the earlier form's position.
    if (pruned) {
      checkPointer_->Update(checkPointerIdentity_,
                            domain::Position{.Cursor = stored_.empty() ? std::string() : pos.Cursor,
                                             .Bookmark = EncodeWriterCursors(stored_)});
    }
    return {};
  }
  stored_.clear();
  // A writer not opened yet keeps the earlier cursor, which places it the
  // same way once it opens, now or at a later start.
  for (const auto& r : readers_) {
    if (!r->position.empty()) stored_.insert_or_assign(r->writer, r->position);
  }
  acked_->writers = stored_;
  // Stored at once, so that a writer that shows up before anything is
  // acknowledged is read from its start, not placed by the earlier cursor.
  checkPointer_->Update(checkPointerIdentity_,
                        domain::Position{.Cursor = pos.Cursor, .Bookmark = EncodeWriterCursors(stored_)});
  return {};
}

Error JournalLog::init() {
  const domain::Position pos = checkPointer_->Get(checkPointerIdentity_);
  logger_.Debug().Str("cursor", pos.Cursor).Msg("Current cursor");

  if (!directory_.empty()) {
    logger_.Info().Str("directory", directory_).Msg("New journal from directory");
    return initDirectory(pos);
  }
  logger_.Info().Msg("New local journal");
  auto r = std::make_unique<reader>();
  if (int rc = lib_->Open(&r->j, SD_JOURNAL_LOCAL_ONLY); rc < 0) return callError("failed to open journal", rc);
  r->position = pos.Cursor;
  r->own = true;
  readers_.push_back(std::move(r));
  open_ = true;
  return prepare(*readers_.back());
}

std::expected<bool, Error> JournalLog::next() {
  if (dir_ && monotonicUsec() - lastScan_ >= kRescanEveryUsec) {
    if (Error err = rescan()) return std::unexpected(err);
  }
  for (;;) {
    bool opened = false;
    if (dir_) {
      if (Error err = takeTurns(opened)) return std::unexpected(err);
    }
    // Each reader steps onto its next entry and holds it; the oldest by its
    // time stamp goes first, so the directory reads in time order where the
    // writers' clocks agree, while no writer's place depends on another's.
    reader* oldest = nullptr;
    bool windowsDone = false;
    for (auto& r : readers_) {
      if (!r->pending && !r->atEnd && r->j != nullptr) {
        const int rc = lib_->Next(r->j);
        if (rc < 0) return std::unexpected(callError("failed to iterate journal", rc));
        r->atEnd = rc == 0;
        r->drained = rc == 0;
        r->pending = rc > 0;
        // Files left out of the handle hold what comes next.
        if (rc == 0 && r->bound != 0) r->windowDone = true;
        // An entry without a readable time stamp goes first and fails there.
        if (r->pending && lib_->GetRealtimeUsec(r->j, &r->realtime) < 0) r->realtime = 0;
        if (r->pending && r->bound != 0) {
          std::string cursor;
          if (lib_->GetCursor(r->j, &cursor) >= 0 && CursorSeqnum(cursor) >= r->bound) {
            // Its archived files left out come first.
            r->pending = false;
            r->atEnd = true;
            r->windowDone = true;
          }
        }
      }
      windowsDone = windowsDone || r->windowDone;
      if (r->pending && (oldest == nullptr || r->realtime < oldest->realtime)) oldest = r.get();
    }
    if (oldest != nullptr) {
      oldest->pending = false;
      cur_ = oldest;
      return true;
    }
    for (auto& r : readers_) r->atEnd = false;
    // Others may have a turn now that these have read all they hold.
    if (!opened && !windowsDone) return false;
  }
}

Error JournalLog::waitForNext(const rt::Context& ctx, int wakeFd, rt::Duration timeout) {
  const Error failed = Error::New("error waiting for journal");
  if (dir_) {
    // The writers' handles have no watch of their own (a watch would drop
    // a rotated file from a handle that cannot take its new name): the
    // directory's watch wakes the wait and the files are looked at again.
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    if (::poll(fds, wakeFd >= 0 ? 2 : 1, waitMs) < 0 && errno != EINTR) return failed;
    if (ctx.Done()) return {};
    return rescan();
  }
  sd_journal* journal = readers_.front()->j;
  const int fd = lib_->GetFd(journal);
  if (fd < 0) return failed;
  const int events = lib_->GetEvents(journal);
  if (events < 0) return failed;
  uint64_t due = 0;
  if (lib_->GetTimeout(journal, &due) < 0) return failed;

  int64_t waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (due != UINT64_MAX) {
    const uint64_t now = monotonicUsec();
    waitMs = std::min<int64_t>(waitMs, due > now ? static_cast<int64_t>((due - now + 999) / 1000) : 0);
  }
  pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wakeFd, POLLIN, 0}};
  if (::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(waitMs)) < 0 && errno != EINTR) return failed;
  if (ctx.Done()) return {};
  if (lib_->Process(journal) < 0) return failed;
  return {};
}

std::expected<JournalLog::entry, Error> JournalLog::readEntry() {
  sd_journal* journal = cur_->j;
  entry e;
  // The cursor first: it is where a handle opened again is placed, even
  // after an entry that cannot be read.
  if (int r = lib_->GetCursor(journal, &e.cursor); r < 0) {
    return std::unexpected(callError("failed to get cursor", r));
  }
  cur_->position = e.cursor;
  cur_->own = true;
  if (int r = lib_->GetRealtimeUsec(journal, &e.realtime); r < 0) {
    return std::unexpected(callError("failed to get realtime timestamp", r));
  }
  if (int r = lib_->GetMonotonicUsec(journal, &e.monotonic); r < 0) {
    return std::unexpected(callError("failed to get monotonic timestamp", r));
  }
  lib_->RestartData(journal);
  for (;;) {
    const void* data = nullptr;
    size_t size = 0;
    const int r = lib_->EnumerateData(journal, &data, &size);
    if (r < 0) return std::unexpected(callError("failed to read message field", r));
    if (r == 0) break;
    const std::string_view field(static_cast<const char*>(data), size);
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) return std::unexpected(Error::New("failed to parse field"));
    e.fields.insert_or_assign(std::string(field.substr(0, eq)), std::string(field.substr(eq + 1)));
  }
  return e;
}

void JournalLog::noteSkipped(const reader& r, const std::string& last, bool storedGone) {
  // A writer numbers its entries one after another: a step of more than
  // one is entries taken away (vacuumed, rotated away) before they were
  // read. Filters by match leave steps of their own, so they say nothing.
  uint64_t first = 0;
  uint64_t upTo = 0;
  if (consecutive_ && !r.writer.empty() && CursorWriter(last) == r.writer && CursorWriter(r.position) == r.writer) {
    const uint64_t before = CursorSeqnum(last);
    const uint64_t now = CursorSeqnum(r.position);
    if (before != 0 && now > before + 1) {
      first = before + 1;
      upTo = now - 1;
    }
  }
  if (!storedGone && first == 0) return;
  pivralog::Event line = logger_.Warn();
  line.Str("cursor", last);
  if (first != 0) line.Str("writer", r.writer).Uint("firstSkipped", first).Uint("lastSkipped", upTo);
  line.Msg(storedGone ? "Stored cursor no longer in the journal, reading on from there"
                      : "Journal entries were removed before they were read, skipped");
}

domain::EventBatchPtr JournalLog::batchFromEntry(entry& e) {
  const std::string* unitField = e.field("_SYSTEMD_UNIT");
  const std::string unit = unitField != nullptr ? *unitField : std::string();
  const std::pair<std::string_view, std::string> extras[] = {
      {"__MONOTONIC_TIMESTAMP", std::to_string(e.monotonic)},
      {"__REALTIME_TIMESTAMP", std::to_string(e.realtime)},
      {"__CURSOR", e.cursor},
      {"@collect.timestamp", domain::UnixMilliText(domain::Now())},
      {"@collect.unit", unit},
  };

  int64_t limit = maxBatchSize_;
  if (maxEventSize_ > 0 && (limit <= 0 || maxEventSize_ < limit)) limit = maxEventSize_;
  if (limit > 0) {
    // The message counts twice, as the line and as the MESSAGE field.
    const std::string* message = e.field("MESSAGE");
    int64_t size = domain::Size(fields_) + (message != nullptr ? static_cast<int64_t>(message->size()) : 0);
    for (const auto& [k, v] : e.fields) size += static_cast<int64_t>(k.size() + v.size());
    for (const auto& [k, v] : extras) size += static_cast<int64_t>(k.size() + v.size());
    const int64_t excess = size - limit;
    if (excess > 0) {
      if (cutToFit(e.fields, excess) > 0) {
        logger_.Warn().Str("cursor", e.cursor).Int("size", size).Int("maxBatchSize", limit).Msg(
            "Journal entry does not fit the maximum batch size even when cut, dropped");
        return nullptr;
      }
      if (cuts_) cuts_->Cut(1, size, limit);
    }
  }

  const std::string* message = e.field("MESSAGE");
  std::string line = message != nullptr ? *message : std::string();
  domain::FieldsBuilder b = domain::Extend(fields_);
  for (auto& [k, v] : e.fields) b.Add(k, std::move(v));
  for (const auto& [k, v] : extras) b.Add(std::string(k), v);
  return domain::NewSingleEventBatchTransferOwnership(std::move(line), b.Result());
}

Error JournalLog::Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) {
  if (!open_) return Error::New("must call init before run");
  const SigbusScope guarded;
  const interfaces::BatchReceiver receive = newReceiver();
  cuts_.emplace(logger_, ctx.ClockPtr(), pivralog::Level::Warn, "Journal source entry too large, event truncated.");
  struct closeOnExit {
    JournalLog* self;
    ~closeOnExit() {
      self->cuts_.reset();  // logs what is pending
      self->share_->FlushOutOfDescriptors(self->logger_);
      self->close();
      self->logger_.Info().Msg("journal closed");
    }
  } closer{this};
  const rt::ContextWake wake(ctx);

  for (;;) {
    if (ctx.Done()) return {};
    auto found = next();
    if (auto path = TakeSigbusFault()) return damagedFile(logger_, *path);
    if (!found) return found.error();
    if (!*found) {
      if (Error err = waitForNext(ctx, wake.fd(), kWaitForChange)) return err;
      if (!ctx.Done()) {
        found = next();
        if (auto path = TakeSigbusFault()) return damagedFile(logger_, *path);
        if (!found) return Wrap(found.error(), "error reading journal");
      }
    }
    if (!*found) {
      if (rt::SleepFor(ctx, kIdlePause)) {
        logger_.Info().Msg("stopping due to context done");
        return {};
      }
      continue;
    }

    reader& r = *cur_;
    bool storedGone = false;
    if (r.skipFirst) {
      r.skipFirst = false;
      if (lib_->TestCursor(r.j, r.position.c_str()) > 0) continue;
      storedGone = r.fromStore && !r.positionElsewhere;
    }
    r.fromStore = false;
    const std::string last = r.own ? r.position : std::string();
    auto e = readEntry();
    // What was read may hold the page of zeros laid over the lost one.
    if (auto path = TakeSigbusFault()) return damagedFile(logger_, *path);
    noteSkipped(r, last, storedGone);
    if (!e) {
      logger_.Error().Err(e.error()).Msg("Skipping entry due to error");
      continue;
    }
    if (!excludes_.empty()) {
      const std::string* unit = e->field("_SYSTEMD_UNIT");
      if (excludes_.contains(unit != nullptr ? *unit : std::string())) continue;
    }
    domain::EventBatchPtr batch = batchFromEntry(*e);
    if (!batch) continue;
    if (!acked_) {
      receive(ctx, std::move(batch),
              [checkpointer = checkPointer_, key = checkPointerIdentity_, cursor = std::move(e->cursor)] {
                checkpointer->Update(key, domain::Position{.Cursor = cursor});
              });
      continue;
    }
    const uint64_t seq = acked_->next++;
    {
      std::lock_guard lk(acked_->mu);
      acked_->pending.push_back({seq, r.writer, std::move(e->cursor)});
    }
    const bool taken =
        receive(ctx, std::move(batch), [checkpointer = checkPointer_, key = checkPointerIdentity_, state = acked_, seq] {
          state->Acknowledge(seq, *checkpointer, key);
        });
    if (!taken) {
      // Refused (the pipeline ends): a later acknowledgement must not take
      // it in.
      std::lock_guard lk(acked_->mu);
      if (!acked_->pending.empty() && acked_->pending.back().seq == seq) acked_->pending.pop_back();
    }
  }
}

std::expected<std::shared_ptr<JournalLog>, Error> NewJournalLog(std::shared_ptr<Library> lib, Config cfg) {
  if (Error err = checkUnits(cfg)) return std::unexpected(err);
  InstallSigbusGuard();
  std::shared_ptr<JournalLog> j(new JournalLog(std::move(lib), std::move(cfg)));
  const SigbusScope guarded;
  Error err = j->init();
  if (auto path = TakeSigbusFault()) err = damagedFile(j->logger_, *path);
  if (err) return std::unexpected(err);
  return j;
}

std::expected<std::shared_ptr<JournalLog>, Error> NewJournalLog(Config cfg) {
  if (Error err = checkUnits(cfg)) return std::unexpected(err);
  auto lib = SystemLibrary();
  if (!lib) return std::unexpected(lib.error());
  return NewJournalLog(std::move(*lib), std::move(cfg));
}

}  // namespace pivra::journald

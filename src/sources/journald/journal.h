// The journal source (configuration type "journald"): reads the host's
// journal, or the journal files of one directory, and turns every entry into
// one event whose line is the entry's MESSAGE and whose fields are all the
// entry's fields, plus "__CURSOR", "__REALTIME_TIMESTAMP",
// "__MONOTONIC_TIMESTAMP", "@collect.timestamp" and "@collect.unit".
//
// Its read position is the cursor of the newest acknowledged entry, kept in
// the checkpoint store under ("journald", source name, ""). A new JournalLog
// seeks to it and does not deliver that entry again, once the journal
// confirms it is still there; when it is gone (vacuumed), the entry found in
// its place is delivered and a warning names the old cursor.
//
// A directory is read writer by writer (see writers.h): each writer's files
// have a handle of their own, read in turn, and each writer keeps its own
// cursor, stored one line per writer in the position's bookmark; the
// position's cursor stays the newest acknowledged entry, as before. A
// position with a cursor and no bookmark (kept by an earlier version, which
// read the directory in one merged view) places every writer present at the
// first start after its own last entry up to that cursor, as the earlier
// version would have gone on, and is stored in the new form at once; a
// writer that shows up later, or has no position, is read from its first
// entry. A writer's entries are numbered one after another, so a step
// between the entry read last and the next is entries taken away unread
// (vacuumed, rotated away): logged once, with the numbers skipped, unless
// matches (units, the boot) filter what the handle gives.
//
// A directory's files hold descriptors of the journal sources' share (see
// share.h): a writer's handle holds its files being written (they
// interleave their numbers, so they are read together) and, in the order of
// their numbers, as many of its archived files not read yet as the source's
// part allows; it stops before the first entry of the first one left out
// and goes on over the next ones. Beyond the part writers take turns: while
// others wait in line, one that read all its files hold is closed until one
// of them changes, and one that held its files for a second gives way. An
// open that finds no descriptor stays in line and is tried at the next pass.
//
// A push-style source, wrapped by the pipeline's adapter. An entry larger
// than the pipeline's MaxEventSize (or MaxBatchSize, when smaller) is cut to
// fit (its message first, then its largest fields), as every source holds
// its events to the event size, with the same throttled warning.
//
// Thread-safety: a JournalLog is built on one thread and then run once, on
// another; its journal handle is used by one thread at a time. The
// acknowledgement callbacks only call Update of the checkpointer, from the
// queue's threads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/event.h"
#include "domain/fields.h"
#include "domain/pipeline_state.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "sources/adapter/adapter.h"
#include "sources/journald/library.h"
#include "sources/journald/share.h"
#include "sources/journald/writers.h"
#include "sources/util/cut_log.h"
#include "x/error.h"

namespace pivra::journald {

// Where the identifier of the boot to read comes from.
class BootSource {
 public:
  virtual ~BootSource() = default;
  virtual std::expected<std::string, Error> BootID() = 0;
};

// The running system's boot. Errors: "failed to get boot id: %s" and
// "get boot id %s is not valid".
class BootSourceCurrent final : public BootSource {
 public:
  // `lib` null: the host's library (SystemLibrary).
  explicit BootSourceCurrent(std::shared_ptr<Library> lib = nullptr) : lib_(std::move(lib)) {}
  std::expected<std::string, Error> BootID() override;

 private:
  std::shared_ptr<Library> lib_;
};

struct Config {
  // Null: every boot.
  std::shared_ptr<BootSource> bootSource;
  // Empty: the host's local journal.
  std::string directory;
  std::vector<std::string> includeUnits;
  std::string sourceName;
  std::vector<std::string> excludeUnits;
  std::shared_ptr<interfaces::Checkpointer> checkpointer;
  domain::FieldsPtr fields;
  // MaxEventSize and MaxBatchSize (see the top of this file).
  domain::UpstreamLimits limits;
  pivralog::Logger logger;
  // Null: the process's share of descriptors for journal files.
  std::shared_ptr<FileShare> share;
};

class JournalLog final : public adapter::LegacyLogSource {
 public:
  ~JournalLog() override;
  JournalLog(const JournalLog&) = delete;
  JournalLog& operator=(const JournalLog&) = delete;

  // Reads entries until ctx ends or stepping or waiting fails; closes the
  // journal on the way out. Called once.
  Error Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) override;

  // The key its position is kept under.
  const domain::CheckpointKey& CheckpointIdentity() const { return checkPointerIdentity_; }

 private:
  friend std::expected<std::shared_ptr<JournalLog>, Error> NewJournalLog(std::shared_ptr<Library> lib, Config cfg);
  struct entry;
  struct acked;
  // One handle: the host's journal, or the files of one writer.
  struct reader {
    std::string writer;  // "" for the host's journal
    std::vector<std::string> files;
    // Files the library refused, left out of the handle, with their size
    // and change time then: tried again once either changes.
    std::map<std::string, std::pair<int64_t, int64_t>> refused;
    // The files (device, inode) the paths named when the handle opened.
    std::vector<std::pair<uint64_t, uint64_t>> identities;
    sd_journal* j = nullptr;
    bool atEnd = false;
    // Stepped onto an entry not taken yet, stamped `realtime`.
    bool pending = false;
    uint64_t realtime = 0;
    // Where a (re)opened handle is placed, and whether the entry there is
    // this writer's own (already read, so skipped when found).
    std::string position;
    bool own = false;
    bool skipFirst = false;
    // The stored position is still the one the start read.
    bool fromStore = true;
    // Descriptors its handle holds, one per file open.
    int64_t slots = 0;
    // In line for descriptors (`ticket` gives the order); otherwise, while
    // it has no handle, it rests: it read all its files held, and waits for
    // one of them to change from `restStamps`.
    bool waiting = false;
    uint64_t ticket = 0;
    std::vector<std::pair<int64_t, int64_t>> restStamps;
    uint64_t openedAt = 0;  // monotonic microseconds
    // The last step found no entry (and none was found since).
    bool drained = false;
    // Archived files are left out of the handle from the entry with this
    // number on (0: none left out); stepping onto it ends the window.
    uint64_t bound = 0;
    bool windowDone = false;
    // Where it was when its handle opened; a window that ended there has
    // all its files opened next time.
    std::string positionAtOpen;
    bool wholeNext = false;
    // The position's entry is the last of an archived file left closed.
    bool positionElsewhere = false;
  };

  JournalLog(std::shared_ptr<Library> lib, Config cfg);
  Error init();
  Error initDirectory(const domain::Position& pos);
  Error configureCurrentBoot(sd_journal* j);
  Error configureIncludes(sd_journal* j);
  Error addMatch(sd_journal* j, const std::string& name, const std::string& value);
  // Filters and places a newly opened handle.
  Error prepare(reader& r);
  // Opens the handle of a writer's files, as many as its share of
  // descriptors allows; a file the library refuses is left out. Without
  // descriptors for it, the reader stays in line.
  Error openWriter(reader& r);
  // Closes a reader's handle and gives its descriptors back.
  void closeHandle(reader& r);
  // Puts a reader in line for descriptors: first, or behind the others.
  void queue(reader& r, bool first);
  // Closes a reader that read all its files hold until they change.
  void rest(reader& r);
  bool changedSinceRest(const reader& r) const;
  // While readers wait for descriptors: closes the readers that read all
  // their files hold or had their turn, then opens those in line, in order,
  // while descriptors are left. `opened`: a reader was opened.
  Error takeTurns(bool& opened);
  // A writer placed by another's cursor (an earlier version's position)
  // is placed after its own last entry up to there instead.
  Error placeByOwnEntry(reader& r);
  // Brings the writers in line with the directory's files.
  Error rescan();
  // Steps to the next entry of one of the readers: true when there is one,
  // in cur_.
  std::expected<bool, Error> next();
  // Waits until the journal changes, `timeout` passes or ctx ends.
  Error waitForNext(const rt::Context& ctx, int wakeFd, rt::Duration timeout);
  std::expected<entry, Error> readEntry();
  // After an entry of `r` was read (or its reading failed), says what its
  // writer skipped since `last`, its entry read before, and whether the
  // stored cursor it was placed at is gone (`storedGone`).
  void noteSkipped(const reader& r, const std::string& last, bool storedGone);
  // Null when the entry cannot fit the batch size even cut.
  domain::EventBatchPtr batchFromEntry(entry& e);
  void close();

  std::shared_ptr<Library> lib_;
  std::string directory_;
  std::shared_ptr<interfaces::Checkpointer> checkPointer_;
  domain::CheckpointKey checkPointerIdentity_;
  domain::FieldsPtr fields_;
  std::vector<std::string> includes_;
  std::set<std::string, std::less<>> excludes_;
  std::shared_ptr<BootSource> bootSource_;
  int64_t maxBatchSize_;
  int64_t maxEventSize_;
  // No filter by match: each writer's entries come with consecutive
  // sequence numbers.
  bool consecutive_;
  std::optional<sourceutil::CutLog> cuts_;  // while Run runs
  bool open_ = false;
  std::vector<std::unique_ptr<reader>> readers_;
  reader* cur_ = nullptr;
  // Directory mode only.
  std::unique_ptr<Directory> dir_;
  int inotify_ = -1;
  std::vector<std::string> watched_;
  uint64_t lastScan_ = 0;
  // Positions of writers without a reader: stored ones not placed yet, and
  // those whose files are all gone.
  WriterCursors stored_;
  std::set<std::string> refused_;
  std::shared_ptr<acked> acked_;
  // Descriptors for the directory's files: the source's part of the share,
  // held by its readers (`held_` in all).
  std::shared_ptr<FileShare> share_;
  bool joined_ = false;
  int64_t held_ = 0;
  uint64_t lastTicket_ = 0;
  pivralog::Logger logger_;
};

// Opens the journal with the host's library and positions it at the stored
// cursor. "cannot specify excludes and includes at the same time" when both
// unit lists are given; the library's and the journal's errors otherwise.
std::expected<std::shared_ptr<JournalLog>, Error> NewJournalLog(Config cfg);
// The same with another library.
std::expected<std::shared_ptr<JournalLog>, Error> NewJournalLog(std::shared_ptr<Library> lib, Config cfg);

}  // namespace pivra::journald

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
// A push-style source, wrapped by the pipeline's adapter. An entry larger
// than the pipeline's MaxBatchSize is cut to fit (its message first, then its
// largest fields), since no request could ever take it whole.
//
// Thread-safety: a JournalLog is built on one thread and then run once, on
// another; its journal handle is used by one thread at a time. The
// acknowledgement callbacks only call Update of the checkpointer, from the
// queue's threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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
  // Only MaxBatchSize is used (see the top of this file).
  domain::UpstreamLimits limits;
  pivralog::Logger logger;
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

  JournalLog(std::shared_ptr<Library> lib, Config cfg);
  Error init();
  Error configureCurrentBoot();
  Error configureIncludes();
  Error addMatch(const std::string& name, const std::string& value);
  // Steps to the next entry: true when there is one.
  std::expected<bool, Error> next();
  // Waits until the journal changes, `timeout` passes or ctx ends.
  Error waitForNext(const rt::Context& ctx, int wakeFd, rt::Duration timeout);
  std::expected<entry, Error> readEntry();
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
  sd_journal* journal_ = nullptr;
  // The cursor sought at the start; the next entry is the one it names
  // unless the journal no longer holds it.
  std::string seekCursor_;
  bool skipFirst_ = false;
  pivralog::Logger logger_;
};

// Opens the journal with the host's library and positions it at the stored
// cursor. "cannot specify excludes and includes at the same time" when both
// unit lists are given; the library's and the journal's errors otherwise.
std::expected<std::shared_ptr<JournalLog>, Error> NewJournalLog(Config cfg);
// The same with another library.
std::expected<std::shared_ptr<JournalLog>, Error> NewJournalLog(std::shared_ptr<Library> lib, Config cfg);

}  // namespace pivra::journald

#include "sources/journald/journal.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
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
      logger_(std::move(cfg.logger)) {}

JournalLog::~JournalLog() { close(); }

void JournalLog::close() {
  if (journal_ == nullptr) return;
  lib_->Close(journal_);
  journal_ = nullptr;
}

Error JournalLog::addMatch(const std::string& name, const std::string& value) {
  const std::string match = name + "=" + value;
  if (int r = lib_->AddMatch(journal_, match.data(), match.size()); r < 0) return callError("failed to add match", r);
  return {};
}

Error JournalLog::configureCurrentBoot() {
  auto id = bootSource_->BootID();
  if (!id) return id.error();
  return addMatch("_BOOT_ID", *id);
}

Error JournalLog::configureIncludes() {
  for (const std::string& unit : includes_) {
    if (Error err = addMatch("_SYSTEMD_UNIT", unit)) return err;
  }
  return {};
}

Error JournalLog::init() {
  const domain::Position pos = checkPointer_->Get(checkPointerIdentity_);
  logger_.Debug().Str("cursor", pos.Cursor).Msg("Current cursor");

  if (!directory_.empty()) {
    logger_.Info().Str("directory", directory_).Msg("New journal from directory");
    if (int r = lib_->OpenDirectory(&journal_, directory_.c_str(), 0); r < 0) {
      journal_ = nullptr;
      return Errorf("failed to open journal in directory {}: {}", x::Quote(directory_), ErrnoText(-r));
    }
  } else {
    logger_.Info().Msg("New local journal");
    if (int r = lib_->Open(&journal_, SD_JOURNAL_LOCAL_ONLY); r < 0) {
      journal_ = nullptr;
      return callError("failed to open journal", r);
    }
  }
  // By default the library returns only the first 64 KiB of a compressed
  // field; take them whole up to what a batch can hold (larger ones are cut
  // to fit anyway).
  const size_t threshold = maxBatchSize_ > 0 ? static_cast<size_t>(maxBatchSize_) : 0;
  if (int r = lib_->SetDataThreshold(journal_, threshold); r < 0) {
    return callError("failed to set data threshold", r);
  }

  if (bootSource_) {
    if (Error err = configureCurrentBoot()) return err;
  }
  if (Error err = configureIncludes()) return err;

  if (!pos.Cursor.empty()) {
    logger_.Debug().Str("cursor", pos.Cursor).Msg("Seek cursor");
    if (int r = lib_->SeekCursor(journal_, pos.Cursor.c_str()); r < 0) {
      return Errorf("failed to seek to cursor {}: {}", x::Quote(pos.Cursor), ErrnoText(-r));
    }
    seekCursor_ = pos.Cursor;
    skipFirst_ = true;
  }
  return {};
}

std::expected<bool, Error> JournalLog::next() {
  const int r = lib_->Next(journal_);
  if (r < 0) return std::unexpected(callError("failed to iterate journal", r));
  return r > 0;
}

Error JournalLog::waitForNext(const rt::Context& ctx, int wakeFd, rt::Duration timeout) {
  const Error failed = Error::New("error waiting for journal");
  const int fd = lib_->GetFd(journal_);
  if (fd < 0) return failed;
  const int events = lib_->GetEvents(journal_);
  if (events < 0) return failed;
  uint64_t due = 0;
  if (lib_->GetTimeout(journal_, &due) < 0) return failed;

  int64_t waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (due != UINT64_MAX) {
    const uint64_t now = monotonicUsec();
    waitMs = std::min<int64_t>(waitMs, due > now ? static_cast<int64_t>((due - now + 999) / 1000) : 0);
  }
  pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wakeFd, POLLIN, 0}};
  if (::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(waitMs)) < 0 && errno != EINTR) return failed;
  if (ctx.Done()) return {};
  if (lib_->Process(journal_) < 0) return failed;
  return {};
}

std::expected<JournalLog::entry, Error> JournalLog::readEntry() {
  entry e;
  if (int r = lib_->GetRealtimeUsec(journal_, &e.realtime); r < 0) {
    return std::unexpected(callError("failed to get realtime timestamp", r));
  }
  if (int r = lib_->GetMonotonicUsec(journal_, &e.monotonic); r < 0) {
    return std::unexpected(callError("failed to get monotonic timestamp", r));
  }
  if (int r = lib_->GetCursor(journal_, &e.cursor); r < 0) {
    return std::unexpected(callError("failed to get cursor", r));
  }
  lib_->RestartData(journal_);
  for (;;) {
    const void* data = nullptr;
    size_t size = 0;
    const int r = lib_->EnumerateData(journal_, &data, &size);
    if (r < 0) return std::unexpected(callError("failed to read message field", r));
    if (r == 0) break;
    const std::string_view field(static_cast<const char*>(data), size);
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) return std::unexpected(Error::New("failed to parse field"));
    e.fields.insert_or_assign(std::string(field.substr(0, eq)), std::string(field.substr(eq + 1)));
  }
  return e;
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

  if (maxBatchSize_ > 0) {
    // The message counts twice, as the line and as the MESSAGE field.
    const std::string* message = e.field("MESSAGE");
    int64_t size = domain::Size(fields_) + (message != nullptr ? static_cast<int64_t>(message->size()) : 0);
    for (const auto& [k, v] : e.fields) size += static_cast<int64_t>(k.size() + v.size());
    for (const auto& [k, v] : extras) size += static_cast<int64_t>(k.size() + v.size());
    const int64_t excess = size - maxBatchSize_;
    if (excess > 0) {
      if (cutToFit(e.fields, excess) > 0) {
        logger_.Warn().Str("cursor", e.cursor).Int("size", size).Int("maxBatchSize", maxBatchSize_).Msg(
            "Journal entry does not fit the maximum batch size even when cut, dropped");
        return nullptr;
      }
      logger_.Warn().Str("cursor", e.cursor).Int("size", size).Int("maxBatchSize", maxBatchSize_).Msg(
          "Journal entry larger than the maximum batch size, cut to fit");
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
  if (journal_ == nullptr) return Error::New("must call init before run");
  const SigbusScope guarded;
  const interfaces::BatchReceiver receive = newReceiver();
  struct closeOnExit {
    JournalLog* self;
    ~closeOnExit() {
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

    if (skipFirst_) {
      skipFirst_ = false;
      if (lib_->TestCursor(journal_, seekCursor_.c_str()) > 0) continue;
      logger_.Warn().Str("cursor", seekCursor_).Msg("Stored cursor no longer in the journal, reading on from there");
    }
    auto e = readEntry();
    // What was read may hold the page of zeros laid over the lost one.
    if (auto path = TakeSigbusFault()) return damagedFile(logger_, *path);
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
    receive(ctx, std::move(batch),
            [checkpointer = checkPointer_, key = checkPointerIdentity_, cursor = std::move(e->cursor)] {
              checkpointer->Update(key, domain::Position{.Cursor = cursor});
            });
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

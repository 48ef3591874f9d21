#include "sources/files/filesource/tailer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "domain/batches.h"
#include "domain/signals.h"
#include "sources/files/filesource/chunk_reader.h"
#include "sources/files/filesource/descriptors.h"
#include "sources/files/filesource/file_life.h"
#include "sources/files/filesource/input.h"
#include "sources/files/filesource/splitter.h"
#include "sources/util/buffered_batch.h"
#include "x/gofmt.h"
#include "x/json.h"
#include "x/syserr.h"

namespace pivra::filesource {
namespace {

using namespace std::chrono_literals;

constexpr size_t kDetectBytes = 4096;
constexpr rt::Duration kEOFWait = 1s;
// How often a file that left the set is looked at for growth.
constexpr rt::Duration kLeftFilePoll = 250ms;
// How long a file its opener found nowhere waits for the discovery's word
// before it is looked for again all the same: the longest the discovery
// goes without a full pass, after which it has reported the file gone, or
// has seen it where a look missed it (renamed away and back meanwhile).
constexpr rt::Duration kLostLook = 10s;
std::string checkpointKeyJSON(const domain::CheckpointKey& k) {
  std::string out = "{\"SourceType\":";
  x::AppendJSONString(out, k.SourceType);
  out += ",\"SourceName\":";
  x::AppendJSONString(out, k.SourceName);
  out += ",\"SourceIdentifier\":";
  x::AppendJSONString(out, k.SourceIdentifier);
  out += "}";
  return out;
}

// What reading and scanning one chunk gave.
struct chunkResult {
  domain::EventBatchPtr batch;  // null or empty: nothing to submit
  int64_t consumed = 0;
  Error err;
};

class tailer final : public FileSource, public std::enable_shared_from_this<tailer> {
 public:
  tailer(const Config& config, std::string id, std::string path, int64_t size, sourceutil::FileOpener opener,
         bool copy)
      : config_(config),
        executor_(config.Executor ? config.Executor : DefaultExecutor()),
        strand_(*executor_),
        id_(std::move(id)),
        path_(std::move(path)),
        key_{"file", config.SourceName, id_},
        turn_(config.Descriptors ? config.Descriptors : DescriptorShare::Process()),
        life_(std::move(opener), copy),
        length_(size),
        log_(config.Logger.With().Str("path", path_).Str("identity", id_).Logger()),
        input_(log_),
        cuts_(config.Cuts) {
    fields_ = fileFields(path_);
  }

  void Start(const rt::Context& ctx, interfaces::LogSourceNotifier& notifier, DoneFunc done) override {
    ctx_ = ctx;
    clock_ = ctx.ClockPtr();
    if (!cuts_) cuts_ = NewCutLog(config_.Logger, clock_);
    notifier_ = &notifier;
    done_ = std::move(done);
    if (!post([](tailer& t) { t.start(); })) {
      finished_.store(true);
      auto d = std::move(done_);
      d(Error::New("tailer executor is stopped"));
    }
  }

  void Produce(int64_t budget, std::shared_ptr<interfaces::ProduceHandle> handle) override {
    if (finished_.load()) return;
    post([budget, h = std::move(handle)](tailer& t) mutable { t.onProduce(budget, std::move(h)); });
  }

  void SetSize(int64_t newSize) override {
    if (finished_.load()) return;
    bool first;
    {
      std::lock_guard lk(pendingMu_);
      first = !pendingSize_.has_value();
      pendingSize_ = newSize;
    }
    if (first) post([](tailer& t) { t.onSize(); });
  }

  void SetPath(std::string newPath) override {
    if (finished_.load()) return;
    bool first;
    {
      std::lock_guard lk(pendingMu_);
      first = !pendingPath_.has_value();
      pendingPath_ = std::move(newPath);
    }
    if (first) post([](tailer& t) { t.onPath(); });
  }

  void Close() override {
    if (finished_.load()) return;
    post([](tailer& t) { t.onClose(); });
  }

  void ReadToEnd() override {
    if (finished_.load()) return;
    post([](tailer& t) { t.onReadToEnd(); });
  }

 private:
  // opening: started, waiting for a descriptor to open the file with.
  enum class phase { created, opening, running, draining, syncing, done };
  struct request {
    std::shared_ptr<interfaces::ProduceHandle> handle;
    int64_t n = 0;
  };
  // A batch read and not yet submitted: its pipeline is not ready for it.
  struct waitingBatch {
    std::shared_ptr<interfaces::ProduceHandle> handle;
    domain::EventBatchPtr batch;
    int64_t end = 0;   // tail_ at its end
    std::string held;  // the cursor of what the splitter held there
  };

  template <class F>
  bool post(F f) {
    return strand_.Post([self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  // A post from a callback that must not keep the tailer alive.
  template <class F>
  static void postWeak(const std::weak_ptr<tailer>& w, F f) {
    auto t = w.lock();
    if (t && !t->finished_.load()) t->post(std::move(f));
  }

  domain::FieldsPtr fileFields(const std::string& path) const {
    return domain::Extend(config_.Fields).Add("@collect.file", path).Result();
  }

  domain::FieldsPtr batchFields() const { return domain::Extend(fields_).AddTimestamp(clock_->Now()).Result(); }

  int64_t maxBatch() const { return config_.Limits.MaxBatchSize; }


  // ---- start-up -------------------------------------------------------

  void start() {
    if (phase_ != phase::created) return;
    std::weak_ptr<tailer> w = weak_from_this();
    afterDone_ = rt::AfterDone(ctx_, [w] { postWeak(w, [](tailer& t) { t.onContextDone(); }); });
    phase_ = phase::opening;
    if (takeSlot()) open();
  }

  // The first open, with a slot held.
  void open() {
    Error err;
    if (!openFile(err)) {
      if (!err || lost(err)) return;
      if (life_.Leaving()) {
        life_.WarnUnread(config_.Checkpointer->Get(key_).Offset, length_, err, log_);
        finish({}, /*opened=*/false);
      } else {
        finish(err, /*opened=*/false);
      }
      return;
    }
    phase_ = phase::running;

    if (Error err = prepare()) {
      endRun(err);
      return;
    }
    if (phase_ != phase::running) return;  // ended while resuming

    if (compressed_) {
      notifier_->DataAvailable(ctx_, maxBatch());
    } else if (tail_ < length_) {
      notifier_->DataAvailable(ctx_, length_ - tail_);
    }
    if (closeRequested_) {
      onClose();
      return;
    }
    if (life_.Leaving()) {
      life_.Stay();
      onReadToEnd();
      return;
    }
    pass();
  }

  // ---- the share of descriptors ----------------------------------------

  // A post from the share's callbacks: false once the tailer is gone.
  template <class F>
  DescriptorTurn::Post poster(F f) {
    return [w = weak_from_this(), f] {
      auto t = w.lock();
      return t && t->post(f);
    };
  }

  // True when a slot is held now; otherwise onGranted follows once one is
  // handed over.
  bool takeSlot() { return turn_.Take(poster([](tailer& t) { t.onGranted(); })); }

  void giveSlot() { turn_.Give(); }

  // Out of the line; a slot already on its way is given back by onGranted.
  void stopWaiting() { turn_.Withdraw(); }

  void onGranted() {
    if (!turn_.Granted()) return;
    if (phase_ == phase::opening) {
      open();
    } else if (phase_ == phase::running && resting_) {
      reopen();
    } else {
      giveSlot();
    }
  }

  // The process (or the system) ran out of descriptors beyond the share:
  // the slot goes back and the open is tried again shortly.
  void retryOpen(const Error& err) {
    turn_.OutOfDescriptors(log_, err, *clock_, poster([](tailer& t) { t.onRetry(); }));
  }

  void onRetry() {
    if (!turn_.RetryDue()) return;
    if (phase_ == phase::opening) {
      if (takeSlot()) open();
    } else if (phase_ == phase::running && resting_) {
      wake();
    }
  }

  // A plain file whose every read byte is consumed can be closed and opened
  // again at its position.
  bool canRest() const {
    return phase_ == phase::running && !resting_ && !compressed_ && !life_.Leaving() && !parked_ && !truncated_;
  }

  // While others wait for a slot, a tailer that has read all its file holds
  // gives its slot up, and one that has had its turn gives it up whether it
  // reads or not (its queue may be full for as long as its receiver is
  // down, and then it is never asked for bytes). Otherwise it is listed as
  // one that could give its slot up when asked; asked within its turn, it
  // gives it up once the turn is over.
  void shareSlot() {
    if (!canRest()) {
      unlistIdle();
      return;
    }
    if ((readAll() || turnOver()) && turn_.OthersWait()) {
      rest(/*asked=*/false);
      return;
    }
    listIdle();
  }

  bool turnOver() const { return turn_.Over(clock_->Now()); }

  // Everything the file holds is consumed, or what is held waits for it to
  // grow.
  bool readAll() const { return tail_ >= length_ || waitsForMore_ == std::pair(tail_, length_); }

  void armTurnTimer() {
    turn_.ArmTurnEnd(*clock_, poster([](tailer& t) {
      t.turn_.TurnEnded();
      t.pass();
    }));
  }

  void listIdle() { turn_.ListIdle(poster([](tailer& t) { t.onGiveWay(); })); }

  void unlistIdle() { turn_.Unlist(); }

  void onGiveWay() {
    turn_.Asked();
    if (canRest() && (readAll() || turnOver())) {
      rest(/*asked=*/true);
      return;
    }
    turn_.Declined();
    if (canRest()) armTurnTimer();
  }

  // Closes the file for another to be read. Its identity, position,
  // outstanding batches and the state of a line being skipped stay; it
  // waits in line again only once its scheduler asks it for bytes, so a
  // file whose queue is full takes no slot from others.
  void rest(bool asked) {
    unlistIdle();
    closeFile();
    split_.Idle();
    resting_ = true;
    turn_.Rested(asked);
    log_.Debug().Int("tail", tail_).Int("length", length_).Msg(
        "Closed the file for another to be read; it is opened again to read on.");
  }

  // A resting tailer asked for bytes asks for a slot; one whose file was
  // not found waits for the discovery's word first.
  void wake() {
    if (turn_.Waiting() || turn_.Retrying() || life_.Lost()) return;
    if (takeSlot()) reopen();
  }

  // Opens a resting tailer's file again, with a slot held: the opener finds
  // it by node and first bytes at its latest path, or under another name
  // in the directory set (not found, see lost; replaced, the run ends as at
  // a first open), and reading goes on at the position.
  void reopen() {
    Error err;
    if (!openFile(err)) {
      if (!err || lost(err)) return;
      if (life_.Leaving()) {
        life_.WarnUnread(tail_, length_, err, log_);
        endRun({});
      } else {
        endRun(err);
      }
      return;
    }
    resting_ = false;
    auto compressed = input_.Open(life_.File());
    if (!compressed) {
      endRun(compressed.error());
      return;
    }
    if (*compressed) {
      endRun(domain::signalWrongHandle);
      return;
    }
    if (Error err = input_.Seek(tail_)) {
      endRun(err);
      return;
    }
    log_.Debug().Int("tail", tail_).Int("length", length_).Msg("Opened the file again to read on.");
    if (!readAll()) notifier_->DataAvailable(ctx_, length_ - tail_);
    pass();
    if (life_.Leaving()) {
      idleSince_ = clock_->Now();
      watchLeftFile();
    }
  }

  // Opens the file with a slot held: true when it is open. Out of
  // descriptors, the slot goes back and the open is tried again shortly;
  // on another error, the slot goes back and `err` says why.
  bool openFile(Error& err) {
    if (Error e = life_.Open(log_)) {
      if (OutOfDescriptorsError(e)) {
        retryOpen(e);
      } else {
        giveSlot();
        err = std::move(e);
      }
      return false;
    }
    turn_.Opened(clock_->Now());
    return true;
  }

  void closeFile() {
    input_.Close();  // a decompressor borrows the file
    life_.Close(log_);
  }

  // Not found by the opener: waits for the discovery's word (see FileLife).
  bool lost(const Error& err) {
    std::weak_ptr<tailer> w = weak_from_this();
    return life_.Lose(err, *clock_, kLostLook, [w] { postWeak(w, [](tailer& t) { t.findAgain(); }); }, log_);
  }

  // The discovery saw the file in the set again: one not found before is
  // looked for again.
  void findAgain() {
    if (!life_.Found()) return;
    if (phase_ == phase::opening) {
      if (takeSlot()) open();
    } else if (phase_ == phase::running && resting_ && !readAll()) {
      notifier_->DataAvailable(ctx_, length_ - tail_);
    }
  }

  // The end of a tailer that never opened its file.
  void endOpening() {
    stopWaiting();
    life_.StopLooking();
    finish({}, /*opened=*/false);
  }

  // Reader, encoding, checkpoint, mark and scanner.
  Error prepare() {
    auto compressed = input_.Open(life_.File());
    if (!compressed) return compressed.error();
    compressed_ = *compressed;
    if (Error err = input_.ReadAhead(kDetectBytes)) return err;
    auto enc = detectEncoding(config_.Encoding, input_.Carried());
    if (!enc) return enc.error();
    encoding_ = *enc;
    split_ = Splitter(encoding_, config_);
    input_.SetSizes(maxBatch(), split_.Unit());
    if (!compressed_) {
      life_.KeepHead(input_.Carried());
      // Smaller now than when the discovery found it: truncated since then
      // (a copying rotation at that moment), so the bytes just read begin
      // another file. Taking them as this file's start would read the new
      // content under this identity.
      if (auto st = life_.File().Stat(); st && st->st_size < length_) {
        log_.Warn().Int("length", length_).Int("size", st->st_size).Msg(
            "File was truncated before it was read; leaving it to be read as a new file.");
        return domain::signalWrongHandle;
      }
    }

    domain::Position pos = config_.Checkpointer->Get(key_);
    // The checkpoint key is this line's identity; the context's own field of
    // that name (the file's identifier alone) stays out of it.
    config_.Logger.With()
        .Str("path", path_)
        .Logger()
        .Info()
        .RawJSON("identity", checkpointKeyJSON(key_))
        .Int("offset", pos.Offset)
        .Msg("File identified");
    tail_ = pos.Offset;
    if (tail_ != 0) {
      if (Error err = moveStart()) return err;
      if (phase_ != phase::running) return {};
      // Not when the file was found shorter and is read from its start.
      if (tail_ != 0) split_.held = Held::FromCursor(pos.Cursor, split_.MultiLine());
    }
    if (size_t skip = SkipBytes(encoding_); tail_ == 0 && skip > 0 && input_.Carried().size() >= skip) {
      input_.Drop(skip);
      tail_ = static_cast<int64_t>(skip);
    }
    if (compressed_) input_.Close();
    dropIfIdle();
    return {};
  }

  // A compressed file waits for its first request without a decompressor
  // (closed at the end of prepare): the archives of a directory are found
  // together, and each one's decompressor, window and input block add up
  // while the sink is slow. The first request starts the reader again at
  // `tail_`; false when the run ended meanwhile.
  bool resumeReader(interfaces::ProduceHandle& handle) {
    if (input_.IsOpen()) return true;
    if (auto opened = input_.Open(life_.File()); !opened) {
      endRun(opened.error());
      return false;
    }
    if (tail_ == 0) return true;
    if (Error err = moveStart()) {
      endRun(err);
      return false;
    }
    if (phase_ == phase::running) return true;
    submitNothing(handle, 0);  // the file ended before the position
    return false;
  }

  Error moveStart() {
    if (!compressed_) {
      const FileLife::Start start = life_.Begin(tail_, length_);
      if (start == FileLife::Start::nothingNew) {
        // A copy cut short (copytruncate copies while the log grows on):
        // what it holds, the identity held and was read past. Should it
        // grow beyond the checkpoint, it is read on from there.
        log_.Info()
            .Int("offset", tail_)
            .Int("length", length_)
            .Msg("The copy is smaller than its checkpoint and holds nothing new.");
      } else if (start == FileLife::Start::fromTheStart) {
        // Rewritten in place with the same first bytes: what is there now
        // was never read.
        log_.Warn()
            .Int("offset", tail_)
            .Int("length", length_)
            .Msg("File is smaller than its checkpoint, reading it again from the start.");
        tail_ = 0;
        return {};
      }
      return input_.Seek(tail_);
    }
    auto [skipped, err] = input_.SkipTo(tail_);
    if (skipped >= tail_) return {};
    if (!err.Is(ErrEOF)) return readError(err, skipped);
    log_.Warn()
        .Str("id", id_)
        .Int("expected", tail_)
        .Int("actual", skipped)
        .Msg("Handling unexpected EOF in compressed file");
    config_.Checkpointer->Update(key_, domain::Position{.Offset = skipped});
    endRun(domain::signalSourceCompleted);
    return {};
  }

  // A tailer that holds nothing keeps no read buffer and no builder, so
  // thousands of idle tailers cost little memory.
  void dropIfIdle() {
    if (input_.DropIfIdle()) split_.Idle();
  }

  // Reads and splits for one request: up to `available` bytes of a plain
  // file, or on in a compressed stream. A cut event and the bytes of it
  // skipped in one request are logged as one cut.
  chunkResult readAndProcess(int64_t available, bool final, bool plain, int64_t requested) {
    chunkResult r = readRequest(available, final, plain, requested);
    std::optional<Splitter::Cut> run;
    for (const Splitter::Cut& c : cutsRead_) {
      if (run && c.events == 0 && c.kept == 0) {
        run->length += c.length;
        continue;
      }
      if (run) cuts_->Cut(run->events, run->length, run->kept);
      run = c;
    }
    if (run) cuts_->Cut(run->events, run->length, run->kept);
    cutsRead_.clear();
    return r;
  }

  chunkResult readRequest(int64_t available, bool final, bool plain, int64_t requested) {
    if (plain && !truncated_ && !life_.SameHead()) {
      log_.Warn().Int("tail", tail_).Msg("File was truncated and written again; leaving it to be read as a new file.");
      if (!holdAfterTruncation(domain::signalWrongHandle)) return {nullptr, 0, domain::signalWrongHandle};
      available = length_ - tail_;
      final = true;
    }
    int64_t consumed = 0;
    int64_t size = 0;  // 0: sized anew
    for (;;) {
      const int64_t left = plain ? available - consumed : 0;
      if (plain && left <= 0) return {nullptr, consumed, {}};
      // Chunks of UTF-16 hold whole units: the odd byte of one still being
      // written waits for its pair, whatever the wait for more data says. A
      // file that left the set or was truncated is read to its end: there
      // it goes out as it is.
      if (UTF16(encoding_) && plain && left == 1 && !life_.Leaving() && !truncated_) return {nullptr, consumed, {}};
      const int64_t whole = input_.ChunkSize(left, requested);
      if (size == 0) size = input_.CutChunkSize(whole, requested);
      chunkResult r = readAndSplit(left, final, plain, size, /*skipOnly=*/false);
      consumed += r.consumed;
      if (r.err) return {std::move(r.batch), consumed, r.err};
      if (r.batch) {
        // A line cut here is skipped to its ending in the same request, so
        // that the cut event's acknowledgement covers what was skipped.
        while (split_.held.skippingLine && (!plain || consumed < available)) {
          const int64_t rest = plain ? available - consumed : 0;
          // Skipped bytes cost nothing in the request's budget.
          chunkResult s = readAndSplit(rest, final, plain, input_.ChunkSize(rest, rest), /*skipOnly=*/true);
          consumed += s.consumed;
          if (s.err || s.consumed == 0) break;  // an error comes again at the next read
        }
        return {std::move(r.batch), consumed, {}};
      }
      if (r.consumed > 0) {
        // Only skipped: go on with what follows.
        size = 0;
        continue;
      }
      // A line longer than the cut chunk: read on to the whole size at once
      // (nothing is cut while no batch has shown the rate again).
      if (size >= whole) return {nullptr, consumed, {}};
      size = whole;
    }
  }

  // Reads one chunk of `size` bytes (after what is carried over) and splits
  // it, or with `skipOnly` only skips the rest of a cut line in it. No batch
  // and nothing consumed: nothing can be said before more bytes come.
  chunkResult readAndSplit(int64_t available, bool final, bool plain, int64_t size, bool skipOnly) {
    ChunkReader::Chunk chunk = input_.Read(size);
    const size_t total = chunk.bytes.size();
    // A damaged or cut stream: the whole lines before the damage go out
    // first; the reader gives the error again at the next read.
    const bool failed = chunk.err && !chunk.err.Is(ErrEOF);
    if (failed && total == 0) return {nullptr, 0, readError(chunk.err, tail_)};
    const bool eof = chunk.err || total == 0;
    if (eof && plain && !failed) {
      log_.Warn().Int("length", length_).Msgf(
          "Unexpected EOF when reading from file. The file size was expected to be {} B.", length_);
    }
    if (total == 0) return {nullptr, 0, ErrEOF};
    // All there is, but for the odd byte of UTF-16 no chunk holds.
    const int64_t all = UTF16(encoding_) && available > 1 ? available & ~int64_t{1} : available;
    const Reading reading{.ended = final || eof,
                          .last = eof || (plain && static_cast<int64_t>(total) >= all),
                          .full = static_cast<int64_t>(total) == input_.MaxChunk(),
                          .streamEnd = !plain && eof && !failed,
                          .readToEnd = plain && (life_.Leaving() || truncated_),
                          .damaged = failed};
    Splitter::Split s = skipOnly ? split_.SkipCutLine(chunk.bytes, reading)
                                 : split_.Next(chunk.bytes, chunk.owner, reading, batchFields());
    cutsRead_.insert(cutsRead_.end(), s.cuts.begin(), s.cuts.end());
    if (s.cutEvent) log_.Debug().Msg("Created truncated batch due to line length larger than maximum");
    input_.Keep(chunk, s.consumed);
    // A chunk without a whole line clears the measure, so that the next one
    // is read whole rather than cut short again.
    input_.Measured(s.scanned, s.scanned > 0 ? s.batch->ByteSize() : 0);
    if (s.scanned > 0) log_.Debug().Int("lines", s.batch->Count()).Msg("Scanned lines in file");
    const auto consumed = static_cast<int64_t>(s.consumed);
    if (s.batch) return {std::move(s.batch), consumed, {}};
    if (failed) {
      return {nullptr, consumed, readError(chunk.err, tail_ + consumed + static_cast<int64_t>(input_.Carried().size()))};
    }
    return {nullptr, consumed, {}};
  }

  // A read error that names the file and the place in its text (and, from
  // a decompressor, in the file) where reading stopped.
  Error readError(const Error& err, int64_t textOffset) const {
    return Wrap(err, fmt::format("could not read {} past byte {} of its {}", x::Quote(path_), textOffset,
                                 compressed_ ? "decompressed text" : "content"));
  }

  // UTF-16 events are converted to UTF-8 only after scanning.
  std::expected<domain::EventBatchPtr, Error> postProcessBatch(domain::EventBatchPtr batch) {
    if (!UTF16(encoding_)) return batch;
    return DecodeBatch(*batch, DecodeLittleEndian(encoding_));
  }

  // Submits a scanned batch ending at tail_; false when refused. A batch
  // its pipeline's transforms would wait for (a look-up of what the file
  // is) is held until they are ready, the strand free meanwhile, and counts
  // as taken.
  std::expected<bool, Error> submitBatch(const std::shared_ptr<interfaces::ProduceHandle>& handle,
                                         domain::EventBatchPtr batch) {
    auto out = postProcessBatch(std::move(batch));
    if (!out) return std::unexpected(out.error());
    waiting_ = waitingBatch{handle, std::move(*out), tail_, split_.held.Cursor()};
    return submitWhenReady();
  }

  bool submitWhenReady() {
    std::weak_ptr<tailer> w = weak_from_this();
    if (!waiting_->handle->Ready(ctx_, "", *waiting_->batch, [w] { postWeak(w, [](tailer& t) { t.onReady(); }); })) {
      return true;
    }
    return submitWaiting();
  }

  bool submitWaiting() {
    waitingBatch b = std::move(*waiting_);
    waiting_.reset();
    std::weak_ptr<tailer> w = weak_from_this();
    domain::AckFunc ack = [w, end = b.end, held = std::move(b.held)] {
      postWeak(w, [end, held](tailer& t) { t.onAck(end, held); });
    };
    // What is held now: the file may have grown while the batch waited.
    const int64_t remaining = compressed_ ? maxBatch() : length_ - tail_;
    bool ok = b.handle->Submit(ctx_, domain::SingleBatch(std::move(b.batch), "", std::move(ack)), remaining);
    log_.Trace().Bool("published", ok).Int("remaining", remaining).Msg("Submitted data.");
    if (ok) {
      outstanding_.push_back(b.end);
    } else {
      log_.Trace().Msg("receiver returned false, context cancelled");
    }
    return ok;
  }

  // The held batch's pipeline is ready for it, or has waited as long as it
  // ever does.
  void onReady() {
    if (phase_ != phase::running || !waiting_) return;
    if (!submitWhenReady() && compressed_) {
      endRun({});
      return;
    }
    pass();
  }

  void submitNothing(interfaces::ProduceHandle& handle, int64_t remaining) {
    handle.Submit(ctx_, domain::MultiBatch(), remaining);
  }

  // Answers a request on a plain file.
  Error handleProduceRequest(std::shared_ptr<interfaces::ProduceHandle> handle, int64_t n, bool final) {
    const int64_t start = tail_;
    chunkResult r = readAndProcess(length_ - tail_, final, /*plain=*/true, n);
    tail_ += r.consumed;
    if (r.err) return r.err;
    log_.Trace().Int("processed", r.consumed).Int("start", start).Int("end", tail_).Msg("Processed data in file.");

    if (!final && r.consumed == 0 && length_ != tail_) {
      // Sized for what the file held when the scheduler last heard from the
      // tailer: the line may well end in what it holds now. Asked again,
      // the scheduler sizes the next request for that. Only once per size,
      // so that a scheduler that cannot ask for more does not spin.
      const int64_t available = length_ - tail_;
      if (input_.ChunkSize(available, n) < input_.ChunkSize(available, available) && reasked_ != std::pair(tail_, length_)) {
        reasked_ = {tail_, length_};
        log_.Debug()
            .Int("request", n)
            .Int("available", available)
            .Msg("The request is smaller than the data held; answering with the data available.");
        submitNothing(*handle, available);
        return {};
      }
      log_.Debug()
          .Int("length", length_)
          .Int("tail", tail_)
          .Msgf("No delimiter was found in the processed chunk. Waiting {} for more data before submitting.", "1s");
      armEOFTimer();
      parked_ = request{std::move(handle), n};
      return {};
    }
    if (final && r.consumed == 0 && length_ > tail_) {
      // Even the wait gave nothing: the bytes held wait for what the writer
      // adds (an odd UTF-16 byte, a line being skipped under an end-of-event
      // pattern). Until the file grows there is nothing to read: the file
      // may rest and go idle meanwhile.
      waitsForMore_ = {tail_, length_};
      log_.Debug().Int("tail", tail_).Int("length", length_).Msg("The bytes held wait for the file to grow.");
      submitNothing(*handle, 0);
      return {};
    }
    if (!r.batch || r.batch->Count() == 0) {
      submitNothing(*handle, length_ - tail_);
      return {};
    }
    auto ok = submitBatch(handle, std::move(r.batch));
    return ok ? Error() : ok.error();
  }

  // ---- inputs, on the strand ------------------------------------------

  void onProduce(int64_t n, std::shared_ptr<interfaces::ProduceHandle> handle) {
    if (phase_ != phase::running) return;
    if (resting_) {
      // Announced again once it is open.
      submitNothing(*handle, 0);
      if (!readAll()) wake();
      return;
    }
    if (compressed_) {
      produceCompressed(n, std::move(handle));
      return;
    }
    if (length_ == tail_ || waitsForMore_ == std::pair(tail_, length_)) {
      log_.Debug().Msg("Received a request to produce data, but there is no data available.");
      submitNothing(*handle, 0);
    } else if (length_ < tail_) {
      endRun(Errorf("read amount is negative: {}. file length={}, tail={}", length_ - tail_, length_, tail_));
      return;
    } else {
      log_.Trace().Int("available", length_ - tail_).Int("request", n).Msg("Received a request to produce data.");
      if (Error err = handleProduceRequest(std::move(handle), n, truncated_)) {
        endRun(err);
        return;
      }
      dropIfIdle();
    }
    pass();
  }

  void produceCompressed(int64_t n, std::shared_ptr<interfaces::ProduceHandle> handle) {
    log_.Trace().Int("request", n).Msg("Received a request to produce data.");
    if (!resumeReader(*handle)) return;
    chunkResult r = readAndProcess(0, false, /*plain=*/false, n);
    if (r.err.Is(ErrEOF)) {
      log_.Debug().Msg("Reached end of file.");
      submitNothing(*handle, 0);
      endRun(domain::signalSourceCompleted);
      return;
    }
    if (r.err) {
      endRun(r.err);
      return;
    }
    tail_ += r.consumed;
    dropIfIdle();
    if (!r.batch || r.batch->Count() == 0) {
      submitNothing(*handle, maxBatch());
      return;
    }
    auto ok = submitBatch(handle, std::move(r.batch));
    if (!ok) {
      endRun(ok.error());
    } else if (!*ok) {
      endRun({});
    }
  }

  void onEOFTimer(uint64_t gen) {
    if (phase_ != phase::running || gen != eofGen_ || !parked_) return;
    // A line is cut here only where the file really ends: growth the
    // discovery has not reported yet (it looks every 100 ms at best, or not
    // at all once the file left the set) goes on the line instead.
    if (auto st = life_.File().Stat(); !truncated_ && st && st->st_size > length_) {
      log_.Debug().Int("length", st->st_size).Int("old", length_).Msg("The file grew during the wait.");
      grow(st->st_size);
      pass();
      return;
    }
    request req = std::move(*parked_);
    parked_.reset();
    log_.Debug()
        .Int("available", length_ - tail_)
        .Int("request", req.n)
        .Msgf("Waited {} for more data, but no data was appended. Sending the data as an event now.", "1s");
    if (Error err = handleProduceRequest(std::move(req.handle), req.n, true)) {
      endRun(err);
      return;
    }
    dropIfIdle();
    pass();
  }

  void onInactivity(uint64_t gen) {
    if (phase_ != phase::running || gen != inactivityGen_) return;
    log_.Info().Msg("Stopping FileSource since file is inactive");
    endRun(NewInactivityTimeoutError(length_));
  }

  void onSize() {
    int64_t size;
    {
      std::lock_guard lk(pendingMu_);
      if (!pendingSize_) return;
      size = *pendingSize_;
      pendingSize_.reset();
    }
    if (phase_ == phase::created || phase_ == phase::opening) {
      length_ = size;
      findAgain();
      return;
    }
    if (phase_ != phase::running || compressed_) return;
    life_.StopLooking();  // grow announces what a resting tailer holds
    log_.Debug().Int("length", size).Int("old", length_).Int("tail", tail_).Msg("Received file length update");
    grow(size);
    pass();
  }

  // The file was truncated under the tailer: the whole lines it read of it
  // and holds back (a pending multi-line event) are still delivered, as
  // they stand, before the run ends with `result`. A line not ended yet is
  // not: a copying rotation's copy, which takes the file's place and
  // position, holds it with its end, and reads it whole from there. What
  // it never read, or read only in part, is gone from this file, and
  // logged. False when no whole line is held.
  bool holdAfterTruncation(Error result) {
    if (compressed_ || input_.Carried().empty()) return false;
    const int64_t held = tail_ + static_cast<int64_t>(split_.WholeLinesEnd(input_.Carried()));
    if (length_ > held) {
      log_.Warn().Int("offset", held).Int("length", length_).Msg(
          "File was truncated before all of it was read; what it held past the offset is lost.");
    }
    if (held == tail_) return false;
    truncated_ = true;
    truncatedResult_ = std::move(result);
    length_ = held;
    log_.Debug().Int("tail", tail_).Int("length", length_).Msg(
        "File was truncated; delivering what was read of it before.");
    return true;
  }

  // Answers a parked request with the held bytes, or announces them.
  void deliverHeld() {
    stopEOFTimer();
    if (parked_) {
      auto req = std::move(*parked_);
      parked_.reset();
      if (Error err = handleProduceRequest(std::move(req.handle), req.n, true)) {
        endRun(err);
        return;
      }
    } else {
      notifier_->DataAvailable(ctx_, length_ - tail_);
    }
    pass();
  }

  // A new size; with bytes to read, a parked request is answered with
  // nothing (the scheduler asks again with the new amount), or else the
  // bytes are announced.
  void grow(int64_t size) {
    if (truncated_) return;  // only what was read before is left
    length_ = size;
    if (tail_ >= length_) return;
    if (resting_) {
      // The scheduler's request, once its queue has room, wakes it.
      notifier_->DataAvailable(ctx_, length_ - tail_);
      return;
    }
    stopEOFTimer();
    if (parked_) {
      auto req = std::move(*parked_);
      parked_.reset();
      submitNothing(*req.handle, length_ - tail_);
    } else {
      log_.Trace().Int("available", length_ - tail_).Msg("Signalling data available to controller.");
      notifier_->DataAvailable(ctx_, length_ - tail_);
    }
  }

  void onPath() {
    std::string path;
    {
      std::lock_guard lk(pendingMu_);
      if (!pendingPath_) return;
      path = std::move(*pendingPath_);
      pendingPath_.reset();
    }
    if (phase_ != phase::created && phase_ != phase::opening && phase_ != phase::running) return;
    if (phase_ == phase::running) log_.Debug().Str("newPath", path).Msg("The open file was moved to a new path.");
    fields_ = fileFields(path);
    findAgain();
    if (phase_ == phase::running) pass();
  }

  void onClose() {
    if (phase_ == phase::created) {
      closeRequested_ = true;
      return;
    }
    if (phase_ != phase::opening && phase_ != phase::running) return;
    log_.Info().Msg("Stopping FileSource since update chan was closed.");
    if (phase_ == phase::opening) {
      endOpening();
      return;
    }
    endRun({});
  }

  void onReadToEnd() {
    if (phase_ == phase::created) {
      life_.Leave();
      return;
    }
    // Closed for want of descriptors: it is opened when its turn comes, at
    // the place the discovery last saw it (renamed out of the patterns
    // within a directory of the set, it is still found there), and read to
    // its end; not found, what it held past its position is given up.
    if (phase_ == phase::opening) {
      life_.Leave();
      findAgain();
      return;
    }
    if (phase_ != phase::running || life_.Leaving()) return;
    if (resting_) {
      life_.Leave();
      life_.StopLooking();
      log_.Debug().Msg("The file left the set while closed; opening it again to read it to its end.");
      wake();
      return;
    }
    life_.Leave();
    unlistIdle();
    log_.Debug().Msg("The file left the set; reading it to its end.");
    // A compressed file is read to its end and finished anyway.
    if (compressed_) return;
    idleSince_ = clock_->Now();
    watchLeftFile();
  }

  // The size of a file that left the set, from its open descriptor: the
  // discovery reports nothing more of it.
  void watchLeftFile() {
    if (phase_ != phase::running) return;
    auto st = life_.File().Stat();
    if (!truncated_ && (!st || st->st_size < length_)) {
      // Truncated: what it holds now belongs to another file.
      log_.Info().Msg("Stopping FileSource since the file left the set and was truncated.");
      if (!holdAfterTruncation({})) {
        endRun({});
        return;
      }
      deliverHeld();
      if (phase_ != phase::running) return;
    }
    const rt::Time now = clock_->Now();
    if (!truncated_ && st->st_size > length_) {
      log_.Debug().Int("length", st->st_size).Int("old", length_).Int("tail", tail_).Msg(
          "The file that left the set grew.");
      grow(st->st_size);
      pass();
    }
    if (tail_ < length_ || parked_) {
      idleSince_ = now;
    } else if (now - idleSince_ >= kLeftFileGrace) {
      log_.Info().Msg("Stopping FileSource since the file left the set and was read to its end.");
      endRun({});
      return;
    }
    std::weak_ptr<tailer> w = weak_from_this();
    leftTimer_ = clock_->AfterFunc(kLeftFilePoll, [w] { postWeak(w, [](tailer& t) { t.watchLeftFile(); }); });
  }

  void onContextDone() {
    if (phase_ == phase::opening) {
      endOpening();
    } else if (phase_ == phase::running) {
      endRun({});
    } else if (phase_ == phase::draining) {
      finish(result_, /*opened=*/true);
    }
  }

  void onAck(int64_t offset, const std::string& held) {
    if (phase_ != phase::running && phase_ != phase::draining) return;
    processAck(offset, held);
    if (phase_ == phase::draining) {
      drain();
    } else {
      pass();
    }
  }

  // `held`: what the reader held back at the batch's end (its cursor); the
  // position says so, so that a restart skips what was being skipped
  // rather than sending a piece of a cut line's middle as a line.
  void processAck(int64_t offset, const std::string& held) {
    auto it = std::find(outstanding_.begin(), outstanding_.end(), offset);
    if (it == outstanding_.end()) {
      log_.Error().Int("tail", offset).Msg("received unexpected acknowledgement");
      return;
    }
    // An acknowledgement covers every earlier batch too.
    outstanding_.erase(outstanding_.begin(), it + 1);
    domain::Position pos{.Offset = offset, .Cursor = held};
    config_.Checkpointer->Update(key_, pos);
    log_.Trace().Int("tail", offset).Msg("Updated checkpoint after data was acknowledged.");
  }

  // ---- timers ---------------------------------------------------------

  // The inactivity time runs only while everything reported is consumed;
  // every wake-up starts it afresh.
  void pass() {
    if (phase_ != phase::running) return;
    if (truncated_ && tail_ >= length_ && !parked_) {
      endRun(truncatedResult_);
      return;
    }
    shareSlot();
    if (compressed_ || config_.InactiveTimeout <= rt::Duration::zero()) return;
    ++inactivityGen_;
    inactivityTimer_.reset();
    if (!readAll()) return;
    std::weak_ptr<tailer> w = weak_from_this();
    inactivityTimer_ = clock_->AfterFunc(config_.InactiveTimeout, [w, gen = inactivityGen_] {
      postWeak(w, [gen](tailer& t) { t.onInactivity(gen); });
    });
  }

  void armEOFTimer() {
    stopEOFTimer();
    std::weak_ptr<tailer> w = weak_from_this();
    eofTimer_ = clock_->AfterFunc(kEOFWait, [w, gen = eofGen_] {
      postWeak(w, [gen](tailer& t) { t.onEOFTimer(gen); });
    });
  }

  // A fire already posted carries an old generation and is ignored.
  void stopEOFTimer() {
    ++eofGen_;
    eofTimer_.reset();
  }

  // ---- the end --------------------------------------------------------

  // Leaves the loop: answers a parked request, closes the file, then waits
  // for the outstanding acknowledgements.
  void endRun(Error err) {
    if (phase_ != phase::running) return;
    phase_ = phase::draining;
    result_ = std::move(err);
    stopEOFTimer();
    ++inactivityGen_;
    inactivityTimer_.reset();
    leftTimer_.reset();
    life_.StopLooking();
    stopWaiting();
    unlistIdle();
    if (parked_) {
      auto req = std::move(*parked_);
      parked_.reset();
      submitNothing(*req.handle, 0);
    }
    // A batch held for its pipeline goes on now, as it stands; at the
    // context's end it is read again from the position, like what was
    // never read.
    if (waiting_ && ctx_.Done()) waiting_.reset();
    if (waiting_) (void)submitWaiting();
    if (life_.IsOpen()) closeFile();
    giveSlot();
    input_.Close();
    split_.Idle();
    drain();
  }

  void drain() {
    if (!outstanding_.empty() && !ctx_.Done()) {
      log_.Debug().Msgf("Waiting for {} remaining ACKs", outstanding_.size());
      return;
    }
    finish(result_, /*opened=*/true);
  }

  void finish(Error err, bool opened) {
    if (phase_ == phase::done || phase_ == phase::syncing) return;
    if (opened) {
      // The writer calls back once the checkpoints are stored; waiting for
      // it here would hold an executor thread through its flush window.
      phase_ = phase::syncing;
      result_ = std::move(err);
      config_.Checkpointer->SyncAsync([self = shared_from_this()] {
        if (!self->post([](tailer& t) { t.synced(); })) self->synced();
      });
      return;
    }
    complete(std::move(err));
  }

  void synced() {
    if (phase_ != phase::syncing) return;
    log_.Info().Msg("Done");
    complete(std::move(result_));
  }

  void complete(Error err) {
    phase_ = phase::done;
    finished_.store(true);
    afterDone_.Stop();
    outstanding_.clear();
    auto done = std::move(done_);
    notifier_ = nullptr;
    done(std::move(err));
  }

  // Set at construction; read anywhere.
  const Config config_;
  const std::shared_ptr<rt::Executor> executor_;
  const rt::Strand strand_;
  const std::string id_;
  const std::string path_;
  const domain::CheckpointKey key_;
  DescriptorTurn turn_;  // the place in the share of descriptors; strand-only
  FileLife life_;        // the file's handle and what tells it apart; strand-only

  // Set by Start before the first post.
  rt::Context ctx_;
  std::shared_ptr<rt::Clock> clock_;
  interfaces::LogSourceNotifier* notifier_ = nullptr;
  DoneFunc done_;

  std::atomic<bool> finished_{false};
  std::mutex pendingMu_;  // guards the newest size and path not yet taken
  std::optional<int64_t> pendingSize_;
  std::optional<std::string> pendingPath_;

  // Strand-only from here on.
  phase phase_ = phase::created;
  bool closeRequested_ = false;
  rt::Time idleSince_{};  // leaving: since when everything was read and the file did not grow
  std::unique_ptr<rt::Timer> leftTimer_;
  // Running with the file closed for another to be read.
  bool resting_ = false;
  std::pair<int64_t, int64_t> reasked_{-1, -1};  // (tail, length) of the last too small request asked again
  std::pair<int64_t, int64_t> waitsForMore_{-1, -1};  // (tail, length) whose bytes held wait for the file to grow
  bool compressed_ = false;
  fileEncoding encoding_ = 0;
  int64_t length_ = 0;
  int64_t tail_ = 0;
  pivralog::Logger log_;
  ChunkReader input_;  // the reader, what it carries over and the size of its chunks
  domain::FieldsPtr fields_;
  Splitter split_;  // the rules of lines and events, and what they hold back
  std::shared_ptr<sourceutil::CutLog> cuts_;
  bool truncated_ = false;  // truncated under the tailer: only the held bytes are left to deliver
  Error truncatedResult_;   // the run's end once they are
  std::vector<Splitter::Cut> cutsRead_;  // in the request being answered
  std::deque<int64_t> outstanding_;
  std::optional<request> parked_;
  std::optional<waitingBatch> waiting_;
  std::unique_ptr<rt::Timer> eofTimer_;
  uint64_t eofGen_ = 0;
  std::unique_ptr<rt::Timer> inactivityTimer_;
  uint64_t inactivityGen_ = 0;
  rt::AfterDoneHandle afterDone_;
  Error result_;
};

}  // namespace

std::shared_ptr<FileSource> newTailer(const Config& config, std::string id, std::string path, int64_t size,
                                      sourceutil::FileOpener opener, bool copy) {
  return std::make_shared<tailer>(config, std::move(id), std::move(path), size, std::move(opener), copy);
}

}  // namespace pivra::filesource

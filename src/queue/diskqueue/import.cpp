#include "queue/diskqueue/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "domain/fields.h"
#include "queue/diskqueue/encoding.h"
#include "queue/diskqueue/file.h"
#include "queue/diskqueue/oldjson.h"
#include "x/gofmt.h"
#include "x/syserr.h"

namespace pivra::diskqueue {

namespace {

namespace fs = std::filesystem;
using namespace oldjson;

const Error errCancelled = Error::New("cancelled");

Error syntaxError(const char* fn, std::string_view s) {
  return Errorf("strconv.{}: parsing {}: invalid syntax", fn, x::Quote(s));
}

Error rangeError(const char* fn, std::string_view s) {
  return Errorf("strconv.{}: parsing {}: value out of range", fn, x::Quote(s));
}

std::expected<int64_t, Error> parseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(syntaxError("ParseInt", s));
  }
  std::string text = (neg ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::unexpected(rangeError("ParseInt", s));
  return v;
}

std::expected<uint32_t, Error> parseUint32(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(syntaxError("ParseUint", s));
  }
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::unexpected(rangeError("ParseUint", s));
  return v;
}


// How far the import of one older file has stored, so that a stop in the
// middle goes on from there at the next start instead of storing its
// batches again. Written after each stored batch, which is on disk by then
// (the queue syncs a record before it calls back): a crash in between can
// only make the next start store that one batch again, never skip one.
struct importProgress {
  std::string name;    // the older file
  int64_t length = 0;  // of its text, decompressed, through its JSON value
  uint32_t crc = 0;    // CRC-32 of that text: a file changed since is
                       // imported from its start
  int64_t batch = 0;   // the batches before this one are stored,
  int64_t event = 0;   // and this many events of this one
};

constexpr const char* kProgressFile = "import.progress";
constexpr const char* kProgressTemp = "import.progress.new";

std::optional<importProgress> readProgress(const std::string& dir) {
  const std::string path = (fs::path(dir) / kProgressFile).string();
  auto text = ReadRegularFile(path, 4096);
  if (!text) {
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    pivralog::L().Warn().Err(text.error()).Str("path", path).Msg(
        "Could not read where the import of older disk queue files stands; importing them from their start.");
    return std::nullopt;
  }
  importProgress p;
  std::vector<std::string_view> f;
  for (std::string_view rest = *text; !rest.empty();) {
    const size_t sp = rest.find_first_of(" \n");
    if (sp != 0) f.push_back(rest.substr(0, sp));
    rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
  }
  auto num = [](std::string_view v, auto& out, int base) {
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
    return ec == std::errc() && ptr == v.data() + v.size();
  };
  if (f.size() != 5 || !parseFileName(f[0]) || !num(f[1], p.length, 10) || !num(f[2], p.crc, 16) ||
      !num(f[3], p.batch, 10) || !num(f[4], p.event, 10) || p.length < 0 || p.batch < 0 || p.event < 0) {
    pivralog::L().Warn().Str("path", path).Msg(
        "Could not read where the import of older disk queue files stands; importing them from their start.");
    return std::nullopt;
  }
  p.name = std::string(f[0]);
  return p;
}

// Replaced whole (a new file renamed over it), so that a crash leaves the
// old or the new one.
Error writeProgress(const std::string& dir, const importProgress& p) {
  const std::string tmp = (fs::path(dir) / kProgressTemp).string();
  const std::string path = (fs::path(dir) / kProgressFile).string();
  const std::string text = fmt::format("{} {} {:08x} {} {}\n", p.name, p.length, p.crc, p.batch, p.event);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return NewPathError("open", tmp, errno);
  Error err;
  size_t done = 0;
  while (done < text.size() && !err) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = NewPathError("write", tmp, errno);
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (!err && ::fdatasync(fd) != 0) err = NewPathError("sync", tmp, errno);
  ::close(fd);
  if (!err) err = OSFileSystem()->Rename(tmp, path);
  if (!err) err = OSFileSystem()->SyncDir(path);
  if (err) return Wrap(err, "could not record how far the import has stored");
  return {};
}

// Once its file is gone; a failure only leaves a record of a file that is
// no more, which the next start removes.
void removeProgress(const std::string& dir) {
  const std::string path = (fs::path(dir) / kProgressFile).string();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    pivralog::L().Warn().Err(NewPathError("remove", path, errno)).Msg(
        "Could not remove the record of where the import of older disk queue files stands.");
  }
}

// A batch's fields: the "kvps" of its last "fields" member (keys and values
// decoded), as long as they stay within `budget` encoded bytes.
struct kvpList {
  std::vector<std::pair<std::string, std::string>> kv;
  int64_t encoded = 0;  // what they add to every event's encoding
  bool over = false;    // more than the budget: no event can be stored
};

Error readFields(jsonReader& r, int64_t budget, kvpList& out) {
  out = kvpList{};
  return members(r, [&](const std::string& key) -> Error {
    if (!named(key, "kvps")) return r.Skip();
    out = kvpList{};
    return elements(r, [&]() -> Error {
      std::string k, v;
      int64_t kl = 0, vl = 0;
      const size_t keep = out.over ? 0 : static_cast<size_t>(std::max<int64_t>(budget - out.encoded, 0));
      if (Error err = members(r, [&](const std::string& name) -> Error {
            if (named(name, "key")) return text(r, &k, keep, &kl);
            if (named(name, "value")) return text(r, &v, keep, &vl);
            return r.Skip();
          })) {
        return err;
      }
      out.encoded += 9 + kl + vl;
      if (out.encoded > budget) out.over = true;
      if (!out.over) out.kv.emplace_back(std::move(k), std::move(v));
      return {};
    });
  });
}

// Whether a later "events" member follows in the batch object that `r`
// reads, with `r` at an "events" value; the fields its later "fields"
// members give (the last one) replace `fields`.
Error lookAhead(jsonReader& r, int64_t budget, kvpList& fields, bool& laterEvents) {
  laterEvents = false;
  if (Error err = r.Skip()) return err;
  return restOfMembers(r, false, [&](const std::string& key) -> Error {
    if (named(key, "fields")) return readFields(r, budget, fields);
    if (named(key, "events")) laterEvents = true;
    return r.Skip();
  });
}

struct oldFile {
  std::string name;
  int64_t time;
  uint32_t seq;
};

struct droppedEvents {
  int64_t count = 0;
  int64_t bytes = 0;
};

// Gathers the events of one older batch and stores them: whole when the
// batch fits a record, else in pieces of at most `piece` encoded bytes; an
// event no record can hold is counted and left out. It holds at most a
// record's worth of events at a time. Each store says how many of the
// batch's events are behind it (stored or left out), kWholeBatch after the
// last piece.
class batchCutter {
 public:
  static constexpr int64_t kWholeBatch = -1;
  using storeFunc = std::function<Error(domain::EventBatchPtr, int64_t behind)>;

  batchCutter(const ImportLimits& limits, storeFunc store)
      : maxRecord_(limits.maxRecord > 0 ? limits.maxRecord : static_cast<int64_t>(kMaxOldFileBytes)),
        piece_(limits.maxBatch > 0 ? std::min(limits.maxBatch, maxRecord_) : maxRecord_),
        store_(std::move(store)) {}

  int64_t MaxRecord() const { return maxRecord_; }
  // The index of the next event in the batch.
  int64_t Next() const { return next_; }

  // Passes over an event stored before, ahead of any Add.
  void Skip() { behind_ = ++next_; }

  // One event of `size` encoded bytes; its line is whole unless the event
  // is too large anyway.
  Error Add(const std::string& line, const kvpList& fields, int64_t size) {
    events_++;
    if (!split_ && size_ + size > maxRecord_) {
      split_ = true;
      if (Error err = cutGathered()) return err;
    }
    const int64_t index = next_++;
    if (size > maxRecord_) {
      dropped_.count++;
      dropped_.bytes += size;
      return {};
    }
    domain::FieldsBuilder fb;
    for (const auto& [k, v] : fields.kv) fb.Add(k, v);
    if (split_ && builder_.Count() > 0 && size_ + size > piece_) {
      if (Error err = store_(builder_.Result(), index)) return err;
      behind_ = index;
      size_ = 0;
    }
    builder_.AppendLine(line, fb.Result());
    size_ += size;
    return {};
  }

  // The end of the batch; whether it counts as one migrated (it had
  // events), and what was left out of it.
  std::expected<bool, Error> End(droppedEvents& dropped) {
    dropped = dropped_;
    const bool any = events_ > 0;
    if (builder_.Count() == 1 && !split_) {
      domain::EventBatchPtr b = builder_.Result();
      const domain::Event e = b->Event(0);
      domain::EventBatchPtr single = domain::NewSingleEventBatchClone(e.line, domain::Hold(e.fields));
      b.reset();
      if (Error err = store_(std::move(single), kWholeBatch)) return std::unexpected(err);
    } else if (builder_.Count() > 0) {
      if (Error err = store_(builder_.Result(), kWholeBatch)) return std::unexpected(err);
    }
    size_ = 0;
    events_ = 0;
    next_ = behind_ = 0;
    split_ = false;
    dropped_ = {};
    return any;
  }

 private:
  // Once the batch turns out larger than a record, what was gathered whole
  // is cut into pieces, the last one left to gather on. Nothing was left
  // out before: the events gathered are those from behind_ on.
  Error cutGathered() {
    if (builder_.Count() == 0) return {};
    domain::EventBatchPtr gathered = builder_.Result();
    size_ = 0;
    for (int64_t i = 0; i < gathered->Count(); i++) {
      const domain::Event e = gathered->Event(i);
      const int64_t n = CalculateEncodedEventSize(e);
      if (builder_.Count() > 0 && size_ + n > piece_) {
        const int64_t stored = builder_.Count();
        if (Error err = store_(builder_.Result(), behind_ + stored)) return err;
        behind_ += stored;
        size_ = 0;
      }
      builder_.AppendLine(e.line, domain::Hold(e.fields));
      size_ += n;
    }
    return {};
  }

  int64_t maxRecord_;
  int64_t piece_;
  storeFunc store_;
  domain::MultiEventBatchBuilder builder_;  // empty again after each Result
  int64_t size_ = 0;                        // encoded bytes in builder_
  int64_t events_ = 0;
  int64_t next_ = 0;    // the index of the next event
  int64_t behind_ = 0;  // the events before this one are stored or left out
  bool split_ = false;
  droppedEvents dropped_;
};

// Reads one older file twice: once whole, to judge it (nothing is stored
// from a file that does not decode) and to know its text again, then to
// store its batches one event at a time, from where `recorded` says an
// earlier import of the same text stopped. A batch's "fields" come after
// its "events" in what older queues wrote, so a second reader looks ahead
// for them from where the events start; both readers only go forward.
// `stored` follows each store with where the import now stands.
Error importOldFile(const std::string& path, const std::string& name, const ImportLimits& limits,
                    std::stop_token stop, const importProgress* recorded,
                    const std::function<Error(domain::EventBatchPtr)>& store,
                    const std::function<Error(const importProgress&)>& stored,
                    const std::function<void(droppedEvents)>& batchDone) {
  auto src = oldFileSource::Open(path, nullptr);
  if (!src) return src.error();
  jsonReader r(**src, stop, errCancelled);

  // First pass: the whole text is checked, and the last "batches" member
  // (the one that counts) is found.
  int lastBatches = -1;
  {
    int seen = 0;
    if (Error err = members(r, [&](const std::string& key) -> Error {
          if (!named(key, "batches")) return r.Skip();
          lastBatches = seen++;
          return elements(r, [&]() -> Error {
            return members(r, [&](const std::string& k) -> Error {
              if (named(k, "fields")) {
                kvpList none;
                return readFields(r, 0, none);
              }
              if (!named(k, "events")) return r.Skip();
              return elements(r, [&]() -> Error {
                return members(r, [&](const std::string& name) -> Error {
                  if (!named(name, "line")) return r.Skip();
                  int64_t len = 0;
                  return text(r, nullptr, 0, &len);
                });
              });
            });
          });
        })) {
      return err;
    }
  }
  if (lastBatches < 0) return {};
  importProgress where{.name = name, .length = r.Offset(), .crc = r.TextCRC()};
  if (recorded != nullptr) {
    if (recorded->length == where.length && recorded->crc == where.crc) {
      where.batch = recorded->batch;
      where.event = recorded->event;
      pivralog::L().Info().Int("batch", where.batch).Int("event", where.event).Msgf(
          "Resuming the import of disk queue file {} where it stopped", name);
    } else {
      pivralog::L().Warn().Msgf(
          "Disk queue file {} changed since its import stopped; importing it from its start", name);
    }
  }

  // Second pass.
  if (Error err = r.Rewind()) return err;
  std::unique_ptr<oldFileSource> aheadSrc;
  std::unique_ptr<jsonReader> ahead;
  int64_t batch = -1;  // the index of the batch being read
  const int64_t resumeBatch = where.batch, resumeEvent = where.event;
  batchCutter cutter(limits, [&](domain::EventBatchPtr b, int64_t behind) -> Error {
    if (Error err = store(std::move(b))) return err;
    where.batch = behind == batchCutter::kWholeBatch ? batch + 1 : batch;
    where.event = behind == batchCutter::kWholeBatch ? 0 : behind;
    return stored(where);
  });
  const int64_t budget = cutter.MaxRecord();
  int seen = 0;
  return members(r, [&](const std::string& key) -> Error {
    if (!named(key, "batches") || seen++ != lastBatches) return r.Skip();
    return elements(r, [&]() -> Error {
      // Stored before: read past without keeping anything.
      if (++batch < resumeBatch) return r.Skip();
      const int64_t skip = batch == resumeBatch ? resumeEvent : 0;
      kvpList fields;
      if (Error err = members(r, [&](const std::string& k) -> Error {
            if (named(k, "fields")) return readFields(r, budget, fields);
            if (!named(k, "events")) return r.Skip();
            auto at = r.Peek();
            if (!at) return at.error();
            // Only a repeated "events" member sends it back behind its buffer.
            if (!ahead || !ahead->CanReach(r.Offset())) {
              ahead.reset();
              auto a = oldFileSource::Open(path, &(*src)->Stat());
              if (!a) return a.error();
              aheadSrc = std::move(*a);
              ahead = std::make_unique<jsonReader>(*aheadSrc, stop, errCancelled);
            }
            if (Error err = ahead->SeekTo(r.Offset())) return err;
            kvpList final = fields;
            bool later = false;
            if (Error err = lookAhead(*ahead, budget, final, later)) return err;
            if (later) return r.Skip();
            return elements(r, [&]() -> Error {
              std::string line;
              int64_t len = 0;
              const bool again = cutter.Next() < skip;
              const size_t keep = final.over || again ? 0 : static_cast<size_t>(budget);
              if (Error err = members(r, [&](const std::string& name) -> Error {
                    if (!named(name, "line")) return r.Skip();
                    return text(r, again ? nullptr : &line, keep, &len);
                  })) {
                return err;
              }
              if (again) {
                cutter.Skip();
                return {};
              }
              // A group of its own: length, fields, end tag, count, line.
              return cutter.Add(line, final, 13 + final.encoded + len);
            });
          })) {
        return err;
      }
      droppedEvents dropped;
      auto counted = cutter.End(dropped);
      if (!counted) return counted.error();
      if (*counted) batchDone(dropped);
      return {};
    });
  });
}

}  // namespace

std::expected<std::pair<int64_t, uint32_t>, Error> parseFileName(std::string_view name) {
  if (name.ends_with(".gz")) name.remove_suffix(3);
  const size_t us = name.find('_');
  if (us == std::string_view::npos || name.find('_', us + 1) != std::string_view::npos) {
    return std::unexpected(Error::New("expecting 2 tokens seprated by _ in file name"));
  }
  const std::string_view first = name.substr(0, us), second = name.substr(us + 1);
  auto t = parseInt64(first);
  if (!t) {
    pivralog::L().Trace().Err(t.error()).Msgf("Error converting time string {} in filename to int", first);
    return std::unexpected(t.error());
  }
  auto s = parseUint32(second);
  if (!s) {
    pivralog::L().Trace().Err(s.error()).Msgf("Error converting time string {} in filename to int", second);
    return std::unexpected(s.error());
  }
  return std::pair{*t, *s};
}

Error ExportData(const std::string& dir, const ImportLimits& limits,
                 const std::function<Error(domain::EventBatchPtr)>& handler,
                 const std::function<void(int64_t droppedCount, int64_t droppedBytes)>& batchDone,
                 std::stop_token stop) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    Error err = Wrap(NewPathError("mkdir", dir, ec.value()), "could not create disk queue directory");
    return Wrap(err, "could not initialize old disk queue storage");
  }
  std::vector<oldFile> files;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    Error err = NewPathError("open", dir, ec.value());
    pivralog::L().Error().Err(err).Msgf("Could not list files form {}", dir);
    return Wrap(err, "could not initialize old disk queue storage");
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec) {
      pivralog::L().Error().Err(NewPathError("lstat", it->path().string(), sec.value())).Msgf(
          "could not get file info for file {}", name);
      continue;
    }
    if (fs::is_directory(st) || name == "queue.bin" || name == kProgressFile || name == kProgressTemp) continue;
    auto parsed = parseFileName(name);
    if (!parsed) {
      pivralog::L().Debug().Err(parsed.error()).Msgf("Invalid file name {}", name);
      continue;
    }
    // Only what an older queue wrote: a FIFO would hold the import (and
    // the queue's end) for ever, a link would lead out of the directory.
    if (!fs::is_regular_file(st)) {
      pivralog::L().Warn().Str("path", it->path().string()).Msgf(
          "Skipping {}: an older disk queue file must be a regular file", name);
      continue;
    }
    files.push_back(oldFile{name, parsed->first, parsed->second});
  }
  std::sort(files.begin(), files.end(),
            [](const oldFile& a, const oldFile& b) { return std::tie(a.time, a.seq) < std::tie(b.time, b.seq); });

  // Where an earlier import stopped, in a file that is still there.
  std::optional<importProgress> recorded = readProgress(dir);
  if (recorded && std::none_of(files.begin(), files.end(), [&](const oldFile& f) { return f.name == recorded->name; })) {
    recorded.reset();
    removeProgress(dir);
  }

  for (const oldFile& f : files) {
    pivralog::L().Info().Msgf("Reading and migrating disk queue file {}", f.name);
    const std::string path = (fs::path(dir) / f.name).string();
    Error handlerErr, progressErr;
    Error err = importOldFile(
        path, f.name, limits, stop, recorded && recorded->name == f.name ? &*recorded : nullptr,
        [&](domain::EventBatchPtr b) -> Error {
          if (Error e = handler(std::move(b))) handlerErr = Wrap(e, "error from handler");
          return handlerErr;
        },
        [&](const importProgress& p) {
          progressErr = writeProgress(dir, p);
          return progressErr;
        },
        [&](droppedEvents d) {
          if (batchDone) batchDone(d.count, d.bytes);
        });
    if (handlerErr) return handlerErr;
    // Without its record, a later file's would take its place, and the next
    // start would store this one again from its start.
    if (progressErr) return progressErr;
    if (err.Is(errCancelled)) return err;
    if (err) {
      // Left in place for someone to look at; the files after it still go.
      err = WrapWithMessage(err, fmt::format("could not read old disk queue file {}: {}", x::Quote(f.name), err));
      pivralog::L().Error().Err(err).Msg(
          "There was an issue when migrating data from the old disk queue implementation.");
      continue;
    }
    if (::unlink(path.c_str()) != 0) {
      Error cause = NewPathError("remove", path, errno);
      pivralog::L().Error().Err(WrapWithMessage(cause, fmt::format("could not delete old disk queue file {}: {}",
                                                                   x::Quote(f.name), cause)))
          .Msg("There was an issue when migrating data from the old disk queue implementation.");
      continue;
    }
    // The file's removal is on disk before its record goes: a crash in
    // between must not bring the file back with nothing saying it is stored.
    if (Error serr = OSFileSystem()->SyncDir(path)) {
      pivralog::L().Warn().Err(serr).Msg("Could not sync the disk queue directory after removing an imported file.");
    }
    removeProgress(dir);
    pivralog::L().Info().Msgf("Migrated disk queue file {} was deleted", f.name);
  }
  return {};
}

void MigrateOldDiskQueue(const rt::Context& ctx, const std::string& dir, interfaces::Producer& producer,
                         const pivralog::Logger& logger, const ImportLimits& limits, std::stop_token queueEnded) {
  // A stop does not end the wait for a batch handed over: the queue may be
  // writing it, and a batch stored must be recorded as stored. Only the
  // queue's end, after which nothing is stored, does.
  const std::stop_token settled = queueEnded.stop_possible() ? queueEnded : ctx.StopToken();
  int64_t migrated = 0;
  auto store = [&](domain::EventBatchPtr batch) -> Error {
    struct signal {
      std::mutex mu;
      std::condition_variable_any cv;
      bool stored = false;
    };
    auto sig = std::make_shared<signal>();
    producer.Publish(ctx, std::move(batch), [sig] {
      std::lock_guard lk(sig->mu);
      sig->stored = true;
      sig->cv.notify_all();
    });
    std::unique_lock lk(sig->mu);
    sig->cv.wait(lk, settled, [&] { return sig->stored; });
    return sig->stored ? Error() : errCancelled;
  };
  Error err = ExportData(
      dir, limits, store,
      [&](int64_t droppedCount, int64_t droppedBytes) {
        migrated++;
        if (droppedCount > 0) {
          logger.Warn()
              .Int("count", droppedCount)
              .Int("bytes", droppedBytes)
              .Msg("Events larger than the disk queue's data section were dropped from an imported batch.");
        }
      },
      ctx.StopToken());
  if (!err) {
    if (migrated > 0) {
      logger.Info().Msgf("Migrated data from the old disk queue. A total of {} batches was migrated.", migrated);
    }
  } else if (err.Is(errCancelled)) {
    logger.Info().Msgf("Disk queue migration job was cancelled, {} batches were migrated before cancelling.",
                       migrated);
  } else {
    logger.Error().Err(err).Msg("There was an issue when migrating data from the old disk queue implementation.");
  }
}

}  // namespace pivra::diskqueue

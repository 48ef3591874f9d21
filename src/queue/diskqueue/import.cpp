#include "queue/diskqueue/import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "domain/fields.h"
#include "queue/diskqueue/encoding.h"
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
// record's worth of events at a time.
class batchCutter {
 public:
  batchCutter(const ImportLimits& limits, const std::function<Error(domain::EventBatchPtr)>& store)
      : maxRecord_(limits.maxRecord > 0 ? limits.maxRecord : static_cast<int64_t>(kMaxOldFileBytes)),
        piece_(limits.maxBatch > 0 ? std::min(limits.maxBatch, maxRecord_) : maxRecord_),
        store_(store) {}

  int64_t MaxRecord() const { return maxRecord_; }

  // One event of `size` encoded bytes; its line is whole unless the event
  // is too large anyway.
  Error Add(const std::string& line, const kvpList& fields, int64_t size) {
    events_++;
    if (!split_ && size_ + size > maxRecord_) {
      split_ = true;
      if (Error err = cutGathered()) return err;
    }
    if (size > maxRecord_) {
      dropped_.count++;
      dropped_.bytes += size;
      return {};
    }
    domain::FieldsBuilder fb;
    for (const auto& [k, v] : fields.kv) fb.Add(k, v);
    if (split_ && builder_.Count() > 0 && size_ + size > piece_) {
      if (Error err = store_(builder_.Result())) return err;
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
      if (Error err = store_(std::move(single))) return std::unexpected(err);
    } else if (builder_.Count() > 0) {
      if (Error err = store_(builder_.Result())) return std::unexpected(err);
    }
    size_ = 0;
    events_ = 0;
    split_ = false;
    dropped_ = {};
    return any;
  }

 private:
  // Once the batch turns out larger than a record, what was gathered whole
  // is cut into pieces, the last one left to gather on.
  Error cutGathered() {
    if (builder_.Count() == 0) return {};
    domain::EventBatchPtr gathered = builder_.Result();
    size_ = 0;
    for (int64_t i = 0; i < gathered->Count(); i++) {
      const domain::Event e = gathered->Event(i);
      const int64_t n = CalculateEncodedEventSize(e);
      if (builder_.Count() > 0 && size_ + n > piece_) {
        if (Error err = store_(builder_.Result())) return err;
        size_ = 0;
      }
      builder_.AppendLine(e.line, domain::Hold(e.fields));
      size_ += n;
    }
    return {};
  }

  int64_t maxRecord_;
  int64_t piece_;
  const std::function<Error(domain::EventBatchPtr)>& store_;
  domain::MultiEventBatchBuilder builder_;  // empty again after each Result
  int64_t size_ = 0;                        // encoded bytes in builder_
  int64_t events_ = 0;
  bool split_ = false;
  droppedEvents dropped_;
};

// Reads one older file twice: once whole, to judge it (nothing is stored
// from a file that does not decode), then to store its batches one event at
// a time. A batch's "fields" come after its "events" in what older queues
// wrote, so a second reader looks ahead for them from where the events
// start; both readers only go forward.
Error importOldFile(const std::string& path, const ImportLimits& limits, std::stop_token stop,
                    const std::function<Error(domain::EventBatchPtr)>& store,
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

  // Second pass.
  if (Error err = r.Rewind()) return err;
  std::unique_ptr<oldFileSource> aheadSrc;
  std::unique_ptr<jsonReader> ahead;
  batchCutter cutter(limits, store);
  const int64_t budget = cutter.MaxRecord();
  int seen = 0;
  return members(r, [&](const std::string& key) -> Error {
    if (!named(key, "batches") || seen++ != lastBatches) return r.Skip();
    return elements(r, [&]() -> Error {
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
              const size_t keep = final.over ? 0 : static_cast<size_t>(budget);
              if (Error err = members(r, [&](const std::string& name) -> Error {
                    if (!named(name, "line")) return r.Skip();
                    return text(r, &line, keep, &len);
                  })) {
                return err;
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
    if (fs::is_directory(st) || name == "queue.bin") continue;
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

  for (const oldFile& f : files) {
    pivralog::L().Info().Msgf("Reading and migrating disk queue file {}", f.name);
    const std::string path = (fs::path(dir) / f.name).string();
    Error handlerErr;
    Error err = importOldFile(
        path, limits, stop,
        [&](domain::EventBatchPtr b) -> Error {
          if (Error e = handler(std::move(b))) handlerErr = Wrap(e, "error from handler");
          return handlerErr;
        },
        [&](droppedEvents d) {
          if (batchDone) batchDone(d.count, d.bytes);
        });
    if (handlerErr) return handlerErr;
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
    pivralog::L().Info().Msgf("Migrated disk queue file {} was deleted", f.name);
  }
  return {};
}

void MigrateOldDiskQueue(const rt::Context& ctx, const std::string& dir, interfaces::Producer& producer,
                         const pivralog::Logger& logger, const ImportLimits& limits) {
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
    sig->cv.wait(lk, ctx.StopToken(), [&] { return sig->stored; });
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

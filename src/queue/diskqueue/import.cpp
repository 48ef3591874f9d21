#include "queue/diskqueue/import.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <strings.h>
#include <vector>

#include "domain/fields.h"
#include "queue/diskqueue/encoding.h"
#include "x/gofmt.h"
#include "x/syserr.h"

namespace pivra::diskqueue {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// An older file is one stored batch list; nothing near this size was ever
// written, so a larger one is refused rather than read into memory.
constexpr size_t kMaxOldFileBytes = size_t{1} << 30;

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

// The member of an object whose key matches name regardless of case; null
// when there is none.
const json* member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key().size() == name.size() && strncasecmp(it.key().data(), name.data(), name.size()) == 0) {
      return &it.value();
    }
  }
  return nullptr;
}

const Error errBadContent = Error::New("unexpected JSON content");

std::expected<std::string, Error> text(const json* v) {
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(errBadContent);
  return v->get<std::string>();
}

const json* list(const json* v, bool& ok) {
  ok = v == nullptr || v->is_null() || v->is_array();
  return v != nullptr && v->is_array() ? v : nullptr;
}

std::expected<std::string, Error> readContent(const std::string& path, bool gz) {
  std::string out;
  if (gz) {
    auto fd = OpenRegularFile(path);
    if (!fd) return std::unexpected(fd.error());
    gzFile f = gzdopen(*fd, "rb");
    if (f == nullptr) {
      ::close(*fd);
      return std::unexpected(NewPathError("open", path, errno != 0 ? errno : EIO));
    }
    char buf[65536];
    int n = 0;
    while ((n = gzread(f, buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > kMaxOldFileBytes) break;
    }
    int zerr = Z_OK;
    const char* msg = n < 0 ? gzerror(f, &zerr) : nullptr;
    Error err = msg != nullptr ? Errorf("gzip: {}", msg) : Error();
    if (gzclose(f) != Z_OK && !err) pivralog::L().Error().Str("path", path).Msgf("Error closing file {}", path);
    if (err) return std::unexpected(err);
  } else {
    auto content = ReadRegularFile(path, kMaxOldFileBytes);
    if (!content) return std::unexpected(content.error());
    out = std::move(*content);
  }
  if (out.size() > kMaxOldFileBytes) return std::unexpected(Error(std::make_shared<FileTooLargeError>(path, out.size(), kMaxOldFileBytes)));
  return out;
}

// The batches of one older file, in order.
std::expected<std::vector<domain::EventBatchPtr>, Error> readOldFile(const std::string& path) {
  const bool gz = path.ends_with(".gz");
  auto content = readContent(path, gz);
  if (!content) return std::unexpected(content.error());
  json doc;
  try {
    std::istringstream in(*content);
    in >> doc;  // the first JSON value only
  } catch (const json::exception&) {
    return std::unexpected(Error::New("invalid JSON"));
  }
  bool ok = true;
  const json* batches = list(member(doc, "batches"), ok);
  if (!ok || !(doc.is_object() || doc.is_null())) return std::unexpected(errBadContent);
  std::vector<domain::EventBatchPtr> out;
  if (batches == nullptr) return out;
  for (const json& b : *batches) {
    if (!b.is_object() && !b.is_null()) return std::unexpected(errBadContent);
    const json* events = list(member(b, "events"), ok);
    if (!ok) return std::unexpected(errBadContent);
    const json* fields = member(b, "fields");
    if (fields != nullptr && !fields->is_object() && !fields->is_null()) return std::unexpected(errBadContent);
    const json* kvps = fields != nullptr ? list(member(*fields, "kvps"), ok) : nullptr;
    if (!ok) return std::unexpected(errBadContent);
    std::vector<std::pair<std::string, std::string>> kv;
    if (kvps != nullptr) {
      for (const json& f : *kvps) {
        if (!f.is_object() && !f.is_null()) return std::unexpected(errBadContent);
        auto k = text(member(f, "key"));
        auto v = text(member(f, "value"));
        if (!k || !v) return std::unexpected(errBadContent);
        kv.emplace_back(std::move(*k), std::move(*v));
      }
    }
    std::vector<std::string> lines;
    if (events != nullptr) {
      for (const json& e : *events) {
        if (!e.is_object() && !e.is_null()) return std::unexpected(errBadContent);
        auto line = text(member(e, "Line"));
        if (!line) return std::unexpected(errBadContent);
        lines.push_back(std::move(*line));
      }
    }
    // A batch without events holds nothing to import.
    if (lines.empty()) continue;
    auto node = [&kv] {
      domain::FieldsBuilder fb;
      for (const auto& [k, v] : kv) fb.Add(k, v);
      return fb.Result();
    };
    if (lines.size() == 1) {
      out.push_back(domain::NewSingleEventBatchClone(lines[0], node()));
      continue;
    }
    domain::MultiEventBatchBuilder builder;
    for (const std::string& line : lines) builder.AppendLine(line, node());
    out.push_back(builder.Result());
  }
  return out;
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

// The events of batch, in order, as batches of at most `piece` encoded
// bytes; an event larger than maxRecord fits no record and is only counted.
std::vector<domain::EventBatchPtr> splitBatch(const domain::EventBatch& batch, int64_t piece, int64_t maxRecord,
                                              droppedEvents& dropped) {
  std::vector<domain::EventBatchPtr> out;
  domain::MultiEventBatchBuilder builder;
  int64_t size = 0;  // at least the encoding of the events in builder
  for (int64_t i = 0; i < batch.Count(); i++) {
    const domain::Event e = batch.Event(i);
    const int64_t n = CalculateEncodedEventSize(e);
    if (n > maxRecord) {
      dropped.count++;
      dropped.bytes += n;
      continue;
    }
    if (builder.Count() > 0 && size + n > piece) {
      out.push_back(builder.Result());
      size = 0;
    }
    builder.AppendLine(e.line, domain::Hold(e.fields));
    size += n;
  }
  if (builder.Count() > 0) out.push_back(builder.Result());
  return out;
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

Error ExportData(const std::string& dir, const std::function<Error(domain::EventBatchPtr)>& handler) {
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
    auto batches = readOldFile(path);
    if (!batches) {
      // Left in place for someone to look at; the files after it still go.
      Error err = WrapWithMessage(batches.error(), fmt::format("could not read old disk queue file {}: {}",
                                                               x::Quote(f.name), batches.error()));
      pivralog::L().Error().Err(err).Msg(
          "There was an issue when migrating data from the old disk queue implementation.");
      continue;
    }
    for (auto& b : *batches) {
      if (Error err = handler(std::move(b))) return Wrap(err, "error from handler");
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
  Error err = ExportData(dir, [&](domain::EventBatchPtr batch) -> Error {
    if (limits.maxRecord > 0 && CalculateEncodedSize(*batch) > limits.maxRecord) {
      // The queue would drop it whole and answer it as stored.
      const int64_t piece = limits.maxBatch > 0 ? std::min(limits.maxBatch, limits.maxRecord) : limits.maxRecord;
      droppedEvents dropped;
      for (domain::EventBatchPtr& b : splitBatch(*batch, piece, limits.maxRecord, dropped)) {
        if (Error err = store(std::move(b))) return err;
      }
      if (dropped.count > 0) {
        logger.Warn()
            .Int("count", dropped.count)
            .Int("bytes", dropped.bytes)
            .Msg("Events larger than the disk queue's data section were dropped from an imported batch.");
      }
    } else if (Error err = store(std::move(batch))) {
      return err;
    }
    migrated++;
    return {};
  });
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

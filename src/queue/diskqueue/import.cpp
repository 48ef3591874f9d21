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
#include <strings.h>
#include <vector>

#include "domain/fields.h"
#include "queue/diskqueue/encoding.h"
#include "x/gofmt.h"
#include "x/utf8.h"
#include "x/syserr.h"

namespace pivra::diskqueue {

namespace {

namespace fs = std::filesystem;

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

const Error errBadContent = Error::New("unexpected JSON content");
const Error errInvalidJSON = Error::New("invalid JSON");

// Nesting deeper than this is no file an older queue wrote.
constexpr size_t kMaxDepth = 4096;

// The bytes of an older file as they decompress, from the start or from a
// later offset; reading stops with FileTooLargeError past kMaxOldFileBytes.
class oldFileSource {
 public:
  ~oldFileSource() {
    if (gz_ != nullptr) {
      if (gzclose(gz_) != Z_OK) pivralog::L().Error().Str("path", path_).Msgf("Error closing file {}", path_);
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  // `same`: the file must be this one (device and inode), as a second
  // reader of a file already open.
  static std::expected<std::unique_ptr<oldFileSource>, Error> Open(const std::string& path, const struct stat* same) {
    auto fd = OpenRegularFile(path);
    if (!fd) return std::unexpected(fd.error());
    std::unique_ptr<oldFileSource> src(new oldFileSource(path));
    src->fd_ = *fd;
    if (::fstat(*fd, &src->st_) != 0) return std::unexpected(NewPathError("stat", path, errno));
    if (same != nullptr && (same->st_dev != src->st_.st_dev || same->st_ino != src->st_.st_ino)) {
      return std::unexpected(NewPathError("open", path, ESTALE));
    }
    if (path.ends_with(".gz")) {
      src->gz_ = gzdopen(*fd, "rb");
      if (src->gz_ == nullptr) return std::unexpected(NewPathError("open", path, errno != 0 ? errno : EIO));
    }
    return src;
  }

  const struct stat& Stat() const { return st_; }

  // Up to n bytes; 0 at the end.
  std::expected<size_t, Error> Read(char* buf, size_t n) {
    if (pos_ > static_cast<int64_t>(kMaxOldFileBytes)) {
      return std::unexpected(Error(std::make_shared<FileTooLargeError>(path_, pos_, kMaxOldFileBytes)));
    }
    ssize_t got = 0;
    if (gz_ != nullptr) {
      got = gzread(gz_, buf, static_cast<unsigned>(n));
      if (got < 0) {
        int zerr = Z_OK;
        return std::unexpected(Errorf("gzip: {}", gzerror(gz_, &zerr)));
      }
    } else {
      do {
        got = ::read(fd_, buf, n);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return std::unexpected(NewPathError("read", path_, errno));
    }
    pos_ += got;
    return static_cast<size_t>(got);
  }

  // Moves to a decompressed offset at or after the current one (gzip
  // streams only go forward).
  Error SeekForward(int64_t off) {
    if (off < pos_) return errInvalidJSON;
    if (gz_ != nullptr) {
      if (gzseek(gz_, off, SEEK_SET) != off) {
        int zerr = Z_OK;
        return Errorf("gzip: {}", gzerror(gz_, &zerr));
      }
    } else if (::lseek(fd_, off, SEEK_SET) != off) {
      return NewPathError("seek", path_, errno);
    }
    pos_ = off;
    return {};
  }

  Error Rewind() {
    if (gz_ != nullptr) {
      if (gzrewind(gz_) != 0) return NewPathError("seek", path_, EIO);
    } else if (::lseek(fd_, 0, SEEK_SET) != 0) {
      return NewPathError("seek", path_, errno);
    }
    pos_ = 0;
    return {};
  }

 private:
  explicit oldFileSource(std::string path) : path_(std::move(path)) {}

  std::string path_;
  int fd_ = -1;
  gzFile gz_ = nullptr;
  struct stat st_ {};
  int64_t pos_ = 0;
};

// A pull reader of one JSON text over an oldFileSource, holding a buffer
// and, of a string, at most the bytes its caller asks to keep.
class jsonReader {
 public:
  jsonReader(oldFileSource& src, std::stop_token stop) : src_(src), stop_(std::move(stop)) {}

  // Starts again at the start of the source.
  Error Rewind() {
    begin_ = end_ = 0;
    base_ = 0;
    return src_.Rewind();
  }
  // Whether SeekTo can reach off: what the buffer still holds and what
  // comes after it.
  bool CanReach(int64_t off) const { return off >= base_; }
  // Goes on at a decompressed offset it can reach.
  Error SeekTo(int64_t off) {
    if (!CanReach(off)) return errInvalidJSON;
    if (off <= base_ + static_cast<int64_t>(end_)) {
      begin_ = static_cast<size_t>(off - base_);
      return {};
    }
    begin_ = end_ = 0;
    base_ = off;
    return src_.SeekForward(off);
  }
  // The offset of the next unread byte.
  int64_t Offset() const { return base_ + static_cast<int64_t>(begin_); }

  // The first byte of the next value, not consumed.
  std::expected<char, Error> Peek() {
    if (Error err = skipSpace()) return std::unexpected(err);
    return buf_[begin_];
  }

  Error Expect(char c) {
    auto p = Peek();
    if (!p) return p.error();
    if (*p != c) return errInvalidJSON;
    begin_++;
    return {};
  }

  // Reads "null" when it comes: true.
  std::expected<bool, Error> Null() {
    auto p = Peek();
    if (!p) return std::unexpected(p.error());
    if (*p != 'n') return false;
    if (Error err = literal("null")) return std::unexpected(err);
    return true;
  }

  // In an object whose '{' is read: the next member's key (at most 16
  // bytes kept; the names looked for are shorter) and its ':' ; false at
  // the closing '}'.
  std::expected<bool, Error> NextMember(bool& first, std::string& key) {
    auto more = next(first, '}');
    if (!more || !*more) return more;
    key.clear();
    int64_t len = 0;
    if (Error err = String(&key, 16, &len)) return std::unexpected(err);
    if (len > 16) key.clear();
    if (Error err = Expect(':')) return std::unexpected(err);
    return true;
  }

  // In an array whose '[' is read: whether another element follows.
  std::expected<bool, Error> NextElement(bool& first) { return next(first, ']'); }

  // A string value: its first `keep` bytes (decoded) go to out when it is
  // not null, its decoded length to len.
  Error String(std::string* out, size_t keep, int64_t* len) {
    if (Error err = Expect('"')) return err;
    *len = 0;
    auto put = [&](std::string_view bytes) {
      if (out != nullptr && out->size() < keep) out->append(bytes.substr(0, keep - out->size()));
      *len += static_cast<int64_t>(bytes.size());
    };
    auto utf8 = [](uint32_t c) {
      std::string b;
      x::AppendRune(b, static_cast<char32_t>(c));
      return b;
    };
    for (;;) {
      if (Error err = fill()) return err;
      // The plain run up to the next quote, backslash or control byte.
      size_t i = begin_;
      while (i < end_ && buf_[i] != '"' && buf_[i] != '\\' && static_cast<unsigned char>(buf_[i]) >= 0x20) i++;
      put(std::string_view(&buf_[begin_], i - begin_));
      begin_ = i;
      if (begin_ == end_) continue;
      const char c = buf_[begin_++];
      if (c == '"') return {};
      if (c != '\\') return errInvalidJSON;
      auto e = byte();
      if (!e) return e.error();
      switch (*e) {
        case '"': put("\""); break;
        case '\\': put("\\"); break;
        case '/': put("/"); break;
        case 'b': put("\b"); break;
        case 'f': put("\f"); break;
        case 'n': put("\n"); break;
        case 'r': put("\r"); break;
        case 't': put("\t"); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return cp.error();
          uint32_t code = *cp;
          if (code >= 0xD800 && code < 0xDC00) {
            // A pair makes one character; a lone half is U+FFFD.
            code = 0xFFFD;
            auto p = Peek0();
            if (!p) return p.error();
            if (*p == '\\') {
              begin_++;
              auto u = byte();
              if (!u) return u.error();
              if (*u != 'u') return errInvalidJSON;
              auto low = hex4();
              if (!low) return low.error();
              if (*low >= 0xDC00 && *low < 0xE000) {
                code = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
              } else {
                put(utf8(0xFFFD));
                code = *low >= 0xD800 && *low < 0xE000 ? 0xFFFD : *low;
              }
            }
          } else if (code >= 0xDC00 && code < 0xE000) {
            code = 0xFFFD;
          }
          put(utf8(code));
          break;
        }
        default:
          return errInvalidJSON;
      }
    }
  }

  // Any value, checked and left unread.
  Error Skip() {
    std::vector<char> open;  // the closers awaited
    bool needValue = true;
    for (;;) {
      auto p = Peek();
      if (!p) return p.error();
      if (needValue) {
        switch (*p) {
          case '{':
          case '[':
            if (open.size() >= kMaxDepth) return errInvalidJSON;
            begin_++;
            open.push_back(*p == '{' ? '}' : ']');
            if (Error err = afterOpen(open.back(), needValue)) return err;
            continue;
          case '"': {
            int64_t len = 0;
            if (Error err = String(nullptr, 0, &len)) return err;
            break;
          }
          case 't':
            if (Error err = literal("true")) return err;
            break;
          case 'f':
            if (Error err = literal("false")) return err;
            break;
          case 'n':
            if (Error err = literal("null")) return err;
            break;
          default:
            if (Error err = number()) return err;
        }
        needValue = false;
      }
      if (open.empty()) return {};
      auto q = Peek();
      if (!q) return q.error();
      begin_++;
      if (*q == open.back()) {
        open.pop_back();
        continue;
      }
      if (*q != ',') return errInvalidJSON;
      if (open.back() == '}') {
        int64_t len = 0;
        if (Error err = String(nullptr, 0, &len)) return err;
        if (Error err = Expect(':')) return err;
      }
      needValue = true;
    }
  }

 private:
  // Right after '{' or '[': an empty one closes at once; an object's first
  // key is read.
  Error afterOpen(char closer, bool& needValue) {
    auto p = Peek();
    if (!p) return p.error();
    if (*p == closer) {
      needValue = false;
      return {};
    }
    if (closer == '}') {
      int64_t len = 0;
      if (Error err = String(nullptr, 0, &len)) return err;
      if (Error err = Expect(':')) return err;
    }
    needValue = true;
    return {};
  }

  // The closer (false) or, after the first, the comma before the next one.
  std::expected<bool, Error> next(bool& first, char closer) {
    auto p = Peek();
    if (!p) return std::unexpected(p.error());
    if (*p == closer) {
      begin_++;
      return false;
    }
    if (!first) {
      if (*p != ',') return std::unexpected(errInvalidJSON);
      begin_++;
    }
    first = false;
    return true;
  }

  Error fill() {
    if (begin_ < end_) return {};
    if (stop_.stop_requested()) return errCancelled;
    base_ += static_cast<int64_t>(end_);
    begin_ = end_ = 0;
    auto n = src_.Read(buf_, sizeof buf_);
    if (!n) return n.error();
    if (*n == 0) return errInvalidJSON;  // the text ends inside a value
    end_ = *n;
    return {};
  }
  std::expected<char, Error> Peek0() {
    if (Error err = fill()) return std::unexpected(err);
    return buf_[begin_];
  }
  std::expected<char, Error> byte() {
    if (Error err = fill()) return std::unexpected(err);
    return buf_[begin_++];
  }
  Error skipSpace() {
    for (;;) {
      if (Error err = fill()) return err;
      while (begin_ < end_ && (buf_[begin_] == ' ' || buf_[begin_] == '\t' || buf_[begin_] == '\n' ||
                               buf_[begin_] == '\r')) {
        begin_++;
      }
      if (begin_ < end_) return {};
    }
  }
  Error literal(std::string_view word) {
    for (char w : word) {
      auto c = byte();
      if (!c) return c.error();
      if (*c != w) return errInvalidJSON;
    }
    return {};
  }
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Error number() {
    auto digits = [this](bool atLeastOne) -> Error {
      int n = 0;
      for (;; n++) {
        if (begin_ == end_) {
          if (Error err = fill(); err && !err.Is(errInvalidJSON)) return err;
          if (begin_ == end_) break;  // the text ends with the number
        }
        if (buf_[begin_] < '0' || buf_[begin_] > '9') break;
        begin_++;
      }
      return atLeastOne && n == 0 ? errInvalidJSON : Error();
    };
    auto at = [this](std::string_view set) {
      if (begin_ == end_ && fill()) return false;
      return begin_ < end_ && set.find(buf_[begin_]) != std::string_view::npos;
    };
    if (at("-")) begin_++;
    if (at("0")) {
      begin_++;
    } else if (Error err = digits(true)) {
      return err;
    }
    if (at(".")) {
      begin_++;
      if (Error err = digits(true)) return err;
    }
    if (at("eE")) {
      begin_++;
      if (at("+-")) begin_++;
      if (Error err = digits(true)) return err;
    }
    return {};
  }
  std::expected<uint32_t, Error> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      auto c = byte();
      if (!c) return std::unexpected(c.error());
      const char h = *c;
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return std::unexpected(errInvalidJSON);
      }
    }
    return v;
  }
  oldFileSource& src_;
  std::stop_token stop_;
  char buf_[65536];
  size_t begin_ = 0, end_ = 0;
  int64_t base_ = 0;  // the offset of buf_[0]
};

// A value that starts with c where another kind was due: the file's content
// is not what an older queue wrote, or it is no JSON at all.
Error wrongKind(char c) {
  const bool value = c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
                     (c >= '0' && c <= '9');
  return value ? errBadContent : errInvalidJSON;
}

bool named(const std::string& key, std::string_view name) {
  return key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0;
}

// Walks the members of the object that starts next (or null), calling
// onMember(key) for each with the reader at its value, which onMember must
// read; a value of another kind is errBadContent.
template <class F>
Error members(jsonReader& r, F&& onMember) {
  auto null = r.Null();
  if (!null) return null.error();
  if (*null) return {};
  auto p = r.Peek();
  if (!p) return p.error();
  if (*p != '{') return wrongKind(*p);
  if (Error err = r.Expect('{')) return err;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.NextMember(first, key);
    if (!more) return more.error();
    if (!*more) return {};
    if (Error err = onMember(key)) return err;
  }
}

// The same for the elements of an array (or null).
template <class F>
Error elements(jsonReader& r, F&& onElement) {
  auto null = r.Null();
  if (!null) return null.error();
  if (*null) return {};
  auto p = r.Peek();
  if (!p) return p.error();
  if (*p != '[') return wrongKind(*p);
  if (Error err = r.Expect('[')) return err;
  bool first = true;
  for (;;) {
    auto more = r.NextElement(first);
    if (!more) return more.error();
    if (!*more) return {};
    if (Error err = onElement()) return err;
  }
}

// A string or null value: its first `keep` bytes and its length.
Error text(jsonReader& r, std::string* out, size_t keep, int64_t* len) {
  *len = 0;
  if (out != nullptr) out->clear();
  auto null = r.Null();
  if (!null) return null.error();
  if (*null) return {};
  auto p = r.Peek();
  if (!p) return p.error();
  if (*p != '"') return wrongKind(*p);
  return r.String(out, keep, len);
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
  bool first = false;
  std::string key;
  for (;;) {
    auto more = r.NextMember(first, key);
    if (!more) return more.error();
    if (!*more) return {};
    if (named(key, "fields")) {
      if (Error err = readFields(r, budget, fields)) return err;
    } else {
      if (named(key, "events")) laterEvents = true;
      if (Error err = r.Skip()) return err;
    }
  }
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
  jsonReader r(**src, stop);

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
              ahead = std::make_unique<jsonReader>(*aheadSrc, stop);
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

// Reading the text of an older disk queue file as it decompresses: the file
// (plain or gzip) as a stream of bytes that can be read again from the start
// or from a later offset, and a pull reader of one JSON text over it that
// keeps, of any string, only the bytes its caller asks for, so that what a
// file holds never has to be in memory whole. The helpers below walk objects
// and arrays (either may be null) and tell a value of an unexpected kind
// ("unexpected JSON content") from text that is no JSON ("invalid JSON").
//
// Used by the import only (import.cpp); header-only for that one user.
//
// Thread-safety: a source and a reader belong to one thread.
#pragma once

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pivralog/logger.h"
#include "x/error.h"
#include "x/syserr.h"
#include "x/utf8.h"

namespace pivra::diskqueue::oldjson {

// An older file is one stored batch list; nothing near this size was ever
// written, so reading (and decompressing) stops past it.
inline constexpr size_t kMaxOldFileBytes = size_t{1} << 30;

inline const Error errBadContent = Error::New("unexpected JSON content");
inline const Error errInvalidJSON = Error::New("invalid JSON");

// Nesting deeper than this is no file an older queue wrote.
inline constexpr size_t kMaxDepth = 4096;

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
  // A request on stop ends the reading with `cancelled`.
  jsonReader(oldFileSource& src, std::stop_token stop, Error cancelled)
      : src_(src), stop_(std::move(stop)), cancelled_(std::move(cancelled)) {}

  // Starts again at the start of the source.
  Error Rewind() {
    begin_ = end_ = 0;
    base_ = 0;
    crc_ = 0;
    return src_.Rewind();
  }
  // The CRC-32 of the text read so far, from the start (without SeekTo):
  // with Offset, what tells one text from another.
  uint32_t TextCRC() const {
    return static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(buf_), static_cast<uInt>(begin_)));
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
      // A high surrogate makes one character with a low one escaped right
      // after it; otherwise it is U+FFFD on its own, and what follows it
      // (another escape included) is read as if it were not there.
      uint32_t high = 0;
      for (;;) {
        if (*e != 'u') {
          if (high != 0) put(utf8(0xFFFD));
          high = 0;
          switch (*e) {
            case '"': put("\""); break;
            case '\\': put("\\"); break;
            case '/': put("/"); break;
            case 'b': put("\b"); break;
            case 'f': put("\f"); break;
            case 'n': put("\n"); break;
            case 'r': put("\r"); break;
            case 't': put("\t"); break;
            default: return errInvalidJSON;
          }
          break;
        }
        auto cp = hex4();
        if (!cp) return cp.error();
        uint32_t code = *cp;
        if (high != 0) {
          if (code >= 0xDC00 && code < 0xE000) {
            put(utf8(0x10000 + ((high - 0xD800) << 10) + (code - 0xDC00)));
            high = 0;
            break;
          }
          put(utf8(0xFFFD));
          high = 0;
        }
        if (code >= 0xD800 && code < 0xDC00) {
          auto p = Peek0();
          if (!p) return p.error();
          if (*p != '\\') {
            put(utf8(0xFFFD));
            break;
          }
          high = code;
          begin_++;
          e = byte();
          if (!e) return e.error();
          continue;
        }
        if (code >= 0xDC00 && code < 0xE000) code = 0xFFFD;
        put(utf8(code));
        break;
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
    if (stop_.stop_requested()) return cancelled_;
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf_), static_cast<uInt>(end_));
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
  Error cancelled_;
  char buf_[65536];
  size_t begin_ = 0, end_ = 0;
  int64_t base_ = 0;  // the offset of buf_[0]
  uLong crc_ = 0;     // of the text before buf_[0]
};

// A value that starts with c where another kind was due: the file's content
// is not what an older queue wrote, or it is no JSON at all.
inline Error wrongKind(char c) {
  const bool value = c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
                     (c >= '0' && c <= '9');
  return value ? errBadContent : errInvalidJSON;
}

inline bool named(const std::string& key, std::string_view name) {
  return key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0;
}

// Whether the value that starts next is null (then read past) rather than
// one that opens with `open` (then not read yet); a value of another kind
// is wrongKind's error.
inline std::expected<bool, Error> nullOr(jsonReader& r, char open) {
  auto null = r.Null();
  if (!null) return std::unexpected(null.error());
  if (*null) return true;
  auto p = r.Peek();
  if (!p) return std::unexpected(p.error());
  if (*p != open) return std::unexpected(wrongKind(*p));
  return false;
}

// Calls onMember(key) for each member of the object being read, from the
// next one on (`first`: none has been read yet), with the reader at its
// value, which onMember must read.
template <class F>
Error restOfMembers(jsonReader& r, bool first, F&& onMember) {
  std::string key;
  for (;;) {
    auto more = r.NextMember(first, key);
    if (!more) return more.error();
    if (!*more) return {};
    if (Error err = onMember(key)) return err;
  }
}

// Walks the members of the object that starts next (or null), calling
// onMember(key) for each with the reader at its value, which onMember must
// read; a value of another kind is errBadContent.
template <class F>
Error members(jsonReader& r, F&& onMember) {
  auto null = nullOr(r, '{');
  if (!null) return null.error();
  if (*null) return {};
  if (Error err = r.Expect('{')) return err;
  return restOfMembers(r, true, onMember);
}

// The same for the elements of an array (or null).
template <class F>
Error elements(jsonReader& r, F&& onElement) {
  auto null = nullOr(r, '[');
  if (!null) return null.error();
  if (*null) return {};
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
inline Error text(jsonReader& r, std::string* out, size_t keep, int64_t* len) {
  *len = 0;
  if (out != nullptr) out->clear();
  auto null = nullOr(r, '"');
  if (!null) return null.error();
  if (*null) return {};
  return r.String(out, keep, len);
}

}  // namespace pivra::diskqueue::oldjson

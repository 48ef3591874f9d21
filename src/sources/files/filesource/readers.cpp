// The readers a tailer reads through: the plain file, or a gzip or bzip2
// decompressor over it, chosen by the first bytes of the content.
//
// The decompressors write straight into the caller's buffer and read the
// file in large blocks, so decompression, not copying or system calls, is
// what a compressed file costs.
#include <bzlib.h>
#include <zlib.h>

#include <climits>
#include <cstring>

#include "sources/files/filesource/input.h"

namespace pivra::filesource {
namespace {

constexpr size_t kInputBlock = 128 * 1024;
constexpr size_t kGzipHeader = 10;
constexpr size_t kBzip2Header = 4;

bool isGzipHeader(std::string_view b) {
  // Magic, method deflate, no reserved flag bits.
  return b.size() >= kGzipHeader && static_cast<unsigned char>(b[0]) == 0x1F &&
         static_cast<unsigned char>(b[1]) == 0x8B && b[2] == 8 && (static_cast<unsigned char>(b[3]) & 0xE0) == 0;
}

bool isBzip2Header(std::string_view b) {
  return b.size() >= kBzip2Header && b.starts_with("BZh") && b[3] >= '1' && b[3] <= '9';
}

class plainReader final : public Reader {
 public:
  explicit plainReader(sourceutil::File& f) : f_(f) {}
  std::expected<size_t, Error> Read(std::span<char> buf) override { return f_.Read(buf); }
  bool CanSeek() const override { return true; }
  Error Seek(int64_t offset) override { return f_.Seek(offset); }

 private:
  sourceutil::File& f_;
};

// The compressed bytes of the file, read a block at a time; the decompressor
// consumes them from next()/avail() and reports how many it took.
class compressedInput {
 public:
  explicit compressedInput(sourceutil::File& f) : f_(f), buf_(std::make_unique_for_overwrite<char[]>(kInputBlock)) {}

  const char* next() const { return buf_.get() + pos_; }
  size_t avail() const { return len_ - pos_; }
  void consumed(size_t n) { pos_ += n; }
  bool atEnd() const { return eof_ && avail() == 0; }
  // The file offset of next().
  int64_t offset() const { return readTotal_ - static_cast<int64_t>(avail()); }

  // Reads until at least `want` bytes are available or the file ends.
  Error fill(size_t want) {
    if (pos_ != 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, avail());
      len_ -= pos_;
      pos_ = 0;
    }
    while (len_ < want && !eof_) {
      auto n = f_.Read(std::span<char>(buf_.get() + len_, kInputBlock - len_));
      if (!n) return n.error();
      if (*n == 0) eof_ = true;
      len_ += *n;
      readTotal_ += static_cast<int64_t>(*n);
    }
    return {};
  }

 private:
  sourceutil::File& f_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  int64_t readTotal_ = 0;
  bool eof_ = false;
};

inline unsigned clampUInt(size_t n) { return n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n); }

class gzipReader final : public Reader {
 public:
  gzipReader(sourceutil::File& f, const pivralog::Logger& log) : in_(f), log_(log) {}
  ~gzipReader() override {
    if (initialised_) inflateEnd(&zs_);
  }

  Error init() {
    // 16 + window bits: a gzip wrapper, whose header and trailer zlib checks.
    if (int rc = inflateInit2(&zs_, 16 + MAX_WBITS); rc != Z_OK) return Errorf("gzip: cannot start decompressing ({})", rc);
    initialised_ = true;
    return {};
  }

  std::expected<size_t, Error> Read(std::span<char> buf) override {
    if (err_) return std::unexpected(err_);
    if (done_ || buf.empty()) return 0;
    const unsigned room = clampUInt(buf.size());
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = room;
    for (;;) {
      if (in_.avail() == 0 && !in_.atEnd()) {
        if (Error e = in_.fill(1)) return fail(e);
      }
      const unsigned before = clampUInt(in_.avail());
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.next()));
      zs_.avail_in = before;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      in_.consumed(before - zs_.avail_in);
      const size_t produced = room - zs_.avail_out;
      switch (rc) {
        case Z_STREAM_END:
          if (Error e = nextMember()) {
            if (produced) {
              err_ = e;
              return produced;
            }
            return fail(e);
          }
          break;
        case Z_OK:
          break;
        case Z_BUF_ERROR:  // no progress possible: input needed
          if (produced == 0 && in_.atEnd()) {
            return fail(Errorf("gzip: unexpected EOF at byte {} of the file, inside a member", in_.offset()));
          }
          break;
        default:
          return failAfter(produced, Errorf("gzip: {} at byte {} of the file", zs_.msg ? zs_.msg : "invalid data",
                                            in_.offset()));
      }
      if (produced || done_) return produced;
    }
  }

 private:
  std::expected<size_t, Error> fail(Error e) {
    err_ = e;
    return std::unexpected(std::move(e));
  }
  // The text decompressed before the damage is handed on; the error comes
  // with the next read.
  std::expected<size_t, Error> failAfter(size_t produced, Error e) {
    if (produced == 0) return fail(std::move(e));
    err_ = std::move(e);
    return produced;
  }

  // After a member: another one follows, or the data ends. Anything else
  // after the last complete member is taken as its end (tools and disks
  // leave padding there); only the members themselves must be intact.
  Error nextMember() {
    if (Error e = in_.fill(kGzipHeader)) return e;
    if (in_.avail() == 0) {
      done_ = true;
      return {};
    }
    if (isGzipHeader({in_.next(), in_.avail()})) {
      inflateReset(&zs_);
      return {};
    }
    // The tailer's logger names the file already.
    log_.Warn()
        .Int("offset", in_.offset())
        .Msg("Ignoring trailing bytes after the last gzip member");
    done_ = true;
    return {};
  }

  compressedInput in_;
  pivralog::Logger log_;
  z_stream zs_{};
  bool initialised_ = false;
  bool done_ = false;
  Error err_;
};

const char* bzip2ErrorText(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR: return "data integrity error";
    case BZ_DATA_ERROR_MAGIC: return "bad magic value";
    case BZ_MEM_ERROR: return "out of memory";
    case BZ_PARAM_ERROR: return "invalid parameter";
    default: return "invalid data";
  }
}

class bzip2Reader final : public Reader {
 public:
  explicit bzip2Reader(sourceutil::File& f) : in_(f) {}
  ~bzip2Reader() override {
    if (active_) BZ2_bzDecompressEnd(&bz_);
  }

  Error init() {
    bz_ = {};
    if (int rc = BZ2_bzDecompressInit(&bz_, 0, 0); rc != BZ_OK) return Errorf("bzip2: {}", bzip2ErrorText(rc));
    active_ = true;
    return {};
  }

  std::expected<size_t, Error> Read(std::span<char> buf) override {
    if (err_) return std::unexpected(err_);
    if (done_ || buf.empty()) return 0;
    const unsigned room = clampUInt(buf.size());
    char* out = buf.data();
    unsigned outLeft = room;
    for (;;) {
      if (in_.avail() == 0 && !in_.atEnd()) {
        if (Error e = in_.fill(1)) return fail(e);
      }
      const unsigned before = clampUInt(in_.avail());
      bz_.next_in = const_cast<char*>(in_.next());
      bz_.avail_in = before;
      bz_.next_out = out;
      bz_.avail_out = outLeft;
      const int rc = BZ2_bzDecompress(&bz_);
      in_.consumed(before - bz_.avail_in);
      out = bz_.next_out;
      outLeft = bz_.avail_out;
      const size_t produced = room - outLeft;
      if (rc == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&bz_);
        active_ = false;
        if (Error e = nextStream()) {
          if (produced) {
            err_ = e;
            return produced;
          }
          return fail(e);
        }
      } else if (rc == BZ_OK) {
        if (produced == 0 && bz_.avail_in == before && in_.atEnd()) {
          return fail(Errorf("bzip2: unexpected EOF at byte {} of the file, inside a stream", in_.offset()));
        }
      } else {
        // bzip2 checks a block when it has decompressed it: the damage lies
        // in the block that ends before this byte.
        return failAfter(produced, Errorf("bzip2: {} before byte {} of the file", bzip2ErrorText(rc), in_.offset()));
      }
      if (produced || done_) return produced;
    }
  }

 private:
  std::expected<size_t, Error> fail(Error e) {
    err_ = e;
    return std::unexpected(std::move(e));
  }
  std::expected<size_t, Error> failAfter(size_t produced, Error e) {
    if (produced == 0) return fail(std::move(e));
    err_ = std::move(e);
    return produced;
  }

  // Concatenated streams (as parallel compressors write them) read as one.
  Error nextStream() {
    if (Error e = in_.fill(kBzip2Header)) return e;
    if (in_.avail() == 0) {
      done_ = true;
      return {};
    }
    if (!isBzip2Header({in_.next(), in_.avail()})) {
      return Errorf("bzip2: bad magic value in continuation stream at byte {} of the file", in_.offset());
    }
    return init();
  }

  compressedInput in_;
  bz_stream bz_{};
  bool active_ = false;
  bool done_ = false;
  Error err_;
};

}  // namespace

std::expected<ReaderChoice, Error> setupReader(sourceutil::File& file, const pivralog::Logger& log) {
  char head[kGzipHeader];
  size_t got = 0;
  while (got < sizeof head) {
    auto n = file.ReadAt(std::span<char>(head + got, sizeof head - got), static_cast<int64_t>(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (Error e = file.Seek(0)) return std::unexpected(Wrap(e, "seek to the start"));
  const std::string_view first(head, got);
  if (isGzipHeader(first)) {
    auto r = std::make_unique<gzipReader>(file, log);
    if (Error e = r->init()) return std::unexpected(e);
    return ReaderChoice{std::move(r), true};
  }
  if (isBzip2Header(first)) {
    auto r = std::make_unique<bzip2Reader>(file);
    if (Error e = r->init()) return std::unexpected(e);
    return ReaderChoice{std::move(r), true};
  }
  return ReaderChoice{std::make_unique<plainReader>(file), false};
}

}  // namespace pivra::filesource

#include "sinks/httpsink/compression.h"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

namespace pivra::httpsink {
namespace {

// -2 asks for Huffman coding only, which zlib offers as a strategy.
constexpr int kHuffmanOnly = -2;
constexpr int kDefaultLevel = -1;
constexpr int kWindowBits = 15;
constexpr int kMemLevel = 8;
// The least room a destination grows to when it has none left; past that,
// it doubles.
constexpr size_t kOutChunk = 64 * 1024;

class zlibCompressor final : public compressor {
 public:
  zlibCompressor(std::string& dst, int windowBits) : dst_(&dst), windowBits_(windowBits) {}
  ~zlibCompressor() override {
    if (ready_) deflateEnd(&z_);
  }

  Error Init(int level) {
    const int strategy = level == kHuffmanOnly ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    const int zlevel = level == kHuffmanOnly ? Z_DEFAULT_COMPRESSION : level;
    if (deflateInit2(&z_, zlevel, Z_DEFLATED, windowBits_, kMemLevel, strategy) != Z_OK) {
      return Errorf("could not start compressor at level {}", level);
    }
    ready_ = true;
    return {};
  }

  Error Write(std::string_view bytes) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    // Inputs above 4 GiB do not occur: the body encoder writes in chunks.
    while (z_.avail_in > 0) {
      if (Error err = run(Z_NO_FLUSH)) return err;
    }
    return {};
  }

  Error Close() override {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    for (;;) {
      int rc = 0;
      if (Error err = run(Z_FINISH, &rc)) return err;
      if (rc == Z_STREAM_END) return {};
    }
  }

  void Reset(std::string& dst) override {
    dst_ = &dst;
    deflateReset(&z_);
  }

 private:
  // One deflate call into all the room left at the end of the destination,
  // written in place. The room the destination was given for the body is
  // used up before it grows: the output of a body that compresses as its
  // predecessors did then fits in one allocation.
  Error run(int flush, int* rcOut = nullptr) {
    std::string& d = *dst_;
    const size_t used = d.size();
    if (d.capacity() == used) d.reserve(std::max(d.capacity() * 2, used + kOutChunk));
    const size_t room = d.capacity() - used;
    int rc = Z_OK;
    d.resize_and_overwrite(used + room, [&](char* p, size_t) {
      z_.next_out = reinterpret_cast<Bytef*>(p + used);
      // Destinations stay far below 4 GiB (the sink's batch limits).
      z_.avail_out = static_cast<uInt>(room);
      rc = deflate(&z_, flush);
      return used + (room - z_.avail_out);
    });
    if (rcOut) *rcOut = rc;
    if (rc == Z_STREAM_ERROR) return Error::New("compressor failed");
    return {};
  }

  std::string* dst_;
  const int windowBits_;
  z_stream z_{};
  bool ready_ = false;
};

std::expected<std::unique_ptr<compressor>, Error> newZlib(std::string& dst, int level, int windowBits) {
  auto c = std::make_unique<zlibCompressor>(dst, windowBits);
  if (Error err = c->Init(level)) return std::unexpected(err);
  return c;
}

// Feeds the compressor, counting the plain bytes; what the protocol writes
// to.
class compressorWriter final : public Writer {
 public:
  explicit compressorWriter(compressor* c) : c_(c) {}
  Error Write(std::string_view bytes) override {
    written += bytes.size();
    return c_->Write(bytes);
  }

  size_t written = 0;

 private:
  compressor* c_;
};

class compressionWriter final : public compression {
 public:
  compressionWriter(writerFactory factory, int level, std::string contentEncoding)
      : factory_(factory), level_(level), contentEncoding_(std::move(contentEncoding)) {}

  Error Close() override {
    if (!dst_) return {};
    std::string* dst = std::exchange(dst_, nullptr);
    if (Error err = compressor_->Close()) return err;
    ratio_.Record(writer_->written, dst->size());
    return {};
  }
  bool Fallback() override { return false; }
  std::string GetDescription() const override { return contentEncoding_; }
  bool Compresses() const override { return true; }

  std::expected<Writer*, Error> NewWriter(std::string& dst, size_t plainSize) override {
    // Until a body has shown the ratio, the destination grows as the output
    // comes: a guess made without it would be far off one way or the other.
    reserveEmpty(dst, plainSize > 0 ? ratio_.Guess(plainSize) : 0);
    if (!compressor_) {
      auto c = factory_(dst, level_);
      if (!c) return std::unexpected(c.error());
      compressor_ = std::move(*c);
      writer_ = std::make_unique<compressorWriter>(compressor_.get());
    } else {
      compressor_->Reset(dst);
    }
    writer_->written = 0;
    dst_ = &dst;
    return writer_.get();
  }

  void SetHeaders(xhttp::Headers& headers) override {
    headers.emplace_back("Content-Encoding", contentEncoding_);
    headers.emplace_back("X-Padding", newPadding());
  }

 private:
  writerFactory factory_;
  int level_;
  std::string contentEncoding_;
  std::unique_ptr<compressor> compressor_;
  std::unique_ptr<compressorWriter> writer_;
  // Of the compressed body from the plain one.
  sizeGuess ratio_;
  std::string* dst_ = nullptr;  // of the body being written
};

class compressionNone final : public compression {
 public:
  Error Close() override { return {}; }
  bool Fallback() override { return false; }
  std::string GetDescription() const override { return "none"; }
  bool Compresses() const override { return false; }
  std::expected<Writer*, Error> NewWriter(std::string& dst, size_t plainSize) override {
    reserveEmpty(dst, plainSize);
    writer_.emplace(dst);
    return &*writer_;
  }
  void SetHeaders(xhttp::Headers&) override {}

 private:
  std::optional<StringWriter> writer_;
};

class compressionFallback final : public compression {
 public:
  compressionFallback(std::unique_ptr<compression> inner, std::unique_ptr<compression> fallback)
      : inner_(std::move(inner)), fallback_(std::move(fallback)) {}

  Error Close() override { return current()->Close(); }
  bool Fallback() override {
    if (fellBack_) return false;
    fellBack_ = true;
    return true;
  }
  std::string GetDescription() const override { return current()->GetDescription(); }
  bool Compresses() const override { return current()->Compresses(); }
  std::expected<Writer*, Error> NewWriter(std::string& dst, size_t plainSize) override {
    return current()->NewWriter(dst, plainSize);
  }
  void SetHeaders(xhttp::Headers& headers) override { current()->SetHeaders(headers); }

 private:
  compression* current() const { return fellBack_ ? fallback_.get() : inner_.get(); }

  std::unique_ptr<compression> inner_;
  std::unique_ptr<compression> fallback_;
  bool fellBack_ = false;
};

Error checkLevel(int64_t level) {
  if (level == kHuffmanOnly || level == kDefaultLevel || (level >= 1 && level <= 9)) return {};
  return Errorf("invalid compression level {}: want -2, -1, 0 (default) or 1 to 9", level);
}

}  // namespace

std::expected<std::unique_ptr<compressor>, Error> newGzipCompressor(std::string& dst, int level) {
  return newZlib(dst, level, kWindowBits + 16);
}

std::expected<std::unique_ptr<compressor>, Error> newDeflateCompressor(std::string& dst, int level) {
  return newZlib(dst, level, -kWindowBits);
}

std::expected<std::unique_ptr<compression>, Error> newCompression(std::string_view name, int64_t level) {
  if (name == "none") return std::make_unique<compressionNone>();
  if (name != "gzip" && name != "deflate") {
    return std::make_unique<compressionFallback>(
        std::make_unique<compressionWriter>(newGzipCompressor, kDefaultLevel, "gzip"),
        std::make_unique<compressionNone>());
  }
  if (level == 0) level = kDefaultLevel;
  if (Error err = checkLevel(level)) return std::unexpected(err);
  if (name == "gzip") return std::make_unique<compressionWriter>(newGzipCompressor, static_cast<int>(level), "gzip");
  return std::make_unique<compressionWriter>(newDeflateCompressor, static_cast<int>(level), "deflate");
}

std::string newPadding() {
  // 256 is 15 * 17 + 1: dropping the byte 255 leaves every n equally likely.
  uint8_t b = 255;
  while (b == 255) {
    ssize_t got = ::getrandom(&b, 1, 0);
    if (got != 1 && errno != EINTR) b = 0;  // the kernel's source does not fail for one byte once seeded
  }
  return std::string(2 * (b % 17), '0');
}

}  // namespace pivra::httpsink

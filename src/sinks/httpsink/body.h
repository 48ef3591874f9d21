// Streaming request bodies.
//
// A protocol writes a request body to a Writer: the worker's body buffer
// directly, or a compressor in front of it. JSONWriter produces the JSON text
// without building a document: it stages bytes in a buffer of its own and
// hands them on in chunks of tens of kilobytes, so a compressor behind the
// Writer sees few large writes and needs no buffering of its own, and a
// string is escaped straight into that buffer.
//
// Thread-safety: a Writer and a JSONWriter belong to one thread (the worker
// that is building one body).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "x/error.h"

namespace pivra::httpsink {

// Where a body goes. Write takes all of `bytes` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view bytes) = 0;
};

// Appends to a string (the uncompressed body buffer).
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Error Write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

// Writes one JSON text to a Writer. The caller places values and delimiters
// itself (AppendKey alone places its comma); nothing checks the nesting.
//
// The first failed write is kept: from then on nothing more reaches the
// destination, and Err and Flush return it. Staged bytes reach the
// destination only when the stage fills up or on Flush, which the caller
// must call at the end.
class JSONWriter {
 public:
  // How strings are escaped: the ingest API's form, or the standard form
  // that is safe inside HTML (x/json.h has both).
  enum class Strings { kIngest, kStandard };

  explicit JSONWriter(Writer& w, Strings strings = Strings::kIngest);
  ~JSONWriter();
  JSONWriter(const JSONWriter&) = delete;
  JSONWriter& operator=(const JSONWriter&) = delete;

  void AppendArrayStart() { put('['); }
  void AppendArrayEnd() { put(']'); }
  void AppendBeginMarker() { put('{'); }
  void AppendEndMarker() { put('}'); }
  void AppendArrayDelim() { put(','); }
  // "," unless the last byte written is "{", then the key as a string and ":".
  void AppendKey(std::string_view key);
  void AppendString(std::string_view s);
  // Text that is JSON already.
  void AppendRaw(std::string_view json);

  // Hands the staged bytes on; the first write error, if any.
  Error Flush();
  const Error& Err() const { return err_; }

 private:
  void put(char c) {
    if (n_ == kStage) flushStage();
    buf_[n_++] = c;
  }
  // Makes room for `need` more bytes (need <= kStage).
  void reserve(size_t need) {
    if (n_ + need > kStage) flushStage();
  }
  void flushStage();
  void writeOut(std::string_view bytes);
  char lastChar() const { return n_ > 0 ? buf_[n_ - 1] : last_; }

  // The stage holds one escaped piece of a long string (6 bytes per input
  // byte at most) with room to spare, so most chunks are near full size.
  static constexpr size_t kPiece = 4096;
  static constexpr size_t kStage = 64 * 1024;

  Writer& w_;
  const Strings strings_;
  std::unique_ptr<char[]> buf_;
  size_t n_ = 0;
  char last_ = 0;  // the last byte handed on
  Error err_;
};

}  // namespace pivra::httpsink

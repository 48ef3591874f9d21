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
#include <cstdint>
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

// Empties `s` and, when it has less room than `room`, gives it a quarter
// more than that in one allocation, made after the old one is freed and
// with nothing copied. A body grown by appending would pass through every
// size half as large: the steps under malloc's mapping threshold stay in the
// worker's heap for good, and each step above it briefly holds two copies.
// Reserved at once, a large body gets a mapping of its own that goes back to
// the kernel when freed, and room reserved but never written costs no
// memory.
void reserveEmpty(std::string& s, size_t room);

// The size an output will have, guessed from the size of its input and the
// last input/output pair seen: the bodies of one worker expand (or compress)
// alike. The guess runs a little over, since running short means growing.
class sizeGuess {
 public:
  // 0 until the first Record.
  size_t Guess(size_t in) const;
  void Record(size_t in, size_t out) {
    lastIn_ = in;
    lastOut_ = out;
  }

 private:
  size_t lastIn_ = 0;
  size_t lastOut_ = 0;
};

// A buffer reused from body to body that keeps about the room recent bodies
// needed: bodies of a steady size reuse one allocation, and a burst of large
// groups does not keep its peak for the rest of the worker's life.
class bodyBuffer {
 public:
  // Never given back: smaller buffers are not worth a new allocation.
  static constexpr size_t kKeep = 256 << 10;

  std::string& bytes() { return s_; }
  const std::string& bytes() const { return s_; }

  // Empties the buffer for a body of about `size` bytes (see reserveEmpty).
  void prepare(size_t size) { reserveEmpty(s_, size); }

  // The body in the buffer is no longer needed: empties it and frees its room
  // when that is more than twice what recent bodies needed (the need of a body
  // fades by a quarter with every later one).
  void done();

 private:
  std::string s_;
  size_t recent_ = 0;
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
  // A writer without a destination: it only counts the size of the text it
  // would write (Size), and escapes no string to learn it.
  explicit JSONWriter(Strings strings);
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
  // The bytes written so far, handed on or staged.
  uint64_t Size() const { return out_ + n_; }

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

  Writer* const w_;  // none when only counting
  const Strings strings_;
  std::unique_ptr<char[]> buf_;
  size_t n_ = 0;
  uint64_t out_ = 0;  // bytes handed on
  char last_ = 0;     // the last byte handed on
  Error err_;
};

}  // namespace pivra::httpsink

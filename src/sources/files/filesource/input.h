// What lies between an opened file and the line scanner: the carry-over
// buffer of bytes read but not yet consumed, the choice of reader (plain,
// gzip or bzip2, by content), and the text encodings (UTF-8 with or without
// its mark, UTF-16 in either order, converted to UTF-8 after scanning).
//
// Thread-safety: everything here belongs to one tailer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/event.h"
#include "pivralog/logger.h"
#include "sources/util/file.h"
#include "sources/util/line_endings.h"
#include "sources/util/multiline.h"
#include "x/error.h"

namespace pivra::filesource {

// The end of the data ("EOF").
extern const Error ErrEOF;

// A byte stream: the plain file, or a decompressor reading it.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buf.size() bytes; 0 at the end of the data.
  virtual std::expected<size_t, Error> Read(std::span<char> buf) = 0;
  // True for the plain file, which can move to an offset.
  virtual bool CanSeek() const { return false; }
  virtual Error Seek(int64_t /*offset*/) { return Error::New("reader cannot seek"); }
};

// Reads until buf is full, the data ends or the reader fails. The count read
// and: no error when full, ErrEOF at the end of the data, else the error.
std::pair<size_t, Error> ReadFull(Reader& r, std::span<char> buf);

// Bytes read but not yet consumed: the held bytes are buf[offset, len).
class byteBuffer {
 public:
  explicit byteBuffer(size_t capacity = 16384);

  std::string_view bytes() const { return {buf_.get() + offset_, len_ - offset_}; }
  size_t len() const { return len_ - offset_; }
  size_t capacity() const { return cap_; }
  size_t offset() const { return offset_; }

  void append(std::string_view b);
  // n must not exceed len(); otherwise the process stops with
  // "cannot discard %d bytes, only %d buffered.".
  void discard(size_t n);
  size_t tryDiscard(size_t n);
  void reset() { len_ = offset_ = 0; }
  void ensureRoom(size_t n);
  // Appends up to n bytes read from r; the reader's error (ErrEOF at the
  // end of the data) is returned, what arrived stays appended.
  Error readFromN(Reader& r, size_t n);
  // Frees the array while nothing is held (a tailer waiting for data keeps
  // no memory); the next append makes a new one.
  void release();

 private:
  // Not value-initialised: a grown array is overwritten before it is read.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;
  size_t offset_ = 0;
};

struct ReaderChoice {
  std::unique_ptr<Reader> reader;
  bool compressed = false;
};

// gzip (several members read as one stream), bzip2 (concatenated streams)
// or the plain file, chosen by content. The file is borrowed and must
// outlive the reader; it is read from its start. Bytes after the last
// complete gzip member that do not start another one end the data with a
// warning on `log`, whose context names the file (the tailer's does).
std::expected<ReaderChoice, Error> setupReader(sourceutil::File& file,
                                               const pivralog::Logger& log = pivralog::L());

// The detected encoding, a bit set: 1 mark, 2 UTF-16, 4 little endian,
// 8 big endian. Only 0, 1, 6, 7, 10 and 11 occur.
using fileEncoding = unsigned;
inline bool UTF16(fileEncoding e) { return (e & 2) != 0; }
inline size_t SkipBytes(fileEncoding e) { return e == 1 ? 3 : (e == 7 || e == 11) ? 2 : 0; }
sourceutil::ByteOrder LineByteOrder(fileEncoding e);
inline bool DecodeLittleEndian(fileEncoding e) { return (e & 4) != 0; }

// From the configured encoding (empty: detect) and the first bytes of the
// content; "unsupported encoding: %s" for another configured value.
std::expected<fileEncoding, Error> detectEncoding(const std::optional<std::string>& configured,
                                                  std::string_view first);

// UTF-16 to UTF-8; an unpaired surrogate or an odd last byte becomes U+FFFD.
std::string DecodeUTF16(std::string_view raw, bool littleEndian);

// Every event line of `batch` converted from UTF-16 into a new multi-event
// batch that keeps each event's fields. The input is left to the caller.
std::expected<domain::EventBatchPtr, Error> DecodeBatch(const domain::EventBatch& batch, bool littleEndian);

}  // namespace pivra::filesource

// How a tailer reads its file, apart from what the bytes mean: the reader
// over its handle (plain, or a decompressor chosen by the first bytes), set
// up, let go and set up again at a position; the bytes read and not yet
// consumed, carried over into the next chunk; and the size of the chunk a
// request reads (no more than asked, held or a batch's budget, and, once a
// batch has shown how many bytes of the file its budget takes, about that).
//
// Thread-safety: a ChunkReader belongs to one tailer and is used on its
// strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pivralog/logger.h"
#include "sources/files/filesource/input.h"
#include "sources/util/file.h"
#include "x/error.h"

namespace pivra::filesource {

class ChunkReader {
 public:
  explicit ChunkReader(pivralog::Logger log) : log_(std::move(log)), buffer_(0) {}

  // ---- the reader ------------------------------------------------------

  // Sets a reader up over `file`, from its start: true when the file is
  // compressed.
  std::expected<bool, Error> Open(sourceutil::File& file);
  bool IsOpen() const { return static_cast<bool>(reader_); }
  // Lets the reader and what it carries go (a decompressor borrows the
  // file: before the file closes).
  void Close();
  // Reads up to `n` more bytes into what is carried (the file's first
  // bytes, that tell its encoding).
  Error ReadAhead(size_t n);
  // A plain file: reads on from `offset`, carrying nothing.
  Error Seek(int64_t offset);
  // A compressed file: reads and drops its text up to `offset` (what is
  // carried counts); the bytes dropped, fewer where the text ended first,
  // and the error that stopped it.
  std::pair<int64_t, Error> SkipTo(int64_t offset);

  // ---- what is carried -------------------------------------------------

  std::string_view Carried() const { return buffer_.bytes(); }
  // Drops the first `n` bytes carried (a byte-order mark).
  void Drop(size_t n) { buffer_.discard(n); }
  // Nothing carried: its memory goes, so that idle tailers cost little.
  bool DropIfIdle();

  // ---- chunks ------------------------------------------------------------

  // Chunks are at most `maxChunk` bytes, in units of `unit` bytes.
  void SetSizes(int64_t maxChunk, size_t unit);
  int64_t MaxChunk() const { return maxChunk_; }
  // The bytes one request reads: no more than requested, held or the
  // largest chunk; the largest when the request or the holding is 0.
  int64_t ChunkSize(int64_t available, int64_t requested) const;
  // A chunk cut to what a request's budget takes, as the last batch showed.
  int64_t CutChunkSize(int64_t size, int64_t requested) const;
  // `scanned` bytes of the file made a batch of `cost` bytes of budget;
  // nothing scanned (0): the next chunk is read whole.
  void Measured(size_t scanned, int64_t cost);

  struct Chunk {
    std::shared_ptr<char[]> owner;  // keeps `bytes` alive
    std::string_view bytes;         // what was carried, then what was read
    size_t carried = 0;             // of them, carried over
    Error err;                      // what ended the read: ErrEOF, or a failure
  };
  // What is carried and what follows, up to `size` bytes in all.
  Chunk Read(int64_t size);
  // After `consumed` bytes of `chunk`: the bytes after them are carried.
  void Keep(const Chunk& chunk, size_t consumed);

 private:
  void reserve(size_t n);
  void append(std::string_view b);
  void releaseIfEmpty() {
    if (buffer_.len() == 0) buffer_.release();
  }

  pivralog::Logger log_;
  std::unique_ptr<Reader> reader_;
  byteBuffer buffer_;
  int64_t maxChunk_ = 0;
  size_t unit_ = 1;
  double fileBytesPerBudget_ = 0;  // of the last batch: bytes consumed per byte of its size
};

}  // namespace pivra::filesource

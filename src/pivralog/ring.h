// The in-memory log ring: the newest 4 MiB of the agent's own log lines.
//
// Records are the line as the logger wrote it followed by one NUL byte, laid
// end to end in a fixed byte area at absolute 64-bit positions (position p is
// byte p mod size). When a line does not fit, whole oldest records are
// dropped. Readers each keep their own position; one overtaken by the dropping
// skips to the oldest record still kept.
//
// A line of the area's size or more can never be stored (its record would not
// fit even in an empty ring): Write refuses it, returns false and leaves the
// ring untouched. The diode writer counts such lines with the lost ones.
//
// Thread-safety: one writer (the diode writer's poller) writes inside
// LockForWrite; any number of readers read inside their own LockForRead and do
// not block each other. A RingReader belongs to one thread at a time and must
// not outlive its ring (the process ring lives until the process ends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "x/error.h"

namespace pivra::pivralog {

// Read found no record after the reader's position.
extern const Error ErrEndOfData;
// Read was given a buffer shorter than the next record; the position stays.
extern const Error ErrShortBuffer;

class RingReader;

class Ring {
 public:
  static constexpr size_t kSize = 4194304;

  // An all-zero area of `size` bytes (only tests use another size).
  explicit Ring(size_t size = kSize);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // The write operation, handed out only under the write lock.
  class Writer {
   public:
    // Appends the line as one record, dropping oldest records to make room.
    // False (and nothing changed) when the line is too long for the ring.
    bool Write(std::string_view line);

   private:
    friend class Ring;
    explicit Writer(Ring* r) : r_(r) {}
    Ring* r_;
  };

  // Calls fn(Writer&) with the write lock held.
  template <class F>
  void LockForWrite(F&& fn) {
    std::unique_lock lock(mu_);
    Writer w(this);
    fn(w);
  }

  // A reader at the oldest record kept. The ring must outlive it.
  RingReader NewReader();

  size_t Size() const { return size_; }

 private:
  friend class RingReader;
  // Position of the first NUL at or after p (see the .cpp for the rule
  // when the area holds none).
  uint64_t NextNul(uint64_t p) const;
  void CopyOut(uint64_t p, char* dst, size_t n) const;

  std::shared_mutex mu_;
  const size_t size_;
  // Zero-filled by calloc, which takes fresh pages from the kernel without
  // writing them: only what has been logged becomes resident.
  struct FreeDeleter {
    void operator()(char* p) const noexcept;
  };
  std::unique_ptr<char[], FreeDeleter> data_;
  uint64_t writeIndex_ = 0;  // where the next byte goes
  uint64_t readIndex_ = 0;   // the oldest record kept
};

class RingReader {
 public:
  // The read operation, handed out only under the ring's read lock.
  class Reader {
   public:
    // Copies the next record (without its NUL) into buf and returns its
    // length; ErrEndOfData at the newest position, ErrShortBuffer when buf is
    // too short (the position does not move), "unexpected reader state" when
    // the position is past the ring's end.
    std::expected<size_t, Error> Read(std::span<char> buf);
    // Steps over the next record without copying it and returns its length
    // (without its NUL); the errors of Read except ErrShortBuffer. For a
    // record longer than any buffer the caller is willing to hold.
    std::expected<size_t, Error> Skip();
    // From now on the reader ends (ErrEndOfData) at the newest position as
    // it is now: it reads only the records already written, or fewer when
    // the dropping overtakes it.
    void EndHere();

   private:
    friend class RingReader;
    explicit Reader(RingReader* r) : r_(r) {}
    // The length of the next record, after catching up with the dropping.
    std::expected<size_t, Error> NextLength();
    RingReader* r_;
  };

  // Calls fn(Reader&) with the ring's read lock held. Copy records out and
  // return; never send or filter while holding it.
  template <class F>
  void LockForRead(F&& fn) {
    std::shared_lock lock(ring_->mu_);
    Reader r(this);
    fn(r);
  }

 private:
  friend class Ring;
  RingReader(Ring* ring, uint64_t pos) : ring_(ring), readIndex_(pos) {}
  Ring* ring_;
  uint64_t readIndex_;
  uint64_t endIndex_ = UINT64_MAX;  // see EndHere
};

}  // namespace pivra::pivralog

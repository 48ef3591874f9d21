/*
 * Keeps the newest log lines as NUL-terminated records in a byte ring. Both ring indexes are
 * absolute positions that only grow, so their difference is the number of bytes in use and the
 * modulo is taken only to touch the area. The writer moves the oldest position forward to make
 * room, and a reader compares its own position with it before reading. Apart from NewReader, the
 * methods expect the lock of LockForWrite or LockForRead to be held.
 */
#include "pivralog/ring.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstring>

namespace pivra::pivralog {

const Error ErrEndOfData = Error::New("end of data");
const Error ErrShortBuffer = Error::New("short buffer");

namespace {
const Error errUnexpectedState = Error::New("unexpected reader state");
}

void Ring::FreeDeleter::operator()(char* p) const noexcept { std::free(p); }

Ring::Ring(size_t size) : size_(size), data_(static_cast<char*>(std::calloc(size, 1))) {
  if (!data_) throw std::bad_alloc();
}

RingReader Ring::NewReader() {
  std::shared_lock lock(mu_);
  return RingReader(this, readIndex_);
}

// Searches from p to the end of the area, then from its start. With 16 bytes and p = 30 the offset
// is 14; a NUL found at byte 3 after the wrap gives 30 + 2 + 3 = 35, which is byte 3 again.
uint64_t Ring::NextNul(uint64_t p) const {
  const size_t off = p % size_;
  const char* base = data_.get();
  if (const void* f = std::memchr(base + off, 0, size_ - off)) {
    return p + (static_cast<const char*>(f) - (base + off));
  }
  if (const void* f = std::memchr(base, 0, size_)) {
    return p + (size_ - off) + (static_cast<const char*>(f) - base);
  }
  // Only an area without any NUL gets here, which records never leave.
  return p + (size_ - off) - 1;
}

void Ring::CopyOut(uint64_t p, char* dst, size_t n) const {
  const size_t off = p % size_;
  const size_t first = std::min(n, size_ - off);
  std::memcpy(dst, data_.get() + off, first);
  std::memcpy(dst + first, data_.get(), n - first);
}

bool Ring::Writer::Write(std::string_view line) {
  Ring& r = *r_;
  const size_t n = line.size();
  if (n >= r.size_) return false;
  // With 16 bytes, positions 28 and 40 leave 4 free, so a 5-byte line drops records until 6 are
  // free, one of them for the NUL.
  while (n + 1 > r.size_ - (r.writeIndex_ - r.readIndex_)) {
    r.readIndex_ = r.NextNul(r.readIndex_ + 1) + 1;
  }
  const size_t off = r.writeIndex_ % r.size_;
  const size_t first = std::min(n, r.size_ - off);
  std::memcpy(r.data_.get() + off, line.data(), first);
  std::memcpy(r.data_.get(), line.data() + first, n - first);
  r.writeIndex_ += n;
  r.data_[r.writeIndex_ % r.size_] = 0;
  r.writeIndex_++;
  return true;
}

std::expected<size_t, Error> RingReader::Reader::NextLength() {
  RingReader& rd = *r_;
  const Ring& ring = *rd.ring_;
  // The bytes at an older position may have been reused, so this must come before the position is
  // compared or read.
  if (rd.readIndex_ < ring.readIndex_) rd.readIndex_ = ring.readIndex_;
  if (rd.readIndex_ == ring.writeIndex_) return std::unexpected(ErrEndOfData);
  if (rd.readIndex_ > ring.writeIndex_) return std::unexpected(errUnexpectedState);
  if (rd.readIndex_ >= rd.endIndex_) return std::unexpected(ErrEndOfData);
  return ring.NextNul(rd.readIndex_) - rd.readIndex_;
}

void RingReader::Reader::EndHere() { r_->endIndex_ = r_->ring_->writeIndex_; }

std::expected<size_t, Error> RingReader::Reader::Skip() {
  auto n = NextLength();
  if (n) r_->readIndex_ += *n + 1;
  return n;
}

std::expected<size_t, Error> RingReader::Reader::Read(std::span<char> buf) {
  auto next = NextLength();
  if (!next) return next;
  RingReader& rd = *r_;
  const Ring& ring = *rd.ring_;
  const size_t n = *next;
  if (buf.size() < n) return std::unexpected(ErrShortBuffer);
  ring.CopyOut(rd.readIndex_, buf.data(), n);
  rd.readIndex_ += n + 1;
  return n;
}

}  // namespace pivra::pivralog

// The carry-over buffer and the read loops over a Reader.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sources/files/filesource/input.h"

namespace pivra::filesource {

const Error ErrEOF = Error::New("EOF");

std::pair<size_t, Error> ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return {got, n.error()};
    if (*n == 0) return {got, ErrEOF};
    got += *n;
  }
  return {got, Error{}};
}

byteBuffer::byteBuffer(size_t capacity)
    : buf_(capacity ? std::make_unique_for_overwrite<char[]>(capacity) : nullptr), cap_(capacity) {}

void byteBuffer::append(std::string_view b) {
  ensureRoom(b.size());
  if (!b.empty()) std::memcpy(buf_.get() + len_, b.data(), b.size());
  len_ += b.size();
}

void byteBuffer::discard(size_t n) {
  const size_t held = len();
  if (n > held) {
    // Callers only discard what they were shown; anything else means the
    // offsets of the file and of this buffer no longer agree.
    std::fprintf(stderr, "cannot discard %zu bytes, only %zu buffered.\n", n, held);
    std::fflush(stderr);
    std::abort();
  }
  if (n == held) {
    reset();  // the whole array is free again
    return;
  }
  offset_ += n;
}

size_t byteBuffer::tryDiscard(size_t n) {
  const size_t d = std::min(n, len());
  discard(d);
  return d;
}

void byteBuffer::ensureRoom(size_t n) {
  const size_t free = cap_ - len_;
  if (free >= n) return;
  const size_t held = len();
  if (free + offset_ >= n) {
    if (held) std::memmove(buf_.get(), buf_.get() + offset_, held);
  } else {
    auto grown = std::make_unique_for_overwrite<char[]>(held + n);
    if (held) std::memcpy(grown.get(), buf_.get() + offset_, held);
    buf_ = std::move(grown);
    cap_ = held + n;
  }
  len_ = held;
  offset_ = 0;
}

Error byteBuffer::readFromN(Reader& r, size_t n) {
  ensureRoom(n);
  auto [got, err] = ReadFull(r, std::span<char>(buf_.get() + len_, n));
  len_ += got;
  return err;
}

void byteBuffer::release() {
  if (len() != 0) return;
  reset();
  buf_.reset();
  cap_ = 0;
}

}  // namespace pivra::filesource

// Whether an answer's bytes are still leaving the status API for its
// client: the watch behind its rule that a client which reads nothing does
// not keep its place.
//
// Bytes make progress when they go into the socket, or when bytes queued in
// the socket leave it for the client. The second is seen from the socket's
// unsent count (SIOCOUTQ), looked at now and then, which moves in steps:
//   - On a Unix socket each write is one piece of the queue, and it leaves
//     only once the client has read all of it: pieces of kWritePiece bytes
//     show a client that reads 1 KiB/s every 4 s.
//   - Over TCP a byte leaves once the client's side acknowledges it, and a
//     client whose buffer is full opens its window again only in steps (on
//     loopback a whole segment of 64 KiB): one that reads 16 KiB/s shows
//     progress every 4 s.
//
// Thread-safety: a WriteProgress belongs to its connection's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pivra::localapi {

// The most one write call hands the socket: small pieces show a slow
// reader's progress often.
inline constexpr size_t kWritePiece = 4096;

class WriteProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes went into the socket: progress, and the new baseline.
  void Wrote(int fd, Clock::time_point now);
  // Progress when bytes left the socket since the last look.
  void Look(int fd, Clock::time_point now);
  // The last progress.
  Clock::time_point At() const { return at_; }

 private:
  Clock::time_point at_;
  uint64_t unsent_ = 0;  // at the last look
};

}  // namespace pivra::localapi

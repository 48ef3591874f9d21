// Blocking-style I/O on a non-blocking socket that a stop signal or a
// deadline can interrupt: the byte stream under the status API's HTTP
// server and client.
//
// FdStream meets the synchronous stream contract of the HTTP library
// (read_some and write_some over buffer sequences, with and without an
// error_code), so its message readers and writers run on it directly. Every
// wait polls the socket together with a StopSignal; once that is signalled,
// every wait on it ends with operation_aborted, and a passed deadline ends
// a wait with timed_out. Writes never raise SIGPIPE.
//
// Thread-safety: a StopSignal may be signalled from any thread; an FdStream
// belongs to one thread at a time.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "x/unique_fd.h"

namespace pivra::localapi::detail {

// A one-way switch that waits can poll: readable once signalled, for good.
class StopSignal {
 public:
  // Aborts the process when no event descriptor can be had (out of
  // descriptors at start of a request is not recoverable here).
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Signal() const;
  bool Signalled() const;
  int fd() const { return fd_.get(); }

 private:
  x::UniqueFd fd_;
};

using Clock = std::chrono::steady_clock;

// Waits until fd has `events` (or an error the next call on it reports),
// stop is signalled (operation_aborted) or the deadline passes (timed_out).
boost::system::error_code WaitReady(int fd, short events, const StopSignal& stop,
                                    std::optional<Clock::time_point> deadline);

class FdStream {
 public:
  // fd is borrowed and must be non-blocking.
  FdStream(int fd, const StopSignal& stop) : fd_(fd), stop_(stop) {}

  // Waits from now on end with timed_out at `deadline`; none: no limit.
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    return Transfer(buffers, false, ec);
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    return Transfer(buffers, true, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    return OrThrow([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  static constexpr int kMaxIov = 16;

  // The throwing form of an operation, as the stream contract asks.
  template <class Op>
  static size_t OrThrow(Op op) {
    boost::system::error_code ec;
    const size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Reads into (or, with `write`, writes from) the first kMaxIov non-empty
  // buffers.
  template <class Buffers>
  size_t Transfer(const Buffers& buffers, bool write, boost::system::error_code& ec) {
    iovec iov[kMaxIov];
    int n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < kMaxIov; ++it) {
      auto b = boost::asio::buffer(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[n].iov_len = b.size();
      n++;
    }
    return TransferV(iov, n, write, ec);
  }

  size_t TransferV(iovec* iov, int n, bool write, boost::system::error_code& ec);
  // Waits until the socket has `events`, the stop signal or the deadline.
  boost::system::error_code Wait(short events);

  const int fd_;
  const StopSignal& stop_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace pivra::localapi::detail

/*
 * Cuts one message at a time from the front of a connection's bytes. Scan first works off any skip
 * that an earlier oversized message left in state_, then picks the framing from the first byte and
 * hands over to one of the two scan methods. Those set the skip state again when they cut a
 * message whose end has not arrived. The caller advances by consumed and passes the remaining
 * bytes again; events are views into its buffer, so nothing is copied.
 */
#include "sources/syslog/scanner.h"

#include <algorithm>
#include <limits>

namespace pivra::syslog {

const Error ErrInvalidFrame = Error::New("invalid syslog frame");
const Error ErrOctetPrefix = Error::New("the octet prefix must be an integer followed by a space");

ScanResult Scanner::Scan(std::string_view data) {
  // Skips chain into the step that follows them, so one call can consume
  // the rest of an oversized message together with the next frame.
  int64_t skipped = 0, dropped = 0;
  for (;;) {
    if (data.empty()) return {.consumed = skipped, .dropped = dropped};
    if (state_.skippingUntilTrailer) {
      size_t i = data.find(trailer_);
      const auto all = static_cast<int64_t>(data.size());
      if (i == std::string_view::npos) return {.consumed = skipped + all, .dropped = dropped + all};
      state_.skippingUntilTrailer = false;
      skipped += static_cast<int64_t>(i) + 1;
      dropped += static_cast<int64_t>(i);
      data.remove_prefix(i + 1);
      continue;
    }
    if (state_.bytesToSkip > 0) {
      if (static_cast<int64_t>(data.size()) < state_.bytesToSkip) {
        const auto all = static_cast<int64_t>(data.size());
        // The skip outlasts this data, so the rest of it carries over to the next call: with 6 to
        // skip and 2 bytes here, 4 remain.
        state_.bytesToSkip -= all;
        return {.consumed = skipped + all, .dropped = dropped + all};
      }
      skipped += state_.bytesToSkip;
      dropped += state_.bytesToSkip;
      data.remove_prefix(static_cast<size_t>(state_.bytesToSkip));
      state_.bytesToSkip = 0;
      continue;
    }
    break;
  }
  // data is not empty here.
  ScanResult r;
  if (supportsOctetCounting_ && data[0] >= '1' && data[0] <= '9') {
    r = scanOctetCounting(data);
  } else if (data[0] == '<' || !strict_) {
    r = scanNonTransparentFraming(data);
  } else {
    r = {.err = ErrInvalidFrame};
  }
  // An error result leaves out what was skipped, so its consumed stays 0.
  if (!r.err) {
    r.consumed += skipped;
    r.dropped += dropped;
  }
  return r;
}

ScanResult Scanner::Final(std::string_view rest) const {
  if (rest.empty() || state_.skippingUntilTrailer || state_.bytesToSkip > 0) return {};
  if (supportsOctetCounting_ && rest[0] >= '1' && rest[0] <= '9') return {};
  if (strict_ && rest[0] != '<') return {};
  const int64_t len = std::min(static_cast<int64_t>(rest.size()), maxEventSize_);
  return {.event = rest.substr(0, static_cast<size_t>(len)),
          .hasEvent = true,
          .consumed = static_cast<int64_t>(rest.size()),
          .truncated = static_cast<int64_t>(rest.size()) > maxEventSize_,
          .dropped = static_cast<int64_t>(rest.size()) - len};
}

ScanResult Scanner::scanOctetCounting(std::string_view data) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  size_t p = 0;
  for (; p < data.size() && data[p] >= '0' && data[p] <= '9'; p++) {
    const int64_t d = data[p] - '0';
    // Tested before the multiplication, because signed overflow is undefined: after
    // 922337203685477580 a digit 7 still fits and an 8 is refused.
    if (n > (kMax - d) / 10) return {.err = ErrOctetPrefix};
    n = n * 10 + d;
  }
  // Digits alone do not show where the length ends, so they stay unconsumed and are parsed again
  // with more data.
  if (p == data.size()) return {};
  if (data[p] != ' ') return {.err = ErrOctetPrefix};
  const int64_t head = static_cast<int64_t>(p) + 1;
  const int64_t r = static_cast<int64_t>(data.size()) - head;
  const std::string_view msg = data.substr(static_cast<size_t>(head));
  if (n <= r) {
    const int64_t len = std::min(n, maxEventSize_);
    return {.event = msg.substr(0, static_cast<size_t>(len)),
            .hasEvent = len > 0,
            .consumed = head + n,
            .truncated = n > maxEventSize_,
            .dropped = n - len};
  }
  if (r <= maxEventSize_) return {};
  // With a maximum of 4 and the data "10 abcdef", n is 10, the event is abcd, consumed is 7 and 6
  // bytes remain to skip. The e and f already here are left for the next Scan, which also counts
  // them as dropped.
  state_.bytesToSkip = n - maxEventSize_;
  return {.event = msg.substr(0, static_cast<size_t>(maxEventSize_)),
          .hasEvent = true,
          .consumed = head + maxEventSize_,
          .truncated = true};
}

ScanResult Scanner::scanNonTransparentFraming(std::string_view data) {
  size_t i = data.find(trailer_);
  if (i != std::string_view::npos) {
    const int64_t len = std::min(static_cast<int64_t>(i), maxEventSize_);
    return {.event = data.substr(0, static_cast<size_t>(len)),
            .hasEvent = len > 0,
            .consumed = static_cast<int64_t>(i) + 1,
            .truncated = static_cast<int64_t>(i) > maxEventSize_,
            .dropped = static_cast<int64_t>(i) - len};
  }
  if (static_cast<int64_t>(data.size()) <= maxEventSize_) return {};
  // The message's length is unknown here, so everything at hand is consumed and later calls drop
  // bytes up to the trailer.
  state_.skippingUntilTrailer = true;
  return {.event = data.substr(0, static_cast<size_t>(maxEventSize_)),
          .hasEvent = true,
          .consumed = static_cast<int64_t>(data.size()),
          .truncated = true,
          .dropped = static_cast<int64_t>(data.size()) - maxEventSize_};
}

}  // namespace pivra::syslog

// The framing of one syslog stream (TCP or TLS): cuts the bytes of a
// connection into messages.
//
// Two framings are understood. Octet counting: a decimal length (no leading
// zero), a space, then that many bytes of message. Non-transparent framing:
// a message ended by a one-byte trailer (a line feed unless configured
// otherwise), which is not part of the message. A message longer than the
// maximum event size is cut to it, and the rest of it is skipped, across as
// many later reads as it takes.
//
// Thread-safety: a Scanner belongs to the reader of one connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "x/error.h"

namespace pivra::syslog {

// "invalid syslog frame": strict mode, and the frame begins neither with
// "<" nor (with octet counting) with a length.
extern const Error ErrInvalidFrame;
// "the octet prefix must be an integer followed by a space".
extern const Error ErrOctetPrefix;

// The most bytes a length prefix and its space can take (19 digits of a
// signed 64-bit value and the space). A buffer of the maximum event size
// plus this and one byte always lets a step make progress.
inline constexpr int64_t kMaxOctetPrefixLength = 20;

struct ScanResult {
  std::string_view event;  // a view into the scanned bytes
  bool hasEvent = false;   // false: nothing to append (more data, a skip, or an empty frame)
  int64_t consumed = 0;    // 0 and no event: more data is needed
  bool truncated = false;  // the event is the cut head of a longer message
  int64_t dropped = 0;     // bytes of oversized messages the step dropped (their trailers not counted)
  Error err;               // the connection must be dropped
};

class Scanner {
 public:
  struct State {
    bool skippingUntilTrailer = false;
    int64_t bytesToSkip = 0;
  };

  Scanner(int64_t maxEventSize, char trailer, bool strict, bool supportsOctetCounting)
      : maxEventSize_(maxEventSize), trailer_(trailer), strict_(strict), supportsOctetCounting_(supportsOctetCounting) {}

  // One step over the unconsumed bytes of the connection.
  ScanResult Scan(std::string_view data);

  // What is left when the peer ended its stream in good order (after
  // everything Scan could cut): a non-transparent frame without its
  // trailer is a whole message. Nothing while a message is being skipped,
  // nor for an octet-counted frame or length prefix the end cut short.
  ScanResult Final(std::string_view rest) const;

  // The skip state, saved before a step and put back when the step's event
  // could not be taken (it is scanned again into the next batch).
  State Save() const { return state_; }
  void Restore(State s) { state_ = s; }

 private:
  ScanResult scanOctetCounting(std::string_view data);
  ScanResult scanNonTransparentFraming(std::string_view data);

  int64_t maxEventSize_;
  char trailer_;
  bool strict_;
  bool supportsOctetCounting_;
  State state_;
};

}  // namespace pivra::syslog

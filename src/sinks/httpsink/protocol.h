// What differs between the ingest sink types: the endpoint, the request and
// its Authorization scheme, the body built from a group of event batches,
// and which error statuses are worth another attempt. The sink itself is the
// same for every type.
//
// Two protocols exist: the structured ingest protocol (pivra_protocol.h,
// sink types "pivra", "quorvane" and "tessary") and the HTTP Event Collector
// protocol (hec_protocol.h, sink type "hec").
//
// Thread-safety: a protocol is immutable once made and shared by all workers
// of a sink; PrepareBody and the encoders keep their state per call, so every
// method may be called from any thread at once (an encoder belongs to one
// thread).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/event.h"
#include "sinks/httpsink/body.h"
#include "x/error.h"
#include "httpclient/client.h"
#include "httpclient/url.h"

namespace pivra::httpsink {

// Encodes one request body a piece at a time, so that a body can be sent
// while it is made (and made again for another attempt) instead of being
// held whole. The batches must outlive the encoder.
class BodyEncoder {
 public:
  // Without a destination, it only counts the body's size (Size).
  BodyEncoder(Writer* w, JSONWriter::Strings strings)
      : j_(w != nullptr ? JSONWriter(*w, strings) : JSONWriter(strings)) {}
  virtual ~BodyEncoder() = default;
  BodyEncoder(const BodyEncoder&) = delete;
  BodyEncoder& operator=(const BodyEncoder&) = delete;

  // Writes the next piece of the body (an event, with the text that opens or
  // closes what it belongs to); false once the body is complete, and then
  // nothing was written. Pieces may stay staged until Flush.
  virtual bool Next() = 0;
  // Hands on everything staged; the first write error.
  Error Flush() { return j_.Flush(); }
  const Error& Err() const { return j_.Err(); }
  // The bytes of the body so far.
  uint64_t Size() const { return j_.Size(); }

 protected:
  JSONWriter j_;
};

// An event a receiver refused by its number in the body, as a HEC receiver
// answers: the events before it were taken, it and those after it dropped.
struct RefusedEvent {
  int64_t number = 0;  // of the event in the body (events left out not counted)
  std::string text;    // the receiver's text and code ("Event field cannot be blank", 13)
  int64_t code = 0;
};

// True when `line` is empty or holds nothing but white space (ASCII blanks,
// line ends, VT, FF and the no-break space), which a HEC receiver refuses as
// a blank event.
bool BlankLine(std::string_view line);

class SinkProtocol {
 public:
  virtual ~SinkProtocol() = default;

  // The endpoint requests are sent to.
  virtual const xhttp::URL& Endpoint() const = 0;
  // An encoder of the request body for `batches` that writes to `w`, or
  // with none only counts the body's size.
  virtual std::unique_ptr<BodyEncoder> NewBodyEncoder(std::span<const domain::EventBatchPtr> batches,
                                                      Writer* w) const = 0;
  // Writes the whole request body for `batches` to `w`, and its size to
  // *size when given; the first write error.
  Error PrepareBody(std::span<const domain::EventBatchPtr> batches, Writer& w, uint64_t* size = nullptr) const;
  // The size of that body, counted without writing it: the length a body
  // sent as it is made announces.
  uint64_t BodySize(std::span<const domain::EventBatchPtr> batches) const;
  // A POST of `body` (not copied: it must outlive the request) to the
  // endpoint, with Content-Type and Authorization set. The sink adds
  // User-Agent and the compression headers.
  virtual xhttp::Request PrepareRequest(std::string_view body) const = 0;
  // Whether an error status is worth another attempt.
  virtual bool ShouldRetry(const xhttp::Response& response) const = 0;
  // True when the body leaves out every event whose line is blank
  // (BlankLine).
  virtual bool LeavesOutBlankEvents() const { return false; }
  // The event an error answer names as refused, when the protocol's
  // receivers name one; nullopt for an answer that refuses the request as a
  // whole.
  virtual std::optional<RefusedEvent> RefusedEventOf(const xhttp::Response&) const { return std::nullopt; }
};

// The body of `protocol` for `batches`, made while it is sent: it holds a
// piece of the body at a time, never the whole. `size` is the body's exact
// size (what PrepareBody writes); the batches must outlive it.
class streamedBody final : public xhttp::BodySource {
 public:
  streamedBody(const SinkProtocol& protocol, std::span<const domain::EventBatchPtr> batches, uint64_t size);

  uint64_t Size() const override { return size_; }
  std::expected<size_t, Error> Read(char* dst, size_t n) override;
  Error Rewind() override;

 private:
  // Takes what the encoder hands on, a piece of the body at a time: into
  // the reader's buffer while it has room, the rest into `over`.
  struct toReader final : Writer {
    char* dst = nullptr;
    size_t room = 0;
    std::string over;
    Error Write(std::string_view bytes) override;
  };

  const SinkProtocol& protocol_;
  std::span<const domain::EventBatchPtr> batches_;
  const uint64_t size_;
  toReader out_;
  size_t at_ = 0;  // of out_.over, read already
  std::unique_ptr<BodyEncoder> enc_;
  bool ended_ = false;
};

// Refuses a token that would break the Authorization header it is sent in
// (a CR, LF or NUL could end the header and add others). The error does not
// show the token.
Error CheckToken(std::string_view token);

// A POST of the JSON `body` (borrowed) to `endpoint` with the given
// Authorization value; what both protocols send.
xhttp::Request jsonPost(const xhttp::URL& endpoint, std::string authorization, std::string_view body);

}  // namespace pivra::httpsink

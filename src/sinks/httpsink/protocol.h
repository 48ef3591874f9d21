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
// of a sink; PrepareBody keeps its state per call, so every method may be
// called from any thread at once.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "domain/event.h"
#include "sinks/httpsink/body.h"
#include "x/error.h"
#include "httpclient/client.h"
#include "httpclient/url.h"

namespace pivra::httpsink {

class SinkProtocol {
 public:
  virtual ~SinkProtocol() = default;

  // The endpoint requests are sent to.
  virtual const xhttp::URL& Endpoint() const = 0;
  // Writes the whole request body for `batches` to `w`; the first write error.
  virtual Error PrepareBody(std::span<const domain::EventBatchPtr> batches, Writer& w) const = 0;
  // A POST of `body` (not copied: it must outlive the request) to the
  // endpoint, with Content-Type and Authorization set. The sink adds
  // User-Agent and the compression headers.
  virtual xhttp::Request PrepareRequest(std::string_view body) const = 0;
  // Whether an error status is worth another attempt.
  virtual bool ShouldRetry(const xhttp::Response& response) const = 0;
};

// Refuses a token that would break the Authorization header it is sent in
// (a CR, LF or NUL could end the header and add others). The error does not
// show the token.
Error CheckToken(std::string_view token);

// A POST of the JSON `body` (borrowed) to `endpoint` with the given
// Authorization value; what both protocols send.
xhttp::Request jsonPost(const xhttp::URL& endpoint, std::string authorization, std::string_view body);

}  // namespace pivra::httpsink

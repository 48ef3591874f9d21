// Outgoing HTTP requests: the request and response values and the client
// interface that every caller codes against.
//
// A client sends one request at a time per call of Do and returns the whole
// response, its body read up to the request's cap. Nothing is retried here;
// a non-2xx status is a response, not an error (see status.h for turning it
// into one). Clients are built by NewHTTPClient (options.h), which applies
// the agent's defaults, the caller's options and the plain-http and pinning
// guards; tests may put any other HTTPClient in its place.
//
// Cancellation: when the context passed to Do ends, an in-flight request is
// abandoned promptly and Do returns an error that wraps the context's error
// (rt::ErrCanceled or rt::ErrDeadlineExceeded), so callers test for it with
// Is().
//
// Thread-safety: a built client is safe for concurrent calls of Do from any
// thread; Request and Response are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/context.h"
#include "x/error.h"
#include "x/not_sent.h"
#include "httpclient/url.h"

namespace pivra::xhttp {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// The first value of the header `name` (compared without case), or nullptr.
const std::string* FindHeader(const Headers& headers, std::string_view name);

// A request body produced while it is sent, for bodies too large to hold
// whole. The transport reads it in order; Rewind starts it over, when the
// request goes out again on another connection. Size is exact: it is sent as
// Content-Length, and a body that ends short fails the request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t Size() const = 0;
  // Up to n bytes into dst; 0 only at the end.
  virtual std::expected<size_t, Error> Read(char* dst, size_t n) = 0;
  virtual Error Rewind() = 0;
};

struct Request {
  // "GET", "POST", ... as sent.
  std::string method = "GET";
  URL url;
  // Sent in this order after the ones the transport writes itself (Host,
  // Content-Length). No Content-Type or Accept is added unless given here.
  Headers headers;
  // Not owned: the bytes must stay alive until Do returns. Callers resend the
  // same buffer on every attempt without copying it.
  std::string_view body;
  // When set, the body is read from here instead (not owned, like `body`).
  BodySource* bodySource = nullptr;
  // At most this many bytes of the response body are kept in Response::body;
  // the rest is read and dropped (so the connection can be reused) up to a
  // limit, after which the connection is closed instead.
  size_t maxResponseBody = 1 << 20;
  // Beyond those, at most this many more bytes are read and dropped so the
  // connection can serve the next request; a longer body closes it instead.
  size_t maxDrain = 1 << 20;
};

struct Response {
  int status = 0;
  // The code and reason phrase, as the server wrote them ("503 Service
  // Unavailable"); where the protocol carries no phrase (HTTP/2), the
  // standard phrase of the code.
  std::string statusLine;
  // Of the final response, in arrival order, names as the server wrote them.
  Headers headers;
  // The first Request::maxResponseBody bytes of the body.
  std::string body;
  // True when the body was longer than what `body` holds.
  bool bodyTruncated = false;
  // The bytes of the request's body that left before the answer ended the
  // request: fewer than the body's when the server answered without reading
  // it all (and then took none of the rest).
  uint64_t requestBodySent = 0;

  const std::string* Header(std::string_view name) const { return FindHeader(headers, name); }
};

// The transport's per-request proxy hook: given the URL of a request, the
// proxy to use, or none for a direct connection; an error fails that request.
// The same type as proxy::ForRequestFunc. Called on the thread that calls Do,
// concurrently for concurrent requests.
using ProxyFunc = std::function<std::expected<std::optional<URL>, Error>(const URL& request)>;

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // Sends `req` and waits for the response. Errors: the plain-http refusal and
  // the pinning refusal (made before any connection), transport failures and
  // time-outs, and the context's end (wrapping ctx.Err()); those of a request
  // none of whose bytes left wrap a NotSentError (x/not_sent.h). URL passwords
  // never appear in an error text.
  virtual std::expected<Response, Error> Do(const rt::Context& ctx, const Request& req) = 0;
};

}  // namespace pivra::xhttp

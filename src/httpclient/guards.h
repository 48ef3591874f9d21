// The two request guards that NewHTTPClient puts in front of its transport.
//
// InsecureHTTPChecker refuses every request with an http URL before any
// connection is made, proxy or not; MaltroveDomainChecker refuses requests to
// the vendor's hosts from a client that was not built for one (pinning.h).
// Both pass every other request on unchanged.
//
// Thread-safety: as the wrapped client (Do may be called concurrently).
#pragma once

#include <memory>

#include "x/error.h"
#include "httpclient/client.h"

namespace pivra::xhttp {

// "disallowed protocol schema 'http' in url": wrapped by the refusal, whose
// text adds ": " and the quoted URL with its password replaced by "xxxxx".
extern const Error ErrDisallowedHTTP;

class InsecureHTTPChecker : public HTTPClient {
 public:
  explicit InsecureHTTPChecker(std::unique_ptr<HTTPClient> next) : next_(std::move(next)) {}
  std::expected<Response, Error> Do(const rt::Context& ctx, const Request& req) override;

 private:
  std::unique_ptr<HTTPClient> next_;
};

class MaltroveDomainChecker : public HTTPClient {
 public:
  explicit MaltroveDomainChecker(std::unique_ptr<HTTPClient> next) : next_(std::move(next)) {}
  // "missing url in request" for a request with an empty URL; "request to
  // Maltrove domain %q rejected by http client configuration" for a vendor
  // host.
  std::expected<Response, Error> Do(const rt::Context& ctx, const Request& req) override;

 private:
  std::unique_ptr<HTTPClient> next_;
};

}  // namespace pivra::xhttp

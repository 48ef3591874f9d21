/*
 * Turns forbidden requests away with an error marked as not sent. Each Do finishes its checks
 * before it calls `next_`, which is what makes that mark true.
 */
#include "httpclient/guards.h"

#include <fmt/format.h>

#include "x/gofmt.h"
#include "httpclient/pinning.h"

namespace pivra::xhttp {

const Error ErrDisallowedHTTP = Error::New("disallowed protocol schema 'http' in url");

namespace {

// A refusal made before any connection: nothing of the request left.
std::unexpected<Error> refused(const Error& err) { return std::unexpected(WrapNotSent(err)); }

}  // namespace

std::expected<Response, Error> InsecureHTTPChecker::Do(const rt::Context& ctx, const Request& req) {
  if (req.url.Scheme() == "http") {
    // The shared error is wrapped rather than rebuilt, so that callers can still find it with
    // Is().
    return refused(WrapWithMessage(ErrDisallowedHTTP,
                                   fmt::format("{}: {}", ErrDisallowedHTTP.Message(), x::Quote(req.url.Redacted()))));
  }
  return next_->Do(ctx, req);
}

std::expected<Response, Error> MaltroveDomainChecker::Do(const rt::Context& ctx, const Request& req) {
  // An empty URL has no host for the next check to judge, so it gets a refusal of its own.
  if (req.url.String().empty()) {
    return refused(Error::New("missing url in request"));
  }
  if (IsMaltroveOwnedDomain(req.url.Hostname())) {
    return refused(
        Errorf("request to Maltrove domain {} rejected by http client configuration", x::Quote(req.url.Hostname())));
  }
  return next_->Do(ctx, req);
}

}  // namespace pivra::xhttp

#include "httpclient/guards.h"

#include <fmt/format.h>

#include "x/gofmt.h"
#include "httpclient/pinning.h"

namespace pivra::xhttp {

const Error ErrDisallowedHTTP = Error::New("disallowed protocol schema 'http' in url");

std::expected<Response, Error> InsecureHTTPChecker::Do(const rt::Context& ctx, const Request& req) {
  if (req.url.Scheme() == "http") {
    return std::unexpected(WrapWithMessage(
        ErrDisallowedHTTP, fmt::format("{}: {}", ErrDisallowedHTTP.Message(), x::Quote(req.url.Redacted()))));
  }
  return next_->Do(ctx, req);
}

std::expected<Response, Error> MaltroveDomainChecker::Do(const rt::Context& ctx, const Request& req) {
  if (req.url.String().empty()) {
    return std::unexpected(Error::New("missing url in request"));
  }
  if (IsMaltroveOwnedDomain(req.url.Hostname())) {
    return std::unexpected(
        Errorf("request to Maltrove domain {} rejected by http client configuration", x::Quote(req.url.Hostname())));
  }
  return next_->Do(ctx, req);
}

}  // namespace pivra::xhttp

// Checks and helpers for configured endpoint addresses.
//
// ValidateAddress tells a user what is wrong with an address before any
// client exists (the client refuses plain http per request as well);
// HostnameFromURL gives the host that a client is built for; JoinURL builds
// an endpoint URL from a configured base and an API path.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "x/error.h"
#include "httpclient/url.h"

namespace pivra::xhttp {

// No error for an absolute https address, or an http one when
// `allow_insecure_http`; otherwise why not ("disallowed protocol scheme
// \"http\"", "expected an absolute address, got \"host/x\"", ...).
Error ValidateAddress(std::string_view address, bool allow_insecure_http);

// The host of `url` without port and without IPv6 brackets; "" when the URL
// has no host; the parser's error as it is.
std::expected<std::string, Error> HostnameFromURL(std::string_view url);

// `base` with `path` joined to its path: one "/" between them, "." and ".."
// resolved, repeated and trailing slashes dropped. Scheme, host, query and
// fragment of `base` stay as they are.
std::expected<URL, Error> JoinURL(std::string_view base, std::string_view path);

// The cleaned form of a slash-separated path: repeated slashes collapsed,
// "." and ".." elements resolved (".." stops at the root of a rooted path),
// no trailing slash, "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace pivra::xhttp

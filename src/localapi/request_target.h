// The status API's reading of a request-target: the path it is routed by
// and the values of its query.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "x/error.h"

namespace pivra::localapi {

// What a request is routed by: the path of its target, %XX decoded, and
// the query as sent.
struct Target {
  std::string path;
  std::string_view query;
};

// Reads a request-target of any form: origin ("/info?x"), absolute
// ("http://host/info?x", whose scheme and authority are dropped; no path is
// "/"), or asterisk ("*", its own path). nullopt for a malformed escape in
// the path or in the query: a query value that does not decode means
// nothing the client could have wanted.
std::optional<Target> ParseTarget(std::string_view target);

// The first value of `key` in the query (pairs split at '&', '+' and %XX
// decoded); pairs that hold a ';' are skipped, as the standard parser skips
// them.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// strconv.ParseInt(s, 10, 64) with its error texts.
std::expected<int64_t, Error> ParseInt64(std::string_view s);

}  // namespace pivra::localapi
